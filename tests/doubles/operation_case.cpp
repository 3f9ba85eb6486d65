/*
 * Runs one operation against a scripted fake container and gathers what it returned, sent and
 * changed into an OpOutcome, which describe() prints. The fake is reset and scripted before the
 * call, and its records are read afterwards.
 */
#include "tests/doubles/operation_case.h"

#include <cstring>

namespace testsupport {

OpOutcome run_call(FakeContainer& fake, const Script& script, const OpCall& call, const ULVError& preset) {
    fake.reset();
    for (const auto& [key, replies] : script) {
        if (key == "*") {
            // Only the first reply under "*" is used, and an empty list sets no default.
            if (!replies.empty()) fake.set_default(replies.front());
        } else {
            fake.script(key, replies);
        }
    }
    ULVError err = preset;
    OpOutcome out;
    out.result = call(out.outputs, &err);
    out.requests = fake.requests();
    for (const RecordedRequest& r : out.requests) out.signatures.push_back(request_signature(r));
    out.unscripted = fake.unscripted();
    // Ends the text before std::string reads it, in case the call filled the whole buffer.
    err.text[sizeof err.text - 1] = '\0';
    out.code = err.code;
    out.text = err.text;
    // Compares contents, so writing back the preset values counts as untouched.
    out.error_touched = err.code != preset.code || std::strncmp(err.text, preset.text, sizeof err.text) != 0;
    return out;
}

std::string describe(const OpOutcome& o) {
    std::string s = "result " + std::to_string(o.result) + ", error " + std::to_string(o.code) + " '" + o.text + "'" +
                    (o.error_touched ? "" : " (untouched)") + "\n";
    for (const std::string& sig : o.signatures) s += "  sent " + sig + "\n";
    for (const auto& [name, value] : o.outputs) s += "  out " + name + " = '" + value + "'\n";
    for (const std::string& key : o.unscripted) s += "  unscripted " + key + "\n";
    return s;
}

}  // namespace testsupport
