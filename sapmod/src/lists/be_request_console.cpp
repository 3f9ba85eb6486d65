// The client requests that answer on the console of the hosting process: the factory calendars,
// the jobs held in interception, one calendar year as working-day letters, the variant editor
// and the spool browser. Texts from SAP are printed as data, never as a format. The end of the
// console input ends a dialogue like its quit answer (the editor fails with its own text), so a
// closed console never leaves the host waiting and never ends the process.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/be_common.h"
#include "lists/be_request.h"
#include "jobs/be_sysout.h"
#include "common/be_trace.h"
#include "objects/kestrio.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_rc.h"
#include "runtime/core/gm_str.h"
#include "runtime/platform/plat_console_io.h"

namespace {

// The kMaxLetters limit of 367 leaves room for a leap year's 366 letters, while kScanned is 12 *
// 31 = 372 characters of month text.
constexpr int kMonthDays = 31;
constexpr int kScanned = 12 * kMonthDays;   // characters of the joined month texts looked at
constexpr int kMaxLetters = 367;

// Writes the text as it stands, so a "%" in a value from SAP is printed and not read as a format.
void print(const char* text) { plat::console_io().write(text, std::strlen(text)); }

// The format attribute lets the compiler check the arguments of each call against its format
// string.
void printf_console(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printf_console(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, not what fitted. A text of 1500
    // characters gives n = 1500 but only 1023 are in the buffer, so the smaller count is written;
    // a negative n is a formatting failure and prints nothing.
    if (n > 0) plat::console_io().write(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
}

// A table that releases its rows however the request ends.
using Table = BE_COMMON_owned_table;

// Gives the rows by position so that a menu can pick one by number. The pointers lead into the
// table, so it must outlive the vector and keep its rows unchanged meanwhile.
std::vector<const ULVLIST_handle_typ*> rows_of(BE_SAPR3_JCO_table& table) {
    std::vector<const ULVLIST_handle_typ*> rows;
    BE_COMMON_for_each_row(table, [&](const ULVLIST_handle_typ* row) { rows.push_back(row); });
    return rows;
}

// ---- Variant editor

constexpr const char* kEndOfInput = "End of console input.";
// The three limits count characters without the NUL: the name and description buffers have one
// byte more, and LOW and HIGH hold 133 bytes for a value of 132.
constexpr int kNameMax = 14;
constexpr int kDescriptionMax = 30;
constexpr int kValueMax = 132;

// Returns the failing code itself, so that the editor can set the error and leave in one statement
// wherever the input ends.
int end_of_input(ULVError* err) {
    BE_COMMON_ErrorSet(err, 1, kEndOfInput);
    return 1;
}

// "Click ENTER" pauses: false once the input has ended.
bool wait_for_enter() {
    char line[BE_REQUEST_LINE_SIZE];
    return be_request_read_line(line, sizeof line, 0, 0) != BE_REQUEST_END_OF_INPUT;
}

// A SAP value trimmed of white space on both sides, cut to the field.
void copy_trimmed(char* out, std::size_t size, const char* in) {
    // The row's text is const and the trimmer takes a writable buffer, so it works on a copy. A
    // missing field (null) becomes an empty text.
    std::string copy = in != nullptr ? in : "";
    BE_COMMON_copy_cut(out, size, be_request_trim_white_space(copy.data()));
}

// A leading number as atoi reads it, held within long (an overlong one stays out of any range).
long leading_number(const char* text) {
    // Text without a leading number gives 0, which is below the first entry of the menus, and
    // "3abc" gives 3. strtol holds an overlong number at LONG_MAX or LONG_MIN instead of wrapping
    // it into the range.
    errno = 0;
    return std::strtol(text, nullptr, 10);
}

// Orders two texts that pass be_request_is_number as whole numbers of any length.
int compare_numbers(const char* a, const char* b) {
    // Splits a number into its sign and its digits without leading zeros: "-007" gives negative
    // and "7", "+0" gives an empty text. The view points into the caller's text.
    auto digits = [](const char* t, bool& negative) {
        negative = *t == '-';
        if (*t == '-' || *t == '+') ++t;
        while (*t == '0') ++t;
        if (*t == '\0') negative = false;   // -0 is 0
        return std::string_view(t);
    };
    bool neg_a = false;
    bool neg_b = false;
    const std::string_view da = digits(a, neg_a);
    const std::string_view db = digits(b, neg_b);
    // Different signs settle the order at once; a zero counts as not negative, so "-0" and "0" go
    // on and compare equal.
    if (neg_a != neg_b) return neg_a ? -1 : 1;
    int magnitude = 0;
    // Without leading zeros the longer number is the larger, and at equal length the order of
    // characters is the order of values. "12" against "9" gives 1 by length alone. No conversion
    // takes place, so 132 digits cannot overflow.
    if (da.size() != db.size()) magnitude = da.size() < db.size() ? -1 : 1;
    else if (const int c = da.compare(db); c != 0) magnitude = c < 0 ? -1 : 1;
    // Among negative numbers the larger magnitude is the smaller value: "-12" against "-9" has
    // magnitude 1 and returns -1.
    return neg_a ? -magnitude : magnitude;
}

bool is_select_option(const be_request_sel_row& row) { return std::strcmp(row.KIND, "S") == 0; }

void print_menu(const char* program, const char* name, const char* description,
                const std::vector<be_request_sel_row>& rows) {
    plat::console_io().clear();
    printf_console("\nSelection screen for program: %s\n", program);
    printf_console("\n 1. Variant Name        : %s", name);
    printf_console("\n 2. Variant Description : %s\n", description);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const be_request_sel_row& row = rows[i];
        // Entries 1 and 2 are the name and the description, so row i is shown as i + 3.
        // be_request_edit_selection_row subtracts the same 3, and the two must change together.
        printf_console("\n%2d. Name = %-8s ", static_cast<int>(i) + 3, row.SELNAME);
        printf_console("Type =  %-2s ", row.KIND);
        if (is_select_option(row)) {
            printf_console("Sign =  %-2s ", row.SIGN);
            printf_console("Option =  %-3s ", row.OPTION);
        } else {
            // Blanks stand in for the Sign and Option columns, which a single parameter does not
            // have, to keep the Low/Value column in line.
            print("                         ");
        }
        printf_console("Low/Value =  %-20s ", row.LOW);
        if (is_select_option(row) && row.HIGH[0] != '\0') printf_console("High Value =  %s", row.HIGH);
    }
    print("\n\nSelect a row to modify, 'q' to quit, 's' to save variant: ");
}

// ---- Spool browser

constexpr int kBack = -2;   // a menu's answer: show the menu before it
constexpr int kPromptSize = 256;
constexpr std::size_t kSpoolLineMax = 4096;

// A null or unknown type falls through to the ABAP label, so each step gets one.
const char* step_label(const char* typ) {
    if (typ != nullptr && std::strcmp(typ, "X") == 0) return "External Program ";
    if (typ != nullptr && std::strcmp(typ, "C") == 0) return "External Command ";
    return "ABAP Program     ";
}

// A spool line as the console shows it: trailing blanks cut, then the print controls turned into
// box characters: ESC and the character after it give one character ("-" for "4", "|" for "5",
// "+" else; an ESC at the end is dropped); FS drops itself and at most the five characters after it.
void print_spool_line(const char* text) {
    // The length is bounded before anything is copied: characters past kSpoolLineMax are not
    // shown, and a text of blanks alone gives an empty line.
    std::size_t n = strnlen(text, kSpoolLineMax);
    while (n > 0 && text[n - 1] == ' ') --n;
    std::string line(text, n);
    // The buffer starts larger than the input and is then cut to the length the translation
    // returns. The newline is added only afterwards, so it does not pass through the translation.
    std::string out(n + 2, '\0');
    out.resize(BE_SYSOUT_translate_controls(line.c_str(), out.data(), out.size()));
    out += '\n';
    plat::console_io().write(out.data(), out.size());
}

// SPOPAGES as a page count; false when the row is not shown (no SPOOLID, or pages not a number).
bool spool_pages(const ULVLIST_handle_typ* row, int* pages) {
    // On false the caller's page count is left as it was. Both the listing and the choice in
    // spool_menu go through this check, so they agree on which rows exist.
    if (BE_COMMON_row_field(row, "SPOOLID") == nullptr) return false;
    const char* given = BE_COMMON_row_field(row, "SPOPAGES");
    if (given == nullptr) return false;
    std::string copy = given;
    // be_request_is_number refuses blanks, so a padded count such as " 12 " has to be trimmed
    // before it is tested.
    const char* trimmed = be_request_trim_white_space(copy.data());
    if (be_request_is_number(trimmed) != 1) return false;
    const long value = leading_number(trimmed);
    *pages = static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
    return true;
}

// The pages of one spool, one at a time: kBack to the spool menu, 0 at the end of the input,
// 1 when a page cannot be read.
int show_pages(Kestrio* kestrio, const char* jobname, const char* jobcount, const char* spool_id, int pages,
               ULVError* err) {
    char line[kPromptSize];
    // Each page is fetched alone (from p to p) into a table that lives for one round, so a long
    // spool is never held whole. With a count of 0 or less no page is read and the end text
    // follows directly.
    for (int p = 1; p <= pages; ++p) {
        Table page;
        if (kestrio->BE_ABAP_job_spoollist_chunk_read(jobname, jobcount, 0, spool_id, &page.t, p, p, err) != 0)
            return 1;
        printf_console("\n\nDisplaying page number: %d\n\n", p);
        BE_COMMON_for_each_row(page.t, [](const ULVLIST_handle_typ* row) {
            if (const char* text = BE_COMMON_row_field(row, "LINE")) print_spool_line(text);
        });
        // The last page asks nothing: the loop ends, the end text is printed and the spool menu
        // returns. Before that, any answer not starting with "b" moves on to the next page.
        if (p < pages) {
            print("\n\nType ENTER to view next page or 'b' to go back:");
            if (be_request_read_line(line, sizeof line, 0, 0) == BE_REQUEST_END_OF_INPUT) return 0;
            if (line[0] == 'b') return kBack;
        }
    }
    print("\n\n== Spool Ended ==\n\n");
    return kBack;
}

// The spools of one step: kBack to the step menu, 0 on "q" or the end of the input, 1 when a
// page cannot be read.
int spool_menu(Kestrio* kestrio, const char* jobname, const char* jobcount, int step, BE_SAPR3_JCO_table& spools,
               ULVError* err) {
    // These pointers lead into the table of BE_REQUEST_get_spool, which stays alive until this
    // menu returns.
    const std::vector<const ULVLIST_handle_typ*> rows = rows_of(spools);
    char line[kPromptSize];
    for (;;) {
        if (rows.empty()) print("\nNo spool exist for this step.\n");
        else printf_console("\nList of spools for step '%d':\n", step);
        // Rows that cannot be shown are skipped without renumbering: if the second of three is
        // unusable, the list shows 1 and 3, and the number typed still equals the position plus
        // one.
        for (std::size_t k = 0; k < rows.size(); ++k) {
            int pages = 0;
            if (spool_pages(rows[k], &pages))
                printf_console("\n%d. Spool ID: %s\tNumber of pages: %d", static_cast<int>(k) + 1,
                               BE_COMMON_row_field(rows[k], "SPOOLID"), pages);
        }
        print("\n\nSelect a spool from the list ('b' to go back, 'q' to quit):");
        // The end of the input is tested before the answer, since the line is then empty and would
        // otherwise only bring the list up again.
        if (be_request_read_line(line, sizeof line, 0, 0) == BE_REQUEST_END_OF_INPUT || line[0] == 'q') return 0;
        if (line[0] == 'b') return kBack;
        const long k = leading_number(line);
        // The order of the tests matters: the range is checked first, so rows[k - 1] is read only
        // for a k from 1 to the number of rows.
        int pages = 0;
        // A row that is not listed cannot be chosen either: it has no spool to read.
        if (k < 1 || k > static_cast<long>(rows.size()) || !spool_pages(rows[k - 1], &pages)) continue;
        const int rc = show_pages(kestrio, jobname, jobcount, BE_COMMON_row_field(rows[k - 1], "SPOOLID"), pages, err);
        // Coming back from the pages shows this list again; 0 and 1 are passed up and end the
        // whole request.
        if (rc != kBack) return rc;
    }
}

}  // namespace

// ---- Console helpers

int be_request_read_line(char* buffer, int size, int max, int check) {
    // Without room for even the NUL nothing can be read, and reporting the end of the input makes
    // the calling dialogue stop instead of asking forever.
    if (buffer == nullptr || size <= 0) return BE_REQUEST_END_OF_INPUT;
    for (;;) {
        buffer[0] = '\0';
        if (!plat::console_io().read_line(buffer, static_cast<std::size_t>(size))) {
            buffer[0] = '\0';
            return BE_REQUEST_END_OF_INPUT;
        }
        // The search stops at the last byte and a NUL is set there, so the text is terminated even
        // if the reader filled the buffer completely.
        std::size_t n = strnlen(buffer, static_cast<std::size_t>(size) - 1);
        buffer[n] = '\0';
        // Only one newline at the end is removed, before the length is measured, so it does not
        // count against max. Just pressing ENTER leaves an empty text of length 0.
        if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = '\0';
        if (check == 0) return 0;
        // A length of exactly max is accepted. Lengths start at 0, so they cannot be mistaken for
        // BE_REQUEST_END_OF_INPUT, which is -1.
        if (n <= static_cast<std::size_t>(max)) return static_cast<int>(n);
        printf_console("\nError: Length cannot exceed %d characters. Enter Value:", max);
    }
}

int be_request_is_number(const char* text) {
    if (text == nullptr || text[0] == '\0') return 2;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(text[0]) && text[0] != '+' && text[0] != '-') return 2;
    for (const char* p = text + 1; *p != '\0'; ++p) {
        if (!digit(*p)) return 2;
    }
    return 1;
}

// The conditional binds weaker than && and ||, so the whole test selects 1 or 2. Lower case is
// refused here; the editor raises its input to upper case first.
int be_request_is_valid_sign(const char* text) {
    return text != nullptr && (std::strcmp(text, "E") == 0 || std::strcmp(text, "I") == 0) ? 1 : 2;
}

int be_request_is_valid_option(const char* text) {
    if (text == nullptr) return 2;
    for (const char* option : {"EQ", "NE", "GT", "LT", "GE", "LE", "BT", "NB", "CP", "NP"}) {
        if (std::strcmp(text, option) == 0) return 1;
    }
    return 2;
}

// Each accepted answer goes straight into the row, so leaving halfway keeps what was entered: "b"
// at the Option prompt returns with the new sign and the old option.
int be_request_edit_selection_row(be_request_sel_row* rows, int m, char* name, char* description) {
    char line[BE_REQUEST_LINE_SIZE];
    if (m == 1 || m == 2) {
        print(m == 1 ? "\nEnter Variant Name:" : "\nEnter Variant Description:");
        const int max = m == 1 ? kNameMax : kDescriptionMax;
        if (be_request_read_line(line, sizeof line, max, 1) == BE_REQUEST_END_OF_INPUT) return BE_REQUEST_END_OF_INPUT;
        if (line[0] == '\0') return 0;   // the old value stays
        if (m == 1) GM_STR_to_upper(line);
        // The size is max + 1, the full buffer of the chosen field: 15 bytes for the name, 31 for
        // the description.
        BE_COMMON_copy_cut(m == 1 ? name : description, static_cast<std::size_t>(max) + 1,
                           be_request_trim_white_space(line));
        return 0;
    }
    // There is no range check here: the caller has to pass an m of at most the row count plus 2.
    // With 4 rows the last valid entry is 6, which is rows[3].
    be_request_sel_row& row = rows[m - 3];
    printf_console("\nParameter: %s\tType: %s", row.SELNAME, row.KIND);
    const bool select_option = is_select_option(row);
    if (select_option) {
        for (;;) {
            print("\nEnter Sign (E,I) or 'b' to go back to main menu:");
            // The limit of 1 makes be_request_read_line itself ask again for anything longer, so
            // only an empty or one-character answer arrives here.
            if (be_request_read_line(line, sizeof line, 1, 1) == BE_REQUEST_END_OF_INPUT) return BE_REQUEST_END_OF_INPUT;
            GM_STR_to_upper(line);
            if (be_request_is_valid_sign(line) == 1) break;
            // The answer is in upper case by now, hence the comparison with "B". Neither the signs
            // nor the options contain a plain "B", so it cannot hide a valid value.
            if (std::strcmp(line, "B") == 0) return 0;
            print("\nThis is not a valid value for Sign.");
        }
        BE_COMMON_copy_cut(row.SIGN, sizeof row.SIGN, line);
        for (;;) {
            printf_console("\nEnter Option (%s, %s or %s, %s, %s, %s, %s, %s, %s, %s) or 'b' to go back to main menu:",
                           "BT", "NB", "EQ", "NE", "GT", "LT", "GE", "LE", "CP", "NP");
            if (be_request_read_line(line, sizeof line, 2, 1) == BE_REQUEST_END_OF_INPUT) return BE_REQUEST_END_OF_INPUT;
            GM_STR_to_upper(line);
            if (be_request_is_valid_option(line) == 1) break;
            if (std::strcmp(line, "B") == 0) return 0;
            print("\nThis is not a valid value for Option.");
        }
        BE_COMMON_copy_cut(row.OPTION, sizeof row.OPTION, line);
    }
    // Only BT and NB take two bounds. The option is read from the row after the answer was stored,
    // so it is the new one that counts; for a single parameter OPTION plays no part.
    const bool range = select_option && (std::strcmp(row.OPTION, "BT") == 0 || std::strcmp(row.OPTION, "NB") == 0);
    const bool digits_only = std::strcmp(row.TYPE, "I") == 0;
    for (;;) {
        // Cleared on each round, so that changing a row from a range to a single value does not
        // leave the former upper bound behind.
        row.HIGH[0] = '\0';
        print(range ? "\nEnter Low Value:" : "\nEnter Value:");
        if (be_request_read_line(line, sizeof line, kValueMax, 1) == BE_REQUEST_END_OF_INPUT) return BE_REQUEST_END_OF_INPUT;
        // An empty answer is no number, so a numeric field insists on a value, while other types
        // accept it and store an empty LOW.
        if (digits_only && be_request_is_number(line) != 1) {
            print("\nThis parameter accepts only digits.\n");
            continue;
        }
        BE_COMMON_copy_cut(row.LOW, sizeof row.LOW, line);
        if (!range) return 0;
        print("\nEnter High Value:");
        if (be_request_read_line(line, sizeof line, kValueMax, 1) == BE_REQUEST_END_OF_INPUT) return BE_REQUEST_END_OF_INPUT;
        if (digits_only && be_request_is_number(line) != 1) {
            print("\nThis parameter accepts only digits.\n");
            // A wrong high value starts the round again from the low value, so both bounds are
            // asked for anew.
            continue;
        }
        BE_COMMON_copy_cut(row.HIGH, sizeof row.HIGH, line);
        // Only characters and numbers have an order to keep; other types end with the high value.
        if (std::strcmp(row.TYPE, "C") == 0) {
            // Characters compare byte by byte and equal bounds are accepted: "A" to "B" ends the
            // dialogue, "B" to "A" asks again.
            if (std::strcmp(row.LOW, row.HIGH) <= 0) return 0;
        } else if (digits_only) {
            // Numbers need their own comparison: for "9" to "10" strcmp would put "9" after "10"
            // and refuse a correct range.
            if (compare_numbers(row.LOW, row.HIGH) <= 0) return 0;
        } else {
            return 0;
        }
        print("\nLow Value cannot be greater the High Value.\n");
    }
}

int be_request_build_variant_rows(const be_request_sel_row* rows, BE_SAPR3_JCO_table* table, int count) {
    // The editor passes the same table at each save, so the rows of the save before must go first
    // or they would be sent again.
    BE_COMMON_JCO_table_delete(table);
    // The row inserted last, after which the next one goes; null puts the first row at the head.
    // This keeps the rows in screen order.
    ULVLIST_node* last = nullptr;
    for (int i = 0; i < count; ++i) {
        const be_request_sel_row& row = rows[i];
        const std::pair<const char*, const char*> fields[] = {{"PNAME", row.SELNAME}, {"PKIND", row.KIND},
                                                              {"PSIGN", row.SIGN},    {"POPTION", row.OPTION},
                                                              {"PLOW", row.LOW},      {"PHIGH", row.HIGH}};
        ULVLIST_handle_typ pairs{};
        for (const auto& f : fields) {
            if (GM_PARAM_list_append(&pairs, f.first, f.second) != GM_RC_OK) {
                BE_TRACE(1, " %s Create Variant - Failed to set key '%s'", __func__, f.first);
                // The pairs of the unfinished row are not in the table yet and have to be released
                // here. Rows inserted before stay with the table and its owner.
                GM_PARAM_list_clear(&pairs);
                return 2;
            }
        }
        // Once inserted, the row's pairs belong to the table and must not be cleared here; only
        // after a failed insertion are they still this function's to release.
        if (ULV_list_insert_ptr(&table->rows, last, &pairs, static_cast<std::uint32_t>(sizeof pairs)) != GM_RC_OK) {
            BE_TRACE(1, " %s Create Variant - Failed to set key '%s'", __func__, "PNAME");
            GM_PARAM_list_clear(&pairs);
            return 2;
        }
        // After the first insertion the new row is the head; later it is the successor of the row
        // before.
        last = last != nullptr ? last->next : table->rows.head;
    }
    return 1;
}

extern "C" int BE_REQUEST_get_calendar(Kestrio* kestrio, AttrList*, char*, ULVError* err) {
    BE_TRACE(3, "entry");
    Table table;
    if (int rc = kestrio->BE_ABAP_get_calendar_table(&table.t, err); rc != 0) return rc;
    // Each newline is printed even when its field is missing, so a calendar always takes two lines
    // and a reader can pair them by counting.
    BE_COMMON_for_each_row(table.t, [](const ULVLIST_handle_typ* row) {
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
    // An empty answer is a success with its own text, and the table heading is left out.
    if (table.t.rows.head == nullptr) {
        print("\nNo jobs found in interception status.\n");
        return 0;
    }
    print("\n");
    // Each heading is padded to 12 plus a blank, which matches the 13 characters of the values
    // below.
    printf_console("%-12s %-12s %-12s %s", "Job Count", "ICPT Date", "ICPT Time", "Job Name\n");
    printf_console("%-12s %-12s %-12s %s", "---------", "---------", "---------", "--------");
    BE_COMMON_for_each_row(table.t, [](const ULVLIST_handle_typ* row) {
        // The newline comes before each row because the line of dashes is printed without one; the
        // last row gets its own after the loop.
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
    // Each buffer is one byte larger than the length limit passed for it, for the NUL.
    char name[3];
    char year[5];
    if (int rc = be_request_value(request, "SAPR3-CALENDAR_NAME", name, 2, 'M', err); rc != 0) return rc;
    if (int rc = be_request_value(request, "SAPR3-CALENDAR_YEAR", year, 4, 'M', err); rc != 0) return rc;
    Table table;
    if (int rc = kestrio->BE_ABAP_get_calendar_table(&table.t, err); rc != 0) return rc;
    const ULVLIST_handle_typ* found = nullptr;
    BE_COMMON_for_each_row(table.t, [&](const ULVLIST_handle_typ* row) {
        // The callback cannot stop the walk, so later rows are skipped once one is found: the
        // first match counts.
        if (found != nullptr) return;
        const char* ident = BE_COMMON_row_field(row, "IDENT");
        const char* jahr = BE_COMMON_row_field(row, "JAHR");
        // Only the first characters of JAHR are compared, so text after the year does no harm. The
        // required length of 4 keeps a shortened year out: "20" would otherwise match "2024".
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
        // A month without a field adds nothing, and the months after it move up in the joined
        // text.
        if (const char* text = BE_COMMON_row_field(found, key)) months += text;
    }
    std::string letters;
    const std::size_t scanned = std::min<std::size_t>(months.size(), kScanned);
    for (std::size_t i = 0; i < scanned; ++i) {
        // Tested before the character is looked at, so with 367 letters collected any further
        // scanned character fails, filler included. The letters are written only after the loop,
        // so a failure prints the error text and no part of the calendar.
        if (letters.size() == kMaxLetters) {
            print("Error - Too many days per calendar");
            BE_COMMON_UpdateError(err, 1, "Error - Too many days per calendar");
            return 1;
        }
        // Any other character is passed over, so padding in short months leaves no gap: "10 1"
        // becomes "YNY".
        if (months[i] == '1') letters += 'Y';
        else if (months[i] == '0') letters += 'N';
    }
    plat::console_io().write(letters.data(), letters.size());
    return 0;
}

extern "C" int BE_REQUEST_create_variant(Kestrio* kestrio, AttrList* request, char*, ULVError* err) {
    BE_TRACE(3, "entry");
    char program[21];
    if (int rc = be_request_value(request, "SAPR3-PROGRAM", program, 20, 'M', err); rc != 0) return rc;
    GM_STR_to_upper(program);
    std::vector<be_request_sel_row> rows;
    {
        // The block releases SAP's answer as soon as the rows are copied. From then on the editor
        // works on its own fixed-size copies and nothing points into the table.
        Table screen;
        if (kestrio->BE_ABAP_get_var_selscreen(program, &screen.t, err) != 0) return 1;
        const std::vector<const ULVLIST_handle_typ*> answer = rows_of(screen.t);
        if (answer.size() > static_cast<std::size_t>(BE_REQUEST_SEL_ROWS_MAX)) {
            BE_COMMON_UpdateError(err, 1, "Selection screen has more than %d rows.", BE_REQUEST_SEL_ROWS_MAX);
            return 1;
        }
        rows.resize(answer.size(), be_request_sel_row{});
        for (std::size_t i = 0; i < answer.size(); ++i) {
            be_request_sel_row& row = rows[i];
            BE_COMMON_copy_cut(row.SELNAME, sizeof row.SELNAME, BE_COMMON_row_field(answer[i], "SELNAME"));
            BE_COMMON_copy_cut(row.KIND, sizeof row.KIND, BE_COMMON_row_field(answer[i], "KIND"));
            BE_COMMON_copy_cut(row.SIGN, sizeof row.SIGN, BE_COMMON_row_field(answer[i], "SIGN"));
            BE_COMMON_copy_cut(row.OPTION, sizeof row.OPTION, BE_COMMON_row_field(answer[i], "OPTION"));
            // These three are trimmed as well as cut: be_request_edit_selection_row compares TYPE
            // exactly, and a padded "I " would lose the digit check.
            copy_trimmed(row.LOW, sizeof row.LOW, BE_COMMON_row_field(answer[i], "LOW"));
            copy_trimmed(row.HIGH, sizeof row.HIGH, BE_COMMON_row_field(answer[i], "HIGH"));
            copy_trimmed(row.TYPE, sizeof row.TYPE, BE_COMMON_row_field(answer[i], "TYPE"));
        }
    }
    const int count = static_cast<int>(rows.size());
    char name[kNameMax + 1] = "";
    char description[kDescriptionMax + 1] = "";
    char line[BE_REQUEST_LINE_SIZE];
    Table variant;
    for (;;) {
        print_menu(program, name, description, rows);
        if (be_request_read_line(line, sizeof line, 0, 0) == BE_REQUEST_END_OF_INPUT) return end_of_input(err);
        // Just pressing ENTER draws the menu again without an error.
        if (line[0] == '\0') continue;
        GM_STR_to_upper(line);
        // Only the first letter counts, in either case, so "quit" works like "q". Quitting
        // discards unsaved entries and still returns 0.
        if (line[0] == 'Q') return 0;
        if (line[0] == 'S') {
            if (name[0] == '\0' || description[0] == '\0') {
                print("\nError: Variant Name and Description are mandatory, click ENTER to continue...");
                if (!wait_for_enter()) return end_of_input(err);
                continue;
            }
            if (be_request_build_variant_rows(rows.data(), &variant.t, count) != 1) continue;
            BE_COMMON_copy_cut(variant.t.name, sizeof variant.t.name, "VARIANT_INFO_L");
            // A refusal by SAP goes into a record of its own: it is shown to the user and the
            // dialogue goes on, so the request's error stays untouched.
            ULVError sap{};
            if (kestrio->BE_ABAP_variant_create(program, name, description, &variant.t, &sap) == 0) {
                print("\nVariant created successfully, click ENTER to continue...");
            } else {
                print("\nFailed to create Variant.");
                printf_console("\nMessage from SAP: %s.\n", sap.text);
                print("\nClick ENTER to continue...");
            }
            if (!wait_for_enter()) return end_of_input(err);
            // Back to the menu with all entries kept, so after a failure they can be corrected and
            // saved again, and after a success used for another variant.
            continue;
        }
        if (be_request_is_number(line) == 1) {
            const long m = leading_number(line);
            // The upper bound counts the name and the description too: with 3 rows the entries are
            // 1 to 5. The value is still a long here, so it is narrowed to int only once it is
            // known to fit.
            if (m >= 1 && m <= count + 2) {
                if (be_request_edit_selection_row(rows.data(), static_cast<int>(m), name, description) ==
                    BE_REQUEST_END_OF_INPUT)
                    return end_of_input(err);
                continue;
            }
            printf_console("\nValid selection is 1 - %d, click ENTER to continue...", count + 2);
        } else {
            print("\nThis is not a valid selection, click ENTER to continue...");
        }
        if (!wait_for_enter()) return end_of_input(err);
    }
}

extern "C" int BE_REQUEST_get_spool(Kestrio* kestrio, AttrList* request, char*, ULVError* err) {
    BE_TRACE(3, "entry");
    char jobcount[21];
    char jobname[257];
    if (int rc = be_request_value(request, "SAPR3-JOBCOUNT", jobcount, 20, 'M', err); rc != 0) return rc;
    if (int rc = be_request_value(request, "SAPR3-JOBNAME", jobname, 256, 'M', err); rc != 0) return rc;
    Table steps;
    if (kestrio->BE_ABAP_get_job_steps(jobname, jobcount, &steps.t, err) != 0) return 1;
    // The pointers lead into steps, which is declared outside the loop and so lasts for the whole
    // dialogue.
    const std::vector<const ULVLIST_handle_typ*> rows = rows_of(steps.t);
    char line[kPromptSize];
    for (;;) {
        printf_console("\nList of steps for job '%s':\n", jobname);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // A step without a PROGRAM is not printed, but the following ones keep their numbers,
            // because the answer is used as the position in rows.
            if (const char* program = BE_COMMON_row_field(rows[i], "PROGRAM"))
                printf_console("\n%d. %s: %.40s", static_cast<int>(i) + 1,
                               step_label(BE_COMMON_row_field(rows[i], "TYP")), program);
        }
        print("\n\nSelect a step from the list ('q' to quit):");
        if (be_request_read_line(line, sizeof line, 0, 0) == BE_REQUEST_END_OF_INPUT || line[0] == 'q') return 0;
        const long step = leading_number(line);
        if (step < 1 || step > static_cast<long>(rows.size())) continue;
        // A fresh table for each chosen step, released when the user comes back, so the spools of
        // two steps never mix.
        Table spools;
        char step_count[16] = "";
        if (kestrio->BE_ABAP_job_read(jobname, jobcount, static_cast<int>(step), &spools.t, step_count, err) != 0)
            return 1;
        const int rc = spool_menu(kestrio, jobname, jobcount, static_cast<int>(step), spools.t, err);
        // Only kBack stays in the loop and lists the steps again; 0 for quitting and 1 for a
        // failed page read become the result of the request.
        if (rc != kBack) return rc;
    }
}
