/*
 * Turns calls for the container into XML requests, sends them through an accessor and reads the
 * answers back out of the parsed reply. A caller adds its parameters first, which are rendered to
 * escaped text at once, then calls perform, which builds the request, exchanges it, parses the
 * reply and looks for errors; the getters work on that reply and so come after it. The three
 * request classes differ mainly in the body they write and the errors they look for. Values from a
 * secret exchange are masked through a mark kept per thread. The last part resolves the
 * container's host, probes its port and starts its script.
 */
#include "transport/be_container_reqs.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "transport/be_container_access.h"
#include "transport/be_container_owner.h"
#include "common/be_table_pool.h"
#include "common/be_trace.h"
#include "runtime/core/gc_locale.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/gm_xml.h"
#include "runtime/core/ulv_private.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/os/os_trust.h"
#include "runtime/platform/plat_launch.h"
#include "runtime/platform/plat_sock.h"
#include "runtime/platform/plat_thread.h"

namespace {

// The decimal value of the leading digits of a code text (0 when there are none).
int lead_number(const char* text) {
    // The sum is held in a wider type, so a value one digit past INT_MAX is noticed before it
    // could overflow, and INT_MAX is returned. "057" gives 57, "12A" gives 12, and "-5" gives 0
    // because the sign is no digit.
    long long v = 0;
    for (const char* p = text != nullptr ? text : ""; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(v);
}

// A pseudo-random number from 1 to 32768, safe to draw from several threads.
int request_random() {
    // The guard and the engine are function statics, set up once even when several threads arrive
    // together. Each draw changes the engine's state, hence the lock around it.
    static std::mutex guard;
    static std::mt19937 engine{std::random_device{}()};
    std::lock_guard<std::mutex> lock(guard);
    return std::uniform_int_distribution<int>(1, 32768)(engine);
}

// The level is set to "0" before the read and again after a failed one, so the caller gets "0"
// whatever the failed read did to the buffer.
void read_dbglvl(char* level, std::size_t size) {
    BE_COMMON_copy_cut(level, size, "0");
    if (GM_PARAM_get_sized("CONFIG", "DBGLVL", level, size) != GM_RC_OK) BE_COMMON_copy_cut(level, size, "0");
}

// The format has to match the way it is called: a single %s for the API name when text is null,
// otherwise %s, %s and %d for name, text and code. A longer line is cut to fit the buffer.
void job_trace(const char* orderno, const char* runno, const char* format, const char* api, const char* text = nullptr,
               int code = 0) {
    char line[1024];
    if (text == nullptr)
        std::snprintf(line, sizeof line, format, api);
    else
        std::snprintf(line, sizeof line, format, api, text, code);
    BE_COMMON_write_job_trace(orderno, runno, line);
}

// Accepts a null element, so a caller can pass on the result of a search without testing it.
const char* attr_or_null(TiXmlElement* e, const char* name) { return e != nullptr ? e->Attribute(name) : nullptr; }

// Looks at the direct children only and skips comments and elements before the first text. The
// element must not be null, and the text returned belongs to the document.
const char* first_text(TiXmlElement* e) {
    for (TiXmlNode* n = e->FirstChild(); n != nullptr; n = n->NextSibling()) {
        if (TiXmlText* t = n->ToText()) return t->Value();
    }
    return nullptr;
}

// Fixed widths are one character of type, two of id, three of number and 220 of message. Type "E",
// id "XM", number "057" and message "Job not found" give "EXM057 Job not found" on the second
// line. None of the four may be null; the callers check that first.
std::string report_bapiret2(const char* type, const char* id, const char* number, const char* message) {
    char report[800];
    std::snprintf(report, sizeof report, "BAPI returned:\n%-1.1s%-2.2s%-3.3s %-220.220s", type, id, number, message);
    GM_STR_unpad(report);
    return report;
}

// Atomic because it may be set while another thread is in RunContainer. Null selects
// BE_container_launch_default.
std::atomic<BE_container_launcher> g_launcher{nullptr};

}  // namespace

// ---------------------------------------------------------------- rendering

namespace {
// The entity of each byte that is escaped; the NUL ends the text. Every other byte is copied.
struct EscapeTable {
    const char* entity[256] = {};
    unsigned char len[256] = {};
    // The scanning loops test only this flag. The NUL has it set too but has no entity, so a loop
    // that stops must check for the NUL before it uses entity or len.
    bool stop[256] = {};
    constexpr EscapeTable() {
        set(9, "&#9;");
        set(10, "&#10;");
        set(13, "&#13;");
        set('"', "&quot;");
        set('&', "&amp;");
        set('\'', "&apos;");
        set('<', "&lt;");
        set('>', "&gt;");
        stop[0] = true;
    }
    // Measures the entity while the table is built, so that appending one needs no strlen.
    constexpr void set(unsigned char c, const char* e) {
        entity[c] = e;
        unsigned char n = 0;
        while (e[n] != '\0') ++n;
        len[c] = n;
        stop[c] = true;
    }
};
// Built at compile time, so it is ready before any other initialisation runs and threads can read
// it without a lock.
constexpr EscapeTable kEscape{};

// Appends the escaped text in one pass, copying each run of plain bytes at once.
void append_escaped(std::string& out, const char* text) {
    if (text == nullptr) return;
    // Bytes are read as unsigned, since a plain char above 127 could be negative and index outside
    // the table.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        const unsigned char* run = p;
        while (!kEscape.stop[*p]) ++p;
        // For a<b this appends "a", then the entity of the less-than sign, and "b" on the next
        // turn. The test skips an empty run, as between two escaped bytes in a row.
        if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (*p == 0) return;
        out.append(kEscape.entity[*p], kEscape.len[*p]);
        ++p;
    }
}

// Collects small pieces in a local buffer and appends them to the text a few kilobytes at a
// time, so that rendering many short elements costs one scan of each text and few appends.
class XmlSink {
public:
    explicit XmlSink(std::string& out) : m_out(out) {}
    // The target text is complete only after a flush, so a function that needs the whole text must
    // let its sink go out of scope first.
    ~XmlSink() { flush(); }
    // Two sinks with the same buffered bytes would each append them, so copying is barred.
    XmlSink(const XmlSink&) = delete;
    XmlSink& operator=(const XmlSink&) = delete;

    // Bytes written so far, the buffered ones included.
    std::size_t size() const { return m_out.size() + m_used; }
    // This is the target without the bytes still in the buffer; it serves to reserve room, not to
    // read what has been written.
    std::string& text() { return m_out; }

    void flush() {
        m_out.append(m_buf, m_used);
        m_used = 0;
    }
    void put(const char* text, std::size_t len) {
        // When the piece does not fit in the room left, the buffered bytes go out first, which
        // keeps the order. A piece larger than the whole buffer is then appended directly, as it
        // could never fit.
        if (len > sizeof m_buf - m_used) {
            flush();
            if (len > sizeof m_buf) {
                m_out.append(text, len);
                return;
            }
        }
        std::memcpy(m_buf + m_used, text, len);
        m_used += len;
    }
    // Takes the length from the array type and leaves out the closing NUL. It is meant for string
    // literals: a char buffer passed here would be written to its full size.
    template <std::size_t N>
    void literal(const char (&text)[N]) {
        put(text, N - 1);
    }
    void escaped(const char* text) {
        if (text == nullptr) return;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
        for (;;) {
            // Plain bytes are copied with the fill level kept in a register.
            std::size_t used = m_used;
            unsigned char c;
            // The byte is fetched into c before the room is tested, so after the loop c tells why
            // it ended: a stop byte, or a plain byte that found the buffer full.
            while (!kEscape.stop[c = *p] && used < sizeof m_buf) {
                m_buf[used++] = static_cast<char>(c);
                ++p;
            }
            m_used = used;
            // A plain byte here was not stored and p still points to it. The buffer is emptied and
            // the scan resumes at that same byte, so nothing is lost or doubled.
            if (!kEscape.stop[c]) {
                flush();
                continue;
            }
            // Must come before the entity is used, because the NUL has none.
            if (c == 0) return;
            put(kEscape.entity[c], kEscape.len[c]);
            ++p;
        }
    }

private:
    // Only a reference is held, so the string must outlive the sink, which still writes to it in
    // its destructor.
    std::string& m_out;
    std::size_t m_used = 0;
    char m_buf[4096];
};

// A null name or value is written as an empty attribute. The request gets the real value, while
// the trace gets what ULVAPI_UTILS_traceable_value makes of it.
void put_parameter(XmlSink& out, const char* name, const char* value, const char* prefix) {
    out.literal("<Parameter name=\"");
    out.escaped(name);
    out.literal("\" value=\"");
    out.escaped(value);
    out.literal("\"/>");
    BE_TRACE(5, "%s%s = '%s'", prefix != nullptr ? prefix : "", name != nullptr ? name : "",
             ULVAPI_UTILS_traceable_value(nullptr, name, value));
}
}  // namespace

void prepare_XML_char_data(std::string& out, const char* text) {
    // The target is emptied before the text is read, so text must not point into out.
    out.clear();
    append_escaped(out, text);
}

void add_parm_name_and_value_to_XML(std::string& out, const char* name, const char* value, const char* prefix) {
    // The sink ends with this call, so the whole element stands in out on return.
    XmlSink sink(out);
    put_parameter(sink, name, value, prefix);
}

// ---------------------------------------------------------------- secret exchanges

namespace {

// Kept per thread, so that a secret exchange does not mask what other threads trace at the same
// time, while code called deeper on this thread sees the mark without being passed a flag.
thread_local bool t_secret_exchange = false;

// Marks the calling thread's exchange as secret while it lives.
class SecretExchange {
public:
    // A mark already set stays set: an ordinary exchange nested in a secret one remains secret.
    // The destructor puts back the former value rather than false, so the outer exchange keeps its
    // mark when the inner one ends.
    explicit SecretExchange(bool secret) : m_previous(t_secret_exchange) { t_secret_exchange = m_previous || secret; }
    ~SecretExchange() { t_secret_exchange = m_previous; }
    SecretExchange(const SecretExchange&) = delete;
    SecretExchange& operator=(const SecretExchange&) = delete;

private:
    bool m_previous;
};

// Every element text and attribute value of an XML text replaced by "Private Data".
std::string mask_all_values(std::string_view xml) {
    // The names and the layout stay readable: for an element A with attribute n="x" and text pw,
    // the tag, n and the quotes are kept while x and pw are each replaced.
    std::string out;
    out.reserve(xml.size());
    std::size_t i = 0;
    const std::size_t n = xml.size();
    while (i < n) {
        if (xml[i] == '<') {
            // Tested before the tag branch, because a CDATA section may itself hold quotes and
            // angle brackets. The whole section is replaced, its markers included; without an end
            // marker the rest of the text counts as its content.
            if (xml.compare(i, 9, "<![CDATA[") == 0) {
                const std::size_t end = xml.find("]]>", i + 9);
                out += ULVAPI_UTILS_PRIVATE_TEXT;
                i = end == std::string_view::npos ? n : end + 3;
                continue;
            }
            // A tag: names kept, quoted values masked.
            while (i < n && xml[i] != '>') {
                const char c = xml[i];
                out += c;
                ++i;
                if (c == '"' || c == '\'') {
                    // The value runs to the next quote of the same kind, so a closing bracket or
                    // the other kind of quote inside it does not end the tag.
                    const std::size_t close = xml.find(c, i);
                    out += ULVAPI_UTILS_PRIVATE_TEXT;
                    // Without a closing quote the value's end is unknown, so the rest is dropped
                    // instead of being copied.
                    if (close == std::string_view::npos) return out;
                    out += c;
                    i = close + 1;
                }
            }
            // Copies the closing bracket. The test covers a text that ends in the middle of a tag.
            if (i < n) out += xml[i++];
            continue;
        }
        const std::size_t lt = xml.find('<', i);
        const std::size_t end = lt == std::string_view::npos ? n : lt;
        const std::string_view text = xml.substr(i, end - i);
        // Blank text between elements is indentation, not a value, and is kept so that the trace
        // keeps its shape.
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            out.append(text);
        } else {
            out += ULVAPI_UTILS_PRIVATE_TEXT;
        }
        i = end;
    }
    return out;
}

}  // namespace

// Answers for the calling thread only, and is true while its innermost SecretExchange or an
// enclosing one was made secret.
bool BE_container_secret_exchange() { return t_secret_exchange; }

std::string BE_container_traceable_reply(std::string_view reply) {
    // In a secret exchange all values are masked, whatever their names; otherwise
    // ULVAPI_UTILS_traceable_xml decides what is shown.
    return t_secret_exchange ? mask_all_values(reply) : ULVAPI_UTILS_traceable_xml(reply);
}

// ---------------------------------------------------------------- GenericContRequest

GenericContRequest::GenericContRequest(const char* action, const char* destination, ULVLIST_handle_typ* params) {
    // The action and the parameter list are kept as pointers, not copied, so they must stay valid
    // until the request has been performed. The destructor does not free the list.
    m_action = action;
    m_destination = destination;
    m_reqParmList = params;
    // The ID joins process, thread, a time stamp in milliseconds and a random number. The random
    // part tells apart two requests that one thread makes within the same millisecond.
    char stamp[32] = {};
    GM_TIME_fmt_now_ms(GM_TIME_FMT_YYYYMMDDHHMMSSFFF, stamp);
    std::snprintf(m_requestID, sizeof m_requestID, "pid_%d.th_%d.date_%s.%d", plat::process_id(), plat::thread_id(),
                  stamp, request_random());
}

// Leaves the parameter list null. The generic writeBody then writes nothing, so a class built on
// this constructor supplies its own body.
GenericContRequest::GenericContRequest(const char* action) : GenericContRequest(action, "DUMMY_DEST", nullptr) {}

// The copy shares the original's parameter list and carries the same request ID; it does not draw
// a new one.
GenericContRequest::GenericContRequest(const GenericContRequest& other)
    : RequestGeneratorInterface(other),
      m_reqParmList(other.m_reqParmList),
      m_responseDoc(other.m_responseDoc),
      m_printActionError(other.m_printActionError),
      m_secret(other.m_secret) {
    // The copy answers from its own copy of the reply.
    m_rootElem = other.m_rootElem != nullptr ? m_responseDoc.RootElement() : nullptr;
    std::memcpy(m_orderno, other.m_orderno, sizeof m_orderno);
    std::memcpy(m_runno, other.m_runno, sizeof m_runno);
    std::memcpy(m_requestID, other.m_requestID, sizeof m_requestID);
}

GenericContRequest::~GenericContRequest() = default;

// Leading zeros are dropped, so "00123" is stored as "123" and "000" as an empty text. If either
// argument is null, both fields stay as they were.
bool GenericContRequest::addOrdernoRunno(const char* orderno, const char* runno) {
    if (orderno == nullptr || runno == nullptr) return false;
    while (*orderno == '0') ++orderno;
    while (*runno == '0') ++runno;
    BE_COMMON_copy_cut(m_orderno, sizeof m_orderno, orderno);
    BE_COMMON_copy_cut(m_runno, sizeof m_runno, runno);
    return true;
}

void GenericContRequest::writeBody(std::string& out) {
    if (m_reqParmList == nullptr) {
        BE_TRACE_CRIT(" %s %s: Critical error: m_reqParmList is NULL", "GenericContRequest", __func__);
        return;
    }
    // The list carries its own read position, so it is rewound before each walk. For the same
    // reason two threads must not render one list at the same time.
    GM_PARAM_list_reset(m_reqParmList);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(m_reqParmList, &key, &value) == GM_RC_OK) be_append_simple_element(out, key, value);
    if (jobTraceOn()) {
        be_append_simple_element(out, "orderno", m_orderno);
        be_append_simple_element(out, "runno", m_runno);
    }
    be_append_simple_element(out, "requestID", m_requestID);
    // Tells perform that the container knows the ID. Any writeBody that writes the ID must set
    // this as well, or perform passes the accessor an empty one.
    m_bodyHasRequestID = true;
    char level[2048];
    read_dbglvl(level, sizeof level);
    be_append_simple_element(out, "DBGLVL", level);
}

const char* GenericContRequest::getApiName() { return m_action; }

// The generic request knows no errors of its own beyond the container's. ContRequestBAPIBasic
// replaces this with the real checks.
bool GenericContRequest::checkActionErrResponse(ULVError*, int) {
    BE_TRACE(5, " %s %s: stub called. No errors to report", "GenericContRequest", __func__);
    return false;
}

// Returns 0 on success and 1 on any failure: exchange, parsing, wrong root, an error sent by the
// container or one in the BAPI's result. A ret_type of 0 leaves out the last check.
int GenericContRequest::perform(ULVError* err, int ret_type) {
    const bool trace_on = jobTraceOn();
    if (trace_on) job_trace(m_orderno, m_runno, "API : %s : Started", getApiName());
    std::string request;
    // Cleared before rendering, since writeBody only ever sets it.
    m_bodyHasRequestID = false;
    toXml(request);
    std::string reply;
    {
        // The mark covers the exchange and the fetching of the reply. The accessor is declared
        // after it and so is destroyed before the mark is lifted.
        SecretExchange secret(m_secret);
        std::unique_ptr<RemoteAccessorInterface> accessor = BE_make_accessor();
        // A body without the request id (a general body, a generic one without parameters) gives
        // the container no name for a callback file: there is none to wait for.
        if (accessor->call(m_bodyHasRequestID ? m_requestID : "", request.c_str(), err) != 0) {
            BE_TRACE_CRIT(" %s Failed in remoting.call()", __func__);
            return 1;
        }
        reply = accessor->getResponse();
    }
    if (trace_on) job_trace(m_orderno, m_runno, "API : %s : Ended", getApiName());
    // The accessor refuses such replies already; any other accessor's reply gets the same check
    // before the recursive parser sees it.
    if (GM_XML_too_deep(reply)) {
        BE_COMMON_UpdateError(err, 34, "Error parsing response xml: elements nested deeper than %d levels",
                              GM_XML_MAX_DEPTH);
        return 1;
    }
    // The encoding is given explicitly, so bytes above 127 are read as UTF-8 only when
    // isI18nDefined says so.
    m_responseDoc.Parse(reply.c_str(), nullptr, isI18nDefined() ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
    if (m_responseDoc.Error()) {
        // Not the reply's text (it may carry what the request carried): what answered and where
        // its port is set.
        BE_TRACE_CRIT(" %s the reply of %zu characters to %s is not XML: is the port of "
                      "cm\\SAP\\data\\QRNSAP_container_conf.xml the container's?",
                      __func__, reply.size(), getApiName());
        BE_COMMON_UpdateError(err, 34, "Error parsing response xml: %s", m_responseDoc.ErrorDesc());
        return 1;
    }
    m_rootElem = m_responseDoc.RootElement();
    if (m_rootElem == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Error parsing response xml: No root element was found");
        return 1;
    }
    // XML from some other server parses just as well, so the root name is checked before anything
    // is read from the reply.
    if (std::strcmp(m_rootElem->Value(), "VEXACM") != 0) {
        BE_COMMON_UpdateError(err, 1, "Invalid root element '%s' in response xml", m_rootElem->Value());
        return 1;
    }
    // The container's own error comes first. When there is one, the BAPI part is not examined, and
    // err keeps the message that explains the failure.
    bool failed = checkContainerErrResponse(err);
    if (!failed && ret_type != 0) failed = checkActionErrResponse(err, ret_type);
    if (failed) {
        // The message is read from err, so without err no error line is written. It is cut at 800
        // characters to leave room in the trace line for the API name and the code.
        if (trace_on && err != nullptr)
            job_trace(m_orderno, m_runno, "API '%s' ERROR Message: %.800s. Code: %d", getApiName(), err->text,
                      err->code);
        return 1;
    }
    return 0;
}

// True means the container reported an error; a reply without a CMError element is the good case.
bool GenericContRequest::checkContainerErrResponse(ULVError* err) {
    TiXmlElement* cm = m_rootElem != nullptr ? m_rootElem->FirstChildElement("CMError") : nullptr;
    if (cm == nullptr) {
        BE_TRACE(5, " %s %s: No container errors found", "GenericContRequest", __func__);
        return false;
    }
    const char* code = nullptr;
    // The code stays null when the element is missing or has no text, and then becomes "1" below,
    // so an error without a code is not reported as 0.
    if (TiXmlElement* c = cm->FirstChildElement("Code")) code = c->GetText();
    if (code == nullptr || *code == '\0') {
        BE_TRACE(1, " %s %s: No code found in error response. Setting to default = 1", "GenericContRequest", __func__);
        code = "1";
    }
    const char* message = nullptr;
    if (TiXmlElement* m = cm->FirstChildElement("Message")) message = m->GetText();
    if (message == nullptr || *message == '\0') message = "(No error message received, or error parsing error message)";
    if (err != nullptr) {
        // A code text that does not begin with a digit gives 0 here, so the return value, not
        // err->code, tells whether there was an error. It is true even when err is null.
        err->code = lead_number(code);
        std::snprintf(err->text, sizeof err->text, "%.255s", message);
    }
    return true;
}

// The path is a null-terminated array of element names below the root, which itself is not named.
// At each level the first element of that name is followed; later ones with the same name are not
// tried.
bool GenericContRequest::getTextElemByPath(const char* const* path, char* out, int size) const {
    static const char* const kCls = "GenericContRequest";
    if (path == nullptr) {
        BE_TRACE_CRIT(" %s %s: tag_path is NULL", kCls, __func__);
        return false;
    }
    if (path[0] == nullptr) {
        BE_TRACE_CRIT(" %s %s: No tags specified in tag_path", kCls, __func__);
        return false;
    }
    if (out == nullptr) {
        BE_TRACE_CRIT(" %s %s: outval is NULL", kCls, __func__);
        return false;
    }
    TiXmlElement* e = m_rootElem;
    // Collects the names walked so far, so that the trace shows the level at which the search
    // failed, such as BODY/BAPI.
    std::string so_far;
    for (const char* const* p = path; *p != nullptr; ++p) {
        if (!so_far.empty()) so_far += '/';
        so_far += *p;
        // With no parsed reply the root is null, and the first name is then reported as not found.
        e = e != nullptr ? e->FirstChildElement(*p) : nullptr;
        if (e == nullptr) {
            BE_TRACE_CRIT(" %s %s: element '%s' not found", kCls, __func__, so_far.c_str());
            return false;
        }
    }
    const char* text = first_text(e);
    if (text == nullptr) {
        BE_TRACE(5, " %s %s: element '%s' has no text value", kCls, __func__, so_far.c_str());
        return false;
    }
    if (size <= 0) return false;
    // Here size counts the closing NUL: with size 5 the text "abcdef" is stored as "abcd".
    // getExportParm counts its max without it.
    std::snprintf(out, static_cast<std::size_t>(size), "%.*s", size - 1, text);
    return true;
}

// False only for BAPI_XBP_JOB_SELECT with a number beginning with 057, and only when the request
// was made with fail_on_app_error off. It decides how loudly a failure is told, not whether it is
// one.
bool GenericContRequest::getPrintActionError(const char* module, const char* number) {
    if (!m_printActionError && module != nullptr && std::strcmp(module, "BAPI_XBP_JOB_SELECT") == 0 &&
        number != nullptr && std::strncmp(number, "057", 3) == 0)
        return false;
    return true;
}

// ---------------------------------------------------------------- ContRequestBAPIBasic

ContRequestBAPIBasic::ContRequestBAPIBasic(const char* destination, const char* bapi_name, bool fail_on_app_error)
    : GenericContRequest("BAPI", destination, nullptr), m_bapiName(bapi_name) {
    // Turning this off does not make errors pass; it only lets getPrintActionError keep the one
    // expected case out of err and the critical trace.
    m_printActionError = fail_on_app_error;
}

// m_exportElem is left out on purpose of correctness: it points into the other request's document,
// and the copy must look the element up in its own.
ContRequestBAPIBasic::ContRequestBAPIBasic(const ContRequestBAPIBasic& other)
    : GenericContRequest(other),
      m_bapiName(other.m_bapiName),
      m_importParms(other.m_importParms),
      m_tableParms(other.m_tableParms) {}

ContRequestBAPIBasic::~ContRequestBAPIBasic() = default;

const char* ContRequestBAPIBasic::getApiName() { return m_bapiName; }

// The parameter is rendered straight away, so name and value need not outlive the call. Parameters
// appear in the request in the order they were added.
bool ContRequestBAPIBasic::addStringImportParm(const char* name, const char* value) {
    add_parm_name_and_value_to_XML(m_importParms, name, value, "+++ Added import parameter: ");
    return true;
}

bool ContRequestBAPIBasic::addIntImportParm(const char* name, int value) {
    // The longest value, -2147483648, takes 11 characters and the NUL, so the buffer has room for
    // every 32-bit number.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return addStringImportParm(name, text);
}

bool ContRequestBAPIBasic::addStructImportParm(const char* name, ULVLIST_handle_typ* pairs) {
    // The structure's name goes in as it stands, unlike the keys and values below, so it must hold
    // no characters that need escaping. A null list gives an empty Collection.
    m_importParms += "<Collection name=\"";
    m_importParms += name != nullptr ? name : "";
    m_importParms += "\">";
    if (pairs != nullptr) {
        GM_PARAM_list_reset(pairs);
        char* key = nullptr;
        char* value = nullptr;
        while (GM_PARAM_list_next(pairs, &key, &value) == GM_RC_OK)
            add_parm_name_and_value_to_XML(m_importParms, key, value, "    ");
    }
    m_importParms += "</Collection>";
    return true;
}

bool ContRequestBAPIBasic::addTableParm(BE_SAPR3_JCO_table* table) {
    if (table == nullptr) {
        BE_TRACE_CRIT("in_JCO_table is NULL");
        return false;
    }
    if (table->name[0] == '\0') {
        BE_TRACE_CRIT("table name is empty");
        return false;
    }
    const int rows = ULVLIST_count(&table->rows);
    // Declared after the checks, so a refused table leaves m_tableParms untouched. What is still
    // buffered is written when the function returns.
    XmlSink out(m_tableParms);
    out.literal("<Table name=\"");
    // The length is bounded by the array, so a name that fills it without a closing NUL is still
    // read within its limits. It is not escaped.
    out.put(table->name, strnlen(table->name, sizeof table->name));
    out.literal("\">");
    ULVLIST_reset(&table->rows);
    void* data = nullptr;
    std::uint32_t len = 0;
    for (int row_no = 1; ULVLIST_next_ptr(&table->rows, &data, &len) == 1; ++row_no) {
        const std::size_t row_start = out.size();
        out.literal("<Collection name=\"Collection\">");
        // Each row is itself a list handle stored as the entry's data. An entry too short to be
        // one is not read as a list and gives an empty Collection.
        if (len >= sizeof(ULVLIST_handle_typ)) {
            auto* row = static_cast<ULVLIST_handle_typ*>(data);
            GM_PARAM_list_reset(row);
            char* key = nullptr;
            char* value = nullptr;
            while (GM_PARAM_list_next(row, &key, &value) == GM_RC_OK) put_parameter(out, key, value, "    ");
        }
        out.literal("</Collection>");
        // The first row sizes the rest (with a quarter to spare, at most 64 MiB ahead), so that
        // a table is written in one pass and mostly without regrowing the text.
        if (row_no == 1 && rows > 1) {
            // Measured with the buffered bytes counted. With 101 rows and a first row of 200
            // bytes, the remaining 100 need 20000, and a quarter plus 16 more makes 25016.
            const std::size_t row_size = out.size() - row_start;
            std::size_t rest = row_size * static_cast<std::size_t>(rows - 1);
            rest = std::min<std::size_t>(rest + rest / 4 + 16, std::size_t{64} << 20);
            // out.size() counts the bytes still in the buffer as well, so the room reserved also
            // covers them when they are flushed.
            out.text().reserve(out.size() + rest);
        }
    }
    out.literal("</Table>");
    return true;
}

void ContRequestBAPIBasic::writeBody(std::string& out) {
    // Only an estimate to avoid regrowing: the 512 allows for the tags and the short elements at
    // the end. If it is too small, the text simply grows.
    out.reserve(out.size() + m_importParms.size() + m_tableParms.size() + 512 + std::strlen(m_bapiName != nullptr ? m_bapiName : ""));
    out += "<BAPI name=\"";
    out += m_bapiName != nullptr ? m_bapiName : "";
    out += "\">";
    out += "<Import name=\"INPUT\">";
    // Import parameters and tables were escaped when they were added; escaping them again would
    // turn each entity's ampersand into another entity.
    out += m_importParms;
    out += "</Import>";
    out += m_tableParms;
    out += "</BAPI>";
    char level[2048];
    read_dbglvl(level, sizeof level);
    be_append_simple_element(out, "DBGLVL", level);
    if (jobTraceOn()) {
        be_append_simple_element(out, "orderno", m_orderno);
        be_append_simple_element(out, "runno", m_runno);
    }
    BE_TRACE(5, " %s Adding requestID for CALLBACK - %s", __func__, m_requestID);
    be_append_simple_element(out, "requestID", m_requestID);
    m_bodyHasRequestID = true;
}

// Finds BODY/BAPI/Export below the root and remembers it, as each export getter starts there. The
// element belongs to the reply's document. A failed search is not remembered, so it is repeated
// and traced on each call.
TiXmlElement* ContRequestBAPIBasic::getExportElem() {
    if (m_exportElem != nullptr) return m_exportElem;
    TiXmlElement* e = m_rootElem != nullptr ? m_rootElem->FirstChildElement("BODY") : nullptr;
    if (e != nullptr) e = e->FirstChildElement("BAPI");
    if (e != nullptr) e = e->FirstChildElement("Export");
    if (e == nullptr)
        BE_TRACE_CRIT(" %s %s: BODY/BAPI/Export element not found in response DOM tree", "ContRequestBAPIBasic", __func__);
    m_exportElem = e;
    return e;
}

// Returns the first Collection directly under Export with this name. A missing one is traced as
// critical, so code for which it is optional searches by itself, as check_ESMessage_err_struct01
// does.
TiXmlElement* ContRequestBAPIBasic::getExportCollElem(const char* name) {
    static const char* const kCls = "ContRequestBAPIBasic";
    if (name == nullptr) {
        BE_TRACE_CRIT(" %s %s: coll_name is NULL", kCls, __func__);
        return nullptr;
    }
    TiXmlElement* exp = getExportElem();
    if (exp == nullptr) {
        BE_TRACE_CRIT(" %s %s: Export element is NULL", kCls, __func__);
        return nullptr;
    }
    for (TiXmlElement* c = exp->FirstChildElement("Collection"); c != nullptr; c = c->NextSiblingElement("Collection")) {
        const char* n = c->Attribute("name");
        if (n != nullptr && std::strcmp(n, name) == 0) return c;
    }
    BE_TRACE_CRIT(" %s %s: Export collection '%s' not found", kCls, __func__, name);
    return nullptr;
}

// max is the number of characters without the NUL, so out needs max + 1 bytes: for max 8 it must
// hold 9. A longer value is cut without notice.
bool ContRequestBAPIBasic::getExportParm(const char* name, char* out, int max, ULVError* err) {
    static const char* const kCls = "ContRequestBAPIBasic";
    if (name == nullptr || out == nullptr) {
        BE_TRACE_CRIT(" %s %s: parameter name or output buffer is NULL", kCls, __func__);
        return false;
    }
    TiXmlElement* exp = getExportElem();
    if (exp == nullptr) {
        BE_TRACE_CRIT(" %s %s: Export element is NULL", kCls, __func__);
        return false;
    }
    for (TiXmlElement* p = exp->FirstChildElement("Parameter"); p != nullptr; p = p->NextSiblingElement("Parameter")) {
        const char* n = p->Attribute("name");
        if (n == nullptr || std::strcmp(n, name) != 0) continue;
        const char* v = p->Attribute("value");
        if (v == nullptr) {
            BE_TRACE(1, " %s %s: parameter '%s' found, but has no value", kCls, __func__, name);
            // Goes on searching, since a later parameter of the same name may have a value.
            continue;
        }
        // A negative max counts as 0, which stores just the closing NUL.
        std::snprintf(out, static_cast<std::size_t>(max < 0 ? 0 : max) + 1, "%.*s", max < 0 ? 0 : max, v);
        return true;
    }
    // err is filled only when the parameter was not found; a null argument or a missing Export
    // element returns false and leaves it as it was.
    if (err != nullptr) BE_COMMON_UpdateError(err, 1, "Value of parameter '%s' not found in response XML", name);
    return false;
}

// Either output may be null if it is not wanted. The texts belong to the document and are null
// when the attribute is missing.
void get_parameter_name_and_value(TiXmlElement* parameter, const char** name, const char** value) {
    if (name != nullptr) *name = attr_or_null(parameter, "name");
    if (value != nullptr) *value = attr_or_null(parameter, "value");
}

bool getCollectionFields(TiXmlElement* element, ULVLIST_handle_typ* pairs) {
    // The list is initialised here, not freed, so the caller should pass one that holds no
    // entries. A null element leaves it empty and counts as success.
    ULVLIST_init(pairs);
    if (element == nullptr) return true;
    for (TiXmlElement* p = element->FirstChildElement("Parameter"); p != nullptr; p = p->NextSiblingElement("Parameter")) {
        const char* n = nullptr;
        const char* v = nullptr;
        get_parameter_name_and_value(p, &n, &v);
        // A parameter lacking its name or its value is skipped and does not make the structure
        // fail.
        if (n == nullptr || v == nullptr) continue;
        if (GM_PARAM_list_set(pairs, n, v) != GM_RC_OK) {
            BE_TRACE_CRIT(" %s %s: GM_PARAM_list_set failed", "ContRequestBAPIBasic", __func__);
            return false;
        }
    }
    return true;
}

// The four texts point into the reply's document and live as long as it does. A field that is
// missing, or has no value, comes back null; the checks treat that as an invalid structure.
void getBapiret2Fields(TiXmlElement* element, const char** type, const char** id, const char** number,
                       const char** message) {
    *type = *id = *number = *message = nullptr;
    if (element == nullptr) return;
    for (TiXmlElement* p = element->FirstChildElement("Parameter"); p != nullptr; p = p->NextSiblingElement("Parameter")) {
        const char* n = p->Attribute("name");
        const char* v = p->Attribute("value");
        if (n == nullptr) continue;
        if (std::strcmp(n, "TYPE") == 0) *type = v;
        else if (std::strcmp(n, "ID") == 0) *id = v;
        else if (std::strcmp(n, "NUMBER") == 0) *number = v;
        else if (std::strcmp(n, "MESSAGE") == 0) *message = v;
    }
}

bool ContRequestBAPIBasic::getExportStruct(const char* name, ULVLIST_handle_typ* pairs) {
    if (name == nullptr || pairs == nullptr) {
        BE_TRACE_CRIT(" %s %s: structure name or list is NULL", "ContRequestBAPIBasic", __func__);
        return false;
    }
    TiXmlElement* coll = getExportCollElem(name);
    // When the collection is missing, pairs has not been touched, not even initialised, so its
    // content may be used only after true.
    if (coll == nullptr) return false;
    if (!getCollectionFields(coll, pairs)) {
        BE_TRACE_CRIT(" %s %s: getCollectionFields() failed", "ContRequestBAPIBasic", __func__);
        return false;
    }
    return true;
}

// location says where the table stands: 0 directly under BODY/BAPI, 1 under Export. Any other
// value is refused.
TiXmlElement* ContRequestBAPIBasic::getTableElem(const char* name, int location) {
    static const char* const kCls = "ContRequestBAPIBasic";
    if (name == nullptr) {
        BE_TRACE_CRIT(" %s %s: Error - table_name is NULL!", kCls, __func__);
        return nullptr;
    }
    TiXmlElement* parent = nullptr;
    if (location == 0) {
        parent = m_rootElem != nullptr ? m_rootElem->FirstChildElement("BODY") : nullptr;
        if (parent != nullptr) parent = parent->FirstChildElement("BAPI");
    } else if (location == 1) {
        parent = getExportElem();
    } else {
        BE_TRACE_CRIT(" %s %s: Invalid tab_loc %d", kCls, __func__, location);
        return nullptr;
    }
    if (parent != nullptr) {
        for (TiXmlElement* t = parent->FirstChildElement("Table"); t != nullptr; t = t->NextSiblingElement("Table")) {
            const char* n = t->Attribute("name");
            if (n != nullptr && std::strcmp(n, name) == 0) return t;
        }
    }
    // Traced at level 1 and not as critical; whether a missing table is an error is left to the
    // caller.
    BE_TRACE(1, " %s %s: Table '%s' not found in DOM tree", kCls, __func__, name);
    return nullptr;
}

bool ContRequestBAPIBasic::getExportTable(const char* name, BE_SAPR3_JCO_table* table, int location) {
    static const char* const kCls = "ContRequestBAPIBasic";
    if (name == nullptr || table == nullptr) {
        BE_TRACE_CRIT(" %s %s: table name or table is NULL", kCls, __func__);
        return false;
    }
    // The reply replaces what the caller's table held: those rows are freed, not dropped.
    BE_COMMON_JCO_table_delete(table);
    // The caller's table is already emptied at this point, so it stays empty when the reply lacks
    // the one asked for.
    TiXmlElement* t = getTableElem(name, location);
    if (t == nullptr) {
        BE_TRACE(1, " %s %s: Error - Table '%s' not found", kCls, __func__, name);
        return false;
    }
    BE_COMMON_copy_cut(table->name, sizeof table->name, name);
    // The rows and their fields go into the table's pool: a few blocks for the whole reply, given
    // back by the table delete.
    BE_table_pool* pool = BE_table_pool_of(table);
    if (pool == nullptr) {
        BE_TRACE_CRIT(" %s %s: Failed to append row to table list", kCls, __func__);
        return false;
    }
    ULVLIST_node* last = nullptr;   // rows are linked after the last one kept, without a walk
    for (TiXmlElement* row = t->FirstChildElement("Collection"); row != nullptr;
         row = row->NextSiblingElement("Collection")) {
        // A fresh handle for each row. Its fields are placed in the pool, so nothing has to be
        // freed here when a later step fails.
        ULVLIST_handle_typ pairs{};
        for (TiXmlElement* p = row->FirstChildElement("Parameter"); p != nullptr;
             p = p->NextSiblingElement("Parameter")) {
            const char* n = nullptr;
            const char* v = nullptr;
            get_parameter_name_and_value(p, &n, &v);
            if (n == nullptr || v == nullptr) continue;
            if (!BE_table_pool_set(pool, &pairs, n, v)) {
                BE_TRACE_CRIT(" %s %s: GM_PARAM_list_set failed", kCls, "getCollectionFields");
                // The rows appended before the failure stay in the table, so a false result can
                // leave it partly filled; deleting the table gives them back.
                return false;
            }
        }
        // A Collection without usable parameters gives no row, so the table can have fewer rows
        // than the reply has Collection elements.
        if (pairs.count == 0 && pairs.head == nullptr) continue;
        // last is passed by address so that it can move on to the new row, which lets the next one
        // be linked without walking the list.
        if (!BE_table_pool_add_row(pool, table, &last, &pairs)) {
            BE_TRACE_CRIT(" %s %s: Failed to append row to table list", kCls, __func__);
            return false;
        }
    }
    return true;
}

// ret_type names the form in which the BAPI returns its messages: 1 a RETURN structure, 2 a RETURN
// table, 3 an E_S_MESSAGE structure. True means failure, and so does an unknown value, so a wrong
// call cannot pass for success.
bool ContRequestBAPIBasic::checkActionErrResponse(ULVError* err, int ret_type) {
    switch (ret_type) {
        case 1: return check_Bapiret2_err_struct01(err);
        case 2: return check_Bapiret2_err_table01(err);
        case 3: return check_ESMessage_err_struct01(err);
        default:
            BE_TRACE_CRIT(" %s %s: Invalid ret_type", "ContRequestBAPIBasic", __func__);
            BE_COMMON_UpdateError(err, 1, "ContRequestBAPIBasic::checkActionErrResponse called with invalid ret_type");
            return true;
    }
}

// The RETURN structure is required here: if it is missing, or one of its four fields is, the call
// counts as failed because its outcome is unknown.
bool ContRequestBAPIBasic::check_Bapiret2_err_struct01(ULVError* err) {
    TiXmlElement* ret = getExportCollElem("RETURN");
    if (ret == nullptr) {
        BE_TRACE_CRIT(" %s %s: RETURN collection not found", "ContRequestBAPIBasic", __func__);
        BE_COMMON_UpdateError(err, 1, "RETURN collection not found in response DOM tree");
        return true;
    }
    const char *type, *id, *number, *message;
    getBapiret2Fields(ret, &type, &id, &number, &message);
    if (type == nullptr || id == nullptr || number == nullptr || message == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Invalid BAPIRET2 structure returned from container");
        return true;
    }
    std::string report = report_bapiret2(type, id, number, message);
    // Only a type beginning with E is a failure. Any other type, an empty one included, is traced
    // and passes.
    if (type[0] != 'E') {
        BE_TRACE(5, "%s", report.c_str());
        return false;
    }
    if (getPrintActionError(m_bapiName, number)) {
        BE_TRACE_CRIT(" %s BAPI '%s' FAILED", __func__, m_bapiName);
        BE_TRACE_CRIT("%s", report.c_str());
        // The message number becomes the error code: "057" is reported as 57.
        BE_COMMON_UpdateError(err, lead_number(number), "BAPI (%s) FAILED. %s", m_bapiName, report.c_str());
    } else {
        // The expected case is traced quietly and err is not filled, but the function still
        // returns true. A caller that gets a failure with an unchanged err has met this branch.
        BE_TRACE(5, " %s BAPI '%s' FAILED", __func__, m_bapiName);
        BE_TRACE(5, "%s", report.c_str());
    }
    return true;
}

// Reads the rows in order and stops at the first one of type E, whose message goes into err. An
// empty table is success, while a missing one is a failure.
bool ContRequestBAPIBasic::check_Bapiret2_err_table01(ULVError* err) {
    TiXmlElement* table = getTableElem("RETURN", 0);
    if (table == nullptr) {
        BE_COMMON_UpdateError(err, 1, "RETURN table not found in response XML");
        return true;
    }
    for (TiXmlElement* row = table->FirstChildElement("Collection"); row != nullptr;
         row = row->NextSiblingElement("Collection")) {
        const char *type, *id, *number, *message;
        getBapiret2Fields(row, &type, &id, &number, &message);
        // An incomplete row ends the check as a failure at once; the rows after it are not read.
        if (type == nullptr || id == nullptr || number == nullptr || message == nullptr) {
            BE_COMMON_UpdateError(err, 1, "Invalid BAPIRET2 table returned from container");
            return true;
        }
        std::string report = report_bapiret2(type, id, number, message);
        if (type[0] == 'E') {
            BE_TRACE_CRIT(" %s BAPI FAILED. The following message was received:", __func__);
            BE_TRACE_CRIT("%s", report.c_str());
            BE_COMMON_UpdateError(err, lead_number(number), "%s", report.c_str());
            return true;
        }
        // Messages that are no errors are only traced, so those ahead of an error row still show
        // up in the trace.
        BE_TRACE(2, "%s", report.c_str());
    }
    return false;
}

bool ContRequestBAPIBasic::check_ESMessage_err_struct01(ULVError* err) {
    TiXmlElement* coll = nullptr;
    // Searched here and not with getExportCollElem, which would trace a critical message, because
    // this structure may be absent: without it the call counts as successful.
    if (TiXmlElement* exp = getExportElem()) {
        for (TiXmlElement* c = exp->FirstChildElement("Collection"); c != nullptr; c = c->NextSiblingElement("Collection")) {
            const char* n = c->Attribute("name");
            if (n != nullptr && std::strcmp(n, "E_S_MESSAGE") == 0) {
                coll = c;
                break;
            }
        }
    }
    if (coll == nullptr) {
        BE_TRACE(5, " %s %s: E_S_MESSAGE collection not found in Export parameters", "ContRequestBAPIBasic", __func__);
        return false;
    }
    // The number starts as "1", so an error message that comes without MSGNO still gets a code
    // other than 0.
    std::string ty, id, no = "1", v1, v2, v3, v4;
    // Maps each parameter name to the string that takes its value. Other names are ignored, and if
    // a name is repeated the last value stays.
    struct Field {
        const char* name;
        std::string* value;
    } fields[] = {{"MSGTY", &ty}, {"MSGID", &id}, {"MSGNO", &no}, {"MSGV1", &v1},
                  {"MSGV2", &v2}, {"MSGV3", &v3}, {"MSGV4", &v4}};
    for (TiXmlElement* p = coll->FirstChildElement("Parameter"); p != nullptr; p = p->NextSiblingElement("Parameter")) {
        const char* n = p->Attribute("name");
        const char* v = p->Attribute("value");
        if (n == nullptr || v == nullptr) continue;
        for (Field& f : fields)
            if (std::strcmp(n, f.name) == 0) *f.value = v;
    }
    std::string joined = v1 + " " + v2 + " " + v3 + " " + v4;
    char vars[401];
    // Cuts the joined variables at 400 characters; the padding is taken off again below. Type E,
    // id XY, number 012 and a first variable of A give "EXY012 A" on the second line and the error
    // code 12.
    std::snprintf(vars, sizeof vars, "%-400.400s", joined.c_str());
    std::string report = "BAPI returned:\n" + ty + id + no + " " + vars;
    while (!report.empty() && report.back() == ' ') report.pop_back();
    // A missing or empty MSGTY is no error, so the message is only traced.
    if (!ty.empty() && ty[0] == 'E') {
        BE_TRACE_CRIT(" %s BAPI FAILED. The following message was received:", __func__);
        BE_TRACE_CRIT("%s", report.c_str());
        BE_COMMON_UpdateError(err, lead_number(no.c_str()), "%s", report.c_str());
        return true;
    }
    BE_TRACE(2, "%s", report.c_str());
    return false;
}

// ---------------------------------------------------------------- ContRequestGeneral

ContRequestGeneral::ContRequestGeneral(const char* action) : GenericContRequest(action) {}

// explicit_bzero is used because the compiler may drop a plain memset of memory that is about to
// be freed.
ContRequestGeneral::~ContRequestGeneral() {
    // The body of a secret request holds the secrets in the clear.
    if (m_secret) explicit_bzero(m_body.data(), m_body.size());
}

// The element is rendered at once, so the arguments need not outlive the call. A null value gives
// an empty element.
bool ContRequestGeneral::addToTheXML(const char* name, const char* value) {
    m_body += '<';
    append_escaped(m_body, name);
    m_body += '>';
    append_escaped(m_body, value);
    m_body += "</";
    append_escaped(m_body, name);
    m_body += '>';
    return true;
}

// The text was escaped when it was added and goes out as it is.
void ContRequestGeneral::writeBody(std::string& out) { out += m_body; }

// ---------------------------------------------------------------- container start, probe, resolution

sockaddr_in* ContainerResolveHost(sockaddr_in* addr, const char* host) {
    const char* name = host != nullptr ? host : "";
    // "localhost" is the loopback address without asking the resolver, as Windows has it; the
    // container usually runs there, and every request probes it.
    if (strcasecmp(name, "localhost") == 0) {
        // The whole address is cleared, the port included, so the caller must set the port after
        // this call.
        std::memset(addr, 0, sizeof *addr);
        addr->sin_family = AF_INET;
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }
    // A name that cannot be resolved is no error for the caller: the loopback address takes its
    // place, and the result is the address passed in, never null.
    if (plat::resolve_ipv4(name, addr) != 0) {
        BE_TRACE(2, " %s Unable to translate host <%s>, using <%s> instead", __func__, name, "127.0.0.1");
        std::memset(addr, 0, sizeof *addr);
        addr->sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &addr->sin_addr);
    }
    return addr;
}

// Returns 0 when the container's port answers and 1 otherwise. The connection is made only for the
// test and is closed again without sending anything.
int ContainerConnectPortCheck(const char* host, const char* port) {
    sockaddr_in addr{};
    ContainerResolveHost(&addr, host);
    // Set after the host is resolved, because that clears the whole address.
    addr.sin_port = htons(static_cast<std::uint16_t>(lead_number(port)));
    int fd = -1;
    int rc = plat::tcp_connect(addr, 10000, &fd);
    if (rc == 0) {
        // A port of this machine held by another account is no container: it does not answer.
        const bool container = BE_container_end_admitted(fd, addr);
        plat::close_socket(fd);
        if (container) {
            BE_TRACE(4, " %s ContainerConnectPortCheck: Succeeded.", __func__);
            return 0;
        }
        BE_TRACE(4, " %s ContainerConnectPortCheck: Failed: the port is not the container's", __func__);
        return 1;
    }
    BE_TRACE(4, " %s ContainerConnectPortCheck: Failed: %s", __func__, std::strerror(rc));
    return 1;
}

// Replaces the way RunContainer starts the script; null brings back the default.
void BE_set_container_launcher(BE_container_launcher launcher) { g_launcher.store(launcher); }

int BE_container_launch_default(const char* const* argv) {
    // The script's path in quotes, then the arguments: the launcher splits it back into this
    // argument vector and starts the script without a shell command line.
    std::string line = "\"";
    // Only the script's path is quoted, so it may contain blanks. The arguments after it are not,
    // and one with a blank would be split in two. argv must end with a null pointer.
    line += argv[0];
    line += '"';
    for (const char* const* a = argv + 1; *a != nullptr; ++a) {
        line += ' ';
        line += *a;
    }
    // The script stands where the SAP table's CM_DIR says; the agent runs it as its own account,
    // through the very file judged.
    plat::TrustedFile judged;
    if (OS_TRUST_open_command(__func__, line.c_str(), &judged, nullptr) != OS_TRUST_OK) {
        // The result is an error number in which 0 means success, so a refusal that left errno at
        // 0 is reported as EACCES.
        return errno != 0 ? errno : EACCES;
    }
    int pid = 0;
    // The file judged above is handed on, so that what is started is what was checked. ECHILD
    // stands in when the launch fails without setting errno.
    return plat::launch_detached(line, &pid, &judged) == 0 ? 0 : (errno != 0 ? errno : ECHILD);
}

// Starts the container's script with the action and the debug level as arguments. Returns 1 with
// err set when the directory is not configured or the start fails.
int RunContainer(ULVError* err, const char* action) {
    char level[2048];
    read_dbglvl(level, sizeof level);
    char cm_dir[2048] = {};
    if (GM_PARAM_get_sized("SAP", "CM_DIR", cm_dir, sizeof cm_dir) != GM_RC_OK) {
        ULVAPI_UTILS_ErrorSet(err, 1, "cannot get %s", "CM_DIR");
        return 1;
    }
    std::string script = std::string(cm_dir) + "\\kestriobe.cmd";
    // The entries point into script, action and level, which live until this function returns; a
    // launcher that needs them longer has to copy them.
    const char* argv[] = {script.c_str(), action != nullptr ? action : "", level, nullptr};
    BE_TRACE(3, " %s starting \"%s\\kestriobe.cmd\" %s %s", __func__, cm_dir, argv[1], level);
    // Read once into a local, so the test and the call use the same launcher even if another
    // thread changes it in between.
    BE_container_launcher launcher = g_launcher.load();
    int rc = launcher != nullptr ? launcher(argv) : BE_container_launch_default(argv);
    if (rc != 0) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Create Container process failed, GetLastError=%d", rc);
        return 1;
    }
    // Gives the script time to bring the container up. A result of 0 says that it was started, not
    // that it answers; ContainerConnectPortCheck tells that.
    OS_TIME_sleep(5);
    return 0;
}
