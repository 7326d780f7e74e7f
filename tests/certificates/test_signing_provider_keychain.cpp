// The store provider over a fresh NSS database per test (one process per test
// under ctest, since NSS is opened once per process).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "certificates/Certificate.h"
#include "certificates/IdentityChooser.h"
#include "certificates/SigningProviderKeychain.h"
#include "platform/CertificateStore.h"
#include "platform/MessageBox.h"
#include "tests/fixtures/NssDatabase.h"
#include "tests/fixtures/ScriptedDialogs.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/fixtures/TestPki.h"

using namespace qb;
using namespace qb::test;

namespace {

// Dotted identifiers of the hash algorithms, as signHash receives them.
const char* const kSha1 = "1.3.14.3.2.26";
const char* const kSha256 = "2.16.840.1.101.3.4.2.1";
const char* const kSha384 = "2.16.840.1.101.3.4.2.2";
const char* const kSha512 = "2.16.840.1.101.3.4.2.3";

// Maps a listed identifier to its OpenSSL digest; any other text gives nullptr.
const EVP_MD* mdOf(const std::string& id) {
    if (id == kSha1)
        return EVP_sha1();
    if (id == kSha256)
        return EVP_sha256();
    if (id == kSha384)
        return EVP_sha384();
    if (id == kSha512)
        return EVP_sha512();
    return nullptr;
}

// Verifies what signHash wrote for the hash bytes, as a relying party would:
// RSA PKCS#1 v1.5 with the named digest's DigestInfo, or by verify-recover
// giving back exactly the bytes for the empty identifier; raw ECDSA over the
// bytes.
void expectVerifies(const TestIdentity& id, const std::string& hashAlgorithm,
                    const std::string& hash, const std::string& signatureText) {
    // signHash writes base64 in lines, so it is decoded with line breaks allowed.
    std::optional<std::string> signature = decodeBase64Lines(signatureText);
    ASSERT_TRUE(signature);
    // The get0 call borrows the certificate's key, so nothing here frees it.
    EVP_PKEY* key = X509_get0_pubkey(id.cert.get());
    // Any key that is not RSA is checked as raw ECDSA over the hash bytes.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EXPECT_TRUE(verifyRawEcdsa(key, hash, *signature)) << "hash algorithm " << hashAlgorithm;
    } else if (hashAlgorithm.empty()) {
        EXPECT_EQ(recoverRsaSigned(key, *signature), hash) << "no DigestInfo before the bytes";
    } else {
        EXPECT_TRUE(verifyDigestSignature(key, mdOf(hashAlgorithm), hash, *signature))
            << "hash algorithm " << hashAlgorithm;
    }
}

// Canonical PEM as Certificate writes it, the form the store and the chooser report; unreadable
// input gives an empty string.
std::string canonicalPem(const TestIdentity& id) {
    std::optional<Certificate> face = Certificate::fromPem(id.certPem());
    return face ? face->pem() : std::string();
}

// A database with a valid RSA 2048 and P-256 identity and an expired one, the
// store pointed at it, an alert presenter and a chooser that record what they were asked.
class KeychainProviderTest : public testing::Test {
  protected:
    // The expired identity was valid from 20 days ago until one day ago, and has its key usage
    // cleared.
    void SetUp() override {
        CertOptions expiredOptions;
        expiredOptions.commonName = "Expired Signer";
        expiredOptions.notBeforeOffset = -20 * 86400;
        expiredOptions.notAfterOffset = -86400;
        expiredOptions.keyUsage.reset();
        expired = issueCert(ca, expiredOptions);
        // A fatal failure in SetUp keeps the test body from running against the wrong store.
        ASSERT_TRUE(CertificateStore::setLocation(db.location()))
            << "each test needs a process of its own";
        // Alerts are sorted by isError, so tests can tell error alerts from plain messages.
        MessageBox::setPresenter([this](const Alert& alert) {
            (alert.isError ? errors : messages).push_back(alert.text);
        });
        // Records every request and answers with the current choice; choice starts empty, which
        // selectCertificate reports as cancelled (1).
        setIdentityChooser([this](const IdentityChooserRequest& r) {
            requests.push_back(r);
            return choice;
        });
    }
    // Clears both global hooks so no lambda capturing this fixture outlives it.
    void TearDown() override {
        MessageBox::setPresenter(nullptr);
        setIdentityChooser(nullptr);
    }

    // The import order rsa, ec, expired is the store order the offer test expects.
    void fill() {
        db.importIdentity(rsa, "rsa");
        db.importIdentity(ec, "ec");
        db.importIdentity(expired, "expired");
    }

    // Members initialize in declaration order, so ca exists before rsa and ec are issued from it;
    // expired needs options and is issued in SetUp.
    TestIdentity ca = makeCA("Keychain Test Root");
    TestIdentity rsa = issueCert(ca, KeyKind::RSA2048, "RSA Signer");
    TestIdentity ec = issueCert(ca, KeyKind::P256, "EC Signer");
    TestIdentity expired;
    NssDatabase db;

    std::vector<std::string> messages;
    std::vector<std::string> errors;
    std::vector<IdentityChooserRequest> requests;
    std::optional<std::size_t> choice;
};

}  // namespace

TEST_F(KeychainProviderTest, SignsEveryHashIdentifierWithRsaAndEcKeys) {
    fill();
    // Hash lengths match their digests, 20, 32, 48 and 64 bytes, and the empty identifier takes 35
    // bytes that are signed with no DigestInfo.
    struct Case {
        std::string id;
        size_t length;
    } cases[] = {{kSha1, 20}, {kSha256, 32}, {kSha384, 48}, {kSha512, 64}, {"", 35}};
    for (const TestIdentity* identity : {&rsa, &ec}) {
        SigningProviderKeychain provider;
        // 0 means the certificate was found and becomes the one signHash uses.
        ASSERT_EQ(provider.findCertificate(identity->certPem()), 0);
        for (const Case& c : cases) {
            std::string hash = randomBytes(c.length);
            std::string signature;
            ASSERT_EQ(provider.signHash(c.id, base64(hash), signature), 0)
                << c.id << " " << (errors.empty() ? "" : errors.back());
            expectVerifies(*identity, c.id, hash, signature);
            if (identity == &ec) {
                // Raw r || s for P-256: 64 bytes, 88 base64 characters in 64 + 24.
                EXPECT_EQ(decodeBase64Lines(signature).value_or("").size(), 64u);
                ASSERT_EQ(signature.size(), 90u);
                // The line break falls after the first 64 base64 characters.
                EXPECT_EQ(signature.find("\r\n"), 64u);
            }
        }
    }
    // No error alert may appear across all ten signatures of either key.
    EXPECT_TRUE(errors.empty());
}

TEST_F(KeychainProviderTest, BadHashesFailWithAnAlertOnlyFromTheSigningCall) {
    fill();
    SigningProviderKeychain provider;
    ASSERT_EQ(provider.findCertificate(rsa.certPem()), 0);
    std::string digest = base64(randomBytes(32));
    // Every case returns 2 and leaves the signature untouched. Only the SHA-1 case, with a hash
    // that decodes and an identifier on the list, reaches the signing call and raises one alert
    // there. The line break, the bad base64 and both unlisted identifiers are refused earlier,
    // with no alert.
    struct Case {
        std::string id;
        std::string hash;
        bool alert;
    } cases[] = {
        {kSha256, digest.substr(0, 20) + "\r\n" + digest.substr(20), false},  // line break
        {kSha256, "not base64!", false},
        {std::string(kSha256) + " ", digest, false},  // unlisted identifier
        {"2.16.840.1.101.3.4.2.4", digest, false},
        {kSha1, digest, true},  // 32 bytes for SHA-1: the signing call refuses it
    };
    for (const Case& c : cases) {
        std::string signature = "untouched";
        errors.clear();
        EXPECT_EQ(provider.signHash(c.id, c.hash, signature), 2) << c.id << " " << c.hash;
        EXPECT_EQ(signature, "untouched");
        EXPECT_EQ(errors.size(), c.alert ? 1u : 0u) << c.id << " " << c.hash;
    }
    std::vector<std::string> signatures = {"untouched"};
    // Signing several hashes at once returns -1 here and leaves the output vector as it was.
    EXPECT_EQ(provider.signHashes(kSha256, {digest}, signatures), -1);
    EXPECT_EQ(signatures, std::vector<std::string>{"untouched"});
}

TEST_F(KeychainProviderTest, FindsByFingerprintIgnoringValidityAndFilters) {
    fill();
    SigningProviderKeychain provider;
    // Expired, and without key usage: no filter would pass it.
    EXPECT_EQ(provider.findCertificate(expired.certPem()), 0);
    std::string signature;
    std::string hash = randomBytes(32);
    ASSERT_EQ(provider.signHash(kSha256, base64(hash), signature), 0);
    expectVerifies(expired, kSha256, hash, signature);

    SigningProviderKeychain other;
    // Each 2 is a failure: a certificate of no stored identity, unparsable text, and a signing
    // call with no certificate found or chosen.
    EXPECT_EQ(other.findCertificate(ca.certPem()), 2);  // in no identity
    EXPECT_EQ(other.findCertificate("not a certificate"), 2);
    EXPECT_EQ(other.signHash(kSha256, base64(hash), signature), 2);  // nothing chosen
}

TEST_F(KeychainProviderTest, OffersWhatPassesFiltersAndValidityInStoreOrder) {
    fill();
    SigningProviderKeychain provider;
    std::string certificate = "before";

    // Validity on: the expired identity is not offered.
    EXPECT_EQ(provider.selectCertificate(true, {}, certificate), 1);  // chooser cancelled
    EXPECT_EQ(certificate, "before");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].message, "Please, select certificate!");
    EXPECT_EQ(requests[0].alternateButtonTitle, "Cancel");
    EXPECT_EQ(requests[0].defaultButtonTitle, "OK");
    ASSERT_EQ(requests[0].identities.size(), 2u);
    EXPECT_EQ(requests[0].identities[0].certificatePem, canonicalPem(rsa));
    EXPECT_EQ(requests[0].identities[1].certificatePem, canonicalPem(ec));
    EXPECT_EQ(requests[0].identities[0].tokenName, "NSS Certificate DB");

    // No filter and validity off: every identity.
    choice = 2;
    EXPECT_EQ(provider.selectCertificate(false, {}, certificate), 0);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].identities.size(), 3u);
    EXPECT_EQ(certificate, canonicalPem(expired));

    // A filter narrows the offer.
    Filter byFingerprint;
    byFingerprint.fingerprint = ec.fingerprintHex();
    choice = 0;
    EXPECT_EQ(provider.selectCertificate(false, {byFingerprint}, certificate), 0);
    // requests keeps every earlier request, so the newest one is at the back.
    ASSERT_EQ(requests.back().identities.size(), 1u);
    EXPECT_EQ(certificate, canonicalPem(ec));
    std::string hash = randomBytes(48);
    std::string signature;
    // A certificate chosen through the chooser is the one signHash then uses.
    ASSERT_EQ(provider.signHash(kSha384, base64(hash), signature), 0);
    expectVerifies(ec, kSha384, hash, signature);
    EXPECT_TRUE(messages.empty());
}

// Two windows, each with its provider, find their certificates and sign at
// once: the store and the certificates read from it are shared.
TEST_F(KeychainProviderTest, TwoWindowsFindAndSignAtOnce) {
    fill();
    std::atomic<int> alerts{0};
    // Replaces the fixture's vectors with an atomic counter that both threads can increment.
    MessageBox::setPresenter([&](const Alert&) { ++alerts; });
    Filter nonRepudiation;
    nonRepudiation.keyUsage = KeyUsage{};
    nonRepudiation.keyUsage->nonRepudiation = true;
    std::atomic<int> failures{0};
    auto window = [&](const TestIdentity* identity) {
        for (int round = 0; round < 10; ++round) {
            SigningProviderKeychain provider;
            std::vector<StoreIdentity> offered =
                SigningProviderKeychain::findIdentities(true, {nonRepudiation});
            std::string hash = randomBytes(32);
            std::string signature;
            bool signedHash = provider.findCertificate(identity->certPem()) == 0 &&
                              provider.signHash(kSha256, base64(hash), signature) == 0;
            std::optional<std::string> bytes = decodeBase64Lines(signature);
            EVP_PKEY* key = X509_get0_pubkey(identity->cert.get());
            bool verifies =
                bytes && (identity == &rsa ? verifyDigestSignature(key, EVP_sha256(), hash, *bytes)
                                           : verifyRawEcdsa(key, hash, *bytes));
            // Failures are counted inside the threads and checked once both have joined.
            if (offered.size() != 2 || !signedHash || !verifies)
                ++failures;
        }
    };
    std::thread first(window, &rsa);
    std::thread second(window, &ec);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(alerts.load(), 0);
}

TEST_F(KeychainProviderTest, NothingToChooseShowsNoCertificateFound) {
    // A certificate stored without its key is no identity, so there is nothing to offer: the plain
    // message appears, the chooser is never asked, and finding it fails.
    db.importCertificate(rsa, "certificate without key");
    SigningProviderKeychain provider;
    std::string certificate;
    EXPECT_EQ(provider.selectCertificate(false, {}, certificate), 1);
    EXPECT_EQ(messages, std::vector<std::string>{"No certificate found!"});
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(provider.findCertificate(rsa.certPem()), 2);
}

TEST_F(KeychainProviderTest, WithoutAChooserTheChoiceFails) {
    fill();
    setIdentityChooser(nullptr);
    SigningProviderKeychain provider;
    std::string certificate;
    // With no chooser installed, selection is a failure (2), not a cancel (1), and the certificate
    // text stays empty.
    EXPECT_EQ(provider.selectCertificate(false, {}, certificate), 2);
    EXPECT_TRUE(certificate.empty());
}

TEST(KeychainProviderPassword, DatabasePasswordIsAskedWithThePinDialogAndCancelIsNoFailure) {
    TestIdentity ca = makeCA("Password Test Root");
    TestIdentity rsa = issueCert(ca, KeyKind::RSA2048, "RSA Signer");
    // The database is protected by this password, so the store asks for it through the PIN dialog.
    NssDatabase db("db secret");
    db.importIdentity(rsa, "rsa");
    ASSERT_TRUE(CertificateStore::setLocation(db.location()));
    std::vector<std::string> alerts;
    MessageBox::setPresenter([&](const Alert& alert) { alerts.push_back(alert.text); });
    setIdentityChooser([](const IdentityChooserRequest&) { return std::optional<std::size_t>(0); });
    ScriptedDialogs dialogs;
    // The first two prompts are cancelled: the first select returns 1 and the find returns 2. The
    // third answers, so the second select succeeds; all three prompts name the NSS token.
    dialogs.pinAnswers = {std::nullopt, std::nullopt, "db secret"};

    SigningProviderKeychain provider;
    std::string certificate = "before";
    EXPECT_EQ(provider.selectCertificate(false, {}, certificate), 1);
    EXPECT_EQ(certificate, "before");
    EXPECT_EQ(provider.findCertificate(rsa.certPem()), 2);
    EXPECT_EQ(provider.selectCertificate(false, {}, certificate), 0);
    EXPECT_EQ(certificate, canonicalPem(rsa));
    EXPECT_EQ(dialogs.pinTargets, std::vector<std::string>(3, "NSS Certificate DB"));
    std::string hash = randomBytes(32);
    std::string signature;
    ASSERT_EQ(provider.signHash(kSha256, base64(hash), signature), 0);
    expectVerifies(rsa, kSha256, hash, signature);
    EXPECT_TRUE(alerts.empty());
    // This test has no fixture, so it clears the global hooks itself.
    MessageBox::setPresenter(nullptr);
    setIdentityChooser(nullptr);
}
