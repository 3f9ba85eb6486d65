// The command-line client through a running agent: the connection with its retries, the object
// call and the table change as request messages, and the printing of the agent's replies until
// it closes the connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/cli/ag_cli.h"
#include "runtime/agent/cli/ag_cli_internal.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_scramble.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_report.h"

namespace {

// Carries an object call or a table change to a running agent and prints what comes back. Both
// commands follow one path: a NetRun loads the arguments, the command takes out its options, the
// output is opened, the connection is made, and send_request packs a header and the command's
// records into one message. Replies are then read until reading fails, and the code of the last
// general response decides the result. NetRun's destructor releases the connection, the arguments
// and the output, so the commands can return at any step.
constexpr std::size_t kSize = AG_CLI_VALUE_SIZE;
// Given to the list header and to the record builders alike, so a request is built in one version
// throughout.
constexpr const char* kVersion = "13";

void upper(char* text) { GM_STR_to_upper(text); }

// A count option: its number when it is one, else the default.
int count_of(ULVLIST_handle_typ* list, const char* name, int fallback) {
    char value[kSize];
    if (ag_cli_get_param(list, name, value, false) != GM_RC_OK) return fallback;
    if (std::strspn(value, "0123456789") != std::strlen(value) || std::strlen(value) > 6) return fallback;
    return std::atoi(value);
}

// The text of a variable of the record; false (with the message printed) when it is missing.
bool key_of(DSECT* d, const char* name, const char** value, const char* missing = "Can not retrieve key %s") {
    char* v = nullptr;
    if (DSECT_ONE_get_key_value(d, name, &v) != 1 || v == nullptr) {
        OS_MSG_print(missing, name);
        *value = "";
        return false;
    }
    *value = v;
    return true;
}

// The records of one reply message; *code gets the code of each general response met.
void print_reply(std::FILE* output, const DSECT_MSG* message, int* code, bool* responded) {
    DSECT_LIST list;
    if (DSECT_LIST_mk_from_msg(&list, message) != 1) {
        OS_MSG_print("Can not retrieve results from the Agent.");
        DSECT_LIST_free(&list);
        return;
    }
    for (;;) {
        DSECT d;
        const int got = DSECT_LIST_getnext(&list, &d);
        // 6 is the end of the list; any other code but 1 is a failure, which stops this message
        // but not the reading of further ones.
        if (got == 6) break;
        if (got != 1) {
            OS_MSG_print("Can not retrieve results from the Agent.");
            DSECT_ONE_delete(&d);
            break;
        }
        const char* text = "";
        switch (DSECT_ONE_get_type(&d)) {
        case DSECT_TYPE_ERRCD:
            if (key_of(&d, "DSECT_ERROR_MESSAGE", &text)) OS_REPORT_printf(output, "Error Message: %s\n", text);
            break;
        case DSECT_TYPE_TEXT:
            // Printed without a line break of its own, so successive pieces of a text join up as
            // they were sent.
            if (key_of(&d, "TEXT", &text, "Can not retrieve message %s")) OS_REPORT_printf(output, "%s", text);
            break;
        case DSECT_TYPE_GENERAL_RESPONSE: {
            const char* number = "";
            const bool has_code = key_of(&d, "DSECT_ERROR_CODE", &number);
            key_of(&d, "DSECT_ERROR_MESSAGE", &text);
            // A response without a code counts as failed, with code 1.
            const int rc = has_code ? std::atoi(number) : 1;
            *code = rc;
            *responded = true;
            // Success with an empty text stays silent; a failure prints its line even when the
            // text is empty.
            if (rc != 0 || text[0] != '\0') OS_MSG_print("%s.", text);
            if (OS_DIAG_get_debug_level() >= 1) {
                if (rc == 0)
                    OS_REPORT_printf(output, "Request Successful.\n");
                else
                    OS_REPORT_printf(output, "Request Failed rc = %d.\n", rc);
            }
            break;
        }
        case DSECT_TYPE_GENERAL_PARAM: {
            const char* name = "";
            key_of(&d, "DSECT_VARIABLE_NAME", &name);
            char* value = nullptr;
            // Read directly rather than through key_of, so a missing value shows as question marks
            // in the listing instead of a message.
            const bool has_value = DSECT_ONE_get_key_value(&d, "DSECT_VARIABLE_VALUE", &value) == 1 && value != nullptr;
            OS_REPORT_printf(output, "\t%-20s\t=\t'%s'\n", name, has_value ? value : "???????????");
            break;
        }
        default:
            OS_MSG_print("Unknown DSECT  type %d.", DSECT_ONE_get_type(&d));
            break;
        }
        DSECT_ONE_delete(&d);
    }
    DSECT_LIST_free(&list);
}

// A request message: the header of a utility-side request, then the records the builder adds.
// The module is named as the task class and as the application type: the header of this
// protocol version carries only the latter, and the agent binds the module it names.
template <typename Build>
int send_request(std::FILE* output, OS_COMM_SESSION* session, const char* module, Build build) {
    DSECT_LIST list;
    DSECT_MSG message;
    // An empty module name, as the table change passes, becomes a null application type.
    const char* appl_type = module != nullptr && module[0] != '\0' ? module : nullptr;
    int rc = DSECT_LIST_create(&list, 1, kVersion, "CM", "G ", "R", AG_DSECT_fix_last(kVersion, "T"), nullptr, 1,
                               nullptr, nullptr, module, appl_type, nullptr);
    if (rc == 1) rc = build(&list);
    if (rc == 1) rc = DSECT_LIST_mk_msg(&list, &message);
    // The list is needed only up to packing and is released on success and failure alike; the
    // message is deleted after the exchange.
    DSECT_LIST_free(&list);
    if (rc != 1) {
        OS_MSG_print("Failed to Pack Communication Message");
        return 2;
    }
    rc = AG_cli_net_send_receive(output, &message, session);
    DSECT_LIST_delete_message(&message);
    return rc;
}

// The record is built while the arguments are evaluated, and built is the builder's result. The
// record is deleted whether it was appended or not, so callers have nothing to release.
int append(DSECT_LIST* list, DSECT* d, int built) {
    int rc = built == 1 ? DSECT_LIST_append(list, d) : built;
    DSECT_ONE_delete(d);
    return rc;
}

// Everything a network run holds; released in one place whatever step failed.
struct NetRun {
    ULVLIST_handle_typ args{};
    std::FILE* output = nullptr;
    OS_COMM_HANDLE handle{};
    OS_COMM_SESSION session{};
    bool connected = false;

    ~NetRun() {
        if (connected) {
            OS_COMM_sess_close(&session);
            OS_COMM_shut(&handle);
        }
        GM_PARAM_list_clear(&args);
        if (output != nullptr) OS_REPORT_close(output);
    }
    bool load(int argc, char** argv) {
        if (GM_PARAM_load_args(&args, argc, argv) == GM_RC_OK) {
            char level[kSize];
            // The level is not used here; taking it out keeps DBGLVL from being sent to the agent
            // as a parameter.
            ag_cli_get_param(&args, "DBGLVL", level, false);
            return true;
        }
        OS_MSG_print("Failed to load arguments.");
        return false;
    }
    bool connect() {
        connected = AG_cli_net_connect(&args, &handle, &session) == 1;
        return connected;
    }
};

}  // namespace

// Takes its own options out of the list, so a caller that sends the rest on must connect first.
int AG_cli_net_connect(ULVLIST_handle_typ* list, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session) {
    char host[kSize];
    // The local host name is asked for only when ULV_HOST is not given, so the agent is then
    // looked for on this machine.
    if (ag_cli_get_param(list, "ULV_HOST", host, false) != GM_RC_OK &&
        OS_COMM_gethostname(host, static_cast<int>(sizeof host)) != 1) {
        OS_MSG_print("%s can not be determined.", "ULV_HOST");
        return 2;
    }
    char port[kSize];
    // The default applies when neither the command line nor CONFIG has the key.
    if (ag_cli_get_param(list, "AGCMNDATA", port, true) != GM_RC_OK) std::snprintf(port, sizeof port, "7005/30");
    const int retries = count_of(list, "COMMRETCNT", 1);
    const int pause = count_of(list, "COMMRETSLP", 1);
    int rc = 2;
    int attempts = 0;
    // The first attempt is not counted as a retry. With COMMRETCNT 2 and COMMRETSLP 5 the loop
    // runs for 0, 1 and 2: three attempts, with a pause of 5 seconds before the second and the
    // third.
    for (int attempt = 0; attempt <= retries; ++attempt) {
        if (attempt > 0) OS_TIME_sleep(pause);
        ++attempts;
        // OS_COMM_init gets a writable buffer with its size, so each attempt works on a fresh copy
        // and port stays intact for the next attempt and the messages.
        char port_text[kSize];
        std::snprintf(port_text, sizeof port_text, "%s", port);
        *handle = OS_COMM_HANDLE{};
        *session = OS_COMM_SESSION{};
        rc = OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_UTILITY, host, port_text, handle, sizeof port_text);
        if (rc == 1) {
            rc = OS_COMM_sess_open(handle, session);
            if (rc == 1) return 1;
        }
        // Reached after a failed init as well as a failed session open; both structures are then
        // reset before the next attempt.
        OS_COMM_shut(handle);
        OS_DIAG_TRACE(4, "Connection attempt %d to '%s' port '%s' failed [rc = %d]", attempts, host, port, rc);
    }
    OS_MSG_print("Failed to connect to the Agent on '%s', port:'%s' after %d attempts.", host, port, attempts);
    return rc;
}

int AG_cli_net_send_receive(std::FILE* output, DSECT_MSG* message, OS_COMM_SESSION* session) {
    if (AG_DSECT_comm_message_write(session, message) != 1) {
        OS_MSG_print("Can not retrieve results from the Agent.");
        return 2;
    }
    // Starting as a failure means that a connection closed without a general response gives 2.
    int code = 1;
    bool responded = false;
    for (;;) {
        DSECT_MSG reply;
        // A failed read is how the loop ends; the agent's closing is not told apart from another
        // read error, and what was received before decides the result.
        if (AG_DSECT_comm_message_read(session, &reply) != 1) {
            if (reply.text != nullptr) AG_DSECT_message_delete(&reply);
            break;
        }
        print_reply(output, &reply, &code, &responded);
        AG_DSECT_message_delete(&reply);
    }
    return responded && code == 0 ? 1 : 2;
}

// Known options are taken out one by one, and what is left in the list becomes the call's
// parameters.
int AG_CLI_net_main(int argc, char** argv) {
    NetRun r;
    if (!r.load(argc, argv)) return 2;
    char module[kSize];
    char cls[kSize];
    char mode[kSize];
    char action[kSize];
    if (!ag_cli_module_name(&r.args, module)) return 2;
    if (ag_cli_get_param(&r.args, "ULV_CLASS", cls, false) != GM_RC_OK) {
        OS_MSG_print("%s can not be determined.", "ULV_CLASS");
        return 2;
    }
    if (ag_cli_get_param(&r.args, "ULV_MODE", mode, false) != GM_RC_OK) std::snprintf(mode, sizeof mode, "ACTION");
    ag_cli_get_param(&r.args, "ULV_ACTION", action, false);
    // Opened before connecting, so an output that cannot be opened costs no exchange with the
    // agent.
    r.output = ag_cli_open_output(&r.args);
    if (r.output == nullptr) return 2;
    // Must come before the split: connecting removes the host, port and retry options, which would
    // otherwise be counted and sent as parameters.
    if (!r.connect()) return 2;
    // Every parameter left goes as given, in command-line order; the marker only counts.
    ULVLIST_handle_typ in{};
    ULVLIST_handle_typ out{};
    ULVLIST_init(&in);
    ULVLIST_init(&out);
    // The two lists serve only for the counts in the general request and are cleared at once,
    // whatever the result.
    int rc = ag_cli_split(&r.args, &in, &out, true);
    const unsigned inputs = static_cast<unsigned>(ULVLIST_count(&in));
    const unsigned outputs = static_cast<unsigned>(ULVLIST_count(&out));
    GM_PARAM_list_clear(&in);
    GM_PARAM_list_clear(&out);
    if (rc != GM_RC_OK) {
        OS_MSG_print("Failed to Pack Communication Message");
        return 2;
    }
    // The general request goes first and the parameters follow it. For A, B, ULV_OUTPUT, C the
    // request says 2 inputs and 1 output, and three parameter records follow.
    return send_request(r.output, &r.session, module, [&](DSECT_LIST* list) {
        DSECT d;
        int built = append(list, &d,
                           DSECT_APPL_create_general_request(kVersion, &d, cls, mode, action, inputs, outputs));
        // A copy of the handle is walked; r.args itself is cleared by the destructor.
        ULVLIST_handle_typ walk = r.args;
        GM_PARAM_list_reset(&walk);
        char* key = nullptr;
        char* value = nullptr;
        // Stops at the first record that cannot be built or appended, and that code makes
        // send_request give up before packing.
        while (built == 1 && GM_PARAM_list_next(&walk, &key, &value) == GM_RC_OK) {
            if (std::strcmp(key, AG_CLI_OUTPUT_MARKER) == 0) continue;
            DSECT p;
            built = append(list, &p, DSECT_APPL_create_general_param(kVersion, &p, key, value));
        }
        return built;
    });
}

// Only TABLE and ACTION are required, and the action's name is not checked here, just upper-cased
// and sent. The table's name goes as typed.
int AG_CLI_net_cfg(int argc, char** argv) {
    NetRun r;
    if (!r.load(argc, argv)) return 2;
    char table[kSize];
    char action[kSize];
    char parameter[kSize];
    char value[kSize];
    char crypt[kSize];
    for (auto [name, into] : {std::pair<const char*, char*>{"TABLE", table}, {"ACTION", action}}) {
        if (ag_cli_get_param(&r.args, name, into, false) != GM_RC_OK) {
            OS_MSG_print("Parameter %s is mandatory.", name);
            return 2;
        }
    }
    upper(action);
    ag_cli_get_param(&r.args, "PARAMETER", parameter, false);
    ag_cli_get_param(&r.args, "VALUE", value, false);
    ag_cli_get_param(&r.args, "CRYPT", crypt, false);
    // The parameter's name is sent in capitals, unlike in the local command, which keeps it as
    // typed.
    upper(parameter);
    upper(crypt);
    r.output = ag_cli_open_output(&r.args);
    if (r.output == nullptr) return 2;
    // Scrambling happens before the connection is made, so the message carries the scrambled text
    // and a value that is too long is refused without contacting the agent. Without a parameter
    // name no value is sent, so there is nothing to scramble.
    if (std::strcmp(crypt, "Y") == 0 && parameter[0] != '\0') {
        if (std::strlen(value) > static_cast<std::size_t>(AG_CLI_CRYPT_MAX)) {
            OS_MSG_print("Value of parameter '%s' is longer than the %d characters that can be encrypted", parameter,
                         AG_CLI_CRYPT_MAX);
            return 2;
        }
        // The scrambler reads its whole field: what follows the value must be zeros, not stack.
        char scrambled[kSize] = {};
        std::snprintf(scrambled, sizeof scrambled, "%s", value);
        GM_PARAM_scramble_value(scrambled);
        std::snprintf(value, sizeof value, "%s", scrambled);
        OS_DIAG_trace("Value encrypted='%s'", ULVAPI_UTILS_PRIVATE_TEXT);
    }
    if (!r.connect()) return 2;
    return send_request(r.output, &r.session, "", [&](DSECT_LIST* list) {
        DSECT d;
        int built = append(list, &d, DSECT_APPL_create_admin(kVersion, &d, "BACKEND", table, "ACTION", action, 2));
        // The value travels only with a parameter name: TABLE and ACTION alone give a single admin
        // record. An empty value is sent as an empty text.
        if (built == 1 && parameter[0] != '\0') {
            DSECT p;
            built = append(list, &p, DSECT_APPL_create_general_param(kVersion, &p, parameter, value));
        }
        return built;
    });
}

// Prints nothing while the shared usage switch is off.
void AG_CLI_net_cfg_help() {
    if (!ag_cli_help_on()) return;
    OS_MSG_print("Usage:");
    OS_MSG_print("%s", OS_PROC_get_name());
    OS_MSG_print("\t-%-20s \t<Configuration Table Name>", "TABLE");
    OS_MSG_print("\t[-%-20s \t<Host Name>]", "ULV_HOST");
    OS_MSG_print("\t-%-20s \t<Action: %s | %s | %s | %s | %s>", "ACTION", "RESET", "UPDATE", "DELETE", "REMOVE",
                 "TIMESTAMP");
    OS_MSG_print("\t[-%-20s \t<Parameter Name>]", "PARAMETER");
    OS_MSG_print("\t[-%-20s \t<Parameter Value>]", "VALUE");
    OS_MSG_print("\t[-%-20s \t<Output Mode> [-%s  <Output Destination>]]", "OUTPUT_MODE", "OUTPUT_DEST");
    OS_MSG_print("\t[-%-20s \t<Debug Level>]", "DBGLVL");
}
