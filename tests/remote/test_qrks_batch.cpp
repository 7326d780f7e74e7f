// The QRKS batch entry: the tags in front of the hashes, the signatures as
// they come back for RSA and EC keys and the replies that fail a batch; the
// secure identifier, the random salt and the service error reporter.
#include <gtest/gtest.h>

#include <set>

#include "platform/Json.h"
#include "remote/Authorizathor.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/remote/QrksTestSupport.h"

using namespace qb;
using namespace qb::test;
using namespace qb::test::qrks;

namespace {

// Returns the "unsignedhashes" array from the body of the first startSign request the mock
// recorded, in the order it was sent. With no startSign request it returns an empty vector, so a
// test can compare the result directly with an expected list. The parsed body is dereferenced
// unchecked, so the recorded body must parse and hold that array of strings.
std::vector<std::string> sentHashes(const MockQrks& mock) {
    auto starts = mock.requests("startSign");
    if (starts.empty())
        return {};
    auto body = parseJson(starts[0].body);
    std::vector<std::string> out;
    for (const auto& h : (*body)["unsignedhashes"].GetArray())
        out.emplace_back(h.GetString());
    return out;
}

}  // namespace

class QrksBatch : public QrksTest {
  protected:
    // A run that the mock signs by itself: no one-time password, the key
    // password typed.
    std::unique_ptr<SigningProviderQRKS> ready(MockQrks& mock) {
        // The behaviour changes before the log-in, and exactly one key-password answer is queued.
        // An accepted run uses that answer, so a test that signs twice with one provider must
        // queue another, as UnknownAlgorithm does.
        mock.update([](MockQrks::Behaviour& b) { b.askOtp = false; });
        auto p = loggedIn(mock);
        credentials.keyPasswords.push_back({std::string("key secret"), false});
        return p;
    }
};

// For each of four digest identifiers, the hash sent to the service is its brace tag directly
// followed by the base64 digest. The signature returned for it must verify with the fixture key
// over a digest of that algorithm.
TEST_F(QrksBatch, HashesCarryTheTagOfTheirAlgorithm) {
    struct Case {
        const char* oid;
        const char* tag;
        const EVP_MD* md;
    };
    for (const Case& c : {Case{"1.3.14.3.2.26", "{SHA-1}", EVP_sha1()},
                          Case{"2.16.840.1.101.3.4.2.1", "{SHA-256}", EVP_sha256()},
                          Case{"2.16.840.1.101.3.4.2.2", "{SHA-384}", EVP_sha384()},
                          Case{"2.16.840.1.101.3.4.2.3", "{SHA-512}", EVP_sha512()}}) {
        SCOPED_TRACE(c.oid);
        // A fresh mock and provider for each case, so sentHashes reads this case's only startSign.
        MockQrks mock(qrksIdentity());
        auto provider = ready(mock);
        SleepRecorder sleeps;
        // The digest length comes from the algorithm, for example 32 bytes of 0x5a for SHA-256 and
        // 64 for SHA-512. Only the length matters, so verification runs with the matching EVP_MD.
        const std::string digest(static_cast<size_t>(EVP_MD_get_size(c.md)), '\x5a');
        std::vector<std::string> signatures;
        ASSERT_EQ(provider->signHashes(c.oid, {base64(digest)}, signatures), 0);
        EXPECT_EQ(sentHashes(mock), std::vector<std::string>{c.tag + base64(digest)});
        ASSERT_EQ(signatures.size(), 1u);
        // The returned signature may be split into lines; an empty optional means it did not
        // decode.
        auto raw = decodeBase64Lines(signatures[0]);
        ASSERT_TRUE(raw);
        EXPECT_TRUE(verifyDigestSignature(qrksIdentity().key.get(), c.md, digest, *raw));
    }
}

// An identifier the provider does not know, with hashes: nothing is sent and
// what the last run left stays. Without hashes the run goes ahead.
TEST_F(QrksBatch, UnknownAlgorithm) {
    // A first run with a known identifier succeeds and leaves one signed hash, the state the loop
    // then checks is left untouched.
    MockQrks mock(qrksIdentity());
    auto provider = ready(mock);
    SleepRecorder sleeps;
    std::vector<std::string> signatures;
    ASSERT_EQ(
        provider->signHashes("2.16.840.1.101.3.4.2.1", {base64(std::string(32, 'a'))}, signatures),
        0);
    const size_t requests = mock.requests().size();
    // The cases are an identifier outside the four, an empty one, and a known one with a trailing
    // blank. The match is therefore exact, with no trimming.
    for (const char* oid : {"1.2.840.113549.2.5", "", "2.16.840.1.101.3.4.2.1 "}) {
        SCOPED_TRACE(oid);
        std::vector<std::string> none;
        // Refused with 1 before any request. The output stays empty, the status stays OK and the
        // earlier run's single signed hash remains.
        EXPECT_EQ(provider->signHashes(oid, {base64(std::string(32, 'a'))}, none), 1);
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(mock.requests().size(), requests);
        EXPECT_EQ(provider->status(), SigningProviderQRKSStatusCode::OK);
        EXPECT_EQ(provider->signedhashes().size(), 1u);
    }
    // The first run used the queued key password, so the next run needs its own.
    credentials.keyPasswords.push_back({std::string("key secret"), false});
    std::vector<std::string> none;
    // With no hashes the identifier is not checked: the run goes ahead, startSign rises from 1 to
    // 2 and the result is 0 with no signatures.
    EXPECT_EQ(provider->signHashes("no such algorithm", {}, none), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(mock.requests("startSign").size(), 2u);
}

// RSA signatures are handed on exactly as the service sent them; EC ones are
// converted from DER to r and s, in base64 lines of 64 characters.
TEST_F(QrksBatch, SignaturesByKeyType) {
    // Two different digests, so a signature returned in the wrong position fails verification for
    // its index.
    const std::vector<std::string> digests = {std::string(32, '\x11'), std::string(32, '\x22')};
    std::vector<std::string> hashes;
    for (const auto& d : digests)
        hashes.push_back(base64(d));
    for (KeyKind kind : {KeyKind::RSA2048, KeyKind::P256}) {
        SCOPED_TRACE(kind == KeyKind::P256 ? "P-256" : "RSA");
        MockQrks mock(qrksIdentity(kind));
        auto provider = ready(mock);
        SleepRecorder sleeps;
        std::vector<std::string> signatures;
        ASSERT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", hashes, signatures), 0);
        ASSERT_EQ(signatures.size(), 2u);
        EVP_PKEY* key = qrksIdentity(kind).key.get();
        for (size_t i = 0; i < 2; ++i) {
            auto raw = decodeBase64Lines(signatures[i]);
            ASSERT_TRUE(raw);
            if (kind == KeyKind::RSA2048) {
                // RSA output equals the provider's signedhashes entry byte for byte, CRLF line
                // breaks included.
                EXPECT_EQ(signatures[i], provider->signedhashes()[i]);
                EXPECT_NE(signatures[i].find("\r\n"), std::string::npos);
                EXPECT_TRUE(verifyDigestSignature(key, EVP_sha256(), digests[i], *raw));
            } else {
                // A P-256 r and s pair is 64 bytes, whose base64 is 88 characters. Broken after 64
                // with CRLF, this gives 64 + 2 + 24 = 90.
                EXPECT_EQ(signatures[i].size(), 64u + 2u + 24u);
                EXPECT_EQ(signatures[i].substr(64, 2), "\r\n");
                EXPECT_EQ(raw->size(), 64u);
                // Checks the raw r and s form, not DER.
                EXPECT_TRUE(verifyRawEcdsa(key, digests[i], *raw));
            }
        }
    }
}

// Replies that cannot pair one good signature with each hash fail the batch
// and hand nothing on.
TEST_F(QrksBatch, SignatureMismatchesFail) {
    struct Case {
        const char* name;
        KeyKind kind;
        std::function<void(MockQrks::Behaviour&)> change;
    };
    // Counts of 1 and 3 against two hashes, 0 for an EC key, and corrupted base64 for both key
    // types.
    const std::vector<Case> cases = {
        {"fewer, RSA", KeyKind::RSA2048, [](auto& b) { b.signatureCount = 1; }},
        {"more, RSA", KeyKind::RSA2048, [](auto& b) { b.signatureCount = 3; }},
        {"none, P-256", KeyKind::P256, [](auto& b) { b.signatureCount = 0; }},
        {"no base64, RSA", KeyKind::RSA2048, [](auto& b) { b.corruptSignature = true; }},
        {"no base64, P-256", KeyKind::P256, [](auto& b) { b.corruptSignature = true; }},
    };
    const std::vector<std::string> hashes = {base64(std::string(32, '1')),
                                             base64(std::string(32, '2'))};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockQrks mock(qrksIdentity(c.kind));
        mock.update(c.change);
        auto provider = ready(mock);
        SleepRecorder sleeps;
        // Seeded with "before" to show that a failed batch leaves the caller's vector as it was
        // rather than clearing it.
        std::vector<std::string> signatures = {"before"};
        EXPECT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", hashes, signatures), 1);
        EXPECT_EQ(signatures, std::vector<std::string>{"before"});
    }
    // An EC signature that is base64 but no DER signature does not convert.
    MockQrks mock(qrksIdentity(KeyKind::P256));
    auto provider = ready(mock);
    // A waiting reply and then an OK reply with one entry that is valid base64 of 70 'x' bytes but
    // no DER signature. The count matches the single hash below, so only the conversion can fail.
    mock.queue("statusSign", ScriptedReply::json(200, R"({"status":"WAITING_FOR_START"})"));
    mock.queue("statusSign", ScriptedReply::json(200, R"({"status":"OK","signedhashes":[")" +
                                                          base64(std::string(70, 'x')) + R"("]})"));
    SleepRecorder sleeps;
    std::vector<std::string> signatures;
    EXPECT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", {hashes[0]}, signatures), 1);
    EXPECT_TRUE(signatures.empty());
}

// The identifier is fixed for a given salt and list of tagged hashes. Swapping the two hashes
// gives a different value, and an empty list still gives one.
TEST(QrksSecureId, FromSaltAndHashes) {
    const std::string salt = "0123456789ABCDEF";
    EXPECT_EQ(computeSecureID(salt, {"{SHA-256}AAAA", "{SHA-256}BBBB"}), "sDRn1kT9sU");
    // The order of the hashes matters; without hashes the salt alone counts.
    EXPECT_EQ(computeSecureID(salt, {"{SHA-256}BBBB", "{SHA-256}AAAA"}), "mXsyebN6dl");
    EXPECT_EQ(computeSecureID(salt, {}), "ISWywzKxET");
}

// Lengths -1, 0 and 63 give no value. A length of 62 returns each alphabet character exactly once,
// since sorting it yields the alphabet. Characters are drawn without repeats from the 62-character
// alphabet, which is why 63 cannot be filled.
TEST(QrksRandomString, LengthsAndDistinctCharacters) {
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int bad : {-1, 0, 63})
        EXPECT_FALSE(generateRandomString(bad).has_value()) << bad;
    auto all = generateRandomString(62);
    ASSERT_TRUE(all);
    std::string sorted = *all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, alphabet);
    std::set<std::string> salts;
    // Every 16-character salt has 16 distinct characters, all from the alphabet, and none of the
    // 200 repeats another.
    for (int i = 0; i < 200; ++i) {
        auto s = generateRandomString(16);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->size(), 16u);
        EXPECT_EQ(std::set<char>(s->begin(), s->end()).size(), 16u);
        EXPECT_EQ(s->find_first_not_of(alphabet), std::string::npos);
        salts.insert(*s);
    }
    EXPECT_EQ(salts.size(), 200u);
}

// The "code" member is matched exactly and case-sensitively against four known codes, and extra
// members are ignored. A lower-case code, a leading blank, a number, "UNDEFINED", a missing code
// and a differently named member all give the UNDEFINED key.
TEST(QrksAuthorizathor, CodesAndTheirAlerts) {
    AlertRecorder alerts;
    struct Case {
        const char* errordata;
        const char* key;
    };
    const std::vector<Case> cases = {
        {R"({"code":"QUOTA_LIMIT_EXCEEDED"})", "AUTHORIZATHOR_ERROR_CODE_QUOTA_LIMIT_EXCEEDED"},
        {R"({"code":"INTERNAL_ERROR","extra":[1,2]})", "AUTHORIZATHOR_ERROR_CODE_INTERNAL_ERROR"},
        {R"({"code":"CERT_NOT_VALID"})", "AUTHORIZATHOR_ERROR_CODE_CERT_NOT_VALID"},
        {R"({"code":"NO_CERTIFICATE_WITH_FINGERPRINT"})",
         "AUTHORIZATHOR_ERROR_CODE_NO_CERTIFICATE_WITH_FINGERPRINT"},
        {R"({"code":"quota_limit_exceeded"})", "AUTHORIZATHOR_ERROR_CODE_UNDEFINED"},
        {R"({"code":" QUOTA_LIMIT_EXCEEDED"})", "AUTHORIZATHOR_ERROR_CODE_UNDEFINED"},
        {R"({"code":3})", "AUTHORIZATHOR_ERROR_CODE_UNDEFINED"},
        {R"({"code":"UNDEFINED"})", "AUTHORIZATHOR_ERROR_CODE_UNDEFINED"},
        {R"({})", "AUTHORIZATHOR_ERROR_CODE_UNDEFINED"},
        {R"({"other":"QUOTA_LIMIT_EXCEEDED"})", "AUTHORIZATHOR_ERROR_CODE_UNDEFINED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errordata);
        // Cleared for each case, so the single-entry check sees only this call's alert, always
        // with an empty suffix.
        alerts.clear();
        Authorizathor::reportError(*parseJson(c.errordata));
        auto entries = alerts.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].alert.text, c.key);
        EXPECT_EQ(entries[0].alert.suffix, "");
    }
}
