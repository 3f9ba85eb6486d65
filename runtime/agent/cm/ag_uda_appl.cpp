/*
 * Converts and searches lists of encrypted names. For a key change the definition file is read
 * whole, its list is copied out, each entry is passed from the old key to the new one, and the new
 * list is put back between its tags. The file is written only after all of that has succeeded. The
 * search decrypts one entry at a time into a scratch buffer and leaves the ciphertext in the list
 * as it was.
 */
#include "runtime/agent/cm/ag_uda_appl.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/cm/ag_uda_text.h"
#include "runtime/comm/gm_scrty.h"
#include "runtime/core/os_diag.h"

namespace {

constexpr const char* kSeparators = " ,\t\n";
constexpr int kEntrySize = 2048;

}  // namespace

int AG_uda_changeApplListKey(const char* list, char** out, const char* old_key, const char* new_key) {
    if (out == nullptr) return 2;
    *out = nullptr;
    // strtok_r writes NULs into the text it splits, so the caller's list is copied first. A null
    // list counts as empty and gives just the newline.
    std::string copy = list != nullptr ? list : "";
    std::string result = "\n";
    char* save = nullptr;
    for (char* tok = strtok_r(copy.data(), kSeparators, &save); tok != nullptr;
         tok = strtok_r(nullptr, kSeparators, &save)) {
        // One entry too long fails the whole list, since skipping it would drop it from the file:
        // 2047 characters pass, 2048 do not.
        if (std::strlen(tok) >= static_cast<std::size_t>(kEntrySize)) return 2;
        std::vector<char> entry(kEntrySize + 1, '\0');   // the encryption clears size + 1 bytes
        std::memcpy(entry.data(), tok, std::strlen(tok));
        if (GM_SCRTY_transform_key_to_key(entry.data(), kEntrySize, old_key, 0, new_key, 0) != 1) return 2;
        result += "   ";
        result += entry.data();
        result += "\n";
    }
    char* buffer = static_cast<char*>(std::malloc(result.size() + 1));
    if (buffer == nullptr) return 2;
    std::memcpy(buffer, result.c_str(), result.size() + 1);
    *out = buffer;
    return 1;
}

int AG_uda_checkApplList(char* list, const char* name) {
    static const char* const kFn = "AG_uda_checkApplList";
    if (list != nullptr && name != nullptr) {
        char* save = nullptr;
        for (char* tok = strtok_r(list, kSeparators, &save); tok != nullptr;
             tok = strtok_r(nullptr, kSeparators, &save)) {
            // Here an oversized entry is passed over, because a later one may still match.
            if (std::strlen(tok) >= static_cast<std::size_t>(kEntrySize)) continue;
            std::vector<char> entry(kEntrySize + 1, '\0');   // the encryption clears size + 1 bytes
            std::memcpy(entry.data(), tok, std::strlen(tok));
            if (GM_SCRTY_decrypt(0, entry.data(), kEntrySize) == 1 && std::strcmp(entry.data(), name) == 0) return 1;
        }
    }
    OS_DIAG_TRACE(4, "%s: Application name was not found in application list", kFn);
    return 2;
}

int AG_UDA_change_password_key(const char* name, const char* old_key, const char* new_key) {
    static const char* const kFn = "AG_UDA_change_password_key";
    // ".." is refused anywhere in the name, so "a..b" fails too.
    if (name == nullptr || name[0] == '\0' || std::strpbrk(name, "\\/:") != nullptr || std::strstr(name, "..")) {
        OS_DIAG_trace("%s: definition name '%.64s' cannot name a file in DATA", kFn, name != nullptr ? name : "");
        return 2;
    }
    const std::string path = std::string("DATA\\") + name + ".dat";
    char* text = nullptr;
    if (AG_uda_Read_file_into_buffer(path.c_str(), &text) != 1) {
        OS_DIAG_trace("%s: Fail to open file %s ", kFn, path.c_str());
        return 2;
    }
    // The value is part of the text, so a buffer of the text's length cannot cut it and lose
    // entries.
    std::vector<char> list(std::strlen(text) + 1);
    char* changed = nullptr;
    char* rewritten = nullptr;
    int rc = 2;
    // Each step needs the one before; the first failure skips the write and leaves rc at 2.
    if (AG_uda_get_XML_value(text, "APPLICATION-LIST", list.data(), list.size()) != nullptr &&
        AG_uda_changeApplListKey(list.data(), &changed, old_key, new_key) == 1 &&
        AG_uda_replace_XML_value(text, "APPLICATION-LIST", changed, &rewritten) == 1) {
        rc = AG_UDA_write_buffer_into_file(path.c_str(), rewritten);
        if (rc != 1) OS_DIAG_trace("%s: Fail to write file %s ", kFn, path.c_str());
    }
    // Pointers a skipped step never set are still null, which free ignores, so success and failure
    // share this cleanup.
    std::free(text);
    std::free(changed);
    std::free(rewritten);
    return rc == 1 ? 1 : 2;
}
