// Kestrio's dynamic symbol table holds exactly the names of its export list: nothing of the
// runtime or of the module's own helpers can be bound or interposed from outside.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> map_names() {
    std::string text = slurp(KESTRIO_MAP_PATH);
    auto global = text.find("global:");
    auto local = text.find("local:");
    std::set<std::string> names;
    if (global == std::string::npos || local == std::string::npos) return names;
    std::string body = text.substr(global + 7, local - global - 7);
    std::regex name_re("([A-Za-z_][A-Za-z0-9_]*)\\s*;");
    for (std::sregex_iterator it(body.begin(), body.end(), name_re), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

// Defined global and weak functions and objects of the dynamic symbol table.
std::set<std::string> defined_dynamic_symbols(const std::string& image) {
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
    auto section = [&](std::size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM) continue;
        Elf64_Shdr strtab = section(sh.sh_link);
        for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + sh.sh_offset + off, sizeof sym);
            int bind = ELF64_ST_BIND(sym.st_info);
            int type = ELF64_ST_TYPE(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_TLS && type != STT_GNU_IFUNC) continue;
            names.insert(image.data() + strtab.sh_offset + sym.st_name);
        }
    }
    return names;
}

TEST(KestrioSymbols, DynamicTableHoldsExactlyTheListedNames) {
    std::set<std::string> listed = map_names();
    ASSERT_TRUE(listed.count("BE_COMMON_UpdateError"));
    std::set<std::string> found = defined_dynamic_symbols(slurp(KESTRIO_LIB_PATH));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found, listed);
}

}  // namespace
