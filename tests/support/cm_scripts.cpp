/*
 * Turns the answer structs that tests fill in into the line-based rule text a ScriptedModule
 * takes. Each module class starts from a fixed base script, mostly rules that note calls and keep
 * input lists, and then builds a second text with the results and values of the current struct.
 * That text is rebuilt whole on every change, so nothing of the former answers lingers. Rules run
 * from the general to the particular, because a later rule wins over an earlier one. What the
 * module recorded is read back as call lines and kept name and value pairs; road_script only
 * returns text.
 */
#include "tests/support/cm_scripts.h"

#include <cstdlib>
#include <string>

namespace testsupport {

namespace {

// One directive; the value's line ends and backslashes escaped.
std::string line(const std::string& key, const std::string& value) {
    // The key goes in unescaped, and some callers rely on that: a key such as "on Connect\nrc"
    // makes two directives in one call.
    std::string out = key + " ";
    for (const char ch : value) {
        // A directive ends with its line, so a raw line end inside a value would cut it short and
        // turn the rest into a directive of its own.
        if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\\') {
            // Doubled so that a backslash followed by the letter n in a value stays distinct from
            // an escaped line end.
            out += "\\\\";
        } else {
            out += ch;
        }
    }
    return out + "\n";
}


// The result of a call, with an error text only when it fails: (1, "no") gives "rc 1" and "error
// no", (0, "no") gives just "rc 0". The zero is written out because it may have to override an rc
// 1 from a more general rule before it.
std::string rc_line(int rc, const std::string& error) {
    return line("rc", std::to_string(rc)) + (rc != 0 ? line("error", error) : "");
}

// The stream lines of '|'-separated pieces or of counted pieces.
std::string stream_lines(const char* pieces, int piece_count, int piece_size) {
    // A positive count wins and pieces is ignored: 3 and 100 give "counted 3 100". Otherwise the
    // pieces go through with their '|' untouched, as the separator.
    if (piece_count > 0) return "counted " + std::to_string(piece_count) + " " + std::to_string(piece_size) + "\n";
    return line("pieces", pieces);
}

// ---------------------------------------------------------------------------------------------
// Binding a module

const char kBindingBase[] = R"(calls FAKECM.calls
on *
note {@call}{@in}
on Connect
note {@call}{@in}\nConnectParams{@params}
on *.*
note {@call}{@in}
on *.READ
rc 2
on LIST.READ
rc 0
)";

// The rules of a call that fails with rc and the text "fake module: <what> failed".
std::string failing(const std::string& call, int rc, const std::string& what) {
    // Success adds no rule, which leaves the base script's answer in force. For Init with rc 3 the
    // text is "on Init", "rc 3", "error fake module: Init failed", a line each.
    return rc == 0 ? "" : "on " + call + "\n" + rc_line(rc, "fake module: " + what + " failed");
}

}  // namespace

BindingModule::BindingModule()
    : full_(kBindingBase, kScriptedModule),
      min_(kBindingBase, kScriptedModuleMin),
      noterm_(kBindingBase, kScriptedModuleNoTerm) {}

void BindingModule::script(const BindingScript& s) {
    std::string text = failing("Init", s.init_rc, "Init") + failing("Connect", s.connect_rc, "Connect") +
                       failing("Disconnect", s.disconnect_rc, "Disconnect") +
                       failing("LIST.OPEN", s.list_open_rc, "LIST open");
    // The rule is limited to the given number of calls, so Shutdowns after that get the base
    // answer again.
    if (s.shutdown_fails > 0) text += "on Shutdown\ntimes " + std::to_string(s.shutdown_fails) + "\nrc 3\n";
    if (!s.version.empty()) text += "on Extended_Length\n" + line("text", s.version);
    if (!s.list_lines.empty()) {
        std::string pieces;
        // The lines "a" and "b" become the pieces "a|b". That is why a line may not hold a '|': it
        // would be split into two reads.
        for (std::size_t i = 0; i < s.list_lines.size(); ++i) pieces += (i == 0 ? "" : "|") + s.list_lines[i];
        text += "on LIST.OPEN\n" + line("pieces", pieces);
    }
    // All three builds get the same text, so a test sees the same answers whichever of them the
    // agent loads.
    for (ScriptedModule* m : {&full_, &min_, &noterm_}) m->rescript(text);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Tracking

const char kTrackBase[] = R"(on Connect
note Connect
on Connect
when REQTYPE
when ORDERNO
rc 1
error Failed to get connection profile: The keyword 'ORDERNO' is mandatory.
on Disconnect
note Disconnect
on ReleaseAttr
note ReleaseAttr
on JOB.ACTION
rc 1
error fake track module: unknown action
on JOB.ACTION TRACK_INIT
note TRACK_INIT
rc 0
on JOB.ACTION TRACK_TERM
note TRACK_TERM
rc 0
on JOB.ACTION STATISTICS
note STATISTICS {ORDERNO}
rc 0
echo
on JOB.ACTION TRACK
note TRACK {ORDERNO}
on JOB.ACTION DELETE
note DELETE {ORDERNO}
on EVENT.ACTION PARSE
note PARSE {EVENT_MSG}
parse
on EVENT.ACTION PARSE
when EVENT_MSG FAIL
rc 2
error cannot parse
)";

// The rules of one TRACK answer (orderno empty: every order).
std::string track_rules(const std::string& orderno, const FakeTrackAnswer& a) {
    // Without an order number there is no condition, and the rules apply to every order. The same
    // condition is used for the DELETE rule below.
    const std::string when = orderno.empty() ? "" : line("when ORDERNO", orderno);
    std::string out = "on JOB.ACTION TRACK\n" + when + line("rc", std::to_string(a.track_rc));
    // An error text is also passed on with result 0, for a TRACK that succeeds but reports a
    // status that comes with a text.
    if (a.track_rc != 0 || a.error[0] != '\0') out += line("error", a.error);
    // Either the module returns items of its own, with one name extra, or it writes into the
    // caller's three areas, addressed by position. fill_room has an effect only in the second
    // case.
    if (a.replace_out != 0) {
        out += line("own JOBSTATUS", a.status) + line("own CMRTPROP", a.rtprop) + line("own CM_STATUS", a.cm_status) +
               "own CM_EXTRA from the module\n";
    } else {
        out += line("out #0", a.status) + line("out #1", a.rtprop) + line("out #2", a.cm_status);
        if (a.fill_room != 0) out += "fill\n";
    }
    out += "on JOB.ACTION DELETE\n" + when + line("rc", std::to_string(a.delete_rc));
    if (a.delete_rc != 0) out += "error fake track module: DELETE refused\n";
    return out;
}

}  // namespace

// The update puts the default answer (result 0, status "4") in place, so TRACK works before a test
// has called answer.
FakeTrackModule::FakeTrackModule() : module_(kTrackBase) { update(); }

void FakeTrackModule::answer(const char* orderno, const FakeTrackAnswer& a) {
    if (orderno == nullptr) {
        default_ = a;
    } else {
        // A second answer for the same order number replaces the first.
        answers_[orderno] = a;
    }
    update();
}

void FakeTrackModule::init_rc(int rc) {
    init_rc_ = rc;
    update();
}

void FakeTrackModule::connect_rc(int rc) {
    connect_rc_ = rc;
    update();
}

// The answers for single orders follow the one for every order, so that they win.
void FakeTrackModule::update() {
    std::string text = track_rules("", default_);
    for (const auto& [orderno, a] : answers_) text += track_rules(orderno, a);
    // Written only for a failure; the base script already answers TRACK_INIT with 0.
    if (init_rc_ != 0) text += line("on JOB.ACTION TRACK_INIT\nrc", std::to_string(init_rc_)) +
                               "error fake track module: TRACK_INIT refused\n";
    // With 0 nothing is written, so the base script's refusal of a Connect without REQTYPE and
    // ORDERNO stays as it is.
    if (connect_rc_ != 0) text += line("on Connect\nrc", std::to_string(connect_rc_)) +
                                  "error fake track module: no connection\n";
    // The extra rules come last and so win over the answers, again after every later update.
    module_.rescript(text + more_);
}

// Adds to the rules given before rather than replacing them. The text is joined as it stands, so
// each call must pass whole lines, the last with its line end.
void FakeTrackModule::more(const std::string& rules) {
    more_ += rules;
    update();
}

// Splits the track into two parallel lists, one of statuses and one of properties, which must keep
// the same number of entries so that each TRACK call takes a matching pair. "4:P1|5" gives the
// statuses "4|5" and the properties "P1|".
std::string road_script(const std::string& track) {
    std::string statuses;
    std::string properties;
    std::size_t from = 0;
    while (true) {
        const std::size_t bar = track.find('|', from);
        const std::string entry = track.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        const std::size_t colon = entry.find(':');
        // from is 0 for the first entry alone, so the separator precedes each later one, even
        // where the entry is empty.
        statuses += (from == 0 ? "" : "|") + entry.substr(0, colon);
        // Only the first colon splits an entry, so a property may hold colons itself. An entry
        // without a colon adds an empty property to keep the lists in step.
        properties += (from == 0 ? "" : "|") + (colon == std::string::npos ? "" : entry.substr(colon + 1));
        if (bar == std::string::npos) break;
        from = bar + 1;
    }
    // The two step lines are spliced into the TRACK rule, between its rc and its "out #2". They
    // must stay ahead of the next "on" line, which would start another rule and take them over.
    return R"(calls FAKECM_ROAD.calls
on Init
note Init
on Term
note Term
on Connect
note Connect
rc 0
on Disconnect
note Disconnect
on ReleaseAttr
note -
on JOB.ACTION
rc 1
error fake road module: unknown action
on JOB.ACTION SUBMIT
note SUBMIT {ORDERNO}
rc 0
out #0 4711
out #1 20231114221321
out #2 cmowner
on JOB.ACTION TRACK
note TRACK {ORDERNO} {>#0}
rc 0
)" + line("step #0", statuses) + line("step #1", properties) + R"(out #2
on JOB.ACTION STATISTICS
note STATISTICS {ORDERNO}
rc 0
echo
on JOB.ACTION TRACK_INIT
note TRACK_INIT
rc 0
on JOB.ACTION TRACK_TERM
note TRACK_TERM
rc 0
on JOB.ACTION DELETE
note DELETE {ORDERNO}
rc 0
)";
}

// ---------------------------------------------------------------------------------------------
// Running jobs

namespace {

// SUBMIT and SYSOUT.OPEN keep their input under the same name, so the later call replaces what the
// earlier one left. SUBMIT carries no rc here; script supplies it.
const char kSubmitBase[] = R"(on Connect
note Connect
on Disconnect
note Disconnect
on ReleaseAttr
note ReleaseAttr
on JOB.ACTION
rc 1
error fake submit module: unknown action
on JOB.ACTION SUBMIT
note SUBMIT {ORDERNO}
keep input
probe
on SYSOUT.ACTION
note {@action} {ORDERNO}
on SYSOUT.OPEN
note DataOpen
keep input
on SYSOUT.READ
note DataRead
error fake submit module: read failed
on SYSOUT.CLOSE
note DataClose IS_LINK={IS_LINK}
)";

}  // namespace

FakeSubmitModule::FakeSubmitModule() : module_(kSubmitBase) { script(FakeSubmitScript{}); }

void FakeSubmitModule::script(const FakeSubmitScript& s) {
    // The result is written even when it is 0, since the base script answers JOB actions in
    // general with 1.
    std::string text = "on JOB.ACTION SUBMIT\n" + line("rc", std::to_string(s.submit_rc));
    if (s.submit_rc != 0) {
        text += line("error", s.error);
    } else if (s.replace_out != 0) {
        text += line("own PROCID", s.procid) + "own CM_EXTRA from the module\n";
    } else {
        text += line("out #0", s.procid) + "out #1 20231114221321\nout #2 cmowner\n";
    }
    // Uses the name "input" too, so such a call replaces the list kept from SUBMIT or DataOpen.
    if (s.keep_clear_input != 0) text += "on SYSOUT.ACTION\nkeep input\njoined\n";
    text += "on SYSOUT.OPEN\n";
    // 7 is an answer with a link and not a failure, so it gets a link line and no error text;
    // other non-zero results fail the open.
    if (s.open_rc == 7) {
        text += line("link", s.link_path);
    } else if (s.open_rc != 0) {
        text += rc_line(s.open_rc, "fake submit module: no output");
    } else {
        // The default -1 matches no read, as reads count from 0.
        text += stream_lines(s.pieces, s.piece_count, s.piece_size) + line("failat", std::to_string(s.read_fail_at));
    }
    module_.rescript(text);
}

// ---------------------------------------------------------------------------------------------
// Single-job actions

namespace {

// Each kind of call keeps its input under a name of its own, so a test can look at one call's list
// after others have followed. These names are the kinds that input accepts.
const char kJobctlBase[] = R"(on Connect
note Connect
on Disconnect
note Disconnect
on ReleaseAttr
note ReleaseAttr
on JOB.ACTION
note JOB {@action}
keep JOB
on SYSOUT.ACTION
note SYSOUT {@action}
keep SYSOUT
on SYSOUT.ACTION CLEAR
note SYSOUT CLEAR
keep CLEAR
on SHOUT.ACTION
note SHOUT {@action}
keep SHOUT
on JCL.ACTION
note JCL {@action}
keep JCL
on JCL.OPEN
note JclOpen
keep JclOpen
on JCL.READ
note JclRead
on JCL.WRITE
note JclWrite
on JCL.CLOSE
note JclClose {OPEN_MODE} {CLOSE_MODE}
)";

}  // namespace

FakeJobctlModule::FakeJobctlModule() : module_(kJobctlBase) { script(FakeJobctlScript{}); }

void FakeJobctlModule::script(const FakeJobctlScript& s) {
    const std::string e = s.error;
    // For JOB, SHOUT and JCL a general rule first refuses every action with 1, then a rule for the
    // one supported action sets its scripted result. The order matters: the other way round the
    // refusal would win. SYSOUT has a scripted result in both places.
    std::string text = "on JOB.ACTION\n" + rc_line(1, e) + "on JOB.ACTION KILL\n" + rc_line(s.kill_rc, e) +
                       "on SYSOUT.ACTION\n" + rc_line(s.sysout_rc, e) + "on SYSOUT.ACTION CLEAR\n" +
                       rc_line(s.clear_rc, e) + "on SHOUT.ACTION\n" + rc_line(1, e) + "on SHOUT.ACTION SEND\n" +
                       rc_line(s.send_rc, e) + "on JCL.ACTION\n" + rc_line(1, e) + "on JCL.ACTION RELEASE\n" +
                       rc_line(s.release_rc, e);
    text += "on JCL.OPEN\n" + rc_line(s.open_rc, e) + stream_lines(s.pieces, s.piece_count, s.piece_size) +
            line("failat", std::to_string(s.read_fail_at)) + "needroom\n";
    // A read must ask for the next piece; every failing read carries the error text.
    text += "on JCL.READ\n" + rc_line(1, e) + "on JCL.READ\nwhen NAVIGATE NEXT\nrc 0\n" + line("error", e);
    // The error text goes along whatever the result is, unlike with rc_line.
    text += "on JCL.WRITE\n" + line("rc", std::to_string(s.write_rc)) + line("error", e);
    text += "on JCL.CLOSE\n" + rc_line(s.close_rc, e);
    module_.rescript(text);
}

// ---------------------------------------------------------------------------------------------
// General requests

namespace {

// The stream rules name no object, so they serve GENERAL and LIST alike, and {@object} tells the
// two apart in the recorded lines.
const char kGeneralBase[] = R"(on Connect
note Connect {@module}
on Disconnect
note Disconnect {@module}
on *.OPEN
note {@object} DataOpen OPEN_MODE={OPEN_MODE}
keep input
on *.READ
note {@object} DataRead room={@room}
on *.CLOSE
note {@object} DataClose CLOSE_MODE={CLOSE_MODE}
on GENERAL.ACTION
note GENERAL ACTION
on ACT.ACTION
note ACT ACTION
keep input
on FIPS.ACTION
note FIPS {@action} {@module} MODE={MODE}
)";

}  // namespace

FakeGeneralModule::FakeGeneralModule() : module_(kGeneralBase) { script(FakeGeneralScript{}); }

void FakeGeneralModule::script(const FakeGeneralScript& s) {
    std::string text = "on *.OPEN\n" + rc_line(s.open_rc, "fake module: cannot open {@object}") +
                       stream_lines(s.pieces, s.piece_count, s.piece_size) + "end " + std::to_string(s.end_rc) +
                       " " + s.end_text + "\n";
    // No result is written for ACT, only the text it gives back.
    text += "on ACT.ACTION\n" + line("out TEXT", s.action_text);
    // "NAME=rc" or "NAME=rc:text" per module.
    const std::string fips = s.fips;
    std::size_t from = 0;
    // "A=0|B=3:no key" gives two rules: module A with rc 0, and module B with rc 3 and the error
    // "no key". An entry without '=' is passed over, and a '|' at the end adds nothing.
    while (from < fips.size()) {
        std::size_t bar = fips.find('|', from);
        if (bar == std::string::npos) bar = fips.size();
        const std::string entry = fips.substr(from, bar - from);
        from = bar + 1;
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string rest = entry.substr(eq + 1);
        const std::size_t colon = rest.find(':');
        // atoi stops at the colon, so "3:no key" yields 3 without cutting the text off first.
        text += "on FIPS.ACTION\n" + line("when @module", entry.substr(0, eq)) +
                line("rc", std::to_string(std::atoi(rest.c_str())));
        if (colon != std::string::npos) text += line("error", rest.substr(colon + 1));
    }
    module_.rescript(text);
}

std::string FakeGeneralModule::input() const {
    // kept_value reports a missing key as "-"; callers get an empty string for it instead.
    const std::string v = kept_value(module_.kept("input"), "TEXT");
    return v == "-" ? "" : v;
}

// ---------------------------------------------------------------------------------------------
// The command-line client's jobs

namespace {

// The action is part of the name an input is kept under, such as "JOB SUBMIT", so each action's
// last list survives calls of other actions. FakeCliModule::input takes the same names.
const char kCliBase[] = R"(on Connect
note Connect
on Disconnect
note Disconnect
on ReleaseAttr
note ReleaseAttr
on JOB.ACTION
note JOB {@action}
keep JOB {@action}
on EVENT.ACTION
note EVENT {@action}
keep EVENT {@action}
on GENERAL.ACTION
note GENERAL {@action}
keep GENERAL {@action}
on SYSOUT.OPEN
note SYSOUT DataOpen OPEN_MODE={OPEN_MODE}
keep SYSOUT DataOpen
on SYSOUT.READ
note SYSOUT DataRead room={@room} NAVIGATE={NAVIGATE}
on SYSOUT.CLOSE
note SYSOUT DataClose CLOSE_MODE={CLOSE_MODE}
)";

}  // namespace

FakeCliModule::FakeCliModule() : module_(kCliBase) {
    module_.share();   // the client's programs run in processes of their own
    script(FakeCliScript{});
}

void FakeCliModule::script(const FakeCliScript& s) {
    const std::string e = s.error;
    // JOB actions without a rule of their own below fail with 1 and the scripted error text.
    std::string text = "on JOB.ACTION\n" + rc_line(1, e);
    text += "on JOB.ACTION SUBMIT\n" + rc_line(s.submit_rc, e);
    if (s.submit_rc == 0 && s.procid[0] != '\0') text += line("out PROCID", s.procid);
    text += "on JOB.ACTION TRACK\n" + rc_line(s.track_rc, e);
    // The whole '|' list goes into one step line, from which successive TRACK calls take their
    // status.
    if (s.track_rc == 0) text += line("step JOBSTATUS", s.statuses);
    text += "on JOB.ACTION KILL\n" + rc_line(s.kill_rc, e);
    text += "on JOB.ACTION STATISTICS\n" + rc_line(s.stats_rc, e);
    // A job parameter FAKECLI_EXITCODE stands in for the script, for runs in another process.
    if (s.stats_rc == 0) text += "out EXITSTATUS E\n" + line("out EXITCODE", std::string("{FAKECLI_EXITCODE?") + s.exitcode + "}");
    text += "on JOB.ACTION DELETE\n" + rc_line(s.delete_rc, e);
    text += "on EVENT.ACTION\n" + rc_line(s.event_rc, e);
    text += "on GENERAL.ACTION\n" + rc_line(s.action_rc, e);
    // The text and outputs belong to a successful action only; a failing one gives just its result
    // and error.
    if (s.action_rc == 0) {
        text += line("out TEXT", s.text);
        const std::string outputs = s.outputs;
        std::size_t from = 0;
        while (from < outputs.size()) {
            std::size_t bar = outputs.find('|', from);
            if (bar == std::string::npos) bar = outputs.size();
            const std::string pair = outputs.substr(from, bar - from);
            from = bar + 1;
            const std::size_t eq = pair.find('=');
            // Splits at the first '=', so "A=x=y" adds A with the value "x=y", and a name without
            // '=' is added with an empty value.
            text += line("add " + pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        }
    }
    text += "on SYSOUT.OPEN\n" + rc_line(s.open_rc, e) + line("pieces", s.sysout) +
            line("failat", std::to_string(s.read_fail_at));
    // Sets only the text, not a result: whether a read fails is decided by failat above.
    text += "on SYSOUT.READ\n" + line("error", e);
    module_.rescript(text);
}

std::string FakeCliModule::input(const std::string& call) const {
    std::string all;
    // Values are neither quoted nor escaped, so one with blanks in it runs into the next pair.
    for (const auto& [name, value] : module_.kept(call)) all += (all.empty() ? "" : " ") + name + "=" + value;
    return all;
}

// ---------------------------------------------------------------------------------------------
// Remote browsing

BrowseModule::BrowseModule() : module_("on BROWSE.OPEN\nkeep browse\n") { script(FakeBrowseScript{}); }

void BrowseModule::script(const FakeBrowseScript& s) {
    // Drops the calls recorded under the former script, so each script starts with a clear record.
    module_.reset();
    std::string text = "on BROWSE.OPEN\n" + rc_line(s.open_rc, "fake browse: cannot list the directory");
    const std::string entries = s.entries;
    std::size_t from = 0;
    while (from < entries.size()) {
        std::size_t end = entries.find('\n', from);
        if (end == std::string::npos) end = entries.size();
        const std::string entry = entries.substr(from, end - from);
        from = end + 1;
        // Empty lines are skipped, so the entries may end with a line end or not. The '|' between
        // an entry's fields passes through unescaped.
        if (!entry.empty()) text += line("entry", entry);
    }
    // Comes on top of the listed entries, not in their place: 3 files with name length 10 and 'f'
    // give "generate 3 10 f".
    if (s.generated > 0)
        text += "generate " + std::to_string(s.generated) + " " + std::to_string(s.name_length) + " " + s.name_char + "\n";
    if (s.resolved_path[0] != '\0') text += line("resolved", s.resolved_path);
    // Without any entry line the open still hands over nothing but its result.
    if (text.find("\nentry ") == std::string::npos && s.generated == 0 && s.resolved_path[0] == '\0') text += "generate 0 0 f\n";
    module_.script(text);
}

std::string BrowseModule::attrs() const {
    std::string all;
    // Every pair ends with a line end, the last one included; without a recorded open the result
    // is empty.
    for (const auto& [name, value] : module_.kept("browse")) all += name + "=" + value + "\n";
    return all;
}

}  // namespace testsupport
