// Both deliverables hand the locale environment on through TavoGlobalcPutEnvironment, so it
// must be in the dynamic symbol table of libKestrio.so and of p_qrnxt.
#include <elf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string build_dir() {
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/'));   // .../tests
    return path.substr(0, path.rfind('/'));   // the build directory
}

// The defined, global, default-visibility names of an ELF64 file's dynamic symbol table.
std::vector<std::string> exported_names(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    auto section = [&](std::size_t i) {
        Elf64_Shdr sh{};
        const std::size_t at = eh.e_shoff + i * eh.e_shentsize;
        if (at + sizeof sh <= image.size()) std::memcpy(&sh, image.data() + at, sizeof sh);
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sym = section(i);
        if (sym.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr str = section(sym.sh_link);
        for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= sym.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym s;
            if (sym.sh_offset + off + sizeof s > image.size()) break;
            std::memcpy(&s, image.data() + sym.sh_offset + off, sizeof s);
            if (s.st_shndx == SHN_UNDEF || ELF64_ST_BIND(s.st_info) != STB_GLOBAL ||
                ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT || str.sh_offset + s.st_name >= image.size()) {
                continue;
            }
            names.emplace_back(image.c_str() + str.sh_offset + s.st_name);
        }
    }
    return names;
}

bool exports(const std::string& file, const char* name) {
    for (const std::string& n : exported_names(file)) {
        if (n == name) return true;
    }
    return false;
}

}  // namespace

TEST(TavoNlsExport, BothDeliverablesExportThePutEnvironmentEntry) {
    const std::string dir = build_dir();
    const std::string module = dir + "/sapmod/libKestrio.so";
    const std::string program = dir + "/extractor/p_qrnxt";
    ASSERT_EQ(::access(module.c_str(), R_OK), 0) << module;
    ASSERT_EQ(::access(program.c_str(), R_OK), 0) << program;
    EXPECT_TRUE(exports(module, "TavoGlobalcPutEnvironment"));
    EXPECT_TRUE(exports(program, "TavoGlobalcPutEnvironment"));
    EXPECT_TRUE(exports(module, "Kestrio_version"));          // the reader itself works
    EXPECT_FALSE(exports(module, "TAVO_Nls_Init"));           // the runtime stays inside
    EXPECT_FALSE(exports(program, "TAVO_Nls_Init"));
}
