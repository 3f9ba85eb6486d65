// The system's IPv4 TCP table as the port tests read it: the bytes are TEMP\tcp_table, asked for
// a few ports inside and at the edges of the range; every answer is free (1) or busy (48).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/comm/os_comm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    box.write("TEMP/tcp_table", data, size);
    static const std::string path = box.agent() + "/TEMP/tcp_table";
    OS_COMM_set_tcp_table_path(path.c_str());
    for (int port : {1024, 7006, 65535}) {
        fuzzsupport::check_rc("OS_COMM_is_port_free", OS_COMM_is_port_free(port), {1, 48});
    }
    box.check_nothing_outside();
    return 0;
}
