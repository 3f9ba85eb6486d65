// Carrying one request text to the local container process and back: the accessor (container
// configuration, character conversion, port probe and container start, retried exchanges), the
// TCP client, the process-wide container lock and the text-file loader.
//
// The exchange carries no authentication: it is kept on 127.0.0.1, and goes only to a socket of
// root, of the agent's account or of the container's account (be_container_owner.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/core/ulvapi_attr.h"

inline constexpr int BE_CONTAINER_CONF_SIZE = 100000;   // characters of the configuration file

// Bound of a container reply's size, far above any real one. The largest real replies are
// job-log tables and spool chunks (SPOOL_CHUNK_PAGES pages, 50 by default, of lines of at most
// 4,096 characters): a few megabytes of XML; a job log of 100,000 lines is some 20 MB. Whatever
// listens on the container's port while the container is down may send anything: a larger
// reply, or one nested deeper than GM_XML_MAX_DEPTH, is refused as a failed attempt instead of
// exhausting memory or the XML reader's stack.
inline constexpr std::size_t BE_CONTAINER_REPLY_MAX_BYTES = std::size_t{64} * 1024 * 1024;

// The reply text as the trace may show it: with every element text and attribute value as
// "Private Data" while the calling thread performs a secret request (GenericContRequest::
// setSecret), else with the values of private names masked (ULVAPI_UTILS_traceable_xml).
std::string BE_container_traceable_reply(std::string_view reply);
// true while the calling thread performs a secret request.
bool BE_container_secret_exchange();

// ---- The container lock: an in-process recursive mutex. 0 ok, 1 failure.
int InitializeCmCriticalSection();
int LockCriticalSection();
int UnLockCriticalSection();
int CloseCmCriticalSectionHandle();

// Loads a text file into buffer (size bytes) line by line, trimmed and joined; 1 the whole file
// is there, 2 it did not fit or cannot be opened.
int BE_load_file_to_string(const char* path, char* buffer, int size);
// Cuts trailing blanks and tabs in place; returns text (null for null).
char* BE_rtrim_blanks(char* text);

// Clears err and, when the reply holds a CMError with a Code, fills it from Code and Message
// (cut to 998 characters). 2 the lock could not be taken, 1 no such error, else the Message
// look-up's result; callers judge by the record's code.
int be_container_check_returned_error(const char* reply, ULVError* err);

class RemoteAccessorInterface {
public:
    RemoteAccessorInterface(std::string port, std::string call_name, std::string server, std::string service);
    virtual int call(const char* request_id, const char* request, ULVError* err) = 0;
    // Hands the reply of the last call over (a reply can be tens of megabytes): a second call
    // gives an empty text.
    virtual std::string getResponse() = 0;
    virtual ~RemoteAccessorInterface();

protected:
    std::string m_port;
    std::string m_callName;
    std::string m_server;
    std::string m_servicePath;
};

class RemoteAccessor : public RemoteAccessorInterface {
public:
    RemoteAccessor(std::string port, std::string call_name, std::string server, std::string service);
    // 0 the reply is held as the response; 1 failure with err filled.
    int call(const char* request_id, const char* request, ULVError* err) override;
    std::string getResponse() override;
    ~RemoteAccessor() override;

private:
    // The retry settings of one call, from the container configuration.
    struct CallSettings {
        int max_retry = 3;
        int sleep_seconds = 3;
    };
    // The steps of call, in their order.
    int take_conf_settings(CallSettings* settings, ULVError* err);
    const char* converted_request(const char* request, std::string& converted);
    int reach_container(const CallSettings& settings, bool* retries_used, ULVError* err);
    bool await_container(const CallSettings& settings);
    void reread_port();
    int callback_wait(const char* request_id);
    int exchange(const char* request_id, const char* to_send, int callback_seconds, const CallSettings& settings,
                 ULVError* err);
    int report_no_answer(ULVError* err);

    std::string m_response;
};

// Where GenericContRequest::perform gets the accessor of each request: one process-wide
// factory. By default it makes a RemoteAccessor with the port "38180", the call name "invoke",
// the server "localhost" and the service path "/CmService". Tests put another in place (an
// empty one, or one that makes nothing, leaves the default). Setting and making are safe from
// several threads.
using BE_accessor_factory = std::function<std::unique_ptr<RemoteAccessorInterface>()>;
void BE_set_accessor_factory(BE_accessor_factory factory);
std::unique_ptr<RemoteAccessorInterface> BE_make_accessor();

// One TCP connection to the container on 127.0.0.1. Failures of Exchange are thrown as C
// strings.
class ContainerSocketClient {
public:
    explicit ContainerSocketClient(int port);
    ~ContainerSocketClient();
    ContainerSocketClient(const ContainerSocketClient&) = delete;
    ContainerSocketClient& operator=(const ContainerSocketClient&) = delete;

    std::string Exchange(const std::string& request, int callback_seconds, const char* request_id);

private:
    bool Start();
    bool Send(const std::string& request);
    // false when the reply would exceed BE_CONTAINER_REPLY_MAX_BYTES (reply is then cleared).
    bool Recv(std::string* reply);
    void Stop();

    int m_socket = -1;
    int m_port;
    std::string m_host = "127.0.0.1";
};
