// The password-key change of the host (ULVAPI_PASSWORDKEY_ACTION): the action and, for
// "Deploy", the old and new keys in Base64 go to the container as its key-change command line.
// The keys never reach a trace or an error text; their encodings and the command line are wiped
// once the exchange is over.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/be_base64.h"
#include "common/be_common.h"
#include "transport/be_container_reqs.h"
#include "entry/be_entry.h"
#include "entry/be_security.h"
#include "common/be_trace.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulvapi_attr.h"

namespace {

constexpr std::size_t kArgsMax = 1024;
constexpr int kDefaultKeyLength = 32;
constexpr const char* kInvalidValue = "Value '%s' is not valid for key '%s'.";

// Clears a secret text in place before its storage goes.
class Wiped {
public:
    std::string text;
    ~Wiped() { explicit_bzero(text.data(), text.size()); }
};

// One token: not empty, no white space or control character, no leading '-'.
bool single_token(const char* action) {
    if (action == nullptr || action[0] == '\0' || action[0] == '-') return false;
    for (const char* c = action; *c != '\0'; ++c) {
        const auto u = static_cast<unsigned char>(*c);
        if (std::isspace(u) != 0 || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

const Attr* find_attr(const AttrList* list, const char* name) {
    if (list == nullptr || list->Attributes == nullptr) return nullptr;
    for (int i = 0; i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        if (a.name != nullptr && std::strcmp(a.name, name) == 0) return &a;
    }
    return nullptr;
}

// The byte count of a key: its length attribute as a decimal number, 32 without one; it may not
// exceed the key's storage. false with the error set (the length text and its key, never the
// key itself).
bool key_length(const AttrList* in, const char* length_name, const Attr& key, std::size_t* length, ULVError* err) {
    const Attr* given = find_attr(in, length_name);
    const char* text = given != nullptr && given->value != nullptr ? given->value : nullptr;
    char fallback[16];
    if (text == nullptr) {
        std::snprintf(fallback, sizeof fallback, "%d", kDefaultKeyLength);
        text = fallback;
    }
    bool ok = text[0] != '\0' && std::strlen(text) <= 9;
    for (const char* c = text; ok && *c != '\0'; ++c) ok = std::isdigit(static_cast<unsigned char>(*c)) != 0;
    const long value = ok ? std::strtol(text, nullptr, 10) : -1;
    if (!ok || value < 0 || value > static_cast<long>(key.value_size)) {
        BE_COMMON_UpdateError(err, 1, kInvalidValue, text, length_name);
        return false;
    }
    *length = static_cast<std::size_t>(value);
    return true;
}

bool encode_key(const AttrList* in, const char* key_name, const char* length_name, Wiped* out, ULVError* err) {
    const Attr* key = find_attr(in, key_name);
    std::size_t length = 0;
    if (!key_length(in, length_name, *key, &length, err)) return false;
    out->text = base64_encode(reinterpret_cast<const unsigned char*>(key->value), length);
    return true;
}

}  // namespace

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_PASSWORDKEY_ACTION(BeConnection* connection, const char* action, AttrList* in,
                                                          AttrList*, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry");
    if (!single_token(action)) {
        BE_COMMON_UpdateError(err, 1, kInvalidValue, action != nullptr ? action : "", "ACTION");
        return 1;
    }
    const char* back_end = connection != nullptr ? connection->BackEndName : "";
    Wiped args;
    args.text.reserve(kArgsMax + 1);
    args.text = " -action ";
    args.text += action;
    args.text += " -cm ";
    args.text += back_end;
    if (std::strcmp(action, "Deploy") == 0) {
        const Attr* new_key = find_attr(in, "NEW_KEY");
        const Attr* old_key = find_attr(in, "OLD_KEY");
        if (new_key == nullptr || old_key == nullptr || new_key->value == nullptr || old_key->value == nullptr) {
            ULVAPI_UTILS_ErrorSet(err, 1, "failed on action: %s on getting old or new keys", action);
            return 1;
        }
        Wiped new_text;
        Wiped old_text;
        if (!encode_key(in, "NEW_KEY", "NEW_KEY_LEN", &new_text, err) ||
            !encode_key(in, "OLD_KEY", "OLD_KEY_LEN", &old_text, err))
            return 1;
        args.text += " -current_key ";
        args.text += old_text.text;
        args.text += " -new_key ";
        args.text += new_text.text;
    }
    if (args.text.size() > kArgsMax) {
        BE_COMMON_UpdateError(err, 1, "Key change arguments are too long.");
        return 1;
    }
    BE_TRACE(4, "key change '%s' for '%s'", action, back_end);
    ContRequestGeneral request("HandleKeyChangeCommand");
    request.setSecret(true);
    request.addToTheXML("ACTION", action);
    request.addToTheXML("ARGS", args.text.c_str());
    if (request.perform(err, 1) != 0) return 1;
    char outcome[33] = "";
    static const char* const kPath[] = {"BODY", "REQUEST_RESULT", nullptr};
    if (!request.getTextElemByPath(kPath, outcome, sizeof outcome) || std::strcmp(outcome, "SUCCESS") != 0) {
        BE_TRACE(1, "key change '%s' not confirmed by the container", action);
        return 1;
    }
    return 0;
}
