// The host's list request: the bytes are the request XML in TEXT of a list open on a connection
// whose version object answers a few rows for every list; the reply is read to its end with a
// TEXT of a size picked by the first byte, and the handle closed.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lists/be_list.h"
#include "fuzz/fuzz_support.h"
#include "tests/sapmod/list_test_util.h"
#include "tests/sapmod/sapmod_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    static const bool ready = [&] {
        box.write("DATA/SAP.dat", "MAX_LIST_ENTRIES 5\n");
        box.write("DATA/sapacc.dat", "[XBP30ACC]\nXBP_VERSION XBP30\nSAPR3-USER U\n");
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    static const int sizes[] = {64, 1001, 4096, 65000};
    const int text_size = sizes[data[0] % 4];

    // The rows are made once and lent to each run's version object, which gives them back at the
    // run's end: building them again took as long as the request itself. The fake only reads
    // them; the empty lists it adds for the other operations it answers stay empty.
    static std::map<std::string, std::vector<sapmodtest::Fields>> rows = [] {
        const sapmodtest::Fields row{{"NAME", "N&<>"}, {"USERNAME", "U\t\"x\""}, {"SERVER", "S"}, {"ID", " P "},
                                     {"JOBNAME", "J"}, {"JOBCOUNT", "12345678"}, {"STATUS", "P"}};
        std::map<std::string, std::vector<sapmodtest::Fields>> made;
        for (const char* op : {"BE_get_program_list", "BE_get_user_list", "BE_ABAP_get_target_servers",
                               "BE_ABAP_get_profiles", "BE_ABAP_job_select", "BE_ABAP_job_steps_get"})
            made[op] = {row, row};
        return made;
    }();
    sapmodtest::ListFake fake;
    fake.list_rows.swap(rows);
    struct GiveBack {
        sapmodtest::ListFake& fake;
        ~GiveBack() { fake.list_rows.swap(rows); }
    } give_back{fake};
    BeConnection conn{};
    conn.UserData = &fake;

    sapmodtest::Attrs in;
    in.add("TEXT", fuzzsupport::as_text(data + 1, size - 1));
    ULVError err{};
    list_handle* handle = nullptr;
    const int rc = ULVAPI_LIST_DATA_OPEN(&conn, &handle, in.get(), &err);
    fuzzsupport::check_rc("ULVAPI_LIST_DATA_OPEN", rc, {0, 1, 2, 3});
    if (rc == 0) {
        sapmodtest::Attrs navigate{{"NAVIGATE", "NEXT"}};
        for (int i = 0; i < 20; ++i) {
            sapmodtest::TextOut out(text_size);
            const int read = ULVAPI_LIST_DATA_READ(&conn, handle, navigate.get(), out.get(), &err);
            fuzzsupport::check_rc("ULVAPI_LIST_DATA_READ", read, {0, 1, 2});
            if (read != 0) break;
        }
        fuzzsupport::check_rc("ULVAPI_LIST_DATA_CLOSE", ULVAPI_LIST_DATA_CLOSE(&conn, handle, nullptr, &err), {0});
    }
    box.check_nothing_outside();
    return 0;
}
