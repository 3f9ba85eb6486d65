// A double of the scheduler server (or the agent's local router) on the agent-server protocol: a
// TCP server on 127.0.0.1 (ephemeral port) run as a thread of the test process. It takes one
// connection (or a given number, one after the other) and plays a script on each: read a framed
// message and record its frame, header fields and records; answer the last message read
// (confirmation, error with ERRCD, TEXT, UTILRESP + TEXT, records given, a TEXT spread over
// several messages); send bytes as given (junk, a frame alone, a short body, a frame split over
// two writes, two messages in one write, an over-long message); hold the answer back for a
// while; close; or stay silent until the agent closes. A refusing double holds its port without
// listening, so that every connection to it is refused.
//
// Written from the wire format (the frame, the record frame and the header record's fields); it
// shares no code with the message layer it checks.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// One message as the double read it.
struct SchedMessage {
    std::string frame;       // the ten frame characters
    std::string text;        // the message text after the frame
    bool header_ok = false;  // the first record is a header record the double could read
    std::string timestmp, version, appid, sid, mid, last, siid;
    int seq = -1;
    std::string agent_name, qrnhost, task_class, appl_type, appl_version;
    // Every data record after the header: type and its whole packed text.
    std::vector<std::pair<int, std::string>> records;
    int first_type() const { return records.empty() ? 0 : records.front().first; }
};

// The wire forms the double writes, for tests that send bytes themselves.
namespace sched_wire {
// "a " + eight lower-case hex digits of text.size(), then the text.
std::string framed(const std::string& text);
// A record: two-digit type, the length of the rest (4 digits, base 26 above 9999), the fields.
std::string record(int type, const std::string& fields);
// Fields by type: fixed width (padded with blanks), zero-padded integer, VARn (n-digit length).
std::string fixed(const std::string& text, std::size_t width);
std::string number(long value, int width);
std::string var(const std::string& text, int digits);
// The header record of a reply to `to` with mid, last and seq (other fields copied).
std::string header(const SchedMessage& to, const std::string& mid, const std::string& last, int seq);
// Reads m.text into the header fields and records of m (header_ok tells whether it could).
void parse(SchedMessage& m);
// The TEXT field of a TEXT record (VAR4 before version "05", VAR5 from it).
std::string text_of(const std::string& record, const std::string& version);
// Reads the fields of one packed record in their order, after its type and length: 4-digit
// numbers and VAR4 texts (the general request's and response's records). Past the end a number
// reads 0 and a text "".
struct Fields {
    const std::string& record;
    std::size_t at = 6;
    int number();
    std::string var4();
};
}  // namespace sched_wire

struct SchedStep {
    enum Kind {
        kRead,          // read one framed message
        kConfirm,       // answer the last message read: mid "C"
        kError,         // mid "E" and one ERRCD record (code, text)
        kText,          // mid "D" and one TEXT record (text)
        kUtilResp,      // mid "D", UTILRESP (exit status text[0], exit code code), TEXT (text)
        kSend,          // the bytes as given, in one write (or two, split at split)
        kClose,         // close the connection
        kSilence,       // read and drop until the agent closes
        kRecords,       // mid "D" and the packed records given (records), LAST last
        kTextChunks,    // the text in TEXT records of at most split bytes, one message each,
                        // LAST " " on all but the final one (last)
        kDelay,         // wait code milliseconds; the script ends when the agent closes first
    };
    Kind kind = kRead;
    std::string mid = "C";      // kConfirm: an answer with another mid ("E") to show a refusal
    std::string last = "L";
    int code = 0;
    std::string text;
    std::size_t split = 0;      // kSend: > 0 writes text[0, split) and the rest apart
    std::vector<std::string> records;

    static SchedStep make(Kind k) {
        SchedStep s;
        s.kind = k;
        return s;
    }
    static SchedStep read() { return make(kRead); }
    static SchedStep confirm(const std::string& mid = "C", const std::string& last = "L") {
        SchedStep s = make(kConfirm);
        s.mid = mid;
        s.last = last;
        return s;
    }
    static SchedStep error(int code, const std::string& text) {
        SchedStep s = make(kError);
        s.code = code;
        s.text = text;
        return s;
    }
    static SchedStep text_reply(const std::string& text, const std::string& last = "L") {
        SchedStep s = make(kText);
        s.text = text;
        s.last = last;
        return s;
    }
    // exit status: the text's first character; the TEXT record: the text.
    static SchedStep utilresp(int exit_code, const std::string& text) {
        SchedStep s = make(kUtilResp);
        s.code = exit_code;
        s.text = text;
        return s;
    }
    static SchedStep send(const std::string& bytes, std::size_t split = 0) {
        SchedStep s = make(kSend);
        s.text = bytes;
        s.split = split;
        return s;
    }
    // Records built with sched_wire::record, after a header answering the last message read.
    static SchedStep answer(std::vector<std::string> records, const std::string& last = "L") {
        SchedStep s = make(kRecords);
        s.records = std::move(records);
        s.last = last;
        return s;
    }
    static SchedStep text_chunks(const std::string& text, std::size_t piece, const std::string& last = "L") {
        SchedStep s = make(kTextChunks);
        s.text = text;
        s.split = piece;
        s.last = last;
        return s;
    }
    static SchedStep delay(int ms) {
        SchedStep s = make(kDelay);
        s.code = ms;
        return s;
    }
    static SchedStep close() { return make(kClose); }
    static SchedStep silence() { return make(kSilence); }
};

class SchedServerDouble {
public:
    // Plays the script on each of `connections` connections in turn.
    explicit SchedServerDouble(std::vector<SchedStep> script, int connections = 1);
    // A double that refuses every connection.
    struct Refusing {};
    explicit SchedServerDouble(Refusing);
    ~SchedServerDouble();   // joins the thread
    SchedServerDouble(const SchedServerDouble&) = delete;
    SchedServerDouble& operator=(const SchedServerDouble&) = delete;

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    // Waits for the script to end (at most 10 seconds of no connection or no bytes).
    void join();
    // Every message read, over all connections, in order.
    std::vector<SchedMessage> received();
    // Connections accepted so far.
    int connections();
    // Reads that ended before a whole message came (the agent closed or went silent).
    int incomplete_reads();

private:
    void run();
    void play(int fd);

    std::vector<SchedStep> script_;
    int connections_wanted_ = 1;
    int accepted_ = 0;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<SchedMessage> received_;
    int incomplete_ = 0;
};

}  // namespace testsupport
