/*
 * Tests the qb URL helpers: white-space trimming, TLS version names, per-transaction logging, and
 * root-certificate pinning against the deployment's pinned public keys. The pinning tests write a
 * temporary deployment with useTestDeployment. They then pass DER bytes from the shared test PKI
 * to isPinnedRootCertificate and check both the result and the lines caught by LogCapture. The
 * last test shows that acceptVerifiedChain and acceptClientCertificateRequest depend on the flag
 * given to the URLHelper constructor.
 */
#include <gtest/gtest.h>

#include "session/URLHelper.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestTls.h"

using qb::URLHelper;
using qb::test::LogCapture;
using qb::test::TempDir;
using qb::test::TlsPki;

// The cases cover empty input, ASCII control white space, multi-byte white space at each end,
// interior white space that must stay, and byte sequences that are not white space or not valid,
// which must come back unchanged.
TEST(TrimWhitespace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\r\nkey\r\n", "key"},
        {"\xC2\x85\xC2\xA0key\xE2\x80\xA8\xE3\x80\x80", "key"},  // NEL, NBSP; LS, ideographic
        {"\xE2\x80\x80\xE2\x80\x8A"
         "a b\n\tc"
         "\xE1\x9A\x80\xE2\x80\xAF\xE2\x81\x9F",
         "a b\n\tc"},
        {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},  // zero width space is not white space
        {"\xC0\xA0key", "\xC0\xA0key"},          // an overlong blank is no character
        {"key\xC2", "key\xC2"},                  // a cut sequence stays
    };
    for (const auto& c : cases) {
        // Streaming c.in names the failing input in the failure message.
        EXPECT_EQ(qb::trimWhitespace(c.in), c.out) << c.in;
    }
}

TEST(URLHelper, NamesTheTlsVersions) {
    EXPECT_EQ(URLHelper::tlsVersionName(0x0301), "TLS 1.0");
    EXPECT_EQ(URLHelper::tlsVersionName(0x0302), "TLS 1.1");
    EXPECT_EQ(URLHelper::tlsVersionName(0x0303), "TLS 1.2");
    EXPECT_EQ(URLHelper::tlsVersionName(0x0304), "TLS 1.3");
    // DTLS codes count down from 0xFEFF, so the larger value is the older version.
    EXPECT_EQ(URLHelper::tlsVersionName(0xFEFD), "DTLS 1.2");
    EXPECT_EQ(URLHelper::tlsVersionName(0xFEFF), "DTLS 1.0");
    // A code outside the named set and an absent version both give "unknown".
    EXPECT_EQ(URLHelper::tlsVersionName(0x0300), "unknown");
    EXPECT_EQ(URLHelper::tlsVersionName(std::nullopt), "unknown");
}

TEST(URLHelper, LogsEachTransaction) {
    LogCapture log;
    // An empty metrics value writes nothing, so the capture stays empty.
    URLHelper::logTransactionMetrics({});
    EXPECT_EQ(log.text(), "");
    URLHelper helper(false);
    // An empty host and an absent version still log both lines, with an empty host name and
    // "unknown".
    helper.requestFinished({"", std::nullopt});
    helper.requestFinished({"a.example", 0x0304});
    std::string text = log.text();
    EXPECT_NE(text.find("connected to host: \n"), std::string::npos);
    EXPECT_NE(text.find("negotiated TLS protocol version: unknown\n"), std::string::npos);
    EXPECT_NE(text.find("connected to host: a.example\n"), std::string::npos);
    EXPECT_NE(text.find("negotiated TLS protocol version: TLS 1.3\n"), std::string::npos);
    // For one transaction, the host line comes before the version line.
    EXPECT_LT(text.find("connected to host: \n"),
              text.find("negotiated TLS protocol version: unknown"));
}

TEST(URLHelper, AcceptsOnlyRootsWithAPinnedKey) {
    const TlsPki& pki = TlsPki::shared();
    TempDir dir;
    qb::test::useTestDeployment(dir, "127.0.0.1", pki.pinnedKeys());
    // Each pinned key kind (RSA, P-256 and P-521) must be accepted, with its fingerprint and PEM
    // public key logged.
    for (const auto* root : {&pki.rsaRoot, &pki.p256Root, &pki.p521Root}) {
        LogCapture log;
        EXPECT_TRUE(URLHelper::isPinnedRootCertificate(root->certDer()));
        EXPECT_TRUE(log.contains("Fingerprint of root certificate: " + root->fingerprintHex()));
        EXPECT_TRUE(log.contains("Public key of root certificate:\n" + root->publicKeyPem()));
        EXPECT_FALSE(log.contains("Certificate is not tarnwick root"));
    }
    {
        LogCapture log;
        // A root outside the pinned set is refused, and the refusal log names its subject.
        EXPECT_FALSE(URLHelper::isPinnedRootCertificate(pki.otherRoot.certDer()));
        EXPECT_TRUE(
            log.contains("Fingerprint of root certificate: " + pki.otherRoot.fingerprintHex()));
        EXPECT_TRUE(
            log.contains("Certificate is not tarnwick root: /O=Quillbarrow Test/CN=Other Root"));
    }
    {
        // Not a certificate: refused without a word about a root.
        LogCapture log;
        // Bytes that do not parse as a certificate are refused before any root is logged.
        EXPECT_FALSE(URLHelper::isPinnedRootCertificate("not DER"));
        EXPECT_FALSE(URLHelper::isPinnedRootCertificate(""));
        EXPECT_FALSE(log.contains("root certificate"));
        EXPECT_FALSE(log.contains("tarnwick"));
    }
}

TEST(URLHelper, ComparesWholeKeyTextsUpToSurroundingWhiteSpace) {
    const TlsPki& pki = TlsPki::shared();
    TempDir dir;
    const std::string key = pki.rsaRoot.publicKeyPem();
    std::string rewrapped;  // the same key in lines of 76 characters
    {
        std::string b64;
        // start skips the BEGIN line and end stops at the END marker, so once newlines are dropped
        // b64 holds only the base64 body.
        size_t start = key.find('\n') + 1, end = key.find("-----END");
        for (char c : key.substr(start, end - start))
            if (c != '\n')
                b64 += c;
        rewrapped = "-----BEGIN PUBLIC KEY-----\n";
        for (size_t i = 0; i < b64.size(); i += 76)
            rewrapped += b64.substr(i, 76) + "\n";
        rewrapped += "-----END PUBLIC KEY-----\n";
    }
    struct Case {
        std::string pinned;
        bool accepted;
    } cases[] = {
        {"\n\t  " + key + "   \n\n", true},
        {rewrapped, false},
        {pki.p256Root.publicKeyPem(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pinned);
        // Each case rewrites the deployment so that this text is the only pinned key.
        qb::test::useTestDeployment(dir, "127.0.0.1", {c.pinned});
        EXPECT_EQ(URLHelper::isPinnedRootCertificate(pki.rsaRoot.certDer()), c.accepted);
    }
}

TEST(URLHelper, PinningOnlyWhenAsked) {
    const TlsPki& pki = TlsPki::shared();
    TempDir dir;
    qb::test::useTestDeployment(dir, "127.0.0.1", pki.pinnedKeys());
    const std::vector<std::string> other = {pki.otherServer.certDer(), pki.otherRoot.certDer()};
    // Chains list the server certificate first and the root last.
    const std::vector<std::string> pinned = {pki.rsaServer.certDer(), pki.rsaRoot.certDer()};
    // off accepts any chain, even an empty one, and allows client-certificate requests. on
    // requires a pinned root, refuses an empty chain and refuses a server that asks for a client
    // certificate.
    URLHelper off(false), on(true);
    EXPECT_TRUE(off.acceptVerifiedChain(other));
    EXPECT_TRUE(off.acceptVerifiedChain({}));
    EXPECT_TRUE(off.acceptClientCertificateRequest());
    EXPECT_FALSE(on.acceptVerifiedChain(other));
    EXPECT_FALSE(on.acceptVerifiedChain({}));
    EXPECT_TRUE(on.acceptVerifiedChain(pinned));
    EXPECT_FALSE(on.acceptClientCertificateRequest());
}
