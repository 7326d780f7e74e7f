/*
 * Imitates a remote signing service from a JSON script, for tests. load() turns each scripted
 * session into a Session keyed by its sessionId. handle() serialises every request under one
 * mutex, logs it as a JSON line, and routes it by path to the whitelist or one of the session
 * endpoints. Each endpoint builds its normal body from the script and advances the session's
 * progress flags, which state() turns into a code unless the script lists states. finish() then
 * applies the fault scripted for that endpoint's nth request; handle() bumps the per-endpoint
 * count afterwards, so faults are indexed from 0.
 */
#include "tests/mockservice/MockService.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <set>
#include <vector>

#include "platform/Json.h"
#include "tests/fixtures/DeepJson.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/mockservice/SignatureCheck.h"

namespace mock {

using qb::JsonDocument;
using qb::JsonValue;

namespace {

using Alloc = qb::JsonAllocator;

// Hash algorithm used by sessions whose script names none.
const char* const kSha256 = "2.16.840.1.101.3.4.2.1";

std::string toJson(const JsonValue& v) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    v.Accept(w);
    return std::string(buf.GetString(), buf.GetSize());
}

using qb::jsonMember;
using qb::jsonString;

std::string textOr(const JsonValue& obj, const char* name, const std::string& fallback) {
    return qb::jsonText(obj, name).value_or(fallback);
}

// Removes the name first, so an object never holds it twice and a later put replaces an earlier
// one; rapidjson's RemoveMember may reorder the remaining members.
void put(JsonValue& obj, const char* name, JsonValue v, Alloc& a) {
    obj.RemoveMember(name);
    obj.AddMember(JsonValue(name, a), v, a);
}

// Copies a member of the script into the reply as it stands, of whatever type.
void copyMember(JsonValue& reply, const JsonValue& script, const char* name, Alloc& a) {
    // An absent member leaves reply unchanged; a present one is deep-copied into reply's
    // allocator.
    if (const JsonValue* v = jsonMember(script, name))
        put(reply, name, JsonValue(*v, a), a);
}

// A scripted document the service knows; anything else in the list is only
// sent as it stands.
bool isDocument(const JsonValue& d) {
    const JsonValue* id = jsonMember(d, "documentId");
    return id && id->IsString();
}

}  // namespace

struct MockService::Session {
    // Points into script_, so a Session is only good while that parsed script is kept.
    const JsonValue* script = nullptr;
    std::string id;
    std::string mode;
    std::string hashAlgorithm;
    // Bumped by handle() after the endpoint has answered, so during a request it counts only
    // earlier ones.
    std::map<std::string, long> counts;  // requests per endpoint so far
    bool fetched = false;
    bool certificatePosted = false;
    bool hashesDelivered = false;
    bool finished = false;
    bool failed = false;
    std::string postedCertificate;

    const JsonValue& documents() const {
        // Lets sessions without a "documents" array be iterated as if it were empty.
        static const JsonValue empty(rapidjson::kArrayType);
        const JsonValue* d = jsonMember(*script, "documents");
        return d && d->IsArray() ? *d : empty;
    }
    bool flag(const char* name, bool fallback) const {
        const JsonValue* v = jsonMember(*script, name);
        return v && v->IsBool() ? v->GetBool() : fallback;
    }
    // The fault scripted for the next request to this endpoint, if any.
    const JsonValue* fault(const std::string& endpoint) const {
        const JsonValue* faults = jsonMember(*script, "faults");
        const JsonValue* list = faults ? jsonMember(*faults, endpoint.c_str()) : nullptr;
        auto it = counts.find(endpoint);
        long n = it == counts.end() ? 0 : it->second;
        // The fault list for an endpoint is consumed in order: with faults {"state":[{},
        // {"status":500}]}, the first state request is left as is and the second gets 500.
        // Requests past the list end, and entries that are not objects, get no fault.
        if (!list || !list->IsArray() || n >= static_cast<long>(list->Size()))
            return nullptr;
        const JsonValue& f = (*list)[static_cast<rapidjson::SizeType>(n)];
        return f.IsObject() ? &f : nullptr;
    }
    std::string content(const JsonValue& doc) const {
        // Without "content" the documentId text is hashed, and without either the empty string.
        return textOr(doc, "content", textOr(doc, "documentId", ""));
    }
    // The digest the document's signature must cover.
    std::string digestOf(const JsonValue& doc) const {
        if (const JsonValue* h = jsonMember(doc, "unsignedHash"); h && h->IsString()) {
            // A scripted unsignedHash is used as the raw digest when it decodes; otherwise the
            // digest is computed from the content.
            if (auto raw = unbase64(h->GetString()))
                return *raw;
        }
        return digest(hashAlgorithm, content(doc));
    }
    JsonValue hashValue(const JsonValue& doc, Alloc& a) const {
        // A scripted unsignedHash is sent as it stands, of any type; otherwise the computed digest
        // is base64-encoded, or put through base64Lines when the session sets breakHashes.
        if (const JsonValue* h = jsonMember(doc, "unsignedHash"))
            return JsonValue(*h, a);
        std::string bytes = digest(hashAlgorithm, content(doc));
        return jsonString(
            flag("breakHashes", false) ? qb::test::base64Lines(bytes) : qb::test::base64(bytes), a);
    }
};

// One log line per request; set() replaces any earlier member of the same name.
struct MockService::Record {
    JsonDocument doc;
    Record() { doc.SetObject(); }
    void set(const char* name, JsonValue v) { put(doc, name, std::move(v), doc.GetAllocator()); }
    void set(const char* name, const std::string& s) {
        set(name, jsonString(s, doc.GetAllocator()));
    }
};

namespace {

// The reply to one request: the normal body, changed as the fault says.
Reply finish(const JsonValue* fault, int status, JsonDocument& body, const std::string& sessionId) {
    Alloc& a = body.GetAllocator();
    Reply r;
    r.status = status;
    if (fault) {
        if (const JsonValue* st = jsonMember(*fault, "status"); st && st->IsInt()) {
            r.status = st->GetInt();
            // A status other than the normal one, 200 or 202 cuts the body down to the sessionId,
            // so an error reply carries none of the normal members; the whitelist passes an empty
            // sessionId.
            if (r.status != status && r.status != 200 && r.status != 202) {
                body.SetObject();
                put(body, "sessionId", jsonString(sessionId, a), a);
            }
        }
        if (const JsonValue* set = jsonMember(*fault, "set");
            set && set->IsObject() && body.IsObject()) {
            for (const auto& m : set->GetObject()) {
                // "set" members replace or add body members of any type, after the status change,
                // so they also apply to a cut-down body.
                body.RemoveMember(m.name);
                body.AddMember(JsonValue(m.name, a), JsonValue(m.value, a), a);
            }
        }
        if (const JsonValue* rm = jsonMember(*fault, "remove");
            rm && rm->IsArray() && body.IsObject()) {
            for (const auto& name : rm->GetArray()) {
                if (name.IsString())
                    body.RemoveMember(name);
            }
        }
        if (const JsonValue* pad = jsonMember(*fault, "padding");
            pad && pad->IsUint() && body.IsObject()) {
            // Adds a string of n 'x' characters to make the body larger.
            put(body, "padding", jsonString(std::string(pad->GetUint(), 'x'), a), a);
        }
    }
    r.body = toJson(body);
    // Nesting only applies to object bodies: {"sessionId":"s"} becomes {"nested":<deep
    // value>,"sessionId":"s"}, and "{}" gets the member without a comma.
    if (const JsonValue* nest = fault ? jsonMember(*fault, "nest") : nullptr;
        nest && nest->IsUint() && nest->GetUint() > 0 && r.body.size() > 1 && r.body[0] == '{') {
        // Written as text: the value is deeper than a document may be.
        const JsonValue* objects = jsonMember(*fault, "nestObjects");
        const std::string member =
            "\"nested\":" + qb::test::deepJson(nest->GetUint(), objects && objects->IsTrue());
        r.body.insert(1, r.body[1] == '}' ? member : member + ",");
    }
    if (fault) {
        // A raw "body" replaces everything built above, nesting included.
        if (const JsonValue* raw = jsonMember(*fault, "body"); raw && raw->IsString())
            r.body.assign(raw->GetString(), raw->GetStringLength());
        if (const JsonValue* ct = jsonMember(*fault, "contentType"); ct && ct->IsString())
            r.contentType = ct->GetString();
        if (const JsonValue* stall = jsonMember(*fault, "stallMs"); stall && stall->IsInt64())
            r.stallMs = static_cast<long>(stall->GetInt64());
        if (const JsonValue* drop = jsonMember(*fault, "drop"); drop && drop->IsBool())
            r.drop = drop->GetBool();
    }
    return r;
}

// Appends a newline to the text and labels it text/plain.
Reply plain(int status, const std::string& text) {
    Reply r;
    r.status = status;
    r.contentType = "text/plain";
    r.body = text + "\n";
    return r;
}

}  // namespace

MockService::MockService() : start_(std::chrono::steady_clock::now()) {}

MockService::~MockService() {
    if (recordFile_)
        std::fclose(recordFile_);
}

// Parses under the lock, so requests never see a half-loaded script.
bool MockService::load(const std::string& scriptJson, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.Parse(scriptJson.c_str(), scriptJson.size());
    if (script_.HasParseError() || !script_.IsObject()) {
        error = "the script is not a JSON object";
        return false;
    }
    const JsonValue* sessions = jsonMember(script_, "sessions");
    if (sessions && !sessions->IsArray()) {
        error = "\"sessions\" is not an array";
        return false;
    }
    sessions_.clear();
    // A script without "sessions" is valid and leaves no sessions, so every session request gets
    // 404.
    if (!sessions)
        return true;
    for (const auto& s : sessions->GetArray()) {
        const JsonValue* id = jsonMember(s, "sessionId");
        if (!id || !id->IsString()) {
            error = "a session without a text \"sessionId\"";
            return false;
        }
        auto session = std::make_unique<Session>();
        session->script = &s;
        // If two sessions share an id, the later one replaces the earlier.
        session->id = id->GetString();
        // Sessions default to mode SELECT_CERTIFICATE_AND_SIGN and the SHA-256 algorithm.
        session->mode = textOr(s, "mode", "SELECT_CERTIFICATE_AND_SIGN");
        session->hashAlgorithm = textOr(s, "hashAlgorithm", kSha256);
        sessions_[session->id] = std::move(session);
    }
    return true;
}

void MockService::setBaseUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    baseUrl_ = url;
}

bool MockService::setRecordPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Opens in append mode, so lines from earlier runs are kept.
    recordFile_ = std::fopen(path.c_str(), "a");
    return recordFile_ != nullptr;
}

// Only called from handle() with mutex_ held, so lines from parallel requests never interleave.
void MockService::write(const Record& record) {
    if (!recordFile_)
        return;
    std::string line = toJson(record.doc) + "\n";
    std::fwrite(line.data(), 1, line.size(), recordFile_);
    // Flushed at once so a test can read the log while the service is still running.
    std::fflush(recordFile_);
}

Reply MockService::handle(const Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    Record record;
    Alloc& ra = record.doc.GetAllocator();
    // seq starts at 1; ms is counted from construction with the monotonic clock.
    record.set("seq", JsonValue(static_cast<int64_t>(++sequence_)));
    record.set("ms",
               JsonValue(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start_)
                                                  .count())));
    record.set("method", request.method);
    record.set("path", request.path);
    record.set("query", request.query);
    auto header = [&](const char* name) {
        auto it = request.headers.find(name);
        // A missing header is logged as JSON null rather than as an empty string.
        return it == request.headers.end() ? JsonValue() : jsonString(it->second, ra);
    };
    record.set("userAgent", header("user-agent"));
    record.set("contentType", header("content-type"));
    record.set("body", request.body);

    Reply reply;
    std::string endpoint;
    // The whitelist is routed on path alone; its body is not parsed.
    if (request.path == "/whitelist/whitelist.json") {
        endpoint = "whitelist";
        record.set("endpoint", endpoint);
        reply = request.method == "GET" ? whitelist(request, record) : plain(405, "GET only");
    } else {
        JsonDocument body;
        body.Parse(request.body.c_str(), request.body.size());
        // A body that fails to parse counts as having no sessionId, so a POST with it gets 400.
        const JsonValue* id = body.HasParseError() ? nullptr : jsonMember(body, "sessionId");
        if (request.path == "/session")
            endpoint = jsonMember(body, "cancel") ? "cancel" : "session";
        else if (request.path.size() > 1)
            endpoint = request.path.substr(1);
        record.set("endpoint", endpoint);
        Session* s = nullptr;
        if (id && id->IsString()) {
            record.set("sessionId", jsonString(id->GetString(), ra));
            auto it = sessions_.find(id->GetString());
            if (it != sessions_.end())
                s = it->second.get();
        }
        // The method is checked first, so a GET with a bad body still gets 405.
        if (request.method != "POST") {
            reply = plain(405, "POST only");
        } else if (!id || !id->IsString()) {
            reply = plain(400, "no text \"sessionId\" in the request");
        } else if (!s) {
            reply = plain(404, "unknown session");
        } else if (endpoint == "session") {
            reply = sessionData(*s, body, record);
        } else if (endpoint == "cancel") {
            reply = cancel(*s, record);
        } else if (endpoint == "certificate") {
            reply = certificate(*s, body, record);
        } else if (endpoint == "unsignedHashes") {
            reply = unsignedHashes(*s, record);
        } else if (endpoint == "signedHashes") {
            reply = signedHashes(*s, body, record);
        } else if (endpoint == "state") {
            reply = state(*s, record);
        } else {
            reply = plain(404, "no such endpoint");
        }
        // Every request naming a known session is counted, 405 and unknown endpoints included, so
        // it uses up that endpoint's next scripted fault.
        if (s)
            ++s->counts[endpoint];
    }
    // Logged after finish(), so the status, drop and stall recorded are the ones a fault set.
    record.set("status", JsonValue(reply.status));
    if (reply.drop)
        record.set("drop", JsonValue(true));
    if (reply.stallMs)
        record.set("stallMs", JsonValue(static_cast<int64_t>(reply.stallMs)));
    write(record);
    return reply;
}

Reply MockService::whitelist(const Request&, Record&) {
    JsonDocument body;
    // A scripted "whitelist" is sent as it stands, of any type; otherwise the list holds only
    // 127.0.0.1.
    if (const JsonValue* list = jsonMember(script_, "whitelist")) {
        qb::copyJson(*list, body);
    } else {
        body.SetArray();
        body.PushBack(JsonValue("127.0.0.1"), body.GetAllocator());
    }
    const JsonValue* faults = jsonMember(script_, "whitelistFaults");
    const JsonValue* fault = nullptr;
    if (faults && faults->IsArray() && whitelistCount_ < static_cast<long>(faults->Size()) &&
        (*faults)[static_cast<rapidjson::SizeType>(whitelistCount_)].IsObject())
        fault = &(*faults)[static_cast<rapidjson::SizeType>(whitelistCount_)];
    // Counts only GET requests, because other methods never reach here; the nth GET takes the nth
    // entry of whitelistFaults.
    ++whitelistCount_;
    return finish(fault, 200, body, "");
}

Reply MockService::sessionData(Session& s, const JsonValue&, Record&) {
    const JsonValue& sc = *s.script;
    JsonDocument body(rapidjson::kObjectType);
    Alloc& a = body.GetAllocator();
    const bool all = s.flag("allMembers", false);
    // Which members are sent depends on the mode. SELECT_CERTIFICATE gets certificateUrl and
    // filters. SIGN gets signedHashUrl, certificate, hashAlgorithm and documents that all carry
    // hashes. SELECT_CERTIFICATE_AND_SIGN gets certificateUrl, filters and documents, with hashes
    // only where scripted. allMembers sends all of them.
    const bool chooses = s.mode == "SELECT_CERTIFICATE" || s.mode == "SELECT_CERTIFICATE_AND_SIGN";
    const bool sign = s.mode == "SIGN";
    const bool signs = sign || s.mode == "SELECT_CERTIFICATE_AND_SIGN";

    put(body, "sessionId", jsonString(s.id, a), a);
    // A scripted version is copied with its own type; otherwise the text "1" is sent.
    if (jsonMember(sc, "version"))
        copyMember(body, sc, "version", a);
    else
        put(body, "version", JsonValue("1"), a);
    copyMember(body, sc, "SPName", a);
    copyMember(body, sc, "message", a);
    if (s.flag("stateUrl", true))
        put(body, "stateUrl", jsonString(baseUrl_ + "/state", a), a);
    if (chooses || all) {
        put(body, "certificateUrl", jsonString(baseUrl_ + "/certificate", a), a);
        copyMember(body, sc, "filters", a);
    }
    if (sign || all) {
        put(body, "signedHashUrl", jsonString(baseUrl_ + "/signedHashes", a), a);
        copyMember(body, sc, "certificate", a);
        put(body, "hashAlgorithm", jsonString(s.hashAlgorithm, a), a);
    }
    if (signs || all) {
        JsonValue docs(rapidjson::kArrayType);
        for (const auto& d : s.documents().GetArray()) {
            if (!isDocument(d)) {
                // Non-document entries go through unchanged, which lets a script send malformed
                // list items.
                docs.PushBack(JsonValue(d, a), a);
                continue;
            }
            JsonValue doc(rapidjson::kObjectType);
            copyMember(doc, d, "documentId", a);
            copyMember(doc, d, "name", a);
            copyMember(doc, d, "downloadUrl", a);
            if (sign || all || jsonMember(d, "unsignedHash"))
                put(doc, "unsignedHash", s.hashValue(d, a), a);
            docs.PushBack(doc, a);
        }
        put(body, "documents", std::move(docs), a);
    }
    // Set before finish(), so state moves on even if the fault turns the reply into an error.
    s.fetched = true;
    return finish(s.fault("session"), 200, body, s.id);
}

Reply MockService::certificate(Session& s, const JsonValue& request, Record&) {
    JsonDocument body(rapidjson::kObjectType);
    Alloc& a = body.GetAllocator();
    put(body, "sessionId", jsonString(s.id, a), a);
    // Stored as the certificate signatures are later checked against; a request without one stores
    // the empty string.
    s.postedCertificate = textOr(request, "certificate", "");
    s.certificatePosted = true;
    // Only SELECT_CERTIFICATE ends here; every other mode is pointed on to unsignedHashes.
    if (s.mode == "SELECT_CERTIFICATE") {
        put(body, "code", JsonValue("OK"), a);
        s.finished = true;
    } else {
        put(body, "unsignedHashUrl", jsonString(baseUrl_ + "/unsignedHashes", a), a);
    }
    return finish(s.fault("certificate"), 200, body, s.id);
}

Reply MockService::unsignedHashes(Session& s, Record&) {
    JsonDocument body(rapidjson::kObjectType);
    Alloc& a = body.GetAllocator();
    put(body, "sessionId", jsonString(s.id, a), a);
    const JsonValue* pending = jsonMember(*s.script, "pending");
    long waits = pending && pending->IsInt() ? pending->GetInt() : 0;
    // With "pending": 2 the first two requests get 202 with just the sessionId, and the third gets
    // the hashes.
    if (s.counts["unsignedHashes"] < waits)
        return finish(s.fault("unsignedHashes"), 202, body, s.id);
    put(body, "signedHashUrl", jsonString(baseUrl_ + "/signedHashes", a), a);
    put(body, "hashAlgorithm", jsonString(s.hashAlgorithm, a), a);
    JsonValue list(rapidjson::kArrayType);
    for (const auto& d : s.documents().GetArray()) {
        // Only real documents get hashes; other entries of the list are left out.
        if (!isDocument(d))
            continue;
        JsonValue e(rapidjson::kObjectType);
        copyMember(e, d, "documentId", a);
        put(e, "unsignedHash", s.hashValue(d, a), a);
        list.PushBack(e, a);
    }
    put(body, "unsignedHashes", std::move(list), a);
    s.hashesDelivered = true;
    return finish(s.fault("unsignedHashes"), 200, body, s.id);
}

Reply MockService::signedHashes(Session& s, const JsonValue& request, Record& record) {
    Alloc& ra = record.doc.GetAllocator();
    // The certificate the signatures must verify under: the one posted, or in
    // "SIGN" the one the service named.
    std::string pem = s.mode == "SIGN" ? textOr(*s.script, "certificate", "") : s.postedCertificate;
    std::map<std::string, const JsonValue*> docs;
    for (const auto& d : s.documents().GetArray()) {
        if (isDocument(d))
            docs[d["documentId"].GetString()] = &d;
    }

    bool valid = true;
    std::set<std::string> signedIds;
    JsonValue verdicts(rapidjson::kArrayType);
    const JsonValue* list = jsonMember(request, "signedHashes");
    if (!list || !list->IsArray()) {
        valid = false;
    } else {
        for (const auto& e : list->GetArray()) {
            JsonValue v(rapidjson::kObjectType);
            std::string id = textOr(e, "documentId", "");
            std::string reason;
            auto it = docs.find(id);
            const JsonValue* sig = jsonMember(e, "signedHash");
            // An empty reason means the entry passed; any other text is why it failed and goes
            // into the log.
            if (it == docs.end())
                reason = "unknown document";
            else if (!sig || !sig->IsString())
                reason = "no text signedHash";
            else
                reason = verifySignature(pem, s.hashAlgorithm, s.digestOf(*it->second),
                                         sig->GetString());
            put(v, "documentId", jsonString(id, ra), ra);
            put(v, "valid", JsonValue(reason.empty()), ra);
            if (!reason.empty())
                put(v, "reason", jsonString(reason, ra), ra);
            verdicts.PushBack(v, ra);
            valid = valid && reason.empty();
            // Unknown ids are also noted, but they never match a scripted document, so they don't
            // count towards coverage.
            signedIds.insert(id);
        }
    }
    // Every scripted document must have at least one entry, so an empty list fails unless the
    // script has no documents.
    for (const auto& d : docs) {
        if (!signedIds.count(d.first))
            valid = false;
    }
    JsonValue verdict(rapidjson::kObjectType);
    put(verdict, "valid", JsonValue(valid), ra);
    put(verdict, "documents", std::move(verdicts), ra);
    // The verdict goes only into the log; the client sees just OK or ERROR.
    record.set("verdict", std::move(verdict));

    JsonDocument body(rapidjson::kObjectType);
    Alloc& a = body.GetAllocator();
    put(body, "sessionId", jsonString(s.id, a), a);
    if (valid) {
        put(body, "code", JsonValue("OK"), a);
        s.finished = true;
    } else {
        put(body, "code", JsonValue("ERROR"), a);
        put(body, "message", JsonValue("Signature verification failed"), a);
        s.failed = true;
    }
    return finish(s.fault("signedHashes"), 200, body, s.id);
}

Reply MockService::cancel(Session& s, Record&) {
    JsonDocument body(rapidjson::kObjectType);
    Alloc& a = body.GetAllocator();
    put(body, "sessionId", jsonString(s.id, a), a);
    put(body, "code", JsonValue("CANCEL"), a);
    // A cancelled session reports FINISHED from state.
    s.finished = true;
    return finish(s.fault("cancel"), 200, body, s.id);
}

Reply MockService::state(Session& s, Record&) {
    std::string code;
    const JsonValue* states = jsonMember(*s.script, "states");
    if (states && states->IsArray() && !states->Empty()) {
        long n = s.counts["state"];
        long last = static_cast<long>(states->Size()) - 1;
        // Scripted states are used in order and the last one repeats: ["A","B"] gives A, B, B, and
        // so on; an entry that is not a string gives an empty code.
        const JsonValue& v = (*states)[static_cast<rapidjson::SizeType>(n < last ? n : last)];
        code = v.IsString() ? v.GetString() : "";
    } else if (s.finished) {
        code = "FINISHED";
    } else if (s.failed) {
        code = "ERROR";
    } else if (!s.fetched) {
        code = "WAITING_FOR_CONFIG_GOT";
    } else if (s.mode == "SIGN") {
        code = "WAITING_FOR_SIGNED_HASHES";
    } else if (!s.certificatePosted) {
        code = "WAITING_FOR_CERTIFICATE";
    } else if (!s.hashesDelivered) {
        code = "WAITING_FOR_UNSIGNED_HASHES";
    } else {
        code = "WAITING_FOR_SIGNED_HASHES";
    }
    JsonDocument body(rapidjson::kObjectType);
    Alloc& a = body.GetAllocator();
    put(body, "sessionId", jsonString(s.id, a), a);
    put(body, "code", jsonString(code, a), a);
    return finish(s.fault("state"), 200, body, s.id);
}

}  // namespace mock
