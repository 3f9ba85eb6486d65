// The client requests that answer on the console of the hosting process: the factory calendars,
// the jobs held in interception and one calendar year as working-day letters. Texts from SAP are
// printed as data, never as a format.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "be_common.h"
#include "be_request.h"
#include "be_request_util.h"
#include "be_trace.h"
#include "kestrio.h"
#include "runtime/platform/plat_console_io.h"

namespace {

constexpr int kMonthDays = 31;
constexpr int kScanned = 12 * kMonthDays;   // characters of the joined month texts looked at
constexpr int kMaxLetters = 367;

// Writes the text byte for byte, so a '%' in a value from SAP stays as it is. The text must not be
// null, since its length is taken first.
void print(const char* text) { plat::console_io().write(text, std::strlen(text)); }

void printf_console(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printf_console(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole line would have had, so a line of 1500 characters is
    // cut to the 1023 that are in the buffer. A negative result prints nothing.
    if (n > 0) plat::console_io().write(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
}

// A table that releases its rows however the request ends.
struct Table {
    // Starts zeroed, so the destructor has an empty table to release when the fetch fails before
    // it fills in rows.
    BE_SAPR3_JCO_table t{};
    Table() = default;
    // Two copies would release the same rows twice.
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() { BE_COMMON_JCO_table_delete(&t); }
};

// Nodes without data, or with less data than a row handle needs, are left out, because the cast
// would otherwise read beyond them. fn cannot stop the walk.
template <typename Fn>
void for_each_row(BE_SAPR3_JCO_table& table, Fn fn) {
    for (const ULVLIST_node* n = table.rows.head; n != nullptr; n = n->next) {
        if (n->data != nullptr && n->len >= sizeof(ULVLIST_handle_typ))
            fn(reinterpret_cast<const ULVLIST_handle_typ*>(n->data));
    }
}

}  // namespace

// Prints two lines for each row visited; a field that comes back null leaves its line empty, so
// the output still reads in pairs.
extern "C" int BE_REQUEST_get_calendar(Kestrio* kestrio, AttrList*, char*, ULVError* err) {
    BE_TRACE(3, "entry");
    Table table;
    if (int rc = kestrio->BE_ABAP_get_calendar_table(&table.t, err); rc != 0) return rc;
    for_each_row(table.t, [](const ULVLIST_handle_typ* row) {
        if (const char* ident = BE_COMMON_row_field(row, "IDENT")) print(ident);
        print("\n");
        if (const char* year = BE_COMMON_row_field(row, "JAHR")) print(year);
        print("\n");
    });
    return 0;
}

extern "C" int BE_REQUEST_get_itcp(Kestrio* kestrio, AttrList*, char*, ULVError* err) {
    BE_TRACE(3, "entry");
    Table table;
    if (int rc = kestrio->BE_get_intercepted_jobs(&table.t, "NC", " ", err); rc != 0) return rc;
    if (table.t.rows.head == nullptr) {
        print("\nNo jobs found in interception status.\n");
        return 0;
    }
    print("\n");
    // The title line carries its line end in the last argument, while the dashes have none,
    // because each row begins with one.
    printf_console("%-12s %-12s %-12s %s", "Job Count", "ICPT Date", "ICPT Time", "Job Name\n");
    printf_console("%-12s %-12s %-12s %s", "---------", "---------", "---------", "--------");
    for_each_row(table.t, [](const ULVLIST_handle_typ* row) {
        print("\n");
        for (const char* key : {"JOBCOUNT", "ICPDATE", "ICPTIME", "JOBNAME"}) {
            if (const char* value = BE_COMMON_row_field(row, key)) printf_console("%-13s", value);
        }
    });
    print("\n");
    return 0;
}

extern "C" int BE_REQUEST_import_calendar(Kestrio* kestrio, AttrList* request, char*, ULVError* err) {
    BE_TRACE(3, "entry");
    char name[3];
    char year[5];
    if (int rc = be_request_value(request, "SAPR3-CALENDAR_NAME", name, 2, 'M', err); rc != 0) return rc;
    if (int rc = be_request_value(request, "SAPR3-CALENDAR_YEAR", year, 4, 'M', err); rc != 0) return rc;
    Table table;
    if (int rc = kestrio->BE_ABAP_get_calendar_table(&table.t, err); rc != 0) return rc;
    const ULVLIST_handle_typ* found = nullptr;
    for_each_row(table.t, [&](const ULVLIST_handle_typ* row) {
        // The walk goes on after a match, so this keeps the first matching row. found points into
        // the table's rows and is valid only as long as the table.
        if (found != nullptr) return;
        const char* ident = BE_COMMON_row_field(row, "IDENT");
        const char* jahr = BE_COMMON_row_field(row, "JAHR");
        // Only the first four characters of JAHR count. The length test keeps a short year such as
        // '20' from matching '2024' as a prefix.
        if (ident != nullptr && jahr != nullptr && std::strcmp(ident, name) == 0 &&
            std::strncmp(jahr, year, std::strlen(year)) == 0 && std::strlen(year) == 4)
            found = row;
    });
    if (found == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Calendar '%s' of year '%s' was not found.", name, year);
        return 1;
    }
    std::string months;
    for (int m = 1; m <= 12; ++m) {
        char key[8];
        std::snprintf(key, sizeof key, "MON%02d", m);
        if (const char* text = BE_COMMON_row_field(found, key)) months += text;
    }
    std::string letters;
    const std::size_t scanned = std::min<std::size_t>(months.size(), kScanned);
    for (std::size_t i = 0; i < scanned; ++i) {
        // Tested before the character is looked at: 372 characters of '0' and '1' fail at the
        // 368th, with 367 letters gathered and none of them printed.
        if (letters.size() == kMaxLetters) {
            print("Error - Too many days per calendar");
            BE_COMMON_UpdateError(err, 1, "Error - Too many days per calendar");
            return 1;
        }
        // Other characters give no letter, so '10 1' becomes YNY.
        if (months[i] == '1') letters += 'Y';
        else if (months[i] == '0') letters += 'N';
    }
    plat::console_io().write(letters.data(), letters.size());
    return 0;
}
