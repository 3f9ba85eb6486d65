// The configuration manager's table requests: QRNAG_GET_CONFIG_REQUEST reads the pairs of a table
// or of one section, QRNAG_UPDATE_CONFIG_REQUEST sets or deletes them one by one through the
// configuration command line, so that a change by request takes the path of one made at the
// console.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/cli/ag_cli.h"
#include "runtime/agent/services/ag_general.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_proc_daemon.h"

namespace {

// Longest key or value that ag_general_update_config hands to the command line: 2047 characters
// pass, 2048 are refused with return code 2.
constexpr std::size_t kArgMax = 2047;   // characters of one argument of the command line
constexpr std::size_t kSize = GM_PARAM_GET_SIZE;

// One child element. The name is kept as written and the text is decoded; a self-closed element
// such as <VALUE/> has an empty text, which ag_general_update_config takes as a deletion.
struct Child {
    std::string name;
    std::string text;
};

// Decodes the range from p up to end in one pass and appends it to out. Decoded characters are not
// looked at again, so "&amp;lt;" becomes "&lt;" and not "<".
void append_decoded(std::string& out, const char* p, const char* end) {
    static const struct {
        const char* entity;
        char c;
    } kNamed[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    while (p < end) {
        if (*p != '&') {
            out += *p++;
            continue;
        }
        bool done = false;
        for (const auto& n : kNamed) {
            const std::size_t len = std::strlen(n.entity);
            if (static_cast<std::size_t>(end - p) >= len && std::strncmp(p, n.entity, len) == 0) {
                out += n.c;
                p += len;
                done = true;
                break;
            }
        }
        // Numeric references give one byte: "&#65;" and "&#x41;" both become 'A'. The number must
        // run right up to the semicolon and lie between 1 and 255. "&#0;", "&#300;" and "&#6z;"
        // therefore stay as written, and so does "&#;", since strtol yields 0 without digits.
        if (!done && end - p > 2 && p[1] == '#') {
            const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<std::size_t>(end - p)));
            const bool hex = p[2] == 'x' || p[2] == 'X';
            char* stop = nullptr;
            const long code = semi != nullptr ? std::strtol(p + (hex ? 3 : 2), &stop, hex ? 16 : 10) : 0;
            if (semi != nullptr && stop == semi && code > 0 && code < 256) {
                out += static_cast<char>(code);
                p = semi + 1;
                done = true;
            }
        }
        // An ampersand that starts nothing known is copied by itself and the scan goes on behind
        // it, so the loop advances on malformed text too.
        if (!done) out += *p++;
    }
}

// The child elements of CONFIG_PARAMS in BODY, in order, with their decoded texts (of any length);
// children that hold other elements are left out.
std::vector<Child> config_children(const char* request) {
    std::vector<Child> out;
    const char* body = std::strstr(request, "<BODY>");
    if (body == nullptr) return out;
    const char* p = body;
    for (;;) {
        p = std::strstr(p, "<CONFIG_PARAMS");
        if (p == nullptr) return out;
        // The search text is 14 characters long, so p[14] is the character after the name. It must
        // end the name, otherwise a longer one such as <CONFIG_PARAMS_OLD> would match. At the end
        // of the request it is the terminating null, and the next search finds nothing.
        const char c = p[14];
        if (c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/') break;
        p += 14;
    }
    const char* open_end = std::strchr(p, '>');
    // A self-closed or unfinished CONFIG_PARAMS gives an empty list, the same result as a request
    // without one.
    if (open_end == nullptr || open_end[-1] == '/') return out;
    const char* close = std::strstr(open_end, "</CONFIG_PARAMS>");
    if (close == nullptr) return out;
    p = open_end + 1;
    while (p < close) {
        p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(close - p)));
        if (p == nullptr) break;
        // Comments are stepped over whole, so markup inside them is not taken for a child.
        if (std::strncmp(p, "<!--", 4) == 0) {
            const char* e = std::strstr(p, "-->");
            if (e == nullptr || e > close) break;
            p = e + 3;
            continue;
        }
        const char* name_end = p + 1;
        while (name_end < close && std::strchr(" \t\r\n/>", *name_end) == nullptr) ++name_end;
        const char* tag_end = static_cast<const char*>(std::memchr(p, '>', static_cast<std::size_t>(close - p)));
        // A tag without '>' or without a name, such as a stray closing tag, ends the scan. The
        // children collected before it are still returned.
        if (tag_end == nullptr || name_end == p + 1) break;
        Child child;
        child.name.assign(p + 1, name_end);
        if (tag_end[-1] == '/') {
            out.push_back(child);
            p = tag_end + 1;
            continue;
        }
        const std::string end_tag = "</" + child.name + ">";
        const char* text_end = std::strstr(tag_end + 1, end_tag.c_str());
        if (text_end == nullptr || text_end > close) break;
        // A '<' within the text means nested markup, and the child is dropped. The scan resumes
        // behind its end tag, so the inner elements are not mistaken for children of
        // CONFIG_PARAMS.
        if (std::memchr(tag_end + 1, '<', static_cast<std::size_t>(text_end - tag_end - 1)) == nullptr) {
            append_decoded(child.text, tag_end + 1, text_end);
            out.push_back(child);
        }
        p = text_end + end_tag.size();
    }
    return out;
}

// Builds the exception document in reply and returns 2, so that a caller can return the result
// directly.
int fail(const char* request, GM_XML_TEXT* reply, const char* code, const std::string& message) {
    Xml_Exception rec;
    AG_GENERAL_agent_exception(&rec, code, message.c_str());
    AG_GENERAL_zelcon_build_xml_exception(request, reply, &rec);
    return 2;
}

// Fills up to three %s places. The first snprintf call only measures, the second writes. The extra
// byte holds the terminator and is cut off again by the last resize. Unused arguments stay "" and
// are ignored by snprintf.
std::string format(const char* fmt, const char* a, const char* b = "", const char* c = "") {
    // Sized to the names it holds (a table or subtable name may be long): nothing is cut.
    const int size = std::snprintf(nullptr, 0, fmt, a, b, c);
    if (size <= 0) return std::string();
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), fmt, a, b, c);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

}  // namespace

// Answers with one CONFIG_PARAM per selected pair, in the order of the table, and returns 1.
// Failures return 2: AGT7911 without a table name, AGT7908 for a refused or unloadable table,
// AGT7909 for a subtable.
int ag_general_get_config(const char* request, GM_XML_TEXT* reply) {
    reply->StartParentElement("CONFIG_PARAMS");
    char table[kSize];
    char subtable[kSize];
    AG_GENERAL_body_value(request, "TABLE", table, sizeof table);
    if (table[0] == '\0') return fail(request, reply, "AGT7911", format("%s attribute is missing", "TABLE"));
    // This check has to come before the path is built, because the name becomes part of it: CONFIG
    // leads to DATA\CONFIG.dat.
    if (!AG_GENERAL_is_safe_table_name(table)) {
        OS_DIAG_trace("ag_general_get_config: refused table name '%s'", table);
        return fail(request, reply, "AGT7908", format("Error loading table %s", table));
    }
    AG_GENERAL_body_value(request, "SUBTABLE", subtable, sizeof subtable);
    const std::string path = std::string("DATA\\") + table + ".dat";
    ULVLIST_handle_typ all{};
    ULVLIST_init(&all);
    // Stands for the whole table until the subtable search points it at one section. The loaded
    // list is cleared through all in both cases, and only after the walk has finished with its
    // keys and values.
    ULVLIST_handle_typ* entries = &all;
    if (subtable[0] != '\0') {
        if (GM_PARAM_subtable_load_file(&all, path.c_str()) != GM_RC_OK ||
            GM_PARAM_subtable_list_find(&all, subtable, &entries) != GM_RC_OK || entries == nullptr) {
            GM_PARAM_subtable_list_clear(&all);
            return fail(request, reply, "AGT7909", format("Error loading subtable %s from table %s", subtable, table));
        }
    } else if (GM_PARAM_load_file(&all, path.c_str()) != GM_RC_OK) {
        GM_PARAM_list_clear(&all);
        return fail(request, reply, "AGT7908", format("Error loading table %s", table));
    }
    // The PARAMETER children select the keys to return, compared exactly and with case. Without
    // any, the whole table or section is returned.
    std::vector<std::string> wanted;
    for (const Child& c : config_children(request))
        if (c.name == "PARAMETER") wanted.push_back(c.text);
    bool owner_written = false;
    // The walk uses a copy of the handle, so reset and next are not called on the handle that is
    // cleared afterwards.
    ULVLIST_handle_typ walk = *entries;
    GM_PARAM_list_reset(&walk);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(&walk, &key, &value) == GM_RC_OK) {
        if (key == nullptr) continue;
        bool returned = wanted.empty();
        for (const std::string& w : wanted) returned = returned || w == key;
        if (!returned) continue;
        if (std::strcmp(key, "AGENT_OWNER") == 0) owner_written = true;
        reply->StartParentElement("CONFIG_PARAM");
        reply->WriteElement("PARAMETER", key);
        reply->WriteElement("VALUE", ULVAPI_UTILS_traceable_value(table, key, value));
        reply->CloseParentElement("CONFIG_PARAM");
    }
    // The clear routine must match the load routine chosen above, hence the same test on subtable.
    if (subtable[0] != '\0')
        GM_PARAM_subtable_list_clear(&all);
    else
        GM_PARAM_list_clear(&all);
    // Unless the walk wrote an AGENT_OWNER pair, one is added with the agent's service user. This
    // also happens when the request selected other keys: asking for one existing key returns that
    // pair and AGENT_OWNER.
    if (!owner_written) {
        char owner[256] = "";
        OS_PROC_get_agent_service_user(owner, sizeof owner);
        reply->StartParentElement("CONFIG_PARAM");
        reply->WriteElement("PARAMETER", "AGENT_OWNER");
        reply->WriteElement("VALUE", owner);
        reply->CloseParentElement("CONFIG_PARAM");
    }
    reply->CloseParentElement("CONFIG_PARAMS");
    return 1;
}

// Applies the pairs in request order and stops at the first failure; pairs already applied are not
// undone. A request without a complete pair changes nothing and returns 1.
int ag_general_update_config(const char* request, GM_XML_TEXT* reply) {
    static const char* const kFn = "ag_general_update_config";
    char table[kSize];
    char subtable[kSize];
    AG_GENERAL_body_value(request, "TABLE", table, sizeof table);
    if (table[0] == '\0') return fail(request, reply, "AGT7911", format("%s attribute is missing", "TABLE"));
    if (!AG_GENERAL_is_safe_table_name(table)) {
        OS_DIAG_trace("%s: refused table name '%s'", kFn, table);
        return fail(request, reply, "AGT7908", format("Error loading table %s", table));
    }
    AG_GENERAL_body_value(request, "SUBTABLE", subtable, sizeof subtable);
    const std::string level = std::to_string(OS_DIAG_get_debug_level());
    const std::vector<Child> children = config_children(request);
    int rc = 1;
    for (std::size_t i = 0; i < children.size();) {
        // A pair is a PARAMETER directly followed by a VALUE. With PARAMETER A, PARAMETER B, VALUE
        // 1, the first is skipped and B is set to 1. A PARAMETER without a VALUE is passed over,
        // not deleted.
        if (children[i].name != "PARAMETER" || i + 1 >= children.size() || children[i + 1].name != "VALUE") {
            ++i;
            continue;
        }
        const std::string& key = children[i].text;
        const std::string& value = children[i + 1].text;
        i += 2;
        // This key is skipped without touching rc, so the remaining pairs are still applied and
        // the request does not fail because of it.
        if (key == "ZIZ_CONN_MODE") {
            OS_DIAG_trace("%s: Not setting ZIZ_CONN_MODE", kFn);
            continue;
        }
        if (key.size() <= kArgMax && value.size() <= kArgMax) {
            std::vector<std::string> args = {kFn, "-DBGLVL", level, "-TABLE", table, "-SUBTABLE", subtable,
                                             "-PARAMETER", key};
            if (!value.empty()) {
                args.insert(args.end(), {"-ACTION", "UPDATE", "-VALUE", value});
            } else {
                args.insert(args.end(), {"-ACTION", "DELETE"});
            }
            args.insert(args.end(), {"-REQUESTER", "ZELCON"});
            // The pointers refer to the strings inside args, so args must not change from here
            // until the call returns. The closing null is not counted: argc is 15 for an update
            // and 13 for a deletion.
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            rc = AG_CLI_cfg(static_cast<int>(args.size()), argv.data());
            // GM_RC_END counts as success here, so the loop goes on to the next pair.
            if (rc == GM_RC_END) rc = 1;
        } else {
            OS_DIAG_trace("%s: the key or value of '%.64s' is longer than %zu characters", kFn, key.c_str(), kArgMax);
            rc = 2;
        }
        // The exception names the pair that failed. The code returned is the one from the command
        // line, not the fixed 2 that fail gives.
        if (rc != 1) {
            fail(request, reply, "AGT7910",
                 format("Error while trying to modify parameter %s in table %s subtable %s", key.c_str(), table,
                        subtable));
            return rc;
        }
    }
    return rc;
}
