// The native token signer against SoftHSM2 tokens, through its flat interface
// as the application drives it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "esign/DialogBridges.h"
#include "esign/HashAlgorithm.h"
#include "esign/PKCS11Module.h"
#include "tests/fixtures/ScriptedDialogs.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/fixtures/SoftHsmToken.h"
#include "tests/fixtures/TokenSigner.h"

using namespace qb::test;

// Certificates read from PEM text in this process, counted on their way to
// OpenSSL: the signer reads the chosen certificate through here.
static std::atomic<int> pemCertificatesRead{0};

extern "C" X509* PEM_read_bio_X509(BIO* bio, X509** out, pem_password_cb* callback, void* data) {
    using Read = X509* (*)(BIO*, X509**, pem_password_cb*, void*);
    static const Read openssl = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "PEM_read_bio_X509"));
    ++pemCertificatesRead;
    return openssl(bio, out, callback, data);
}

namespace {

const char* const kSha1 = "1.3.14.3.2.26";
const char* const kSha256 = "2.16.840.1.101.3.4.2.1";
const char* const kSha384 = "2.16.840.1.101.3.4.2.2";
const char* const kSha512 = "2.16.840.1.101.3.4.2.3";

const TestIdentity& ca() {
    static TestIdentity identity = makeCA("Token Test CA");
    return identity;
}

const TestIdentity& identity(KeyKind kind, const std::string& name) {
    static std::map<std::string, TestIdentity> made;
    auto it = made.find(name);
    if (it == made.end())
        it = made.emplace(name, issueCert(ca(), kind, name)).first;
    return it->second;
}

const TestIdentity& rsaSigner() {
    return identity(KeyKind::RSA2048, "RSA Signer");
}
const TestIdentity& ecSigner() {
    return identity(KeyKind::P256, "EC Signer");
}

bool isRsa(const TestIdentity& id) {
    return EVP_PKEY_get_base_id(id.key.get()) == EVP_PKEY_RSA;
}

// Token labels in the order the module lists their slots.
std::vector<std::string> tokenLabelsInSlotOrder() {
    std::string out;
    runCommand(std::string("pkcs11-tool --module ") + SoftHsmToken::kModulePath + " -L", &out);
    std::vector<std::string> labels;
    const std::regex label("token label *: (.*)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), label);
         it != std::sregex_iterator(); ++it) {
        labels.push_back((*it)[1].str());
    }
    return labels;
}

// The labels of the token's private keys in the order the module lists them
// to this process now (SoftHSM2's order changes after writes), read through a
// session of the test's own.
std::vector<std::string> privateKeyLabels(const SoftHsmToken& token) {
    esign::PKCS11Module module;
    std::vector<std::string> labels;
    if (!module.load(SoftHsmToken::kModulePath))
        return labels;
    CK_FUNCTION_LIST_PTR f = module.functions();
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(token.slotId(), CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
        CKR_OK) {
        return labels;
    }
    std::string pin = token.userPin();
    f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search = {CKA_CLASS, &keyClass, sizeof keyClass};
    std::vector<CK_OBJECT_HANDLE> keys;
    if (f->C_FindObjectsInit(session, &search, 1) == CKR_OK) {
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        while (f->C_FindObjects(session, &key, 1, &found) == CKR_OK && found == 1)
            keys.push_back(key);
        f->C_FindObjectsFinal(session);
    }
    for (CK_OBJECT_HANDLE key : keys) {
        char label[64] = {};
        CK_ATTRIBUTE attribute = {CKA_LABEL, label, sizeof label};
        if (f->C_GetAttributeValue(session, key, &attribute, 1) == CKR_OK)
            labels.emplace_back(label, attribute.ulValueLen);
    }
    f->C_Logout(session);
    f->C_CloseSession(session);
    return labels;
}

// The signature that a C_Sign call in the spy's journal gave back; empty for
// a call that asked for its length only.
std::string signatureOf(const Pkcs11Spy::Call& call) {
    std::string bytes;
    size_t out = call.text.find("[out] pSignature");
    if (call.name != "C_Sign" || out == std::string::npos)
        return bytes;
    std::istringstream lines(call.text.substr(out));
    std::string line;
    std::getline(lines, line);
    const std::regex hexLine("^ +[0-9A-Fa-f]{8}  ((?:[0-9A-Fa-f]{2} )+)");
    std::smatch match;
    while (std::getline(lines, line) && std::regex_search(line, match, hexLine)) {
        std::istringstream hex(match[1].str());
        unsigned int byte = 0;
        while (hex >> std::hex >> byte)
            bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
}

class TokenSignerTest : public testing::Test {
  protected:
    // Chooses the identity's certificate on the signer.
    void choose(pSigningProviderPKCS11 signer, const TestIdentity& id) {
        std::string pem = tokenPem(id);
        dialogs.choose = [pem](const std::vector<std::string>&) { return pem; };
        ASSERT_EQ(SigningProviderPKCS11_selectCertificate(signer, 0, "[]"), 0);
        ASSERT_EQ(SigningProviderPKCS11_getCertificate(signer), pem);
    }

    // A signer on the module with the identity chosen and the token's PIN ready
    // for the first prompt.
    TokenSigner signerWithChoice(const SoftHsmToken& token, const TestIdentity& id,
                                 const std::string& modulePath = SoftHsmToken::kModulePath) {
        TokenSigner signer = openTokenSigner(modulePath);
        choose(signer.get(), id);
        dialogs.pinAnswers = {token.userPin()};
        return signer;
    }

    // Signs the hash and checks the signature with the identity's public key.
    void signAndVerify(pSigningProviderPKCS11 signer, const TestIdentity& id,
                       const std::string& oid, const std::string& hash) {
        ASSERT_EQ(SigningProviderPKCS11_signHash(signer, oid.c_str(), base64(hash).c_str()), 0)
            << oid;
        auto signature = decodeBase64Lines(SigningProviderPKCS11_getSignature(signer));
        ASSERT_TRUE(signature);
        if (isRsa(id)) {
            const esign::HashAlgorithm* algorithm = esign::findHashAlgorithm(oid);
            ASSERT_NE(algorithm, nullptr);
            auto recovered = recoverRsaSigned(id.key.get(), *signature);
            ASSERT_TRUE(recovered) << oid;
            EXPECT_EQ(*recovered, std::string(algorithm->digestInfoPrefix) + hash) << oid;
        } else {
            EXPECT_EQ(signature->size(), 64u);
            EXPECT_TRUE(verifyRawEcdsa(id.key.get(), hash, *signature)) << oid;
        }
    }

    ScriptedDialogs dialogs;
};

TEST_F(TokenSignerTest, SignaturesVerifyForEveryHashIdentifier) {
    SoftHsmToken token("Card #0001");
    token.addIdentity(rsaSigner(), "01", "rsa");
    token.addIdentity(ecSigner(), "02", "ec");
    const std::vector<std::pair<std::string, size_t>> hashes = {
        {kSha1, 20}, {kSha256, 32}, {kSha384, 48}, {kSha512, 64}, {"", 32}, {"", 7}};

    for (const TestIdentity* id : {&rsaSigner(), &ecSigner()}) {
        SCOPED_TRACE(isRsa(*id) ? "RSA" : "EC");
        TokenSigner signer = openTokenSigner(SoftHsmToken::kModulePath);
        ASSERT_EQ(SigningProviderPKCS11_isInitialized(signer.get()), 1);
        choose(signer.get(), *id);
        dialogs.pinAnswers = {token.userPin()};
        dialogs.pinTargets.clear();
        for (const auto& [oid, length] : hashes) {
            signAndVerify(signer.get(), *id, oid, randomBytes(length));
        }
        // Asked once, with the token's label as the token gives it.
        EXPECT_EQ(dialogs.pinTargets, std::vector<std::string>{padded32("Card #0001")});
    }
}

TEST_F(TokenSignerTest, RsaSha256SignsTheDigestInfoOf51Bytes) {
    SoftHsmToken token("Card #0001");
    token.addIdentity(rsaSigner(), "01", "rsa");
    TokenSigner signer = signerWithChoice(token, rsaSigner());
    std::string hash = randomBytes(32);
    ASSERT_EQ(SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(hash).c_str()), 0);
    auto recovered =
        recoverRsaSigned(rsaSigner().key.get(),
                         *decodeBase64Lines(SigningProviderPKCS11_getSignature(signer.get())));
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->size(), 51u);
    EXPECT_EQ(recovered->substr(19), hash);
}

TEST_F(TokenSignerTest, HashThatDoesNotFitFailsBeforeAnyTokenCall) {
    SoftHsmToken token("Card #0001");
    token.addIdentity(rsaSigner(), "01", "rsa");
    Pkcs11Spy spy(SoftHsmToken::kModulePath);
    TokenSigner signer = signerWithChoice(token, rsaSigner(), Pkcs11Spy::kSpyPath);
    size_t callsBefore = spy.calls().size();
    ASSERT_GT(callsBefore, 0u);

    struct Case {
        const char* name;
        std::string oid;
        std::string hashBase64;
    };
    const std::vector<Case> cases = {
        {"SHA-256 with 20 bytes", kSha256, base64(randomBytes(20))},
        {"SHA-1 with 32 bytes", kSha1, base64(randomBytes(32))},
        {"SHA-512 with 48 bytes", kSha512, base64(randomBytes(48))},
        {"unlisted identifier", "1.2.840.113549.2.5", base64(randomBytes(16))},
        {"identifier with a trailing blank", std::string(kSha256) + " ", base64(randomBytes(32))},
        {"not base64", kSha256, "not base64!"},
        {"base64 with a line break", "", base64(randomBytes(24)).insert(16, "\r\n")},
        {"empty hash, empty identifier", "", ""},
        {"empty hash, SHA-256", kSha256, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SigningProviderPKCS11_signHash(signer.get(), c.oid.c_str(), c.hashBase64.c_str()),
                  2)
            << c.name;
    }
    EXPECT_EQ(spy.calls().size(), callsBefore);
    EXPECT_TRUE(dialogs.pinTargets.empty());

    // The spy does see a hash that fits.
    EXPECT_EQ(
        SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()), 0);
    auto calls = spy.calls();
    EXPECT_GT(calls.size(), callsBefore);
    EXPECT_NE(std::find(calls.begin() + callsBefore, calls.end(), "C_Sign"), calls.end());
}

TEST_F(TokenSignerTest, KeyUnderAnotherIdIsFoundThroughItsPublicKeyOnce) {
    for (const TestIdentity* id : {&rsaSigner(), &ecSigner()}) {
        SCOPED_TRACE(isRsa(*id) ? "RSA" : "EC");
        SoftHsmToken token("Card #0001");
        // Another key pair first, so the search has to compare keys.
        const TestIdentity& other = isRsa(*id) ? ecSigner() : identity(KeyKind::RSA2048, "Other");
        token.addIdentity(other, "a0", "other");
        token.addCertificate(*id, "01", "signer");
        token.addPrivateKey(*id, "c0ffee", "signer");
        token.addPublicKey(*id, "c0ffee", "signer");
        TokenSigner signer = signerWithChoice(token, *id);

        testing::internal::CaptureStderr();
        signAndVerify(signer.get(), *id, kSha256, randomBytes(32));
        std::string first = testing::internal::GetCapturedStderr();
        EXPECT_NE(first.find("[WARN ] private key not found with id: 01"), std::string::npos)
            << first;
        EXPECT_NE(first.find("[INFO ] private key found with id: C0FFEE"), std::string::npos);

        testing::internal::CaptureStderr();
        signAndVerify(signer.get(), *id, kSha256, randomBytes(32));
        std::string second = testing::internal::GetCapturedStderr();
        EXPECT_EQ(second.find("not found"), std::string::npos) << second;
        EXPECT_NE(second.find("[INFO ] private key found with id: C0FFEE"), std::string::npos);
    }
}

TEST_F(TokenSignerTest, KeyWithoutPublicKeyObjectUnderAnotherIdIsNotFound) {
    SoftHsmToken token("Card #0001");
    token.addCertificate(rsaSigner(), "01", "signer");
    token.addPrivateKey(rsaSigner(), "02", "signer");
    TokenSigner signer = signerWithChoice(token, rsaSigner());
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()), 2);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ERROR] public key not found for certificate"), std::string::npos) << log;
}

TEST_F(TokenSignerTest, SameCertificateOnTwoTokensIsOfferedOnceAndSignedOnTheLater) {
    SoftHsmToken cardA("Card A", "1111");
    SoftHsmToken cardB(cardA, "Card B", "2222");
    cardA.addIdentity(rsaSigner(), "01", "signer");
    cardB.addIdentity(rsaSigner(), "01", "signer");
    std::vector<std::string> labels = tokenLabelsInSlotOrder();
    ASSERT_EQ(labels.size(), 2u);
    const SoftHsmToken& later = labels[1] == "Card A" ? cardA : cardB;

    TokenSigner signer = openTokenSigner(SoftHsmToken::kModulePath);
    choose(signer.get(), rsaSigner());
    ASSERT_EQ(dialogs.offered.size(), 1u);
    EXPECT_EQ(dialogs.offered[0], std::vector<std::string>{tokenPem(rsaSigner())});

    dialogs.pinAnswers = {later.userPin()};
    signAndVerify(signer.get(), rsaSigner(), kSha256, randomBytes(32));
    EXPECT_EQ(dialogs.pinTargets, std::vector<std::string>{padded32(later.label())});
}

TEST_F(TokenSignerTest, CertificateOnTwoTokensSignsWithTheKeyOnEither) {
    for (bool keyOnLater : {false, true}) {
        SCOPED_TRACE(keyOnLater ? "key on the later slot" : "key on the earlier slot");
        SoftHsmToken cardA("Card A", "1111");
        SoftHsmToken cardB(cardA, "Card B", "2222");
        std::vector<std::string> labels = tokenLabelsInSlotOrder();
        ASSERT_EQ(labels.size(), 2u);
        const bool aIsEarlier = labels[0] == "Card A";
        const SoftHsmToken& withKey = aIsEarlier == keyOnLater ? cardB : cardA;
        const SoftHsmToken& withoutKey = &withKey == &cardA ? cardB : cardA;
        withKey.addIdentity(ecSigner(), "01", "signer");
        withoutKey.addCertificate(ecSigner(), "01", "signer");

        TokenSigner signer = openTokenSigner(SoftHsmToken::kModulePath);
        choose(signer.get(), ecSigner());
        ASSERT_EQ(dialogs.offered.back(), std::vector<std::string>{tokenPem(ecSigner())});
        dialogs.pinTargets.clear();
        dialogs.pinAnswers = {withKey.userPin()};
        signAndVerify(signer.get(), ecSigner(), kSha256, randomBytes(32));
        EXPECT_EQ(dialogs.pinTargets, std::vector<std::string>{padded32(withKey.label())});
    }
}

// pkcs11-tool --write-object leaves a token that shows nothing of its key
// before a login, so the listing keeps the later slot, whose token turns out
// to hold no key of the certificate.
TEST_F(TokenSignerTest, CertificateOnTwoTokensSignsWhereTheKeyShowsAfterALogin) {
    for (KeyKind kind : {KeyKind::P256, KeyKind::RSA2048}) {
        for (bool publicKeyOnLater : {false, true}) {
            const bool rsa = kind == KeyKind::RSA2048;
            SCOPED_TRACE(std::string(rsa ? "RSA" : "EC") +
                         (publicKeyOnLater ? ", public key on the later token" : ""));
            const TestIdentity& id = rsa ? rsaSigner() : ecSigner();
            SoftHsmToken cardA("Card A", "1111");
            SoftHsmToken cardB(cardA, "Card B", "2222");
            std::vector<std::string> labels = tokenLabelsInSlotOrder();
            ASSERT_EQ(labels.size(), 2u);
            const SoftHsmToken& earlier = labels[0] == "Card A" ? cardA : cardB;
            const SoftHsmToken& later = &earlier == &cardA ? cardB : cardA;
            earlier.addPrivateKey(id, "01", "signer");
            earlier.addCertificate(id, "01", "signer");
            later.addCertificate(id, "01", "signer");
            if (publicKeyOnLater)
                later.addPublicKey(id, "01", "signer");

            TokenSigner signer = openTokenSigner(SoftHsmToken::kModulePath);
            choose(signer.get(), id);
            dialogs.pinTargets.clear();
            dialogs.pinAnswers = {later.userPin(), earlier.userPin()};
            signAndVerify(signer.get(), id, kSha256, randomBytes(32));
            // Each token is asked for its own PIN, under its own label.
            EXPECT_EQ(dialogs.pinTargets, (std::vector<std::string>{padded32(later.label()),
                                                                    padded32(earlier.label())}));
            // The following hashes go to the token with the key at once.
            signAndVerify(signer.get(), id, kSha256, randomBytes(32));
            SigningProviderPKCS11_clearPINs(signer.get());
            dialogs.pinAnswers = {earlier.userPin()};
            signAndVerify(signer.get(), id, kSha256, randomBytes(32));
            EXPECT_EQ(dialogs.pinTargets.size(), 3u);
            EXPECT_EQ(dialogs.pinTargets.back(), padded32(earlier.label()));
        }
    }
}

// Keys written without an identifier all answer to the empty one; EC keys keep
// their point to themselves, so only a signature tells which is whose. Keys
// that need a PIN of their own (CKA_ALWAYS_AUTHENTICATE) come after those that
// need none, each asked for under its own label, and the key that proved to be
// the certificate's signs the next hash alone.
TEST_F(TokenSignerTest, KeysWithoutAPinOfTheirOwnAreTriedFirstAndTheProvenOneServesOn) {
    struct Holder {
        std::string name;
        bool ownPin;
    };
    const std::vector<std::vector<Holder>> tokens = {
        {{"Alice", false}, {"Bob", true}},
        {{"Bob", true}, {"Carol", true}},
    };
    for (const auto& holders : tokens) {
        SoftHsmToken token("Card #0001");
        auto idOf = [](const Holder& h) -> const TestIdentity& {
            return identity(KeyKind::P256, h.name + " EC");
        };
        for (const Holder& h : holders) {
            token.addCertificate(idOf(h), "", h.name);
            token.addPrivateKey(idOf(h), "", h.name + " key", h.ownPin);
        }
        const size_t withoutOwnPin = static_cast<size_t>(std::count_if(
            holders.begin(), holders.end(), [](const Holder& h) { return !h.ownPin; }));
        // All signers at once, so that the module lists the keys in one order
        // to all of them.
        Pkcs11Spy spy(SoftHsmToken::kModulePath);
        std::vector<TokenSigner> signers;
        for (const Holder& h : holders)
            signers.push_back(signerWithChoice(token, idOf(h), Pkcs11Spy::kSpyPath));
        auto signInitsSince = [&spy](size_t start) {
            auto calls = spy.calls();
            return std::count(calls.begin() + static_cast<std::ptrdiff_t>(start), calls.end(),
                              "C_SignInit");
        };
        for (size_t i = 0; i < holders.size(); ++i) {
            const Holder& h = holders[i];
            SCOPED_TRACE(holders[0].name + " and " + holders[1].name + ", " + h.name + " chosen");
            dialogs.pinTargets.clear();
            dialogs.pinAnswers = {token.userPin(), token.userPin(), token.userPin()};
            size_t start = spy.calls().size();
            signAndVerify(signers[i].get(), idOf(h), kSha256, randomBytes(32));
            ASSERT_FALSE(dialogs.pinTargets.empty());
            EXPECT_EQ(dialogs.pinTargets[0], padded32("Card #0001"));
            std::vector<std::string> keyPrompts(dialogs.pinTargets.begin() + 1,
                                                dialogs.pinTargets.end());
            if (h.ownPin) {
                ASSERT_FALSE(keyPrompts.empty());
                EXPECT_EQ(keyPrompts.back(), h.name + " key");
            } else {
                EXPECT_TRUE(keyPrompts.empty()) << keyPrompts[0];
            }
            // Every key that needs a PIN of its own and signed was asked for it.
            EXPECT_EQ(std::set<std::string>(keyPrompts.begin(), keyPrompts.end()).size(),
                      keyPrompts.size());
            EXPECT_EQ(static_cast<size_t>(signInitsSince(start)),
                      withoutOwnPin + keyPrompts.size());

            start = spy.calls().size();
            signAndVerify(signers[i].get(), idOf(h), kSha256, randomBytes(32));
            EXPECT_EQ(signInitsSince(start), 1);
            EXPECT_EQ(dialogs.pinTargets.size(), 1 + keyPrompts.size());
        }
    }
}

// P-256 keys written without an identifier all answer to the empty one and
// show nothing but their labels to tell them apart. Between documents another
// identity's key is deleted and a third one's written in its stead, as many
// keys as before, and SoftHSM2 lists them in another order now and then: the
// chosen key still signs first while it is there, no other key is asked for
// its PIN, and a key's own PIN reaches no other key.
TEST_F(TokenSignerTest, KeysChangedBetweenDocumentsLeaveNoPinToAnotherKey) {
    struct Layout {
        const char* name;
        bool chosenOwnPin;
    };
    const std::vector<Layout> layouts = {
        {"the chosen key needs no PIN of its own", false},
        {"every key needs its own PIN", true},
    };
    const TestIdentity& alice = identity(KeyKind::P256, "Alice EC");
    // By key label: the chosen key and the two that take turns beside it.
    const std::map<std::string, const TestIdentity*> holders = {
        {"Alice key", &alice},
        {"Bob key", &identity(KeyKind::P256, "Bob EC")},
        {"Carol key", &identity(KeyKind::P256, "Carol EC")},
    };
    const std::string turns[2] = {"Bob key", "Carol key"};
    const std::string tokenPrompt = padded32("Card #0001");
    // SoftHSM2 moves the chosen key at about one change in three, but on some
    // cards never: further cards until it has moved twice.
    const int kDocumentsPerCard = 10, kMaxCards = 8;

    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        int chosenKeyMoved = 0;
        for (int card = 0; card < kMaxCards && chosenKeyMoved < 2; ++card) {
            SCOPED_TRACE("card " + std::to_string(card + 1));
            SoftHsmToken token("Card #0001");
            token.addCertificate(alice, "", "Alice");
            token.addPrivateKey(alice, "", "Alice key", layout.chosenOwnPin);
            token.addPrivateKey(*holders.at(turns[0]), "", turns[0], true);
            // One journal per document; every prompt answered, with the number
            // of calls in the document's journal when it was asked.
            auto spy = std::make_unique<Pkcs11Spy>(SoftHsmToken::kModulePath);
            std::vector<std::pair<std::string, size_t>> prompts;
            esign::setDialogBridges(
                [&](const std::string& target) {
                    prompts.emplace_back(target, spy->calls().size());
                    return std::optional<std::string>(token.userPin());
                },
                [&](const std::vector<std::string>&) { return tokenPem(alice); });
            TokenSigner signer = openTokenSigner(Pkcs11Spy::kSpyPath);
            ASSERT_EQ(SigningProviderPKCS11_selectCertificate(signer.get(), 0, "[]"), 0);

            // The key whose prompt the last key PIN answered.
            std::string typedFor;
            std::optional<size_t> chosenPlace;
            for (int document = 0; document < kDocumentsPerCard; ++document) {
                SCOPED_TRACE("document " + std::to_string(document + 1));
                if (document > 0) {
                    token.deletePrivateKey(turns[(document - 1) % 2]);
                    token.addPrivateKey(*holders.at(turns[document % 2]), "", turns[document % 2],
                                        true);
                }
                std::vector<std::string> order = privateKeyLabels(token);
                ASSERT_EQ(order.size(), 2u);
                size_t place = static_cast<size_t>(
                    std::find(order.begin(), order.end(), "Alice key") - order.begin());
                chosenKeyMoved += chosenPlace && place != *chosenPlace ? 1 : 0;
                chosenPlace = place;

                spy = std::make_unique<Pkcs11Spy>(SoftHsmToken::kModulePath);
                prompts.clear();
                const std::string hash = randomBytes(32);
                signAndVerify(signer.get(), alice, kSha256, hash);

                // The token's PIN and the chosen key's are asked for at the
                // first document, nothing afterwards.
                std::vector<std::string> asked;
                for (const auto& prompt : prompts)
                    asked.push_back(prompt.first);
                if (document > 0) {
                    EXPECT_TRUE(asked.empty()) << testing::PrintToString(asked);
                } else if (!layout.chosenOwnPin) {
                    EXPECT_EQ(asked, std::vector<std::string>{tokenPrompt});
                } else {
                    ASSERT_GE(asked.size(), 2u);
                    EXPECT_EQ(asked.front(), tokenPrompt);
                    EXPECT_EQ(asked.back(), "Alice key");
                }

                // A context login signs with the key whose prompt gave its PIN.
                std::vector<Pkcs11Spy::Call> journal = spy->journal();
                auto prompt = prompts.begin();
                for (size_t i = 0; i < journal.size(); ++i) {
                    for (; prompt != prompts.end() && prompt->second <= i; ++prompt) {
                        if (prompt->first != tokenPrompt)
                            typedFor = prompt->first;
                    }
                    if (journal[i].name != "C_Login" ||
                        journal[i].text.find("CKU_CONTEXT_SPECIFIC") == std::string::npos) {
                        continue;
                    }
                    std::string signature;
                    for (size_t j = i + 1; j < journal.size() && signature.empty(); ++j)
                        signature = signatureOf(journal[j]);
                    std::string signedBy = "no key";
                    for (const auto& [label, holder] : holders) {
                        if (verifyRawEcdsa(holder->key.get(), hash, signature))
                            signedBy = label;
                    }
                    EXPECT_EQ(signedBy, typedFor) << "context login at call " << i;
                }
            }
            esign::setDialogBridges(nullptr, nullptr);
        }
        // Otherwise the documents showed nothing.
        EXPECT_GT(chosenKeyMoved, 0);
    }
}

// The chosen key deleted and another identity's written in its place, its
// only key: the newcomer is asked for its own PIN, not given the one typed for
// the chosen key, and its signature is refused.
TEST_F(TokenSignerTest, KeyWrittenInPlaceOfTheChosenOneIsAskedForItsOwnPin) {
    const TestIdentity& alice = identity(KeyKind::P256, "Alice EC");
    SoftHsmToken token("Card #0001");
    token.addCertificate(alice, "", "Alice");
    token.addPrivateKey(alice, "", "Alice key", true);
    TokenSigner signer = signerWithChoice(token, alice);
    dialogs.pinAnswers = {token.userPin(), token.userPin()};
    signAndVerify(signer.get(), alice, kSha256, randomBytes(32));
    signAndVerify(signer.get(), alice, kSha256, randomBytes(32));
    EXPECT_EQ(dialogs.pinTargets, (std::vector<std::string>{padded32("Card #0001"), "Alice key"}));

    token.deletePrivateKey("Alice key");
    token.addPrivateKey(identity(KeyKind::P256, "Carol EC"), "", "Carol key", true);
    dialogs.pinAnswers = {token.userPin()};
    EXPECT_EQ(
        SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()), 2);
    EXPECT_EQ(dialogs.pinTargets,
              (std::vector<std::string>{padded32("Card #0001"), "Alice key", "Carol key"}));
}

// Tokens sign with RSA, DSA and EC keys only.
TEST_F(TokenSignerTest, EdwardsCurveCertificateFailsWithTheReasonInTheLog) {
    for (KeyKind kind : {KeyKind::Ed25519, KeyKind::Ed448}) {
        const std::string type = kind == KeyKind::Ed25519 ? "ED25519" : "ED448";
        SCOPED_TRACE(type);
        const TestIdentity& id = identity(kind, type + " Signer");
        SoftHsmToken token("Card #0001");
        token.addCertificate(id, "01", "signer");
        TokenSigner signer = signerWithChoice(token, id);
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()),
            2);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[ERROR] key type not supported on tokens: " + type), std::string::npos)
            << log;
    }
}

// Every signature is checked with the chosen certificate's public key, which
// is read from the certificate once per choice, not for every hash.
TEST_F(TokenSignerTest, CertificateIsReadOncePerChoiceNotPerHash) {
    SoftHsmToken token("Card #0001");
    token.addIdentity(rsaSigner(), "01", "rsa");
    TokenSigner signer = signerWithChoice(token, rsaSigner());
    const int before = pemCertificatesRead.load();
    for (int i = 0; i < 5; ++i)
        signAndVerify(signer.get(), rsaSigner(), kSha256, randomBytes(32));
    EXPECT_EQ(pemCertificatesRead.load(), before);
}

// Objects written without an identifier all answer to the empty one.
TEST_F(TokenSignerTest, IdentitiesWithoutAnIdEachSignWithTheirOwnKey) {
    for (KeyKind kind : {KeyKind::P256, KeyKind::RSA2048}) {
        const bool rsa = kind == KeyKind::RSA2048;
        SCOPED_TRACE(rsa ? "RSA" : "EC");
        const TestIdentity& alice = identity(kind, rsa ? "Alice RSA" : "Alice EC");
        const TestIdentity& bob = identity(kind, rsa ? "Bob RSA" : "Bob EC");
        SoftHsmToken token("Card #0001");
        token.addIdentity(alice, "", "alice");
        token.addIdentity(bob, "", "bob");
        // Both signers at once, so that the module lists the keys in one order
        // to both.
        Pkcs11Spy spy(SoftHsmToken::kModulePath);
        TokenSigner forAlice = signerWithChoice(token, alice, Pkcs11Spy::kSpyPath);
        TokenSigner forBob = signerWithChoice(token, bob, Pkcs11Spy::kSpyPath);
        dialogs.pinAnswers = {token.userPin(), token.userPin()};
        {
            SCOPED_TRACE("alice");
            signAndVerify(forAlice.get(), alice, kSha256, randomBytes(32));
        }
        {
            SCOPED_TRACE("bob");
            signAndVerify(forBob.get(), bob, kSha256, randomBytes(32));
        }
        // The modulus tells RSA keys apart before any of them signs.
        if (rsa) {
            auto calls = spy.calls();
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_SignInit"), 2);
        }
    }
}

// Another card in the reader after the choice: the same serial number and slot,
// another key under the chosen certificate's id.
TEST_F(TokenSignerTest, CardSwappedAfterTheChoiceIsRefused) {
    for (KeyKind kind : {KeyKind::P256, KeyKind::RSA2048}) {
        const bool rsa = kind == KeyKind::RSA2048;
        SCOPED_TRACE(rsa ? "RSA" : "EC");
        const TestIdentity& chosen = rsa ? rsaSigner() : ecSigner();
        SoftHsmToken cardA("Card A");
        cardA.addIdentity(chosen, "01", "signer");
        SoftHsmToken cardB = cardA.cardWithSameSerial("Card B");
        cardB.addIdentity(identity(kind, rsa ? "Card B RSA" : "Card B EC"), "01", "signer");
        cardA.selectStore();
        TokenSigner signer = signerWithChoice(cardA, chosen);
        signAndVerify(signer.get(), chosen, kSha256, randomBytes(32));
        std::string signedOnA = SigningProviderPKCS11_getSignature(signer.get());
        SigningProviderPKCS11_clearPINs(signer.get());

        cardB.swapInFor(cardA);
        dialogs.pinAnswers = {cardB.userPin()};
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()),
            2);
        std::string log = testing::internal::GetCapturedStderr();
        // Card B is the one that was asked to sign.
        EXPECT_EQ(dialogs.pinTargets.back(), padded32("Card B"));
        EXPECT_NE(log.find("[ERROR] signature does not verify with the chosen certificate; "
                           "token: Card B"),
                  std::string::npos)
            << log;
        EXPECT_EQ(SigningProviderPKCS11_getSignature(signer.get()), signedOnA);
    }
}

TEST_F(TokenSignerTest, ChooserGetsThePemTextsInByteOrder) {
    SoftHsmToken token("Card #0001");
    std::vector<const TestIdentity*> ids = {&rsaSigner(), &ecSigner(),
                                            &identity(KeyKind::P384, "Third")};
    std::vector<std::string> expected;
    for (size_t i = 0; i < ids.size(); ++i) {
        token.addIdentity(*ids[i], "0" + std::to_string(i + 1), "id");
        expected.push_back(tokenPem(*ids[i]));
    }
    std::sort(expected.begin(), expected.end());
    TokenSigner signer = openTokenSigner(SoftHsmToken::kModulePath);

    // Nothing passes: the chooser is shown with nothing in it.
    dialogs.choose = [](const std::vector<std::string>&) { return std::nullopt; };
    EXPECT_EQ(SigningProviderPKCS11_selectCertificate(signer.get(), 0, R"([{"fingerprint":"00"}])"),
              1);
    ASSERT_EQ(dialogs.offered.size(), 1u);
    EXPECT_TRUE(dialogs.offered[0].empty());
    EXPECT_STREQ(SigningProviderPKCS11_getCertificate(signer.get()), "");

    EXPECT_EQ(SigningProviderPKCS11_selectCertificate(signer.get(), 1, "[]"), 1);
    ASSERT_EQ(dialogs.offered.size(), 2u);
    EXPECT_EQ(dialogs.offered[1], expected);
    EXPECT_STREQ(SigningProviderPKCS11_getCertificate(signer.get()), "");

    dialogs.choose = [](const std::vector<std::string>& pems) { return pems[1]; };
    EXPECT_EQ(SigningProviderPKCS11_selectCertificate(signer.get(), 1, "[]"), 0);
    EXPECT_EQ(SigningProviderPKCS11_getCertificate(signer.get()), expected[1]);

    // Filters that do not read: no chooser, the earlier choice stays.
    EXPECT_EQ(SigningProviderPKCS11_selectCertificate(signer.get(), 0, "{}"), -1);
    EXPECT_EQ(SigningProviderPKCS11_selectCertificate(signer.get(), 0, "[{]"), -1);
    EXPECT_EQ(dialogs.offered.size(), 3u);
    EXPECT_EQ(SigningProviderPKCS11_getCertificate(signer.get()), expected[1]);
}

TEST_F(TokenSignerTest, FindCertificateTakesTheTokenPemText) {
    SoftHsmToken token("Card #0001");
    token.addIdentity(ecSigner(), "01", "ec");
    TokenSigner signer = openTokenSigner(SoftHsmToken::kModulePath);
    EXPECT_EQ(SigningProviderPKCS11_findCertificate(signer.get(), rsaSigner().certPem().c_str()),
              2);
    // The same certificate with LF line ends is another text.
    EXPECT_EQ(SigningProviderPKCS11_findCertificate(signer.get(), ecSigner().certPem().c_str()), 2);
    EXPECT_EQ(SigningProviderPKCS11_findCertificate(signer.get(), tokenPem(ecSigner()).c_str()), 0);
    dialogs.pinAnswers = {token.userPin()};
    signAndVerify(signer.get(), ecSigner(), kSha384, randomBytes(48));
    EXPECT_TRUE(dialogs.offered.empty());
}

TEST_F(TokenSignerTest, CancelAtThePinPromptGivesOneWithoutLogin) {
    SoftHsmToken token("Card #0001");
    token.addIdentity(rsaSigner(), "01", "rsa");
    Pkcs11Spy spy(SoftHsmToken::kModulePath);
    TokenSigner signer = openTokenSigner(Pkcs11Spy::kSpyPath);
    choose(signer.get(), rsaSigner());

    dialogs.pinAnswers = {std::nullopt};
    EXPECT_EQ(
        SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()), 1);
    auto calls = spy.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Login"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Sign"), 0);
    EXPECT_EQ(dialogs.pinTargets.size(), 1u);

    // Cancelling cached nothing: the next hash asks again.
    dialogs.pinAnswers = {token.userPin()};
    EXPECT_EQ(
        SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()), 0);
    calls = spy.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Login"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Logout"), 1);
    EXPECT_EQ(dialogs.pinTargets.size(), 2u);
}

TEST_F(TokenSignerTest, WrongPinGivesMinusOneAndThePreviousSignatureStays) {
    SoftHsmToken token("Card #0001", "749162");
    token.addIdentity(ecSigner(), "01", "ec");
    TokenSigner signer = openTokenSigner(SoftHsmToken::kModulePath);
    testing::internal::CaptureStderr();
    choose(signer.get(), ecSigner());

    dialogs.pinAnswers = {"749162"};
    ASSERT_EQ(
        SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()), 0);
    std::string previous = SigningProviderPKCS11_getSignature(signer.get());
    ASSERT_FALSE(previous.empty());
    SigningProviderPKCS11_clearPINs(signer.get());

    dialogs.pinAnswers = {"305518"};
    EXPECT_EQ(
        SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()), -1);
    EXPECT_EQ(SigningProviderPKCS11_getSignature(signer.get()), previous);
    // The wrong PIN stays cached until cleared: no new prompt, the same failure.
    EXPECT_EQ(
        SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()), -1);
    EXPECT_EQ(dialogs.pinTargets.size(), 2u);

    SigningProviderPKCS11_clearPINs(signer.get());
    dialogs.pinAnswers = {"749162"};
    EXPECT_EQ(
        SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("C_Login(CKU_USER) failed; return value: 0x000000A0"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("749162"), std::string::npos);
    EXPECT_EQ(log.find("305518"), std::string::npos);
}

TEST_F(TokenSignerTest, AlwaysAuthenticateKeyAsksForTheTokenThenTheKey) {
    SoftHsmToken token("Card #0001");
    token.addCertificate(rsaSigner(), "01", "signature certificate");
    token.addPrivateKey(rsaSigner(), "01", "signature key", true);
    TokenSigner signer = openTokenSigner(SoftHsmToken::kModulePath);
    choose(signer.get(), rsaSigner());
    dialogs.pinAnswers = {token.userPin(), token.userPin()};
    signAndVerify(signer.get(), rsaSigner(), kSha256, randomBytes(32));
    EXPECT_EQ(dialogs.pinTargets,
              (std::vector<std::string>{padded32("Card #0001"), "signature key"}));
    // Both PINs are cached for the next hash.
    signAndVerify(signer.get(), rsaSigner(), kSha512, randomBytes(64));
    EXPECT_EQ(dialogs.pinTargets.size(), 2u);
}

TEST_F(TokenSignerTest, AnotherUserOfTheModuleKeepsItsLoginAndTheModule) {
    SoftHsmToken token("Card #0001");
    token.addIdentity(rsaSigner(), "01", "rsa");
    TokenSigner first = signerWithChoice(token, rsaSigner());
    signAndVerify(first.get(), rsaSigner(), kSha256, randomBytes(32));

    // Another user in this process (NSS, say) with a login of its own.
    esign::PKCS11Module other;
    ASSERT_TRUE(other.load(SoftHsmToken::kModulePath));
    CK_FUNCTION_LIST_PTR f = other.functions();
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(token.slotId(), CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    std::string pin = token.userPin();
    ASSERT_EQ(
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
        CKR_OK);

    {
        TokenSigner second = openTokenSigner(SoftHsmToken::kModulePath);
        ASSERT_EQ(SigningProviderPKCS11_isInitialized(second.get()), 1);
        ASSERT_EQ(
            SigningProviderPKCS11_findCertificate(second.get(), tokenPem(rsaSigner()).c_str()), 0);
        dialogs.pinAnswers = {token.userPin()};
        signAndVerify(second.get(), rsaSigner(), kSha256, randomBytes(32));
    }  // finalised and deleted

    CK_SESSION_INFO info{};
    ASSERT_EQ(f->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS));
    signAndVerify(first.get(), rsaSigner(), kSha256, randomBytes(32));

    EXPECT_EQ(f->C_Logout(session), CKR_OK);
    EXPECT_EQ(f->C_CloseSession(session), CKR_OK);
}

TEST_F(TokenSignerTest, SignerThatInitialisedTheModuleLeavesItToTheOtherSigner) {
    SoftHsmToken token("Card #0001");
    token.addIdentity(rsaSigner(), "01", "rsa");
    // Keeps the library mapped, to ask it afterwards whether it was finalised.
    esign::PKCS11Module probe;
    ASSERT_TRUE(probe.load(SoftHsmToken::kModulePath));

    TokenSigner first = openTokenSigner(SoftHsmToken::kModulePath);  // C_Initialize: CKR_OK
    TokenSigner second = openTokenSigner(SoftHsmToken::kModulePath);
    ASSERT_EQ(SigningProviderPKCS11_isInitialized(first.get()), 1);
    ASSERT_EQ(SigningProviderPKCS11_isInitialized(second.get()), 1);
    choose(second.get(), rsaSigner());

    first.reset();  // finalised and deleted first
    dialogs.pinAnswers = {token.userPin()};
    signAndVerify(second.get(), rsaSigner(), kSha256, randomBytes(32));

    // The last of our signers finalised the module: it initialises afresh.
    second.reset();
    CK_FUNCTION_LIST_PTR f = probe.functions();
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(TokenSignerTest, ModuleThatDoesNotLoadLeavesTheSignerUninitialised) {
    TokenSigner signer = openTokenSigner("/nonexistent/libpkcs11.so");
    EXPECT_EQ(SigningProviderPKCS11_isInitialized(signer.get()), 0);
    EXPECT_EQ(SigningProviderPKCS11_findCertificate(signer.get(), tokenPem(rsaSigner()).c_str()),
              2);
    EXPECT_EQ(SigningProviderPKCS11_selectCertificate(signer.get(), 0, "[]"), 2);
    EXPECT_EQ(SigningProviderPKCS11_signHash(signer.get(), "", base64(randomBytes(32)).c_str()), 2);
    EXPECT_TRUE(dialogs.offered.empty());
    SigningProviderPKCS11_delete(nullptr);
}

}  // namespace
