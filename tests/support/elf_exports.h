// What a built library or program exports, read from its ELF file, and the names an export
// list (linker version script) gives: the deliverables' tests compare the two.
#pragma once

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace testsupport {

// One read of the whole file (a sanitized debug build of a deliverable is hundreds of megabytes,
// too slow to take in character by character).
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::string();
    const std::streamoff size = in.tellg();
    if (size <= 0) return std::string();
    std::string data(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    in.read(data.data(), size);
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

// The defined global and weak functions and objects of an ELF64 file's dynamic symbol table.
inline std::set<std::string> dynamic_exports(const std::string& path) {
    const std::string image = read_file(path);
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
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
            const int bind = ELF64_ST_BIND(s.st_info);
            const int type = ELF64_ST_TYPE(s.st_info);
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT) continue;
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_TLS && type != STT_GNU_IFUNC) continue;
            if (str.sh_offset + s.st_name >= image.size()) continue;
            names.insert(image.c_str() + str.sh_offset + s.st_name);
        }
    }
    return names;
}

// The body of a version script's extern "C++" block, empty when it has none.
inline std::string export_list_cxx_block(const std::string& text) {
    const auto at = text.find("extern \"C++\"");
    if (at == std::string::npos) return std::string();
    const auto open = text.find('{', at);
    const auto close = text.find('}', open);
    if (open == std::string::npos || close == std::string::npos) return std::string();
    return text.substr(open + 1, close - open - 1);
}

// The C++ names of a version script's extern "C++" block, each with the linker name written in
// the comment that follows it (empty when there is none).
inline std::map<std::string, std::string> export_list_cxx_names(const std::string& map_path) {
    const std::string block = export_list_cxx_block(read_file(map_path));
    std::map<std::string, std::string> names;
    const std::regex entry_re("\"([^\"]+)\"\\s*;[ \\t]*(?:/\\*\\s*(_Z[A-Za-z0-9_]+)\\s*\\*/)?");
    for (std::sregex_iterator it(block.begin(), block.end(), entry_re), end; it != end; ++it)
        names[(*it)[1]] = (*it)[2];
    return names;
}

// The C names of a version script's "global:" list (an extern "C++" block is left out).
inline std::set<std::string> export_list_names(const std::string& map_path) {
    std::string text = read_file(map_path);
    const std::string cxx = export_list_cxx_block(text);
    if (!cxx.empty()) text.erase(text.find(cxx), cxx.size());
    const auto global = text.find("global:");
    const auto local = text.find("local:");
    std::set<std::string> names;
    if (global == std::string::npos || local == std::string::npos) return names;
    const std::string body = text.substr(global + 7, local - global - 7);
    const std::regex name_re("([A-Za-z_][A-Za-z0-9_]*)\\s*;");
    for (std::sregex_iterator it(body.begin(), body.end(), name_re), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

}  // namespace testsupport
