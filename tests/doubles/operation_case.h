// One SAP operation against the in-process container, for tables of cases: the helper resets
// the fake, applies the script, presets the error record, runs the call and collects what the
// call sent (request signatures and records), its result, the outputs it chose to report and
// the error record. It knows nothing of the version classes: the call is any callable.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/ulvapi_attr.h"
#include "tests/doubles/fake_container.h"

namespace testsupport {

// Outputs a call reports by name (a status buffer, a job count, a row count ...).
using Outputs = std::map<std::string, std::string>;

struct OpOutcome {
    std::vector<std::string> signatures;    // request_signature of every request, in order
    std::vector<RecordedRequest> requests;
    std::vector<std::string> unscripted;    // keys answered by the default reply
    int result = 0;
    Outputs outputs;
    int code = 0;                           // the error record after the call
    std::string text;
    bool error_touched = false;             // the record differs from the preset
};

// The call: fills outputs, gets the error record, returns the operation's result.
using OpCall = std::function<int(Outputs& outputs, ULVError* err)>;

// A Script entry with the key "*" sets the default reply (its first reply).
OpOutcome run_call(FakeContainer& fake, const Script& script, const OpCall& call, const ULVError& preset = {});

// (class, call, script): make() gives the object (any owning pointer), op(object, outputs, err)
// runs the operation; the object is destroyed before the outcome is collected.
template <class Make, class Op>
OpOutcome run_operation(FakeContainer& fake, const Script& script, Make make, Op op, const ULVError& preset = {}) {
    return run_call(
        fake, script,
        [&](Outputs& outputs, ULVError* err) {
            auto object = make();
            return static_cast<int>(op(*object, outputs, err));
        },
        preset);
}

// A readable account of an outcome for failure messages.
std::string describe(const OpOutcome& outcome);

}  // namespace testsupport
