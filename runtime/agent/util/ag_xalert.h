// X-alerts: short coded operator alerts an agent process raises about itself, delivered to the
// scheduler server as general data or, on a SaaS agent that asks for it, as one-line files in
// the ALERT directory for the uploader; optionally on a thread of their own. Also the alert
// about 32-bit control modules installed under this 64-bit agent.
#pragma once

#include <string>
#include <vector>

struct Xalert_Record {
    int MessageID;
    char ComponentType[64];
    char SubComponent[64];
    char Severity[64];
    char Message[256];
};

// Raises one alert. With in_thread set the alert goes on a thread of its own and the result
// means nothing; else 1 delivered, anything else not delivered.
int AG_ALERT_send_xalert_to_server(const char* component_type, const char* sub_component, int message_id,
                                   const char* severity, const char* message, int in_thread);
void* AG_ALERT_send_xalert_thread(void* data);
// Validates and sends to the server as general data "Xalerts": 1 or the failing step's code.
int send_Xalert(Xalert_Record* record);
// Validates and writes an alert file (.tmp, then renamed to .txt): 1, or 2 (or the rename's).
int send_Xalert_to_DataDog(Xalert_Record* record);
// "<UTC YYYY-MM-DD hh:mm:ss> | <severity> | <id> | <message>\n" into line (at least 400 bytes).
void create_Xalert_Record(char* line, const char* severity, int message_id, const char* message);

// The 32-bit control modules: the names of CMLIST missing from CM_64_LIST.
int AG_ALERT_fillCMList(std::vector<std::string>& list, const char* key);
int AG_ALERT_isCMInList(const std::vector<std::string>& list, const char* name);
int AG_ALERT_getCM32List(std::vector<std::string>& list);
// out holds 1,024 bytes; 1 composed, 2 nothing to report or the lists cannot be read.
int AG_ALERT_get_32bitCMsOn64bitAgentXalertMessage(char* out);
int AG_ALERT_send_32bitCMsOn64bitAgentXalert(const char* message);
