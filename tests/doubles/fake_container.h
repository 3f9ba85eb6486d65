// The container in-process: a fake accessor that GenericContRequest::perform gets from the
// accessor factory while a FakeContainer lives. Each request text is parsed with the container
// double's own parser (parse_container_request), recorded, and answered from a script keyed by
// the BAPI name (BAPI requests) or the ACTION and the call index of that key. Nothing leaves the
// process: no configuration file, port, container script or callback file is involved.
//
// Only tests that link the SAP module's objects may use this file.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/doubles/container_double.h"

namespace testsupport {

// What the fake accessor does for one call: hand back a reply text, or fail as the accessor
// does when the container cannot be reached (its result 1, the error record set to the code and
// the given text as they stand).
struct FakeReply {
    std::string text;
    bool fail = false;
    int code = 1;
    std::string error;

    static FakeReply answer(std::string text);
    static FakeReply failure(std::string text, int code = 1);
};

// The four fields of a BAPIRET2 record.
struct Bapiret2 {
    std::string type;
    std::string id;
    std::string number;
    std::string message;
};

// Reply texts: a BAPI reply (BODY/BAPI with Export and the tables beside it) or a general reply
// (elements of BODY). Every name and value is escaped by the builder's own escaping.
class ReplyBuilder {
public:
    static ReplyBuilder bapi(const std::string& name);
    static ReplyBuilder general();

    // Export of a BAPI reply.
    ReplyBuilder& param(const std::string& name, const std::string& value);
    ReplyBuilder& param_without_value(const std::string& name);
    ReplyBuilder& collection(const std::string& name, const Pairs& fields);
    // The BAPIRET2 structure RETURN in Export.
    ReplyBuilder& ret(const std::string& type, const std::string& message = "", const std::string& id = "XM",
                      const std::string& number = "000");
    // The BAPIRET2 table RETURN beside Export (location 0).
    ReplyBuilder& ret_table(const std::vector<Bapiret2>& rows);
    // The structure E_S_MESSAGE in Export: MSGTY, MSGID, MSGNO, MSGV1 .. MSGV4.
    ReplyBuilder& e_s_message(const std::string& type, const std::string& id, const std::string& number,
                              const std::string& v1 = "", const std::string& v2 = "", const std::string& v3 = "",
                              const std::string& v4 = "");
    // A table beside Export (location 0) or inside it (location 1).
    ReplyBuilder& table(const std::string& name, const std::vector<Pairs>& rows, int location);
    // An element of BODY with a text (of a BAPI reply: after the BAPI element).
    ReplyBuilder& element(const std::string& name, const std::string& value);
    // Markup put into BODY as it stands (after the elements above).
    ReplyBuilder& raw_body(const std::string& markup);
    // A CMError of the root, before BODY; a negative code leaves Code out, an empty message
    // leaves Message out.
    ReplyBuilder& cm_error(int code, const std::string& message);

    std::string str() const;
    operator FakeReply() const { return FakeReply::answer(str()); }   // NOLINT: a reply is its text

private:
    bool bapi_ = false;
    std::string name_;
    std::string exports_;
    std::string tables_;
    std::string body_;
    std::string cm_error_;
};

// Replies of one key by call index.
using KeyScript = std::vector<FakeReply>;
// A whole script: key (BAPI name or ACTION) -> replies by call index.
using Script = std::vector<std::pair<std::string, KeyScript>>;

// One call seen by the fake accessor.
struct FakeCall {
    RecordedRequest request;    // the parsed request text
    std::string id_argument;    // the request id handed to the accessor
    std::size_t index = 0;      // call index of its key, from 0
    bool scripted = false;      // false: answered by the default reply
};

class FakeContainer {
public:
    // Puts the fake behind the accessor factory; the destructor puts the default back.
    FakeContainer();
    ~FakeContainer();
    FakeContainer(const FakeContainer&) = delete;
    FakeContainer& operator=(const FakeContainer&) = delete;

    // Replies of a key by call index; the last one answers every later call.
    void script(const std::string& key, KeyScript replies);
    // The reply of one call index of a key; calls of that key not set get the default.
    void script_at(const std::string& key, std::size_t index, FakeReply reply);
    void script(const Script& whole);
    // The reply of every call the script does not cover. Without one: a BAPI reply naming the
    // requested BAPI with an empty Export, or an empty BODY for other actions.
    void set_default(FakeReply reply);
    // Forgets the script, the default, the records and the call counts.
    void reset();

    std::vector<FakeCall> calls() const;
    std::vector<RecordedRequest> requests() const;
    // One signature per request, in order (request_signature below).
    std::vector<std::string> signatures() const;
    // Keys of the calls answered by the default reply, in order.
    std::vector<std::string> unscripted() const;

    // The accessor's side (called by the fake accessor).
    FakeReply answer(const char* request_id, const char* request_text);

private:
    struct Keyed {
        std::vector<std::optional<FakeReply>> replies;
        bool repeat_last = false;
    };

    mutable std::mutex mu_;
    std::map<std::string, Keyed> script_;
    std::map<std::string, std::size_t> counts_;
    std::optional<FakeReply> default_;
    std::vector<FakeCall> calls_;
};

// A one-line text of a request for tables of cases:
//   NAME(P=v,S{F=v,F=v},T[{F=v},{F=v}]) o=ORDERNO r=RUNNO
// NAME is the BAPI name of a BAPI request (its Import children in order, then its tables) or the
// ACTION of another request (its BODY elements other than requestID, DBGLVL, orderno, runno); the
// order and run part is there when the body carries either; the parser's oddities follow as
// " ?odd1;odd2". A text that is no envelope gives "!" and the parser's reason.
std::string request_signature(const RecordedRequest& request);

}  // namespace testsupport
