// A control module's JOB and SYSOUT operations as the job-end post-processing calls them, in
// the test's own process: JOB "STATISTICS" answers as scripted; SYSOUT DATA_READ hands out the
// output as statement/code pairs (out attribute ONSTMT) or as text cut to the TEXT area the
// caller gives. Written from the entry-point contract. One test thread at a time.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/ulvapi_conn.h"

namespace testsupport {

// One statement/code pair of the output; empty texts are not filled in.
struct PostOutputPair {
    PostOutputPair(std::string s, std::string c, std::string ss = "", std::string se = "", std::string sp = "",
                   std::string cs = "", std::string ce = "", std::string cp = "", std::string ml = "")
        : stmt(std::move(s)), code(std::move(c)), stmt_start(std::move(ss)), stmt_end(std::move(se)),
          stmt_parse(std::move(sp)), code_start(std::move(cs)), code_end(std::move(ce)), code_parse(std::move(cp)),
          max_line(std::move(ml)) {}
    std::string stmt;
    std::string code;
    std::string stmt_start;
    std::string stmt_end;
    std::string stmt_parse;
    std::string code_start;
    std::string code_end;
    std::string code_parse;
    std::string max_line;
};

struct PostOutputScript {
    int stats_rc = 0;                             // JOB "STATISTICS" result
    std::string stats_error;                      // its error text
    std::map<std::string, std::string> stats;     // values written into the out areas by name
    bool stats_own_array = false;                 // hand back an array of its own instead
    int open_rc = 0;                              // SYSOUT DataOpen result
    std::vector<PostOutputPair> pairs;            // statement mode: one pair per read, the last gives 2
    std::string text;                             // text mode: the whole output
    int read_fail_at = -1;                        // the read (from 0) that fails with 1
    int close_rc = 0;
};

class PostOutputModule {
public:
    // The one module of the process, reset.
    static PostOutputModule& reset();
    static PostOutputModule& get();

    PostOutputScript script;
    // What was seen.
    int statistics = 0;
    int opens = 0;
    int reads = 0;
    int closes = 0;
    std::map<std::string, std::string> stats_input;   // the in attributes of STATISTICS (last value wins)
    std::map<std::string, std::string> open_input;    // the in attributes of DataOpen
    int text_area = 0;                                // value_size of the TEXT area of the last read

    ObjectMethods job();
    ObjectMethods sysout();
    // A module's ReleaseAttr for arrays of its own.
    static int release(AttrList* list);
};

}  // namespace testsupport
