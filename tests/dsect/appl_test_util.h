// Helpers of the record-kind tests: golden records written by hand (type, the length of the
// body counted here, the body as typed in the test), exact-size copies so that a read past the
// end is caught, and the variables of a record as plain values.
#pragma once

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_one.h"

namespace appltest {

// "tt" + four-digit length + body (bodies up to 9,999 characters).
inline std::string rec(const char* type, const std::string& body) {
    char len[8];
    std::snprintf(len, sizeof len, "%04d", static_cast<int>(body.size()));
    return std::string(type) + len + body;
}

// A prefixed text field with a prefix of width digits.
inline std::string var(int width, const std::string& s) {
    char len[8];
    std::snprintf(len, sizeof len, "%0*d", width, static_cast<int>(s.size()));
    return len + s;
}

struct Var {
    std::string name;
    std::string value;
    int type;
    bool operator==(const Var&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Var& v) {
    return os << v.name << "='" << (v.value.size() > 60 ? v.value.substr(0, 60) + "..." : v.value) << "'/" << v.type;
}

inline std::vector<Var> vars_of(const DSECT& d) {
    std::vector<Var> out;
    for (const DSECT_VAR& v : d.vars) out.push_back({v.name, std::string(v.value(), v.value_len - 1u), v.df_type});
    return out;
}

// The text in a block of exactly its size.
inline std::unique_ptr<char[]> exact(const std::string& s) {
    auto p = std::make_unique<char[]>(s.empty() ? 1 : s.size());
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

inline int unpack(const char* version, const std::string& wire, DSECT* d) {
    auto b = exact(wire);
    return DSECT_ONE_unpack(version, d, b.get(), b.get() + wire.size());
}

inline std::string pack(const DSECT& d) {
    int size = 0;
    if (DSECT_ONE_evallen(&d, &size) != 1) return "<evallen failed>";
    std::vector<char> buf(static_cast<std::size_t>(size) + 1);
    if (DSECT_ONE_pack(&d, buf.data(), size + 1) != 1) return "<pack failed>";
    return std::string(buf.data(), static_cast<std::size_t>(size));
}

// The remote-host group as written by hand, and as read.
inline const std::string kRemoteWire = "S" "005hostB" "00022" "P" "00006s3cret" "006phrase" "03aes" "N";
inline std::vector<Var> remote_vars() {
    return {{"CONNECTION_PROTOCOL", "S", DF_C1}, {"TARGET_MACHINE", "hostB", DF_VAR3},
            {"SSH_PORT_NUMBER", "00022", DF_I5},  {"PASS_KEY_FLAG", "P", DF_C1},
            {"PASSWORD_KEY", "s3cret", DF_VAR5},  {"KEY_PASSPHRASE", "phrase", DF_VAR3},
            {"SSH_ENC_ALG", "aes", DF_VAR2},      {"SSH_COMPRESSION", "N", DF_C1}};
}

inline std::vector<Var> operator+(std::vector<Var> a, const std::vector<Var>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A parameter list in the entry layout, written here from the layout (64-byte key field, value).
struct Params {
    ULVLIST_handle_typ list{};
    Params(std::initializer_list<std::pair<std::string, std::string>> kv) {
        for (const auto& [k, v] : kv) add(k, v);
    }
    ~Params() { ULVLIST_clear(&list); }
    void add(const std::string& k, const std::string& v) {
        std::string e(64, '\0');
        e.replace(0, k.size(), k);
        e += v;
        ULVLIST_append(&list, e.data(), static_cast<int>(e.size()));
    }
};

}  // namespace appltest
