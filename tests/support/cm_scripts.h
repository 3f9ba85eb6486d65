// The scripts the agent tests give the scripted control module (tests/support/scripted_module.h),
// each behind the small interface its tests script it through: tracking, running jobs and handing
// out their output, single-job actions, general requests, the command-line client's jobs and
// remote browsing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/scripted_module.h"

// The answer to TRACK for one order number.
struct FakeTrackAnswer {
    int track_rc = 0;          // the module's result (0 success, 6 unavailable, other failures)
    char status[16] = "4";     // JOBSTATUS
    char rtprop[64] = "";      // CMRTPROP
    char cm_status[64] = "";   // CM_STATUS
    char error[128] = "";      // the error text for a non-zero result or status "7"
    int replace_out = 0;       // 1: the module hands back an item array of its own
    int delete_rc = 0;         // the result of DELETE
    // 1: each of the three values fills its documented room, 2,047 characters less the length of
    // its name, and its terminator: the value above followed by 'x'. An area with a smaller size
    // is refused (result 1).
    int fill_room = 0;
};

// What the job module answers (SubmitModule).
struct FakeSubmitScript {
    int submit_rc = 0;          // JOB "SUBMIT" result (0 success, 6 unavailable, other failures)
    char procid[32] = "4711";   // PROCID it reports
    int replace_out = 0;        // 1: hands back an item array of its own (released by ReleaseAttr)
    char error[128] = "";       // error text with a non-zero result
    int open_rc = 0;            // SYSOUT DataOpen result; 7 hands back a link it made
    char link_path[512] = "";   // with open_rc 7: the file of the link (type 1)
    char pieces[4096] = "";     // SYSOUT DataRead pieces, separated by '|'; the last read gives 2
    int read_fail_at = -1;      // the read (0-based) that fails with 1
    int piece_count = 0;        // > 0: instead of pieces, this many pieces of piece_size bytes,
    int piece_size = 0;         //      piece i all of the letter 'a' + i % 26
    int keep_clear_input = 0;   // 1: SYSOUT "CLEAR" keeps its input list for input()
};

// What the job-control module answers. A non-zero result comes with the error text.
struct FakeJobctlScript {
    int kill_rc = 0;            // JOB "KILL"
    int sysout_rc = 0;          // any SYSOUT action but "CLEAR"
    int clear_rc = 0;           // SYSOUT "CLEAR"
    int send_rc = 0;            // SHOUT "SEND"
    int release_rc = 0;         // JCL "RELEASE"
    int open_rc = 0;            // JCL DataOpen
    int write_rc = 0;           // JCL DataWrite (every write)
    int close_rc = 0;           // JCL DataClose
    int read_fail_at = -1;      // the JCL read (0-based) that fails with 1
    char error[256] = "";       // error text with a non-zero result
    char pieces[4096] = "";     // JCL DataRead pieces, separated by '|'; the last read gives 2
    int piece_count = 0;        // > 0: instead of pieces, this many pieces of piece_size bytes,
    int piece_size = 0;         //      piece i all of the letter 'a' + i % 26
};

// What the general-request module answers.
struct FakeGeneralScript {
    int open_rc = 0;            // DataOpen result of GENERAL and LIST
    char pieces[8192] = "";     // DataRead pieces separated by '|', each answered with 0
    int piece_count = 0;        // > 0: instead of pieces, this many pieces of piece_size letters
    int piece_size = 0;
    int end_rc = 2;             // the read after the last piece (2: end of stream)
    char end_text[256] = "";    // its TEXT
    char action_text[4096] = "";  // TEXT of the ACT object's ACTION
    // FIPS ACTION result per module, "NAME=rc|NAME=rc" (others answer 0); a module listed as
    // "NAME=rc:text" also leaves the text in the error record.
    char fips[1024] = "";
};

// What the command-line client's module answers. Results are the module's codes (0 success,
// 2 end, 4 not supported).
struct FakeCliScript {
    int submit_rc = 0;
    char procid[64] = "P42";         // PROCID SUBMIT gives; "" leaves it unset
    char statuses[256] = "5";        // JOBSTATUS of successive TRACKs, '|'-separated; the last repeats
    int track_rc = 0;
    int kill_rc = 0;
    int event_rc = 0;                // EVENT RECEIVE
    int stats_rc = 0;
    char exitcode[32] = "0";         // "" leaves EXITCODE unset; a job parameter FAKECLI_EXITCODE wins
    int delete_rc = 0;
    char sysout[4096] = "";          // SYSOUT DataRead pieces, '|'-separated; the last comes with 2
    int open_rc = 0;                 // SYSOUT DataOpen
    int read_fail_at = -1;           // the SYSOUT read (0-based) that fails with 1
    int action_rc = 0;               // GENERAL ACTION
    char text[4096] = "";            // TEXT GENERAL ACTION writes when its output has TEXT
    // "NAME=value|..." GENERAL ACTION writes into its output; a name the output lacks is added
    // in a list of the module's own storage.
    char outputs[1024] = "";
    char error[256] = "";            // error text with a failing result
};

// What the browse module's BROWSE DataOpen appends to the agent's entry list.
struct FakeBrowseScript {
    int open_rc = 0;               // DataOpen result (non-zero: the error record says why)
    // Entries, one per line: "type|name|size|date|drive name|drive type".
    char entries[16384] = "";
    int generated = 0;             // > 0: this many files more, named by name_char repeated
    int name_length = 0;
    char name_char = 'f';
    char resolved_path[256] = "";  // non-empty: written over the path entry's text
};

// What the module of the binding tests answers (BindingModule). A failing Init, Connect,
// Disconnect or LIST DataOpen leaves "fake module: <Init|Connect|Disconnect|LIST open> failed" in
// the error record.
struct BindingScript {
    int init_rc = 0;
    int connect_rc = 0;
    int disconnect_rc = 0;
    int shutdown_fails = 0;          // the first this many Shutdowns answer 3
    std::string version = "";        // the text Extended_Length answers
    int list_open_rc = 0;
    // The LIST stream: one line per read, written into TEXT, with 0 while more follow and 2 with
    // the last (an empty text with 2 when there are none). A line holds no '|'.
    std::vector<std::string> list_lines = {};
};

namespace testsupport {

// ---------------------------------------------------------------------------------------------
// Binding a module, for the tests of loading, binding and stopping control modules: the module
// answers every call with 0 (a read of any stream but LIST's with 2, the end) unless the script
// says otherwise, and records each call as one line: its name ("Init", "Term",
// "Connect", "Disconnect", "ReleaseAttr", "Shutdown", "Extended_Length", "<OBJECT>_ACTION",
// "<OBJECT>_DATA_OPEN", "<OBJECT>_DATA_READ", "<OBJECT>_DATA_WRITE", "<OBJECT>_DATA_CLOSE") and
// " name=value" for each attribute of its input list (Disconnect: the connection's settings).
// Connect adds a line "ConnectParams" with the settings of the connection it is given. All three
// builds of the module (scripted_module.h) take the script and append their lines to FAKECM.calls
// in the current directory (the agent directory), where they come together in the order of the
// calls, also from processes forked later.
class BindingModule {
public:
    BindingModule();
    bool loaded() const { return full_.loaded() && min_.loaded() && noterm_.loaded(); }
    // In place of the script given before.
    void script(const BindingScript& s);

private:
    ScriptedModule full_;
    ScriptedModule min_;
    ScriptedModule noterm_;
};


// ---------------------------------------------------------------------------------------------
// Tracking: TRACK answers per order number with a status, a run-time property and a module
// status (written into the tracker's areas, or as an item array of its own), or with a failure;
// TRACK_INIT, TRACK_TERM and DELETE answer as set; STATISTICS reports the values of the job's
// record it is given; EVENT "PARSE" of "<orderno> <runno>" gives the two numbers ("FAIL" is
// refused). Connect refuses (1, "Failed to get connection profile: The keyword 'ORDERNO' is
// mandatory.") a request with neither REQTYPE nor ORDERNO. The calls, one per line:
// "TRACK_INIT", "TRACK <orderno>", "DELETE <orderno>", "STATISTICS <orderno>", "TRACK_TERM",
// "ReleaseAttr", "Connect", "Disconnect", "PARSE <event text>".

class FakeTrackModule {
public:
    FakeTrackModule();
    bool loaded() const { return module_.loaded(); }
    // Answers for the order number; orderno null: the answer for every order without one.
    void answer(const char* orderno, const FakeTrackAnswer& a);
    void init_rc(int rc);
    void connect_rc(int rc);
    std::vector<std::string> calls() const { return module_.lines(); }
    int count(const std::string& call) const { return module_.count(call); }
    // The whole script, for processes that load the module themselves.
    const std::string& script_text() const { return module_.script_text(); }
    // Rules that follow the answers from now on (road_script).
    void more(const std::string& rules);
    // Forgets the calls recorded so far; the answers stay.
    void forget_calls() {
        module_.reset();
        update();
    }

private:
    void update();
    ScriptedModule module_;
    std::map<std::string, FakeTrackAnswer> answers_;
    FakeTrackAnswer default_;
    int init_rc_ = 0;
    int connect_rc_ = 0;
    std::string more_;
};

// One job run all the way, for the tracker's runs in processes of their own: JOB "SUBMIT" answers
// the process id 4711, TRACK the entries of track ("<status>:<run-time property>" separated by
// '|') one call after the other, the last from then on, STATISTICS reports what the job's record
// holds. Every call is also appended as one line to FAKECM_ROAD.calls in the current directory
// (the agent directory): "Init", "Term", "Connect", "Disconnect", "SUBMIT <orderno>", "TRACK
// <orderno> <status>", "STATISTICS <orderno>", "TRACK_INIT", "TRACK_TERM", "DELETE <orderno>".
std::string road_script(const std::string& track);

// ---------------------------------------------------------------------------------------------
// Running jobs and handing out their output: JOB "SUBMIT" fills PROCID, START_TIME and OWNER (or
// an item array of its own) or fails; SYSOUT actions are recorded; SYSOUT DataOpen answers 0 or
// 7 with a link it made, DataRead gives scripted pieces. The calls, one per line: "Connect",
// "Disconnect", "SUBMIT <orderno>", "<SYSOUT action> <orderno>", "DataOpen", "DataRead",
// "DataClose IS_LINK=<v>", "ReleaseAttr".
class FakeSubmitModule {
public:
    FakeSubmitModule();
    bool loaded() const { return module_.loaded(); }
    void script(const FakeSubmitScript& s);
    // Called inside JOB "SUBMIT" before it answers (the test looks at the job files then).
    void probe(void (*p)()) { module_.probe(p); }
    std::string calls() const { return module_.calls(); }
    // The value of name in the input list of the last SUBMIT or DataOpen, or of the last CLEAR
    // with keep_clear_input, which joins the values of a name given more than once with '|' ("-"
    // when there was no such key).
    std::string input(const char* name) const { return kept_value(module_.kept("input"), name); }
    int count(const std::string& call) const { return module_.count(call); }
    // Forgets the script and the calls recorded so far.
    void forget_calls() {
        module_.reset();
        script(FakeSubmitScript{});
    }

private:
    ScriptedModule module_;
};

// ---------------------------------------------------------------------------------------------
// Single-job actions: JOB "KILL", SYSOUT actions and "CLEAR", SHOUT "SEND", JCL "RELEASE" and the
// JCL data stream. The calls, one per line: "Connect", "Disconnect", "JOB <action>", "SYSOUT
// <action>", "SHOUT <action>", "JCL <action>", "JclOpen", "JclRead", "JclWrite", "JclClose
// <OPEN_MODE> <CLOSE_MODE>", "ReleaseAttr".
class FakeJobctlModule {
public:
    FakeJobctlModule();
    bool loaded() const { return module_.loaded(); }
    void script(const FakeJobctlScript& s);
    std::string calls() const { return module_.calls(); }
    // The value of name in the input list of the last call of the kind ("JOB", "SYSOUT",
    // "CLEAR", "SHOUT", "JCL", "JclOpen"); "-" when there was no such key.
    std::string input(const char* kind, const char* name) const { return kept_value(module_.kept(kind), name); }
    // The TEXT values of the JCL writes, joined.
    std::string written() const { return module_.written(); }
    // The largest TEXT buffer a JCL read was given (value size, its NUL included).
    int read_size() const { return module_.max_room(); }
    int count(const std::string& call) const { return module_.count(call); }

private:
    ScriptedModule module_;
};

// ---------------------------------------------------------------------------------------------
// General requests: the data streams of GENERAL and LIST, the ACTION of ACT and the FIPS object.
// The calls, one per line: "Connect <module>", "Disconnect <module>", "<OBJECT> DataOpen
// OPEN_MODE=<v>", "<OBJECT> DataRead room=<characters the TEXT holds>", "<OBJECT> DataClose
// CLOSE_MODE=<v>", "GENERAL ACTION", "ACT ACTION", "FIPS <action> <module> MODE=<mode>".
class FakeGeneralModule {
public:
    FakeGeneralModule();
    bool loaded() const { return module_.loaded(); }
    void script(const FakeGeneralScript& s);
    std::string calls() const { return module_.calls(); }
    // The TEXT the last DataOpen or ACTION received.
    std::string input() const;

private:
    ScriptedModule module_;
};

// ---------------------------------------------------------------------------------------------
// The command-line client's jobs: JOB SUBMIT, TRACK, KILL, STATISTICS, DELETE, the job's output
// (SYSOUT data), job events (EVENT RECEIVE) and the GENERAL object. The calls, one per line:
// "Connect", "Disconnect", "<OBJECT> <action>", "SYSOUT DataOpen OPEN_MODE=<v>", "SYSOUT
// DataRead room=<n> NAVIGATE=<v>", "SYSOUT DataClose CLOSE_MODE=<v>", "ReleaseAttr". A process
// forked after the script keeps it and records its own calls.
class FakeCliModule {
public:
    FakeCliModule();
    bool loaded() const { return module_.loaded(); }
    void script(const FakeCliScript& s);
    std::string calls() const { return module_.calls(); }
    // "name=value" of every input attribute of the last call of "<OBJECT> <action>" (or "SYSOUT
    // DataOpen"), joined by ' ' ("" when there was no such call).
    std::string input(const std::string& call) const;

private:
    ScriptedModule module_;
};

// ---------------------------------------------------------------------------------------------
// Remote browsing: the BROWSE object's DataOpen receives the address of the agent's entry list as
// data handle and appends the scripted 720-byte entry records to it.
class BrowseModule {
public:
    BrowseModule();
    bool loaded() const { return module_.loaded(); }
    void script(const FakeBrowseScript& s);
    // The attributes of the last DataOpen, "NAME=value" per line, in their order.
    std::string attrs() const;

private:
    ScriptedModule module_;
};

}  // namespace testsupport
