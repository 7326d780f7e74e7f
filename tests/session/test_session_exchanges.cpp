// The exchanges with the signing service, run against the mock service as a
// process of its own, mode by mode from the session data to the last reply.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/Json.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/fixtures/TestPki.h"
#include "tests/fixtures/TestSigningProvider.h"
#include "tests/session/ExchangeTestSupport.h"

using namespace qb;
using namespace qb::test;

namespace {

// Hash algorithm identifier the mock puts in its session data. Tests compare `hashAlgorithm()`
// against it only after the exchange in which the mode is meant to read it.
const char* const kSha512 = "2.16.840.1.101.3.4.2.3";
// The whole Content-Type value is compared as one string, so the charset parameter and its exact
// spelling must match in every request.
const char* const kJson = "application/json;charset=utf-8";

// No parse error is checked here. Callers assert `IsObject` or `IsArray` before reading members,
// and that is what catches a body that is not JSON.
JsonDocument parse(const std::string& text) {
    JsonDocument d;
    d.Parse(text.c_str(), text.size());
    return d;
}

// True if `s` holds a CR or an LF anywhere. The tests use it to show that hashes the mock sent
// broken over lines were joined into one line.
bool hasLineBreak(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

// The mock sends every member with `allMembers` and splits hashes with `breakHashes`. The test
// then walks `SELECT_CERTIFICATE_AND_SIGN` from the whitelist to the signed hashes. At each step
// it checks which members are read, how malformed filters and documents are handled, and what each
// recorded request carried.
TEST(SessionExchanges, SelectCertificateAndSignFromSessionDataToSignedHashes) {
    // Every member goes out in every mode, so what the client leaves unread shows.
    MockSigningService mock(R"({"sessions":[{
        "sessionId": "scas", "mode": "SELECT_CERTIFICATE_AND_SIGN", "allMembers": true,
        "SPName": "Shop", "message": "Please sign", "hashAlgorithm": ")" +
                            std::string(kSha512) + R"(", "breakHashes": true,
        "certificate": "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
        "filters": [
            {"hasQCStatement": "true"},
            {"acceptedAuthorityKeyIdentifiers": [], "keyUsage": null},
            5,
            {"keyUsage": {"digitalSignature": 1, "nonRepudiation": true, "keyEncipherment": "yes"},
             "hasQCQSCD": 0, "qcType": "0.4.0.1862.1.6.1", "fingerprint": 7}
        ],
        "documents": [
            {"documentId": "a", "name": "first.pdf", "downloadUrl": "https://127.0.0.1/a"},
            {"documentId": "b", "name": 12},
            "not a document",
            {"documentId": "a", "name": "later.pdf"}
        ]}]})");
    // From the whitelist on, as a window starts a session.
    auto session = SigningSession::create();
    // The session id given here must match the mock session "scas", or the mock has no session
    // data to answer with.
    session->loadUrlJson(R"({"sessionUrl": ")" + mock.sessionUrl() + R"(", "sessionId": "scas"})");
    // The `StartWindow` receives `done`, and the whitelist download goes on into the session
    // request. The recorded requests checked at the end show a session request right after the
    // whitelist one.
    ASSERT_EQ(run([&](auto done) {
                  session->downloadWhiteList(std::make_shared<StartWindow>(session, done));
              }),
              1);
    EXPECT_EQ(session->whiteList(), std::vector<std::string>{"127.0.0.1"});
    ASSERT_EQ(session->status().code, "OK");
    // The version arrives as the text "1". In the TEST session below, the number 1 gives an empty
    // version.
    EXPECT_EQ(session->version(), "1");
    EXPECT_EQ(session->spName(), "Shop");
    EXPECT_EQ(session->message(), "Please sign");
    // Each address is compared with the mock's base URL plus a path, so the session keeps the
    // addresses exactly as the reply gave them.
    EXPECT_EQ(session->certificateUrl(), mock.baseUrl() + "/certificate");
    EXPECT_EQ(session->getStateUrl(), mock.baseUrl() + "/state");
    EXPECT_EQ(session->signedHashUrl(), "") << "read in SIGN only";
    EXPECT_EQ(session->certificate(), "") << "read in SIGN only";
    EXPECT_EQ(session->hashAlgorithm(), "") << "read in SIGN only";

    // Four filters go out and three come back, because the bare number 5 is skipped. Members of
    // the wrong JSON type stay unset rather than being converted. The string "true" and the null
    // `keyUsage` are dropped. For key usage, 1 reads as true and 0 as false, while "yes" is
    // dropped. The number given as fingerprint is dropped as well. The empty authority key
    // identifier array is still present, just empty.
    auto filters = session->filters();
    ASSERT_EQ(filters.size(), 3u) << "the element that is not an object is skipped";
    EXPECT_FALSE(filters[0].hasQCStatement.has_value()) << "a string is no boolean";
    ASSERT_TRUE(filters[1].acceptedAuthorityKeyIdentifiers.has_value());
    EXPECT_TRUE(filters[1].acceptedAuthorityKeyIdentifiers->empty());
    EXPECT_FALSE(filters[1].keyUsage.has_value());
    ASSERT_TRUE(filters[2].keyUsage.has_value());
    EXPECT_EQ(filters[2].keyUsage->digitalSignature, std::optional<bool>(true));
    EXPECT_EQ(filters[2].keyUsage->nonRepudiation, std::optional<bool>(true));
    EXPECT_FALSE(filters[2].keyUsage->keyEncipherment.has_value());
    EXPECT_EQ(filters[2].hasQCQSCD, std::optional<bool>(false));
    EXPECT_EQ(filters[2].qcType, std::optional<std::string>("0.4.0.1862.1.6.1"));
    EXPECT_FALSE(filters[2].fingerprint.has_value());

    // `documentIds()` keeps every object's id in order, the duplicate "a" included, while the bare
    // string is skipped. `documents()` is keyed by id and so holds two entries. The later "a"
    // replaces the earlier one whole, which is why its `downloadUrl` is gone. The name sent as a
    // number for "b" leaves an empty name.
    EXPECT_EQ(session->documentIds(), (std::vector<std::string>{"a", "b", "a"}));
    ASSERT_EQ(session->documents().size(), 2u);
    EXPECT_EQ(session->document("a")->name, "later.pdf") << "the later document wins";
    EXPECT_FALSE(session->document("a")->downloadUrl.has_value());
    EXPECT_EQ(session->document("b")->name, "");
    // In this mode the session reply carries no hashes. They arrive only after the certificate has
    // been posted.
    for (const auto& [id, doc] : session->documents())
        EXPECT_EQ(doc.unsignedHash, "") << "hashes come later in this mode";

    // The test provider holds `signerIdentity()`. Its PEM is what gets posted and what the mock
    // verifies signatures against.
    TestSigningProvider provider(signerIdentity());
    std::string pem;
    // A return value of 0 is taken as success, and the chosen certificate's PEM is written into
    // `pem`.
    ASSERT_EQ(provider.selectCertificate(true, session->filters(), pem), 0);
    session->setCertificate(pem);
    ASSERT_EQ(run([&](auto done) { session->postCertificate(done); }), 1);
    ASSERT_EQ(session->status().code, "OK");
    // In this mode the unsigned hash address comes from the certificate reply, not from the
    // session reply.
    EXPECT_EQ(session->unsignedHashUrl(), mock.baseUrl() + "/unsignedHashes");

    // The first lambda is the cancel check, and returning false means the fetch is never
    // cancelled.
    ASSERT_EQ(run([&](auto done) { session->getUnsignedHashes([] { return false; }, done); }), 1);
    ASSERT_EQ(session->status().code, "OK");
    // The hash algorithm and the signed hash address become known only once the unsigned hashes
    // have arrived, which makes them this mode's counterpart of the members read in SIGN.
    EXPECT_EQ(session->hashAlgorithm(), kSha512);
    EXPECT_EQ(session->signedHashUrl(), mock.baseUrl() + "/signedHashes");
    for (const auto& [id, doc] : session->documents()) {
        // A SHA-512 digest is 64 bytes. Base64 encodes 64 bytes as 22 groups of 4 characters,
        // which is 88 characters with padding. The mock sends each hash broken over two lines, and
        // the session joins them.
        EXPECT_EQ(doc.unsignedHash.size(), 88u) << "SHA-512 in base64, sent in two lines";
        EXPECT_FALSE(hasLineBreak(doc.unsignedHash));
    }

    // The third callable is called as signing progresses; here it does nothing. A false return
    // would stop the test before any post.
    ASSERT_TRUE(session->signDocumentHashes(
        provider, [] { return false; }, [] {}));
    ASSERT_EQ(run([&](auto done) { session->postSignedHashes(done); }), 1);
    EXPECT_EQ(session->status().code, "OK");
    EXPECT_FALSE(session->status().message.has_value());

    // One post is expected. `valid` being true means the mock checked each signature against the
    // posted certificate.
    auto posted = mock.records("signedHashes");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].valid, std::optional<bool>(true)) << "the service checked every signature";
    auto body = parse(posted[0].body);
    ASSERT_TRUE(body["signedHashes"].IsArray());
    // The posted entries follow `documentIds()`, not `documents()`. So the duplicate "a" is signed
    // and sent twice, giving three entries from two stored documents.
    std::vector<std::string> order;
    for (const auto& e : body["signedHashes"].GetArray())
        order.push_back(e["documentId"].GetString());
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a"}));

    // Five requests in all: the whitelist GET, then session, certificate, unsignedHashes and
    // signedHashes, in that order.
    auto records = mock.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].endpoint, "whitelist");
    EXPECT_EQ(records[0].method, "GET");
    EXPECT_EQ(records[0].query, "server=127.0.0.1");
    // The whitelist request is checked on its own because it is a GET with a query. Removing it
    // leaves the other four to line up with `expected` by index.
    records.erase(records.begin());
    // Every request: the fixed headers and a body of exactly the members asked for.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"session", {"sessionId"}},
        {"certificate", {"sessionId", "certificate"}},
        {"unsignedHashes", {"sessionId"}},
        {"signedHashes", {"sessionId", "signedHashes"}}};
    // The member count must equal the expected list's size, so a request carrying any extra member
    // fails, not only one missing a member.
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i].endpoint);
        EXPECT_EQ(records[i].endpoint, expected[i].first);
        EXPECT_EQ(records[i].contentType, kJson);
        // `rfind` with position 0 can only match at the start, so this checks that the user agent
        // begins with the product name and a space.
        EXPECT_EQ(records[i].userAgent.rfind("Quillbarrow ", 0), 0u);
        auto b = parse(records[i].body);
        ASSERT_TRUE(b.IsObject());
        EXPECT_EQ(b.MemberCount(), expected[i].second.size());
        for (const auto& name : expected[i].second)
            EXPECT_TRUE(b.HasMember(name.c_str())) << name;
        EXPECT_STREQ(b["sessionId"].GetString(), "scas");
    }
    // The certificate member must be byte for byte what the provider returned. Any line end
    // conversion applies only to certificates the service sends.
    EXPECT_EQ(parse(records[1].body)["certificate"].GetString(), pem) << "sent unchanged";
}

// In SIGN the session reply itself carries the certificate, the hash algorithm, the signed hash
// address and the hashes. The certificate address and the filters are ignored even though the mock
// sends them.
TEST(SessionExchanges, SignUsesTheServicesCertificateAndHashes) {
    const std::string lfPem = signerIdentity().certPem();
    MockSigningService mock(R"({"sessions":[{
        "sessionId": "sign", "mode": "SIGN", "allMembers": true, "breakHashes": true,
        "hashAlgorithm": ")" +
                            std::string(kSha512) + R"(", "certificate": )" + jsonQuoted(lfPem) +
                            R"(,
        "filters": [{"qcType": "x"}],
        "documents": [{"documentId": "d1"}, {"documentId": "d2"}, {"documentId": "d3"}]}]})");
    // Builds a session bound to the mock session "sign" in SIGN mode. Nothing else runs before
    // `getSession`.
    auto session = mockSession(mock, "sign", Mode::SIGN);

    // In this mode one `getSession` is enough to have everything needed for signing.
    ASSERT_EQ(run([&](auto done) { session->getSession(done); }), 1);
    ASSERT_EQ(session->status().code, "OK");
    EXPECT_EQ(session->certificateUrl(), "") << "not read in SIGN";
    EXPECT_TRUE(session->filters().empty()) << "not read in SIGN";
    EXPECT_EQ(session->hashAlgorithm(), kSha512);
    EXPECT_EQ(session->signedHashUrl(), mock.baseUrl() + "/signedHashes");
    // The expected stored form is built by putting a CR before each LF of the PEM the mock was
    // given.
    std::string crlf;
    for (char c : lfPem) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(session->certificate(), crlf);
    ASSERT_EQ(session->documentIds().size(), 3u);
    for (const auto& [id, doc] : session->documents()) {
        // The same 88 character SHA-512 hashes as above, sent over two lines and joined.
        EXPECT_EQ(doc.unsignedHash.size(), 88u);
        EXPECT_FALSE(hasLineBreak(doc.unsignedHash));
    }

    TestSigningProvider provider(signerIdentity());
    // The provider must find its own certificate from the CR LF form the session stored.
    ASSERT_EQ(provider.findCertificate(session->certificate()), 0);
    ASSERT_TRUE(session->signDocumentHashes(
        provider, [] { return false; }, [] {}));
    ASSERT_EQ(run([&](auto done) { session->postSignedHashes(done); }), 1);
    EXPECT_EQ(session->status().code, "OK");
    ASSERT_EQ(mock.records("signedHashes").size(), 1u);
    EXPECT_EQ(mock.records("signedHashes")[0].valid, std::optional<bool>(true));
}

// Stored certificate line ends become CR LF. An LF gains a CR, and an existing CR LF stays as it
// is. A lone CR is dropped, so "A\rB\n" becomes "AB\n" and then "AB\r\n".
TEST(SessionExchanges, CertificateLineEndsBecomeCrLf) {
    struct Case {
        std::string sent;
        std::string stored;
    } cases[] = {
        {"A\nB\n", "A\r\nB\r\n"},
        {"A\r\nB\r\n", "A\r\nB\r\n"},
        {"A\rB\n", "AB\r\n"},  // a lone CR is dropped
    };
    // One mock session per case, named c0, c1 and c2, joined with commas into a single sessions
    // array.
    std::string sessions;
    for (size_t i = 0; i < std::size(cases); ++i) {
        sessions += std::string(i ? "," : "") + R"({"sessionId": "c)" + std::to_string(i) +
                    R"(", "mode": "SIGN", "certificate": )" + jsonQuoted(cases[i].sent) +
                    R"(, "documents": []})";
    }
    MockSigningService mock(R"({"sessions":[)" + sessions + "]}");
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto session = mockSession(mock, "c" + std::to_string(i), Mode::SIGN);
        ASSERT_EQ(run([&](auto done) { session->getSession(done); }), 1);
        EXPECT_EQ(session->status().code, "OK");
        EXPECT_EQ(session->certificate(), cases[i].stored);
        // An empty documents array is accepted: the status is OK and no ids are stored.
        EXPECT_TRUE(session->documentIds().empty()) << "an empty list is a list";
    }
}

// `SELECT_CERTIFICATE` and TEST sessions read only their own members, even though the mock sends
// everything. The certificate fault adds an unsigned hash address to the certificate reply, which
// `SELECT_CERTIFICATE` must ignore.
TEST(SessionExchanges, SelectCertificateAndTestReadOnlyTheirMembers) {
    MockSigningService mock(R"({"sessions":[
        {"sessionId": "sc", "mode": "SELECT_CERTIFICATE", "allMembers": true, "SPName": "P",
         "filters": [{}], "documents": [{"documentId": "d"}],
         "faults": {"certificate": [{"set": {"unsignedHashUrl": "https://127.0.0.1/x"}}]}},
        {"sessionId": "test", "mode": "TEST", "allMembers": true, "SPName": "T", "message": "M",
         "version": 1, "filters": [{}], "documents": [{"documentId": "d"}]}]})");

    auto sc = mockSession(mock, "sc", Mode::SELECT_CERTIFICATE);
    ASSERT_EQ(run([&](auto done) { sc->getSession(done); }), 1);
    ASSERT_EQ(sc->status().code, "OK");
    EXPECT_EQ(sc->certificateUrl(), mock.baseUrl() + "/certificate");
    EXPECT_EQ(sc->filters().size(), 1u);
    // Documents are sent but not read in this mode, so both ids and map stay empty.
    EXPECT_TRUE(sc->documentIds().empty()) << "no documents in SELECT_CERTIFICATE";
    TestSigningProvider provider(signerIdentity());
    sc->setCertificate(provider.certificatePem());
    ASSERT_EQ(run([&](auto done) { sc->postCertificate(done); }), 1);
    // In this mode the status code is taken from the certificate reply.
    EXPECT_EQ(sc->status().code, "OK") << "the service's own code";
    EXPECT_EQ(sc->unsignedHashUrl(), "") << "not read in SELECT_CERTIFICATE";

    auto test = mockSession(mock, "test", Mode::TEST);
    ASSERT_EQ(run([&](auto done) { test->getSession(done); }), 1);
    EXPECT_EQ(test->status().code, "OK");
    // A version of the wrong JSON type leaves the version empty rather than converting it.
    EXPECT_EQ(test->version(), "") << "the number 1 is not the text \"1\"";
    EXPECT_EQ(test->spName(), "T");
    EXPECT_EQ(test->message(), "M");
    EXPECT_EQ(test->getStateUrl(), mock.baseUrl() + "/state");
    // TEST reads the provider name, the message and the state address, but no certificate address,
    // filters or documents.
    EXPECT_EQ(test->certificateUrl(), "");
    EXPECT_TRUE(test->filters().empty());
    EXPECT_TRUE(test->documentIds().empty());
}

// Each case is its own mock session, k0 to k7, whose certificate reply is changed by a fault. The
// fault either sets the body's code and message or also sets HTTP status 420. `SELECT_CERTIFICATE`
// takes the service's code and a text message. `SELECT_CERTIFICATE_AND_SIGN` on a normal reply
// reports OK and keeps the address. With 420 it keeps no address and takes the body's code, except
// that OK turns into ERROR.
TEST(SessionExchanges, CertificateReplyCodes) {
    struct Case {
        const char* name;
        std::string mode;
        std::string fault;
        std::string code;
        std::optional<std::string> message;
        // Whether the unsigned hash address is non-empty after the certificate exchange.
        bool hasUrl;
    } cases[] = {
        {"select: the service's code and message", Mode::SELECT_CERTIFICATE,
         R"({"set": {"code": "REJECTED", "message": "revoked"}})", "REJECTED", "revoked", false},
        {"select: a message of another type is left out", Mode::SELECT_CERTIFICATE,
         R"({"set": {"code": "CANCEL", "message": 5}})", "CANCEL", std::nullopt, false},
        // Outside "SELECT_CERTIFICATE" the code is not read: a service may send
        // anything there along with the address.
        {"select and sign: a code other than OK is not read", Mode::SELECT_CERTIFICATE_AND_SIGN,
         R"({"set": {"code": "ERROR", "message": "revoked"}})", "OK", std::nullopt, true},
        {"select and sign: OK with the address", Mode::SELECT_CERTIFICATE_AND_SIGN,
         R"({"set": {"code": "OK"}})", "OK", std::nullopt, true},
        {"select and sign: a code that is no text is not read", Mode::SELECT_CERTIFICATE_AND_SIGN,
         R"({"set": {"code": 3}})", "OK", std::nullopt, true},
        {"select: a 420 says OK for the service", Mode::SELECT_CERTIFICATE,
         R"({"status": 420, "set": {"code": "OK"}})", "OK", std::nullopt, false},
        {"select and sign: a 420 never says OK", Mode::SELECT_CERTIFICATE_AND_SIGN,
         R"({"status": 420, "set": {"code": "OK"}})", "ERROR", std::nullopt, false},
        {"select and sign: a 420's own code", Mode::SELECT_CERTIFICATE_AND_SIGN,
         R"({"status": 420, "set": {"code": "EXPIRED", "message": "too late"}})", "EXPIRED",
         "too late", false},
    };
    // The fault text of each case is inserted as the single entry of that session's certificate
    // faults.
    std::string sessions;
    for (size_t i = 0; i < std::size(cases); ++i) {
        sessions += std::string(i ? "," : "") + R"({"sessionId": "k)" + std::to_string(i) +
                    R"(", "mode": ")" + cases[i].mode + R"(", "faults": {"certificate": [)" +
                    cases[i].fault + "]}}";
    }
    MockSigningService mock(R"({"sessions":[)" + sessions + "]}");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto session = mockSession(mock, "k" + std::to_string(i), cases[i].mode);
        ASSERT_EQ(run([&](auto done) { session->getSession(done); }), 1);
        // `getSession` runs first so the session has its reply before posting. A fresh provider
        // supplies the certificate each time.
        session->setCertificate(TestSigningProvider(signerIdentity()).certificatePem());
        ASSERT_EQ(run([&](auto done) { session->postCertificate(done); }), 1);
        EXPECT_EQ(session->status().code, cases[i].code);
        EXPECT_EQ(session->status().message, cases[i].message);
        // Only the presence of the address is compared, because its value comes from the mock.
        EXPECT_EQ(!session->unsignedHashUrl().empty(), cases[i].hasUrl);
    }
}

// Cancelling reports CANCEL. The service's code replaces it on a 420 reply, and a message that is
// not text is dropped. A session with no documents still completes every step and posts an empty
// signed hash list.
TEST(SessionExchanges, StatusRepliesAndCancellation) {
    MockSigningService mock(R"({"sessions":[
        {"sessionId": "c1", "faults": {"cancel": [{"set": {"message": 5}}]}},
        {"sessionId": "c2", "faults": {"cancel": [{"status": 420, "set": {"code": "GONE"}}]}},
        {"sessionId": "empty", "documents": []}]})");

    auto c1 = mockSession(mock, "c1", Mode::SELECT_CERTIFICATE_AND_SIGN);
    ASSERT_EQ(run([&](auto done) { c1->cancelSession(done); }), 1);
    EXPECT_EQ(c1->status().code, "CANCEL");
    EXPECT_FALSE(c1->status().message.has_value()) << "a number is no message";
    auto cancel = parse(mock.records("cancel").at(0).body);
    ASSERT_TRUE(cancel.IsObject());
    // The cancel body has exactly two members. The one named cancel must be a JSON boolean true.
    EXPECT_EQ(cancel.MemberCount(), 2u);
    ASSERT_TRUE(cancel["cancel"].IsBool()) << "the JSON boolean, not text";
    EXPECT_TRUE(cancel["cancel"].GetBool());
    EXPECT_EQ(mock.records("cancel").at(0).contentType, kJson);

    auto c2 = mockSession(mock, "c2", Mode::SELECT_CERTIFICATE_AND_SIGN);
    ASSERT_EQ(run([&](auto done) { c2->cancelSession(done); }), 1);
    // On a 420 reply the service's own code replaces CANCEL.
    EXPECT_EQ(c2->status().code, "GONE");

    // A session without documents posts an empty list.
    auto empty = mockSession(mock, "empty", Mode::SELECT_CERTIFICATE_AND_SIGN);
    // The "empty" mock session has no mode member, so the same steps as the full run are used,
    // with no documents to sign.
    ASSERT_EQ(run([&](auto done) { empty->getSession(done); }), 1);
    empty->setCertificate(TestSigningProvider(signerIdentity()).certificatePem());
    ASSERT_EQ(run([&](auto done) { empty->postCertificate(done); }), 1);
    ASSERT_EQ(run([&](auto done) { empty->getUnsignedHashes([] { return false; }, done); }), 1);
    ASSERT_EQ(empty->status().code, "OK");
    TestSigningProvider provider(signerIdentity());
    ASSERT_TRUE(empty->signDocumentHashes(
        provider, [] { return false; }, [] {}));
    ASSERT_EQ(run([&](auto done) { empty->postSignedHashes(done); }), 1);
    EXPECT_EQ(empty->status().code, "OK");
    // The member is still sent as an array when it holds no entries.
    auto posted = parse(mock.records("signedHashes").at(0).body);
    ASSERT_TRUE(posted["signedHashes"].IsArray());
    EXPECT_TRUE(posted["signedHashes"].Empty());
}

// Each 202 reply to the unsigned hash request is followed by a wait and a new request. The cancel
// check and a failed request both end the loop with ERROR.
TEST(SessionExchanges, UnsignedHashesWaitWhileTheServiceAnswers202) {
    MockSigningService mock(R"({"sessions":[
        {"sessionId": "w3", "pending": 3, "documents": [{"documentId": "d"}]},
        {"sessionId": "wc", "pending": 100, "documents": [{"documentId": "d"}]},
        {"sessionId": "wd", "pending": 5, "documents": [{"documentId": "d"}],
         "faults": {"unsignedHashes": [null, {"drop": true}]}}]})");
    // `EXPECT` rather than `ASSERT` is used because the lambda returns a value, and gtest's fatal
    // assertions need a function returning void.
    auto prepare = [&](const std::string& id) {
        auto s = mockSession(mock, id, Mode::SELECT_CERTIFICATE_AND_SIGN);
        EXPECT_EQ(run([&](auto done) { s->getSession(done); }), 1);
        s->setCertificate(TestSigningProvider(signerIdentity()).certificatePem());
        EXPECT_EQ(run([&](auto done) { s->postCertificate(done); }), 1);
        return s;
    };
    // The mock records every session's unsignedHashes requests together, so they are filtered by
    // session id and reduced to reply statuses.
    auto statuses = [&](const std::string& id) {
        std::vector<int> out;
        for (const auto& r : mock.records("unsignedHashes")) {
            if (r.sessionId == id)
                out.push_back(r.status);
        }
        return out;
    };

    {
        SCOPED_TRACE("three 202 replies, then the hashes");
        auto s = prepare("w3");
        // Records the length of each wait the polling asks for.
        SleepRecorder sleeps;
        ASSERT_EQ(run([&](auto done) { s->getUnsignedHashes([] { return false; }, done); }), 1);
        EXPECT_EQ(s->status().code, "OK");
        EXPECT_EQ(statuses("w3"), (std::vector<int>{202, 202, 202, 200}));
        // Three 202 replies give three waits of 1000 each, and no wait follows the final 200.
        EXPECT_EQ(sleeps.durations(), (std::vector<long>{1000, 1000, 1000}));
        EXPECT_FALSE(s->document("d")->unsignedHash.empty());
    }
    {
        SCOPED_TRACE("the cancel flag set while waiting");
        auto s = prepare("wc");
        std::atomic<bool> canceled{false};
        SleepRecorder sleeps;
        // The flag is set during the first wait, and the poll still sends one more request before
        // it stops. So cancelling is checked after a 202 reply, not before a request.
        sleeps.onSleep = [&](size_t) { canceled = true; };
        ASSERT_EQ(
            run([&](auto done) { s->getUnsignedHashes([&] { return canceled.load(); }, done); }),
            1);
        EXPECT_EQ(s->status().code, "ERROR");
        // A hundred pending replies are configured, so only the cancel check can end this case.
        EXPECT_EQ(statuses("wc"), (std::vector<int>{202, 202})) << "ends at the next 202";
        EXPECT_EQ(sleeps.durations().size(), 1u);
    }
    {
        SCOPED_TRACE("a 202 and then a dropped connection");
        // The fault list leaves the first request as it is (null) and drops the connection on the
        // second.
        auto s = prepare("wd");
        SleepRecorder sleeps;
        ASSERT_EQ(run([&](auto done) { s->getUnsignedHashes([] { return false; }, done); }), 1);
        EXPECT_EQ(s->status().code, "ERROR");
        // Only two requests were recorded, so a dropped connection ends the loop with no retry and
        // no hash stored.
        EXPECT_EQ(statuses("wd").size(), 2u) << "no request after the failure";
        EXPECT_EQ(s->document("d")->unsignedHash, "");
    }
}

// Each state reply's code is passed to the callback until the code is exactly FINISHED, the cancel
// check is true, or a request fails. Lowercase "finished" does not end the polling, and a reply
// with its code removed is reported as empty. A 420 reply is not reported; it sets the status from
// its code, except that OK becomes ERROR. `state()` keeps the last reported code.
TEST(SessionExchanges, StatePollingReportsEachStateUntilItEnds) {
    MockSigningService mock(R"({"sessions":[
        {"sessionId": "order", "states": ["WAITING_FOR_CONFIG_GOT", "WAITING_FOR_CERTIFICATE", "FINISHED"]},
        {"sessionId": "lower", "states": ["finished", "x", "FINISHED"],
         "faults": {"state": [null, {"remove": ["code"]}]}},
        {"sessionId": "cancel", "states": ["WAITING_FOR_CERTIFICATE"]},
        {"sessionId": "e420", "states": ["WAITING_FOR_CERTIFICATE"],
         "faults": {"state": [null, {"status": 420, "set": {"code": "EXPIRED", "message": "gone"}}]}},
        {"sessionId": "ok420", "states": ["WAITING_FOR_CERTIFICATE"],
         "faults": {"state": [{"status": 420, "set": {"code": "OK"}}]}},
        {"sessionId": "drop", "states": ["WAITING_FOR_CERTIFICATE", "WAITING_FOR_UNSIGNED_HASHES"],
         "faults": {"state": [null, null, {"drop": true}]}}]})");
    struct Case {
        const char* id;
        bool cancelInSleep;
        std::vector<std::string> reported;
        size_t requests;
        std::string status;
        std::optional<std::string> message;
        std::string state;
    } cases[] = {
        {"order",
         false,
         {"WAITING_FOR_CONFIG_GOT", "WAITING_FOR_CERTIFICATE", "FINISHED"},
         3,
         "OK",
         std::nullopt,
         "FINISHED"},
        {"lower", false, {"finished", "", "FINISHED"}, 3, "OK", std::nullopt, "FINISHED"},
        {"cancel",
         true,
         {"WAITING_FOR_CERTIFICATE", "WAITING_FOR_CERTIFICATE"},
         2,
         "OK",
         std::nullopt,
         "WAITING_FOR_CERTIFICATE"},
        {"e420",
         false,
         {"WAITING_FOR_CERTIFICATE"},
         2,
         "EXPIRED",
         "gone",
         "WAITING_FOR_CERTIFICATE"},
        {"ok420", false, {}, 1, "ERROR", std::nullopt, ""},
        {"drop",
         false,
         {"WAITING_FOR_CERTIFICATE", "WAITING_FOR_UNSIGNED_HASHES"},
         3,
         "ERROR",
         std::nullopt,
         "WAITING_FOR_UNSIGNED_HASHES"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto session = mockSession(mock, c.id, Mode::SELECT_CERTIFICATE_AND_SIGN);
        // The state address is set directly because no `getSession` runs in this test.
        session->setGetStateUrl(mock.baseUrl() + "/state");
        std::atomic<bool> canceled{false};
        SleepRecorder sleeps;
        if (c.cancelInSleep)
            sleeps.onSleep = [&](size_t) { canceled = true; };
        std::vector<std::string> reported;  // written on the polling thread only
        // The second callable collects every reported state code in order.
        ASSERT_EQ(run([&](auto done) {
                      session->getState([&] { return canceled.load(); },
                                        [&](const std::string& code) { reported.push_back(code); },
                                        done);
                  }),
                  1);
        EXPECT_EQ(reported, c.reported);
        size_t requests = 0;
        for (const auto& r : mock.records("state"))
            requests += r.sessionId == c.id ? 1 : 0;
        EXPECT_EQ(requests, c.requests);
        // A wait of two seconds comes before every request but the first.
        EXPECT_EQ(sleeps.durations(), std::vector<long>(c.requests - 1, 2000));
        EXPECT_EQ(session->status().code, c.status);
        EXPECT_EQ(session->status().message, c.message);
        // After an error or a 420, the state stays at the last code reported. It is empty when
        // nothing was reported.
        EXPECT_EQ(session->state().code, c.state);
    }
}
