#include "runtime/os/os_prog.h"

#include <cstdio>
#include <cstring>

#include "runtime/os/os_proc.h"

namespace {

const char* g_program = "";

void say_start_failure(const char* reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: cannot start: %s\n", g_program, reason != nullptr ? reason : "");
    std::fflush(stderr);
}

}  // namespace

bool OS_PROG_is_help(const char* word) {
    return word != nullptr && (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0);
}

int OS_PROG_help(const char* usage) {
    std::fputs(usage != nullptr ? usage : "", stdout);
    std::fflush(stdout);
    return 0;
}

int OS_PROG_refuse(const char* program, const char* usage, const char* why, int code) {
    std::fprintf(stderr, "%s: %s\n%s", program != nullptr ? program : "", why != nullptr ? why : "",
                 usage != nullptr ? usage : "");
    std::fflush(stderr);
    return code;
}

int OS_PROG_refuse_word(const char* program, const char* usage, const char* word, int code) {
    std::fprintf(stderr, "%s: unknown word \"%s\"\n%s", program != nullptr ? program : "", word != nullptr ? word : "",
                 usage != nullptr ? usage : "");
    std::fflush(stderr);
    return code;
}

void OS_PROG_say_start_failures(const char* program) {
    g_program = program != nullptr ? program : "";
    OS_PROC_set_start_failure_reporter(say_start_failure);
}
