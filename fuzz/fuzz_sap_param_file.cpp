// The SAP module's parameter files (key and value lines, as job parameter files are left by
// earlier runs): the bytes are TEMP\params.dat, read by one of the file look-ups (picked by the
// input's size); the first byte picks the key sought and the size allowed. The trace levels are
// those of the process's start in one run in eight, for each of the look-ups alike (the size over
// four picks those runs, as the size's last two bits pick the look-up), and 0 in the others: every
// line read is a trace line at the start levels, and putting them together cost more than the
// parse itself.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/be_common.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    if (size == 0) return 0;
    static const char* const keys[] = {"KEY", "JOBNAME", "%%VAR", "", "A B"};
    const char* key = keys[data[0] % 5];
    const int max_size = 1 + (data[0] >> 3) * 16;
    fuzzsupport::start_levels_in_one_run_of_eight(size / 4);
    box.write("TEMP/params.dat", data + 1, size - 1);

    // One look-up per run (each reads the whole file); the size picks it.
    ULVError err{};
    std::vector<char> value(static_cast<std::size_t>(max_size) + 1, '\0');
    switch (size % 4) {
    case 0:
        fuzzsupport::check_rc("BE_COMMON_get_data_from_file",
                              BE_COMMON_get_data_from_file("TEMP\\params.dat", key, max_size, value.data(), &err),
                              {0, 1, 3});
        break;
    case 1:
        value[0] = '?';
        fuzzsupport::check_rc("BE_COMMON_get_data_from_file silent",
                              BE_COMMON_get_data_from_file("TEMP\\params.dat", key, max_size, value.data(), &err),
                              {0, 1, 3});
        break;
    case 2:
        (void)BE_COMMON_get_autoedit_from_file("TEMP\\params.dat", key, max_size, value.data(), &err);
        break;
    default: {
        std::vector<char> big(4096, '\0');
        fuzzsupport::check_rc("BE_COMMON_get_value_from_file",
                              BE_COMMON_get_value_from_file("TEMP\\params.dat", key, big.data()), {1, 2, 6});
        break;
    }
    }
    box.check_nothing_outside();
    return 0;
}
