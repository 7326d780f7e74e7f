// The token signer's PIN and login rules for what SoftHSM2 cannot show: vendor
// library texts, locked PINs, protected authentication paths, a module already
// initialised, bare EC points and unreadable attributes. A fake module of our
// own stands in; it journals every call and signs with keys it reads from files.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <thread>

#include "esign/DialogBridges.h"
#include "esign/SigningProviderPKCS11.h"
#include "tests/fixtures/ScriptedDialogs.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestPki.h"
#include "tests/fixtures/TokenSigner.h"

using namespace qb::test;

namespace {

const char* const kSha256 = "2.16.840.1.101.3.4.2.1";
const std::string kFakeModule = QB_BINARY_DIR "/tests/fakepkcs11/libfakepkcs11.so";

// Written as the module's token.flags value; the cases using it expect the user to be logged in
// with a PIN before signing.
const char* const kLoginRequired = "405";  // token initialised, user PIN set, login required
// Token flags under which the cases expect no user login unless a library rule adds one, as the
// Gemplus Cryptoki case does.
const char* const kNoLogin = "401";
// Token flags for which, without forceGetPIN, the user login goes through the module with no PIN
// and no prompt.
const char* const kProtectedPath = "505";

// Members are initialised in declaration order, so the CA exists before the RSA and P-256 holders
// are issued from it.
struct Identities {
    TestIdentity ca = makeCA("Fake Token CA");
    TestIdentity rsa = issueCert(ca, KeyKind::RSA2048, "RSA Card Holder");
    TestIdentity ec = issueCert(ca, KeyKind::P256, "EC Card Holder");
};

// Function-local static: the CA and both holders, with their keys, are made once on first use and
// shared by every test and case.
const Identities& ids() {
    static Identities made;
    return made;
}

// The fake module's configuration and journal in a folder of their own.
class FakeModule {
  public:
    // The path is exported at once, but the file is only written by the first set(); overwrite
    // flag 1 replaces a path left by an earlier instance.
    FakeModule() { setenv("FAKEPKCS11_CONFIG", dir_.file("fake.conf").c_str(), 1); }
    // Each case builds its own FakeModule, so unsetting here stops one case's configuration from
    // reaching the next.
    ~FakeModule() { unsetenv("FAKEPKCS11_CONFIG"); }

    // Appends one line and rewrites the whole file with the journal line first, so after every
    // call the file holds a complete configuration; repeated keys such as object stay as separate
    // lines in the order they were set.
    FakeModule& set(const std::string& key, const std::string& value) {
        lines_ << key << "=" << value << "\n";
        writeFile(dir_.file("fake.conf"), "journal=" + dir_.file("journal") + "\n" + lines_.str());
        return *this;
    }
    // Writes the identity's certificate for the module to read.
    std::string certFile(const TestIdentity& id) {
        // The shared counter gives every written file its own name, so certificate and key numbers
        // interleave (cert1.pem, key2.pem, ...), and nothing is overwritten.
        return id.writeCertPem(dir_.file("cert" + std::to_string(++files_) + ".pem"));
    }
    // Writes the identity's private key for the module to sign with.
    std::string keyFile(const TestIdentity& id) {
        return id.writeKeyPem(dir_.file("key" + std::to_string(++files_) + ".pem"));
    }
    // A private-key object of the identity's key.
    std::string privateKey(const TestIdentity& id, const std::string& idHex) {
        // Writes a fresh certificate file and key file on every call; the returned line is passed
        // to set("object", ...) by callers, who may append more fields.
        return "private;id=" + idHex + ";cert=" + certFile(id) + ";key=" + keyFile(id);
    }
    // Certificate, private key and public key under one id.
    FakeModule& identity(const TestIdentity& id, const std::string& idHex,
                         const std::string& keyExtra = "") {
        // One certificate file serves both the certificate and the public object, so they describe
        // the same key; keyExtra is appended only to the private object, which is how callers add
        // a label or the always flag.
        std::string cert = certFile(id);
        set("object", "certificate;id=" + idHex + ";label=cert;cert=" + cert);
        set("object", privateKey(id, idHex) + keyExtra);
        // Set in this order, the objects are numbered certificate 1, private key 2 and public key
        // 3 when nothing was set before.
        return set("object", "public;id=" + idHex + ";label=pub;cert=" + cert);
    }
    // Forgets what was set: the objects set afterwards are the token's from the
    // module's next session on.
    FakeModule& clear() {
        // The file on disk is not rewritten here; the next set() replaces it with the journal line
        // and only the lines set after clearing.
        lines_.str("");
        return *this;
    }

    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        // The journal is read fresh on each call, so it includes every call the module made up to
        // now, across all signers in the same case.
        std::stringstream in(readFile(dir_.file("journal")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Whole-line match, so "C_Login user pin" does not match "C_Login user nopin".
    bool called(const std::string& line) const {
        auto j = journal();
        return std::find(j.begin(), j.end(), line) != j.end();
    }
    // The calls that matter for logins and signing, in order.
    std::vector<std::string> signingCalls() const {
        std::vector<std::string> out;
        for (const std::string& line : journal()) {
            if (line.rfind("C_Login", 0) == 0 || line.rfind("C_SignInit", 0) == 0 ||
                line == "C_Logout" || (line.rfind("C_Sign ", 0) == 0 && out.back() != line)) {
                out.push_back(line.rfind("C_SignInit", 0) == 0 ? "C_SignInit" : line);
            }
        }
        return out;
    }

  private:
    // Each instance gets its own temporary folder for configuration, journal and PEM files.
    TempDir dir_{"fakepkcs11"};
    // Configuration lines accumulated since construction or the last clear().
    std::stringstream lines_;
    int files_ = 0;
};

// dialogs is shared by every case of a test, which is why the loops clear pinTargets and reload
// pinAnswers each time.
class TokenRulesTest : public testing::Test {
  protected:
    // Finds the certificate and signs a SHA-256 hash; the flat result.
    int findAndSign(const TestIdentity& id, bool forceGetPIN = false) {
        TokenSigner signer = openTokenSigner(kFakeModule, forceGetPIN);
        if (SigningProviderPKCS11_findCertificate(signer.get(), tokenPem(id).c_str()) != 0) {
            return -100;
        }
        // 32 random bytes, the length of a SHA-256 hash named by kSha256.
        hash = randomBytes(32);
        int result = SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(hash).c_str());
        // Read whatever the result, so a caller can also check what a failed signing left behind.
        signature = SigningProviderPKCS11_getSignature(signer.get());
        return result;
    }

    ScriptedDialogs dialogs;
    std::string hash;
    std::string signature;
};

TEST_F(TokenRulesTest, LibraryAndTokenFlagsDecideTheUserLogin) {
    struct Case {
        const char* name;
        std::string manufacturer, description, getInfo, flags;
        bool login;
    };
    // Login is decided by token flags, except that the Gemplus library described as "PKCS#11
    // Cryptoki" gets a user login despite kNoLogin, and only when its C_GetInfo answers 0; a
    // failing C_GetInfo (5) or another description leaves the flags in charge.
    const std::vector<Case> cases = {
        {"login required", "Fake", "Fake", "0", kLoginRequired, true},
        {"no login required", "Fake", "Fake", "0", kNoLogin, false},
        {"Gemplus Cryptoki", "Gemplus", "PKCS#11 Cryptoki", "0", kNoLogin, true},
        {"Gemplus, other library", "Gemplus", "PKCS#11 Other", "0", kNoLogin, false},
        {"Gemplus whose C_GetInfo fails", "Gemplus", "PKCS#11 Cryptoki", "5", kNoLogin, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule fake;
        fake.set("manufacturer", c.manufacturer)
            .set("description", c.description)
            .set("getinfo", c.getInfo)
            .set("token.flags", c.flags)
            .set("token.label", "Holder card")
            .identity(ids().rsa, "01");
        dialogs.pinTargets.clear();
        dialogs.pinAnswers = {"1234"};
        // One PIN answer is enough: the cases without a login must not prompt at all.
        ASSERT_EQ(findAndSign(ids().rsa), 0);
        std::vector<std::string> expected = {"C_SignInit", "C_Sign 51"};
        if (c.login) {
            // With a login, the user login precedes C_SignInit and a logout follows the signature.
            expected.insert(expected.begin(), "C_Login user pin");
            expected.push_back("C_Logout");
        }
        EXPECT_EQ(fake.signingCalls(), expected);
        EXPECT_EQ(dialogs.pinTargets.size(), c.login ? 1u : 0u);
        // What the module signed: the SHA-256 DigestInfo and the hash.
        auto bytes = decodeBase64Lines(signature);
        ASSERT_TRUE(bytes);
        // Recovering with the public key gives the DigestInfo; skipping its 19-byte SHA-256 prefix
        // leaves the hash that was sent.
        auto recovered = recoverRsaSigned(ids().rsa.key.get(), *bytes);
        ASSERT_TRUE(recovered);
        EXPECT_EQ(recovered->substr(19), hash);
    }
}

TEST_F(TokenRulesTest, KeysThatNeedTheirOwnPinAreAskedForAfterTheToken) {
    const std::string safeNet = "SafeNet, Inc.", eToken = "SafeNet eToken PKCS#11";
    struct Case {
        const char* name;
        std::string manufacturer, description, tokenLabel, keyLabel, always;
        bool contextLogin;
    };
    // A context PIN is asked only for the SafeNet eToken library on a token labelled "Card ..."
    // with key label exactly DS3 or EC_DS5 and an always flag of 0 or unreadable, or for any
    // library when the always flag is 1; a trailing blank, another label, a non-card token or flag
    // value 5 give no second login.
    const std::vector<Case> cases = {
        {"SafeNet card DS3", safeNet, eToken, "Card #0001", "DS3", "0", true},
        {"SafeNet card EC_DS5, unreadable flag", safeNet, eToken, "Card #0001", "EC_DS5",
         "unreadable", true},
        {"SafeNet card, other key", safeNet, eToken, "Card #0001", "DS6", "0", false},
        {"SafeNet card, key label with a blank", safeNet, eToken, "Card #0001", "DS3 ", "0", false},
        {"SafeNet, not a card", safeNet, eToken, "Token #0001", "DS3", "0", false},
        {"SafeNet card, odd flag value", safeNet, eToken, "Card #0001", "DS3", "5", false},
        {"other library", "Fake", "Fake", "Card #0001", "DS3", "0", false},
        {"always authenticate", "Fake", "Fake", "Holder card", "Signature key", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule fake;
        fake.set("manufacturer", c.manufacturer)
            .set("description", c.description)
            .set("token.label", c.tokenLabel)
            .identity(ids().ec, "01", ";label=" + c.keyLabel + ";always=" + c.always);
        dialogs.pinTargets.clear();
        // Token PIN first, then the key's own PIN when a context login is expected.
        dialogs.pinAnswers = {"1234", "1234"};
        ASSERT_EQ(findAndSign(ids().ec), 0);
        std::vector<std::string> expected = {"C_Login user pin", "C_SignInit", "C_Sign 32",
                                             "C_Logout"};
        // The first prompt names the token by its label padded to the 32-character field PKCS#11
        // token labels use.
        std::vector<std::string> targets = {padded32(c.tokenLabel)};
        if (c.contextLogin) {
            // The context login sits between C_SignInit and C_Sign, where PKCS#11 places the login
            // for a key that needs its own authentication.
            expected.insert(expected.begin() + 2, "C_Login context pin");
            targets.push_back(c.keyLabel);
        }
        EXPECT_EQ(fake.signingCalls(), expected);
        EXPECT_EQ(dialogs.pinTargets, targets);
    }
}

// Modules that answer a key's mark with none of its attributes, each in its own
// way (some write nothing back at all, or only the lengths): a key of another
// label of the same length, written in place of the chosen one, is asked for
// its own PIN, not given the one typed for the chosen key.
TEST_F(TokenRulesTest, KeyWrittenInPlaceBehindAnUnreadableMarkIsAskedForItsOwnPin) {
    // Another P-256 key, so the replacement differs only in key material and label, not in kind.
    const TestIdentity other = issueCert(ids().ca, KeyKind::P256, "Other Holder");
    struct Mode {
        const char* name;
        std::string answer;
    };
    // Each mode is how the module's answer for the key's marked attributes is written; the first
    // signing must succeed in every mode.
    const std::vector<Mode> modes = {
        {"CKR_ATTRIBUTE_SENSITIVE", "11"},
        {"CKR_ATTRIBUTE_TYPE_INVALID", "12"},
        {"CKR_OK, every length unavailable", "0"},
        {"CKR_ATTRIBUTE_SENSITIVE, nothing written", "11;several.unwritten=1"},
        {"CKR_ATTRIBUTE_TYPE_INVALID, nothing written", "12;several.unwritten=1"},
        {"lengths given, values refused with nothing written",
         "12;several.unwritten=1;several.values=1"},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        FakeModule fake;
        // The certificate line is kept for both configurations, so the certificate stays the same
        // while the key behind id 01 changes.
        const std::string certificate = "certificate;id=01;cert=" + fake.certFile(ids().ec);
        // The same suffix is used for both keys, so only the key and its label differ, and both
        // labels are 13 characters long.
        const std::string needsOwnPin = ";always=1;several=" + mode.answer;
        fake.set("object", certificate)
            .set("object", fake.privateKey(ids().ec, "01") + ";label=Signature key" + needsOwnPin);
        dialogs.pinTargets.clear();
        // Token PIN, the chosen key's PIN, and a third for the replacement key if it is prompted
        // for.
        dialogs.pinAnswers = {"1234", "1234", "1234"};
        TokenSigner signer = openTokenSigner(kFakeModule);
        ASSERT_EQ(SigningProviderPKCS11_findCertificate(signer.get(), tokenPem(ids().ec).c_str()),
                  0);
        ASSERT_EQ(
            SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()),
            0);

        // The signer stays open, and the objects set after clear() are what the module offers from
        // its next session, so the second signHash meets the other key under id 01.
        fake.clear()
            .set("object", certificate)
            .set("object", fake.privateKey(other, "01") + ";label=Other sig key" + needsOwnPin);
        // Flat 2 is the result SIGN_FAILED flattens to in WrongAndLockedPinsAreTheirOwnResults.
        EXPECT_EQ(
            SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(randomBytes(32)).c_str()),
            2);
        // The token PIN is not asked again, and the replacement key's own label is prompted
        // instead of reusing the PIN typed for "Signature key".
        EXPECT_EQ(dialogs.pinTargets, (std::vector<std::string>{padded32("Fake token"),
                                                                "Signature key", "Other sig key"}));
    }
}

TEST_F(TokenRulesTest, CancellingTheKeyPinGivesOneBeforeSigning) {
    FakeModule fake;
    fake.identity(ids().ec, "01", ";label=Signature key;always=1");
    // nullopt answers the key's PIN prompt as a cancel.
    dialogs.pinAnswers = {"1234", std::nullopt};
    EXPECT_EQ(findAndSign(ids().ec), 1);
    // The key PIN is asked before C_SignInit, so cancelling leaves no SignInit or Sign in the
    // journal, and the user session is still logged out.
    EXPECT_EQ(fake.signingCalls(), (std::vector<std::string>{"C_Login user pin", "C_Logout"}));
}

TEST_F(TokenRulesTest, WrongAndLockedPinsAreTheirOwnResults) {
    struct Case {
        const char* login;
        esign::SignResult native;
        int flat;
    };
    // The module's C_Login answer and the native result expected for it; both PIN results flatten
    // to -1, while a plain failure (5) gives SIGN_FAILED and flat 2.
    const std::vector<Case> cases = {
        {"a0", esign::SIGN_PIN_INCORRECT, -1},
        {"a4", esign::SIGN_PIN_LOCKED, -1},
        {"5", esign::SIGN_FAILED, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        FakeModule fake;
        fake.set("login.user", c.login).identity(ids().rsa, "01");
        dialogs.pinTargets.clear();
        dialogs.pinAnswers = {"1234"};
        {
            // The C++ class is used directly here to see the native result; the inner scope ends
            // this signer before the flat API opens another on the same module and journal.
            esign::SigningProviderPKCS11 signer(0, kFakeModule, false);
            signer.initialize();
            ASSERT_EQ(signer.findCertificate(tokenPem(ids().rsa)), esign::SIGN_OK);
            std::string out;
            std::string hashText = base64(randomBytes(32));
            EXPECT_EQ(signer.signHashBase64(kSha256, hashText, out), c.native);
            // The PIN stays cached after a failed login: no second prompt.
            EXPECT_EQ(signer.signHashBase64(kSha256, hashText, out), c.native);
            // One prompt for two signing attempts.
            EXPECT_EQ(dialogs.pinTargets.size(), 1u);
            // A failed signing leaves the output empty.
            EXPECT_TRUE(out.empty());
            signer.finalize();
        }
        dialogs.pinAnswers = {"1234"};
        // A new signer does not share the cached PIN, so one more answer is loaded.
        EXPECT_EQ(findAndSign(ids().rsa), c.flat);
        // The journal covers both signers: no login succeeded, so no logout or signing call was
        // made.
        EXPECT_FALSE(fake.called("C_Logout"));
        EXPECT_FALSE(fake.called("C_Sign 51"));
    }
}

TEST_F(TokenRulesTest, ProtectedAuthenticationPathLogsInWithoutPinUnlessForced) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        FakeModule fake;
        // The cert-and-key setup is the same in both passes; only forceGetPIN changes.
        fake.set("token.flags", kProtectedPath).identity(ids().rsa, "01");
        dialogs.pinTargets.clear();
        dialogs.pinAnswers = {"1234"};
        ASSERT_EQ(findAndSign(ids().rsa, force), 0);
        // The journal marks a login done with no PIN as "nopin", and one with a typed PIN as
        // "pin".
        EXPECT_TRUE(fake.called(force ? "C_Login user pin" : "C_Login user nopin"));
        EXPECT_EQ(dialogs.pinTargets.size(), force ? 1u : 0u);
    }
}

TEST_F(TokenRulesTest, OnlyAModuleThisSignerInitialisedIsFinalised) {
    struct Case {
        const char* initialize;
        int initialized;
        bool finalized;
    };
    // The module's C_Initialize answer, whether the signer then counts as initialised, and whether
    // C_Finalize is called when it is released.
    const std::vector<Case> cases = {
        {"0", 1, true},
        {"191", 1, false},  // CKR_CRYPTOKI_ALREADY_INITIALIZED: someone else's
        {"5", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initialize);
        FakeModule fake;
        fake.set("initialize", c.initialize).identity(ids().rsa, "01");
        // Standard error is captured across the signer's whole life, so the error logged during
        // opening is seen.
        testing::internal::CaptureStderr();
        {
            TokenSigner signer = openTokenSigner(kFakeModule);
            EXPECT_EQ(SigningProviderPKCS11_isInitialized(signer.get()), c.initialized);
            EXPECT_EQ(
                SigningProviderPKCS11_findCertificate(signer.get(), tokenPem(ids().rsa).c_str()),
                c.initialized ? 0 : 2);
        }
        std::string log = testing::internal::GetCapturedStderr();
        // Checked after the inner scope, once the signer's release has run.
        EXPECT_EQ(fake.called("C_Finalize"), c.finalized);
        EXPECT_EQ(
            log.find("[ERROR] C_Initialize failed; return value: 0x00000005") != std::string::npos,
            c.initialized == 0)
            << log;
    }
}

TEST_F(TokenRulesTest, ModuleWhoseFinalizeFailsStaysInitialisedAndMapped) {
    FakeModule fake;
    // C_Finalize answers 5 each time it is called.
    fake.set("finalize", "5").identity(ids().rsa, "01");
    {
        TokenSigner signer = openTokenSigner(kFakeModule);
        ASSERT_EQ(SigningProviderPKCS11_isInitialized(signer.get()), 1);
        SigningProviderPKCS11_finalize(signer.get());
        EXPECT_TRUE(fake.called("C_Finalize"));
        // A failed C_Finalize leaves the signer reporting itself as initialised.
        EXPECT_EQ(SigningProviderPKCS11_isInitialized(signer.get()), 1);
    }  // released: finalised once more, then deleted
    // Unmapping a module that is still initialised could pull its code from
    // under threads of its own.
    void* still = dlopen(kFakeModule.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD returns a handle only for a library already mapped, so a non-null handle shows
    // the module stayed loaded after the signer was released.
    EXPECT_NE(still, nullptr);
    if (still)
        dlclose(still);
}

TEST_F(TokenRulesTest, BareEcPointBehindAnUnreadableIdIsStillMatched) {
    FakeModule fake;
    std::string cert = fake.certFile(ids().ec);
    // The certificate has id 01, but the only private key has id 0b, reached through the second
    // public object, whose EC point is given bare; the first public object's id cannot be read,
    // and the search continues past it.
    fake.set("object", "certificate;id=01;cert=" + cert)
        .set("object", "public;id=unreadable;label=first;cert=" + cert)
        .set("object", "public;id=0b;label=second;ecpoint=bare;cert=" + cert)
        .set("object", fake.privateKey(ids().ec, "0b"));
    dialogs.pinAnswers = {"1234"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(findAndSign(ids().ec), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ERROR] PUBLIC KEY - C_GetAttributeValue1 failed"), std::string::npos)
        << log;
    // The key's id is logged in uppercase hex.
    EXPECT_NE(log.find("[INFO ] private key found with id: 0B"), std::string::npos) << log;
}

// Private keys that keep their modulus to themselves: of two under one id, the
// one whose signature verifies is the certificate's, tried in the token's order.
TEST_F(TokenRulesTest, OfTwoKeysWithOneIdTheOneWhoseSignatureVerifiesSigns) {
    const TestIdentity other = issueCert(ids().ca, KeyKind::RSA2048, "Other Holder");
    for (bool certificateKeyFirst : {true, false}) {
        SCOPED_TRACE(certificateKeyFirst ? "certificate's key first" : "certificate's key last");
        FakeModule fake;
        // privateKey() is called for both keys before the certificate line, so both reference
        // files written for them under id 01.
        std::string mine = fake.privateKey(ids().rsa, "01");
        std::string theirs = fake.privateKey(other, "01");
        fake.set("object", "certificate;id=01;cert=" + fake.certFile(ids().rsa))
            .set("object", certificateKeyFirst ? mine : theirs)
            .set("object", certificateKeyFirst ? theirs : mine);
        dialogs.pinAnswers = {"1234"};
        ASSERT_EQ(findAndSign(ids().rsa), 0);
        auto recovered = recoverRsaSigned(ids().rsa.key.get(), *decodeBase64Lines(signature));
        ASSERT_TRUE(recovered);
        EXPECT_EQ(recovered->substr(19), hash);
        // Objects are numbered from 1 in the order above.
        auto journal = fake.journal();
        std::vector<std::string> inits;
        std::copy_if(journal.begin(), journal.end(), std::back_inserter(inits),
                     [](const std::string& line) { return line.rfind("C_SignInit", 0) == 0; });
        // The last number of each C_SignInit line is the key object: with the certificate's key
        // first, one attempt suffices; otherwise object 2's signature fails verification and
        // object 3 is tried.
        const std::vector<std::string> expected =
            certificateKeyFirst ? std::vector<std::string>{"C_SignInit 1 2"}
                                : std::vector<std::string>{"C_SignInit 1 2", "C_SignInit 1 3"};
        EXPECT_EQ(inits, expected);
    }
}

TEST_F(TokenRulesTest, CertificateWithUnreadableIdEndsTheListing) {
    FakeModule fake;
    // A readable RSA certificate comes first; the unreadable one after it still makes the lookup
    // fail.
    fake.identity(ids().rsa, "01");
    fake.set("object", "certificate;id=unreadable;cert=" + fake.certFile(ids().ec));
    TokenSigner signer = openTokenSigner(kFakeModule);
    EXPECT_EQ(SigningProviderPKCS11_findCertificate(signer.get(), tokenPem(ids().rsa).c_str()), 2);
    // Selection fails the same way, and no certificate reaches the dialog.
    EXPECT_EQ(SigningProviderPKCS11_selectCertificate(signer.get(), 0, "[]"), 2);
    EXPECT_TRUE(dialogs.offered.empty());
}

}  // namespace

// A module that cannot lock for itself is initialised without arguments, and
// the signers of two windows then take turns inside it.
TEST_F(TokenRulesTest, ModuleThatCannotLockIsCalledOneThreadAtATime) {
    FakeModule fake;
    // The fake is configured as unable to lock for itself, and each call is delayed so that
    // unserialised calls from two threads would overlap.
    fake.set("locking", "cant").set("calldelay", "100").identity(ids().rsa, "01");
    // Every PIN prompt is answered with "1234", whichever signer asks.
    esign::setDialogBridges([](const std::string&) { return std::optional<std::string>("1234"); },
                            nullptr);
    std::vector<TokenSigner> signers;
    for (int i = 0; i < 2; ++i) {
        // Both signers open the same module and find the certificate on the main thread before any
        // signing starts.
        signers.push_back(openTokenSigner(kFakeModule));
        ASSERT_EQ(SigningProviderPKCS11_findCertificate(signers.back().get(),
                                                        tokenPem(ids().rsa).c_str()),
                  0);
    }
    // Each thread adds only to its own element, so the counts are not shared between threads.
    std::vector<int> signed_(signers.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < signers.size(); ++i) {
        // i is captured by value so each thread keeps its own signer and counter.
        threads.emplace_back([&, i] {
            for (int n = 0; n < 20; ++n) {
                std::string digest = randomBytes(32);
                signed_[i] += SigningProviderPKCS11_signHash(signers[i].get(), kSha256,
                                                             base64(digest).c_str()) == 0;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // All 20 signings of each thread must succeed.
    EXPECT_EQ(signed_, (std::vector<int>{20, 20}));
    auto journal = fake.journal();
    // The fake writes this journal line when two calls overlap; none may appear.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "overlapping calls"), 0);
    std::vector<std::string> initialisations;
    std::copy_if(journal.begin(), journal.end(), std::back_inserter(initialisations),
                 [](const std::string& line) { return line.rfind("C_Initialize", 0) == 0; });
    ASSERT_GE(initialisations.size(), 2u);
    // The first initialisation asks for OS locking and the next goes without arguments, as the
    // comment above the test says.
    EXPECT_EQ(initialisations[0], "C_Initialize oslocking");
    EXPECT_EQ(initialisations[1], "C_Initialize");
}
