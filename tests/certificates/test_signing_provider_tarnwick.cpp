// The composite provider over an NSS database in which SoftHSM2 tokens are
// registered the way a card middleware registers its cards. One process per
// test (ctest), since NSS is opened once per process.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "certificates/ModuleFinders.h"
#include "certificates/SigningProviderTarnwick.h"
#include "platform/CertificateStore.h"
#include "platform/MessageBox.h"
#include "tests/fixtures/NssDatabase.h"
#include "tests/fixtures/ScriptedDialogs.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/fixtures/SoftHsmToken.h"
#include "tests/fixtures/TestPki.h"

using namespace qb;
using namespace qb::test;

namespace {

const char* const kSha256 = "2.16.840.1.101.3.4.2.1";
const char* const kSha256DigestInfo =
    "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20";

// A card "Card #0001" and a token "card #0002" (lower case) of one SoftHSM2
// store, registered in the database like a middleware's module, and an identity
// in the database itself.
class CompositeProviderTest : public testing::Test {
  protected:
    void SetUp() override {
        card.addIdentity(onCard, "01", "card key");
        lowerCase.addIdentity(onLowerCase, "02", "other key");
        db.importIdentity(inDatabase, "database key");
        db.addModule("Card Middleware", SoftHsmToken::kModulePath);
        ASSERT_TRUE(CertificateStore::setLocation(db.location()))
            << "each test needs a process of its own";
        MessageBox::setPresenter([this](const Alert& alert) { alerts.push_back(alert.text); });
    }
    void TearDown() override { MessageBox::setPresenter(nullptr); }

    std::unique_ptr<SigningProviderTarnwick> composite(CardModulePaths paths) {
        return std::make_unique<SigningProviderTarnwick>(
            this, std::make_unique<SigningProviderKeychain>(), std::move(paths));
    }
    static CardModulePaths safeNetAt(const std::string& path) {
        CardModulePaths paths;
        paths.gemalto = {"/nonexistent/libgclib.so"};
        paths.safeNet = {path};
        return paths;
    }

    // Signs one SHA-256 hash; the signature must verify with the identity's key.
    void expectSigns(SigningProvider& provider, const TestIdentity& identity) {
        std::string digest = randomBytes(32);
        std::string signature;
        ASSERT_EQ(provider.signHash(kSha256, base64(digest), signature), 0);
        std::optional<std::string> bytes = decodeBase64Lines(signature);
        ASSERT_TRUE(bytes);
        std::optional<std::string> signedBytes =
            recoverRsaSigned(X509_get0_pubkey(identity.cert.get()), *bytes);
        EXPECT_EQ(signedBytes, std::string(kSha256DigestInfo, 19) + digest);
    }

    TestIdentity ca = makeCA("Composite Test Root");
    TestIdentity onCard = issueCert(ca, KeyKind::RSA2048, "Card Holder");
    TestIdentity onLowerCase = issueCert(ca, KeyKind::RSA2048, "Other Holder");
    TestIdentity inDatabase = issueCert(ca, KeyKind::RSA2048, "Database Holder");
    SoftHsmToken card{"Card #0001"};
    SoftHsmToken lowerCase{card, "card #0002"};
    NssDatabase db;
    ScriptedDialogs dialogs;
    std::vector<std::string> alerts;
};

}  // namespace

TEST(CardFamily, ExactCaseSensitivePrefixesOfTheTokenName) {
    struct Case {
        const char* path;
        CardFamily family;
    } cases[] = {
        {"Gemalto smartcard GemP15-1 (0)", CardFamily::Gemalto},
        {"GemP15-1 reader", CardFamily::Gemalto},
        {"Gemalto smartcard Card #12", CardFamily::SafeNet},
        {"Card #0001", CardFamily::SafeNet},
        {"card #0001", CardFamily::None},
        {"gemp15-1", CardFamily::None},
        {"gemalto smartcard card #1", CardFamily::None},
        {" Card #1", CardFamily::None},
        {"NSS Certificate DB", CardFamily::None},
        {"", CardFamily::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cardFamilyOfKeychainPath(c.path), c.family) << c.path;
}

TEST_F(CompositeProviderTest, CardSignsThroughItsOwnModuleAndPinPromptThenTheStoreAgain) {
    dialogs.pinAnswers = {"1234", "1234"};
    auto provider = composite(safeNetAt(SoftHsmToken::kModulePath));
    ASSERT_EQ(provider->findCertificate(onCard.certPem()), 0);
    // The store logged in to the card to take its key.
    ASSERT_EQ(dialogs.pinTargets, std::vector<std::string>{"Card #0001"});

    provider->beginSigning(2);
    expectSigns(*provider, onCard);
    // The card's module asked for the PIN again, although the card was logged in.
    EXPECT_EQ(dialogs.pinTargets.size(), 2u);
    expectSigns(*provider, onCard);
    EXPECT_EQ(dialogs.pinTargets.size(), 2u);
    provider->endSigning();

    // The module that NSS shares with the signer still works for the store.
    expectSigns(*provider, onCard);
    EXPECT_EQ(dialogs.pinTargets.size(), 2u);
    EXPECT_TRUE(alerts.empty());
}

TEST_F(CompositeProviderTest, CancelledCardPinEndsTheHashWithOne) {
    dialogs.pinAnswers = {"1234", std::nullopt};
    auto provider = composite(safeNetAt(SoftHsmToken::kModulePath));
    ASSERT_EQ(provider->findCertificate(onCard.certPem()), 0);
    provider->beginSigning(1);
    std::string signature = "untouched";
    EXPECT_EQ(provider->signHash(kSha256, base64(randomBytes(32)), signature), 1);
    EXPECT_EQ(signature, "untouched");
    provider->endSigning();
}

TEST_F(CompositeProviderTest, WhenTheCardModuleCannotBeUsedTheStoreSigns) {
    TempDir dir;
    writeFile(dir.file("libeTPkcs11.so"), "not a shared library");
    std::string store = SoftHsmToken::kModulePath;
    std::optional<std::string> openSC = openSCModulePath();
    ASSERT_TRUE(openSC) << "OpenSC's module is installed with the test packages";
    struct Case {
        std::string what;
        CardModulePaths paths;
        const TestIdentity* identity;
    } cases[] = {
        // The SafeNet module is missing; the Gemalto one is never tried.
        {"missing module", {{store}, {dir.file("absent.so")}}, &onCard},
        {"module that does not load", safeNetAt(dir.file("libeTPkcs11.so")), &onCard},
        // OpenSC without a reader: the module loads, the certificate is not on it.
        {"certificate not on the token", safeNetAt(qb::kOpenSCModulePaths.front()), &onCard},
        {"lower-case token name", safeNetAt(store), &onLowerCase},
        {"database identity", safeNetAt(store), &inDatabase},
    };
    // The store logs in to each token once; the card modules would ask again.
    dialogs.pinAnswers = {"1234", "1234"};
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto provider = composite(c.paths);
        ASSERT_EQ(provider->findCertificate(c.identity->certPem()), 0);
        size_t asked = dialogs.pinTargets.size();
        provider->beginSigning(1);
        expectSigns(*provider, *c.identity);
        provider->endSigning();
        EXPECT_EQ(dialogs.pinTargets.size(), asked) << "no card module asked for a PIN";
    }
    EXPECT_TRUE(alerts.empty());
}

TEST_F(CompositeProviderTest, NoHashesLoadNoModule) {
    dialogs.pinAnswers = {"1234"};
    auto provider = composite(safeNetAt(SoftHsmToken::kModulePath));
    ASSERT_EQ(provider->findCertificate(onCard.certPem()), 0);
    provider->beginSigning(0);
    expectSigns(*provider, onCard);  // through the store: no second PIN prompt
    EXPECT_EQ(dialogs.pinTargets.size(), 1u);
    provider->endSigning();
    std::vector<std::string> signatures;
    EXPECT_EQ(provider->signHashes(kSha256, {base64(randomBytes(32))}, signatures), -1);
    EXPECT_TRUE(signatures.empty());
}
