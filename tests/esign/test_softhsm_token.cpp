// The SoftHSM2 token fixture that the token tests and the certificate-store
// tests build on: tokens in one store, objects under the asked CKA_ID.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "tests/fixtures/SoftHsmToken.h"

using namespace qb::test;

// The second token shares the first's store, so one listing shows both labels, and its slot
// appears with its id in hex in parentheses.
TEST(SoftHsmToken, MakesTokensInOneStoreWithObjectsUnderTheirId) {
    TestIdentity ca = makeCA("Token Test CA");
    CertOptions options;
    options.key = KeyKind::P256;
    TestIdentity signer = issueCert(ca, options);
    SoftHsmToken first("Card #0001", "1111");
    SoftHsmToken second(first, "Card #0002", "2222");
    second.addIdentity(signer, "a1b2", "signer");
    first.addIdentity(signer, "01", "no public key", false);

    std::string slots;
    ASSERT_EQ(runCommand(std::string("pkcs11-tool --module ") + SoftHsmToken::kModulePath + " -L",
                         &slots),
              0);
    EXPECT_NE(slots.find("Card #0001"), std::string::npos);
    EXPECT_NE(slots.find("Card #0002"), std::string::npos);
    char slot[32];
    snprintf(slot, sizeof slot, "(0x%lx)", second.slotId());
    EXPECT_NE(slots.find(slot), std::string::npos) << slots;

    // Lists a token's objects after a login with its user PIN; shellQuote keeps labels with spaces
    // and '#' as a single argument.
    auto objects = [](const SoftHsmToken& token) {
        std::string out;
        EXPECT_EQ(runCommand(std::string("pkcs11-tool --module ") + SoftHsmToken::kModulePath +
                                 " --token-label " + shellQuote(token.label()) + " --login --pin " +
                                 shellQuote(token.userPin()) + " -O",
                             &out),
                  0);
        return out;
    };
    std::string listed = objects(second);
    for (const char* kind :
         {"Private Key Object; EC", "Certificate Object", "Public Key Object; EC"}) {
        EXPECT_NE(listed.find(kind), std::string::npos) << kind << "\n" << listed;
    }
    // The private key, the certificate and the public key written for the identity each carry id
    // a1b2, which gives three matches.
    const std::regex id("ID: +a1b2");
    std::ptrdiff_t ids = std::distance(std::sregex_iterator(listed.begin(), listed.end(), id),
                                       std::sregex_iterator());
    EXPECT_EQ(ids, 3) << listed;

    // With the last argument false, addIdentity still writes the certificate but leaves out the
    // public key object.
    std::string withoutPublicKey = objects(first);
    EXPECT_EQ(withoutPublicKey.find("Public Key Object"), std::string::npos) << withoutPublicKey;
    EXPECT_NE(withoutPublicKey.find("Certificate Object"), std::string::npos);
}
