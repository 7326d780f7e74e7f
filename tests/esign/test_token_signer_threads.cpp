// Token signers of several windows at once, and the certificate store reading
// the same token: one module shared by threads of ours and by NSS.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "esign/DialogBridges.h"
#include "esign/HashAlgorithm.h"
#include "platform/CertificateStore.h"
#include "tests/fixtures/NssDatabase.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/fixtures/SoftHsmToken.h"
#include "tests/fixtures/TokenSigner.h"

using namespace qb::test;

namespace {

const char* const kSha256 = "2.16.840.1.101.3.4.2.1";

// Answers every PIN prompt with the PIN, from any thread.
class PinForEveryPrompt {
  public:
    explicit PinForEveryPrompt(const std::string& pin) {
        esign::setDialogBridges(
            [pin](const std::string&) { return std::optional<std::string>(pin); }, nullptr);
    }
    ~PinForEveryPrompt() { esign::setDialogBridges(nullptr, nullptr); }
    PinForEveryPrompt(const PinForEveryPrompt&) = delete;
    PinForEveryPrompt& operator=(const PinForEveryPrompt&) = delete;
};

// Signs count SHA-256 hashes; answers how many gave a signature that verifies.
int signAndVerify(pSigningProviderPKCS11 signer, const TestIdentity& id, int count) {
    const std::string prefix(esign::findHashAlgorithm(kSha256)->digestInfoPrefix);
    int good = 0;
    for (int i = 0; i < count; ++i) {
        std::string hash = randomBytes(32);
        if (SigningProviderPKCS11_signHash(signer, kSha256, base64(hash).c_str()) != 0)
            continue;
        auto signature = decodeBase64Lines(SigningProviderPKCS11_getSignature(signer));
        auto recovered = signature ? recoverRsaSigned(id.key.get(), *signature) : std::nullopt;
        good += recovered && *recovered == prefix + hash ? 1 : 0;
    }
    return good;
}

struct TokenWithSigner {
    TestIdentity ca = makeCA("Threads Test CA");
    TestIdentity signer = issueCert(ca, KeyKind::RSA2048, "Threads Signer");
    SoftHsmToken token{"Shared Card"};

    TokenWithSigner() { token.addIdentity(signer, "01", "signer"); }

    // A signer of one window with the certificate found on the token.
    TokenSigner open() const {
        TokenSigner s = openTokenSigner(SoftHsmToken::kModulePath);
        EXPECT_EQ(SigningProviderPKCS11_findCertificate(s.get(), tokenPem(signer).c_str()), 0);
        return s;
    }
};

}  // namespace

// Each signer logs in and out for every hash; none may take the module's
// state or the token's login from under another.
TEST(TokenSignerThreads, SignersOnOneModuleEachSignEveryHash) {
    TokenWithSigner shared;
    PinForEveryPrompt pin(shared.token.userPin());
    const int kHashes = 100;
    for (int signers : {2, 8}) {
        SCOPED_TRACE(std::to_string(signers) + " signers");
        std::vector<TokenSigner> opened;
        for (int i = 0; i < signers; ++i)
            opened.push_back(shared.open());
        std::vector<int> good(signers, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < signers; ++i) {
            threads.emplace_back([&, i] {
                good[i] = signAndVerify(opened[i].get(), shared.signer, kHashes);
                SigningProviderPKCS11_clearPINs(opened[i].get());
            });
        }
        for (auto& t : threads)
            t.join();
        for (int i = 0; i < signers; ++i)
            EXPECT_EQ(good[i], kHashes) << "signer " << i;
    }
}

// The certificate store loads the same module through NSS, which lists the
// token's certificates while a window signs with it.
TEST(TokenSignerThreads, SignerAndCertificateStoreUseTheTokenAtOnce) {
    TokenWithSigner shared;
    PinForEveryPrompt pin(shared.token.userPin());
    NssDatabase db;
    db.addModule("Shared Card Module", SoftHsmToken::kModulePath);
    ASSERT_TRUE(qb::CertificateStore::setLocation(db.location()));

    // The signer first, as when a window signs before the store is opened.
    TokenSigner signer = shared.open();
    std::atomic<bool> signing{true};
    std::atomic<int> listings{0};
    std::atomic<int> found{0};
    std::thread store([&] {
        while (signing.load() || listings.load() < 5) {
            int onToken = 0;
            for (const auto& identity : qb::CertificateStore::identities())
                onToken += identity.certificate()->der() == shared.signer.certDer() ? 1 : 0;
            ++listings;
            found += onToken == 1 ? 1 : 0;
        }
    });
    const int good = signAndVerify(signer.get(), shared.signer, 100);
    signing = false;
    store.join();
    EXPECT_EQ(good, 100);
    EXPECT_EQ(found.load(), listings.load()) << "every listing shows the token's identity once";
}
