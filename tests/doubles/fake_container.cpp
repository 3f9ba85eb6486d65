/*
 * Answers container requests in-process, so the transport code can be tested without a remote
 * side. Constructing a FakeContainer installs a factory whose accessors hand each request to
 * FakeContainer::answer; that parses it, counts it under its key, picks a reply, logs the call and
 * returns the reply, which the accessor turns into a return code and a response text. Replies come
 * from the script filled in beforehand, then from the default, then from an empty reply made by
 * ReplyBuilder, which writes the XML. The script, counts and log are shared under one mutex.
 */
#include "tests/doubles/fake_container.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "sapmod/src/transport/be_container_access.h"

namespace testsupport {

namespace {

class FakeAccessor : public RemoteAccessorInterface {
public:
    // The address arguments only satisfy the base constructor; call never uses them. The owner is
    // held as a raw pointer, so the FakeContainer must outlive its accessors.
    explicit FakeAccessor(FakeContainer* owner)
        : RemoteAccessorInterface("38180", "invoke", "localhost", "/CmService"), owner_(owner) {}

    int call(const char* request_id, const char* request, ULVError* err) override {
        FakeReply r = owner_->answer(request_id, request);
        if (r.fail) {
            if (err != nullptr) {
                err->code = r.code;
                std::snprintf(err->text, sizeof err->text, "%s", r.error.c_str());
            }
            return 1;
        }
        response_ = std::move(r.text);
        return 0;
    }
    // Moves the text out, so a response is meant to be read once.
    std::string getResponse() override { return std::move(response_); }

private:
    FakeContainer* owner_;
    std::string response_;
};

std::string params_markup(const Pairs& pairs) {
    std::string out;
    for (const auto& [n, v] : pairs)
        out += "<Parameter name=\"" + container_escape(n) + "\" value=\"" + container_escape(v) + "\"/>";
    return out;
}

std::string fields_text(const Pairs& fields) {
    std::string out = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        out += fields[i].first + "=" + fields[i].second;
    }
    return out + "}";
}

}  // namespace

// ---------------------------------------------------------------- replies

FakeReply FakeReply::answer(std::string text) {
    FakeReply r;
    r.text = std::move(text);
    return r;
}

// Fails the call itself, with a code and text in ULVError and no response; ReplyBuilder::cm_error
// instead puts an error inside a response that arrives normally.
FakeReply FakeReply::failure(std::string text, int code) {
    FakeReply r;
    r.fail = true;
    r.code = code;
    r.error = std::move(text);
    return r;
}

ReplyBuilder ReplyBuilder::bapi(const std::string& name) {
    ReplyBuilder b;
    b.bapi_ = true;
    b.name_ = name;
    return b;
}

// Without the BAPI wrapper str() writes only the error and body parts, so parameters and tables
// added to a general reply do not appear.
ReplyBuilder ReplyBuilder::general() { return ReplyBuilder(); }

ReplyBuilder& ReplyBuilder::param(const std::string& name, const std::string& value) {
    exports_ += params_markup({{name, value}});
    return *this;
}

// Leaves the value attribute out, which differs in the markup from an empty value.
ReplyBuilder& ReplyBuilder::param_without_value(const std::string& name) {
    exports_ += "<Parameter name=\"" + container_escape(name) + "\"/>";
    return *this;
}

ReplyBuilder& ReplyBuilder::collection(const std::string& name, const Pairs& fields) {
    exports_ += "<Collection name=\"" + container_escape(name) + "\">" + params_markup(fields) + "</Collection>";
    return *this;
}

ReplyBuilder& ReplyBuilder::ret(const std::string& type, const std::string& message, const std::string& id,
                                const std::string& number) {
    return collection("RETURN", {{"TYPE", type}, {"ID", id}, {"NUMBER", number}, {"MESSAGE", message}});
}

ReplyBuilder& ReplyBuilder::ret_table(const std::vector<Bapiret2>& rows) {
    std::vector<Pairs> t;
    for (const Bapiret2& r : rows)
        t.push_back({{"TYPE", r.type}, {"ID", r.id}, {"NUMBER", r.number}, {"MESSAGE", r.message}});
    return table("RETURN", t, 0);
}

ReplyBuilder& ReplyBuilder::e_s_message(const std::string& type, const std::string& id, const std::string& number,
                                        const std::string& v1, const std::string& v2, const std::string& v3,
                                        const std::string& v4) {
    return collection("E_S_MESSAGE", {{"MSGTY", type},
                                      {"MSGID", id},
                                      {"MSGNO", number},
                                      {"MSGV1", v1},
                                      {"MSGV2", v2},
                                      {"MSGV3", v3},
                                      {"MSGV4", v4}});
}

// Location 1 puts the table inside the Export; any other value puts it after the Export, where
// ret_table's rows go.
ReplyBuilder& ReplyBuilder::table(const std::string& name, const std::vector<Pairs>& rows, int location) {
    std::string t = "<Table name=\"" + container_escape(name) + "\">";
    for (const Pairs& r : rows) t += "<Collection name=\"Collection\">" + params_markup(r) + "</Collection>";
    t += "</Table>";
    (location == 1 ? exports_ : tables_) += t;
    return *this;
}

ReplyBuilder& ReplyBuilder::element(const std::string& name, const std::string& value) {
    body_ += "<" + name + ">" + container_escape(value) + "</" + name + ">";
    return *this;
}

ReplyBuilder& ReplyBuilder::raw_body(const std::string& markup) {
    body_ += markup;
    return *this;
}

// Replaces an earlier error, unlike the appending calls. A negative code or an empty message drops
// its element, so cm_error(-1, "") gives a bare CMError.
ReplyBuilder& ReplyBuilder::cm_error(int code, const std::string& message) {
    cm_error_ = "<CMError>";
    if (code >= 0) cm_error_ += "<Code>" + std::to_string(code) + "</Code>";
    if (!message.empty()) cm_error_ += "<Message>" + container_escape(message) + "</Message>";
    cm_error_ += "</CMError>";
    return *this;
}

std::string ReplyBuilder::str() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><VEXACM>" + cm_error_ + "<BODY>";
    if (bapi_)
        out += "<BAPI name=\"" + container_escape(name_) + "\"><Export name=\"OUTPUT\">" + exports_ + "</Export>" +
               tables_ + "</BAPI>";
    return out + body_ + "</BODY></VEXACM>";
}

// ---------------------------------------------------------------- the fake container

FakeContainer::FakeContainer() {
    // The lambda captures this, so the object must stay in place until its destructor takes the
    // factory away.
    BE_set_accessor_factory([this] { return std::make_unique<FakeAccessor>(this); });
}

FakeContainer::~FakeContainer() { BE_set_accessor_factory(nullptr); }

// Replaces the key's replies but not its call count: after two calls, scripting a, b, c makes the
// next answer c.
void FakeContainer::script(const std::string& key, KeyScript replies) {
    std::lock_guard<std::mutex> lock(mu_);
    Keyed& k = script_[key];
    k.replies.assign(replies.begin(), replies.end());
    k.repeat_last = true;
}

// Places before index that were never set stay empty and fall through to the default. It also ends
// the repeating of the last reply that script turned on for the key.
void FakeContainer::script_at(const std::string& key, std::size_t index, FakeReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    Keyed& k = script_[key];
    if (k.replies.size() <= index) k.replies.resize(index + 1);
    k.replies[index] = std::move(reply);
    k.repeat_last = false;
}

// Takes no lock itself, since the per-key overload does and the mutex is not recursive.
void FakeContainer::script(const Script& whole) {
    for (const auto& [key, replies] : whole) script(key, replies);
}

void FakeContainer::set_default(FakeReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    default_ = std::move(reply);
}

void FakeContainer::reset() {
    std::lock_guard<std::mutex> lock(mu_);
    script_.clear();
    counts_.clear();
    default_.reset();
    calls_.clear();
}

std::vector<FakeCall> FakeContainer::calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

std::vector<RecordedRequest> FakeContainer::requests() const {
    std::vector<RecordedRequest> out;
    // calls() returns a copy, so moving from it leaves the log intact.
    for (FakeCall& c : calls()) out.push_back(std::move(c.request));
    return out;
}

std::vector<std::string> FakeContainer::signatures() const {
    std::vector<std::string> out;
    for (const FakeCall& c : calls()) out.push_back(request_signature(c.request));
    return out;
}

std::vector<std::string> FakeContainer::unscripted() const {
    std::vector<std::string> out;
    for (const FakeCall& c : calls())
        if (!c.scripted) out.push_back(c.request.key());
    return out;
}

FakeReply FakeContainer::answer(const char* request_id, const char* request_text) {
    FakeCall call;
    call.request = parse_container_request(request_text != nullptr ? request_text : "");
    call.id_argument = request_id != nullptr ? request_id : "";
    const std::string key = call.request.key();
    std::lock_guard<std::mutex> lock(mu_);
    call.index = counts_[key]++;
    // With replies a, b from script, calls 0, 1 and 2 get a, b, b. With just x at index 2 from
    // script_at, calls 0 and 1 and those from 3 on find nothing here.
    const FakeReply* chosen = nullptr;
    auto it = script_.find(key);
    if (it != script_.end()) {
        const Keyed& k = it->second;
        if (call.index < k.replies.size() && k.replies[call.index].has_value())
            chosen = &*k.replies[call.index];
        else if (k.repeat_last && !k.replies.empty() && call.index >= k.replies.size())
            chosen = &*k.replies.back();
    }
    // A default reply still counts as unscripted, so unscripted() lists calls that only the
    // default answered.
    call.scripted = chosen != nullptr;
    FakeReply reply;
    if (chosen != nullptr)
        reply = *chosen;
    else if (default_.has_value())
        reply = *default_;
    else
        reply = call.request.action == "BAPI" ? ReplyBuilder::bapi(key) : ReplyBuilder::general();
    // Comes after the reply is chosen, because the move empties call and the fallback above reads
    // its request.
    calls_.push_back(std::move(call));
    return reply;
}

// Renders a request as one comparable line, such as KEY(A=1,T[{X=1},{X=2}]); text that did not
// parse gives "!" and the parse error. Values are not escaped.
std::string request_signature(const RecordedRequest& r) {
    if (!r.well_formed) return "!" + r.parse_error;
    std::vector<std::string> items;
    if (r.action == "BAPI") {
        for (const RequestImport& i : r.imports)
            items.push_back(i.collection ? i.name + fields_text(i.fields) : i.name + "=" + i.value);
        for (const RequestTable& t : r.tables) {
            std::string s = t.name + "[";
            for (std::size_t n = 0; n < t.rows.size(); ++n) s += (n > 0 ? "," : "") + fields_text(t.rows[n]);
            items.push_back(s + "]");
        }
    } else {
        // These four are left out of the items; orderno and runno come back as a suffix when the
        // body has either.
        for (const auto& [n, v] : r.body)
            if (n != "requestID" && n != "DBGLVL" && n != "orderno" && n != "runno") items.push_back(n + "=" + v);
    }
    std::string out = r.key() + "(";
    for (std::size_t n = 0; n < items.size(); ++n) out += (n > 0 ? "," : "") + items[n];
    out += ")";
    if (r.body_value("orderno") != nullptr || r.body_value("runno") != nullptr)
        out += " o=" + r.orderno + " r=" + r.runno;
    if (!r.oddities.empty()) {
        out += " ?";
        for (std::size_t n = 0; n < r.oddities.size(); ++n) out += (n > 0 ? ";" : "") + r.oddities[n];
    }
    return out;
}

}  // namespace testsupport
