// A security policy key as an operator may leave it in the registry: each input line
// "name=value" becomes a string value of the key (a line "[name]" starts a subkey of that name
// under the policy's site path instead), then the key is read the way the security policy reads
// it (policy_link followed, special names, the values into the parameter list) and walked once
// more as a configuration source with its subkeys. Each run starts from an empty site key: the
// keys a run made below it, the policy key included, are deleted after it, so no run walks what
// earlier ones left, and what the key store kept of them goes within the run that made them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/comm/inhouse/fesk_source.h"
#include "runtime/comm/inhouse/tavo_policy.h"
#include "runtime/platform/plat_keystore.h"

namespace {

const std::string kSite = "SOFTWARE\\Fuzz\\SecurityPolicy\\site";

void walk(FESK_SOURCE* source) {
    char* name = nullptr;
    char* value = nullptr;
    for (int rc = FESK_FirstValue(source, &name, &value); rc == 0; rc = FESK_NextValue(source, &name, &value)) {
        std::free(name);
        std::free(value);
    }
}

// Deletes every key below the open key, deepest first. Each is deleted by its name below its
// parent's open key (no path is looked up again from the hive down); only a key that still has
// subkeys (refused with 5) is opened to delete those first.
void delete_below(plat::RegKey* key, const std::string& path) {
    std::vector<std::string> subkeys;
    for (std::uint32_t i = 0;; ++i) {
        char name[1024];
        std::uint32_t room = sizeof name;
        if (plat::reg_enum_key(key, i, name, &room) != 0) break;
        subkeys.emplace_back(name);
    }
    for (const std::string& sub : subkeys) {
        std::uint32_t rc = plat::reg_delete_key(key, sub);
        plat::RegKey* child = nullptr;
        if (rc == 5 && plat::reg_open(key, sub, plat::kKeyRead, &child) == 0) {
            delete_below(child, path + "\\" + sub);
            plat::reg_close(child);
            rc = plat::reg_delete_key(key, sub);
        }
        if (rc != 0) {
            std::fprintf(stderr, "policy key: cannot delete %s\\%s\n", path.c_str(), sub.c_str());
            std::abort();
        }
    }
}

// The keys a run's sections name below the site key, each with every key above it there (a
// section makes the keys on its path), in lower case as the key store compares names; handed
// out the deepest first, so that each is deleted after its subkeys. Each is kept with its depth,
// counted once as it is put together, and the set's order is already deepest first (then by name).
class MadeKeys {
public:
    void add(std::string_view path) {
        std::string key;
        std::size_t depth = 0;
        for (std::size_t pos = 0; pos <= path.size();) {
            std::size_t end = path.find('\\', pos);
            if (end == std::string_view::npos) end = path.size();
            if (end > pos) {
                if (!key.empty()) key += '\\';
                for (char c : path.substr(pos, end - pos)) key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                keys_.emplace(depth++, key);
            }
            pos = end + 1;
        }
    }
    template <class Fn>
    void deepest_first(Fn&& fn) const {
        for (const auto& [depth, key] : keys_) {
            if (!fn(key)) return;
        }
    }

private:
    struct Deeper {
        bool operator()(const std::pair<std::size_t, std::string>& a, const std::pair<std::size_t, std::string>& b) const {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        }
    };
    std::set<std::pair<std::size_t, std::string>, Deeper> keys_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Sandbox::get();
    fuzzsupport::traces_off();
    const std::string text = fuzzsupport::as_text(data, size);
    FESK_SOURCE* key = FESK_Open(FESK_KIND_REGISTRY, (kSite + "\\common").c_str(), FESK_OPEN_REWRITE);
    if (key == nullptr) std::abort();
    FESK_SOURCE* current = key;
    FESK_SOURCE* sub = nullptr;
    MadeKeys made;
    made.add("common");
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            FESK_Close(sub);
            made.add(std::string_view(line).substr(1, line.size() - 2));
            sub = FESK_Open(FESK_KIND_REGISTRY, (kSite + "\\" + line.substr(1, line.size() - 2)).c_str(),
                            FESK_OPEN_UPDATE);
            current = sub != nullptr ? sub : key;
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        fuzzsupport::check_rc("FESK_SetValue", FESK_SetValue(current, line.substr(0, eq).c_str(),
                                                             line.substr(eq + 1).c_str()), {0, -1});
    }
    FESK_Close(sub);
    FESK_Close(key);

    TAVO_POLICY* policy = TAVO_Policy_New(kSite.c_str(), nullptr, TAVO_ROLE_SERVER);
    policy->params = TAVO_ParamList_New();
    fuzzsupport::check_rc("tavo_policy_ReadKey", tavo_policy_ReadKey(policy, (kSite + "\\common").c_str()),
                          {0, -1, -3, -4, -44});
    TAVO_Policy_Free(policy);

    FESK_SOURCE* all = FESK_Open(FESK_KIND_REGISTRY, (kSite + "\\*").c_str(), FESK_OPEN_READ);
    if (all != nullptr) {
        char* name = nullptr;
        for (int rc = FESK_FirstStanza(all, &name); rc == 0; rc = FESK_NextStanza(all, &name)) {
            std::free(name);
            walk(all);
        }
        FESK_Close(all);
    }
    // Every key this run made below the site key goes now (the next run opens the policy key
    // for rewriting all the same), and so does every value it set on the site key itself (a
    // section that names no subkey, "[\\]", writes there): kept, they would pile up run after run.
    // The keys the sections named go first, each by its path (one not there is no fault: a
    // section may name no key the store can make); then whatever is left below the site key is
    // listed and deleted, and a key that cannot be deleted stops the run.
    {
        plat::RegKey* site = nullptr;
        if (plat::reg_open(plat::Hive::LocalMachine, kSite, plat::kKeyAll, &site) == 0) {
            made.deepest_first([&](const std::string& path) {
                const std::uint32_t rc = plat::reg_delete_key(site, path);
                return rc == 0 || rc == 2;   // else left to the listing below
            });
            delete_below(site, kSite);
            for (;;) {
                char name[16384];
                std::uint32_t room = sizeof name;
                const std::uint32_t rc = plat::reg_enum_value(site, 0, name, &room, nullptr, nullptr, nullptr);
                if (rc == 259) break;
                if (rc != 0 || plat::reg_delete_value(site, std::string_view(name, room)) != 0) {
                    std::fprintf(stderr, "policy key: cannot delete a value of %s\n", kSite.c_str());
                    std::abort();
                }
            }
            plat::reg_close(site);
        }
    }
    fuzzsupport::Sandbox::get().check_nothing_outside();
    return 0;
}
