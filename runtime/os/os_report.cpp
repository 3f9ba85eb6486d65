/*
 * Opens, writes and closes the report stream of a command-line utility. The caller holds the FILE*
 * between the calls, and nothing is remembered here. Standard output is handed out as stdout
 * itself and not as a copy, which is why closing has to recognise it and leave it open for the
 * rest of the program.
 */
#include "runtime/os/os_report.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <strings.h>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_msg.h"
#include "runtime/platform/plat_fs.h"

int OS_REPORT_open(const char* destination, char* mode, std::FILE** stream) {
    static const char* const kFn = "OS_REPORT_open";
    OS_DIAG_TRACE(4, "%s", kFn);
    const char* dest = destination != nullptr ? destination : "";
    OS_DIAG_TRACE(4, "%s: Starting. Dest='%s', Mode='%s'", kFn, dest, mode != nullptr ? mode : "null");
    if (stream == nullptr) return 2;
    if (dest[0] == '\0' || ::strcasecmp(dest, "STDOUT") == 0) {
        *stream = stdout;
        return 1;
    }
    const char* open_mode = "w";
    if (mode != nullptr) {
        // Writes into the caller's buffer, so a string literal must not be passed. The cast is
        // needed because toupper is undefined for negative char values.
        for (char* p = mode; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        if (std::strcmp(mode, "NEW") == 0) {
            open_mode = "w";
        } else if (std::strcmp(mode, "APPEND") == 0) {
            open_mode = "a";
        } else if (std::strcmp(mode, "STDOUT") == 0) {
            *stream = stdout;
            return 1;
        } else {
            // open_mode is still "w" here, so a misspelt mode such as "APPND" empties an existing
            // file.
            OS_MSG_print("Invalid Mode: '%s' assuming '%s'.", mode, "NEW");
        }
    }
    std::FILE* f = plat::fopen(dest, open_mode);
    if (f == nullptr) {
        OS_DIAG_TRACE(1, "failed to open file '%s', mode: '%s', error: '%s'", dest, open_mode, std::strerror(errno));
        return 2;
    }
    *stream = f;
    return 1;
}

void OS_REPORT_close(std::FILE* stream) {
    OS_DIAG_TRACE(4, "%s", "OS_REPORT_close");
    if (stream == nullptr || stream == stdout) return;
    std::fclose(stream);
}

int OS_REPORT_printf(std::FILE* stream, const char* format, ...) {
    OS_DIAG_TRACE(4, "%s", "OS_REPORT_printf");
    if (stream == nullptr) return 0;
    va_list args;
    va_start(args, format);
    int n = std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
    return n;
}
