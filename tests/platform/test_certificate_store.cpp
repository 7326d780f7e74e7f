// The certificate store over an NSS database made fresh for each test. NSS is
// opened once per process, so every test here runs as its own process (ctest).
#include <gtest/gtest.h>

#include <grp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "platform/CertificateStore.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/NssDatabase.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/fixtures/TestPki.h"

using namespace qb;
using namespace qb::test;

namespace {

// setLocation only succeeds while the store is still unopened in this process, so a failure here
// means an earlier call already opened NSS. The ASSERT returns only from this helper, so the
// calling test goes on.
void useStore(const NssDatabase& db) {
    ASSERT_TRUE(CertificateStore::setLocation(db.location()))
        << "the store was opened before; each test needs a process of its own";
}

// Returns the raw 32-byte digest as a binary string, not hex. createSignature takes it as the data
// to sign, and cutting one byte off (digest.substr(1)) gives the wrong length used in the refusal
// test.
std::string sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// Verifies a signature over a SHA-256 digest with the certificate's public key:
// PKCS#1 v1.5 with the DigestInfo of SHA-256 for RSA, a DER signature for ECDSA.
bool verifiesSha256(const TestIdentity& id, const std::string& digest,
                    const std::string& signature) {
    // The public key comes from the certificate, so the check ties a signature made through the
    // store to the identity it was imported with.
    return verifyDigestSignature(X509_get0_pubkey(id.cert.get()), EVP_sha256(), digest, signature);
}

// Members are built in declaration order, so ca exists before rsa and ec are issued from it.
struct Pki {
    TestIdentity ca = makeCA("Store Test Root");
    TestIdentity rsa = issueCert(ca, KeyKind::RSA2048, "RSA Signer");
    TestIdentity ec = issueCert(ca, KeyKind::P256, "EC Signer");
};

// The RSA and the EC identity in a fresh database, the store pointed at it.
struct StoreOfTwo {
    // pki is declared before db so the identities exist when the constructor body imports them.
    Pki pki;
    NssDatabase db;
    StoreOfTwo() {
        // RSA is imported first and EC second. The tests rely on this, reading identities()[0] as
        // RSA and [1] as EC.
        db.importIdentity(pki.rsa, "rsa signer");
        db.importIdentity(pki.ec, "ec signer");
        // The store is pointed at the database only after both identities are in it.
        useStore(db);
    }
};

}  // namespace

TEST(NssDatabase, HoldsImportedIdentitiesCertificatesAndModules) {
    Pki pki;
    NssDatabase db("db secret");
    db.importIdentity(pki.rsa, "rsa signer");
    db.importCertificate(pki.ca, "root");
    // Only the module's name is checked in the listing.
    db.addModule("Test Module", "/usr/lib/softhsm/libsofthsm2.so");
    std::string certificates = db.listCertificates();
    EXPECT_NE(certificates.find("rsa signer"), std::string::npos) << certificates;
    EXPECT_NE(certificates.find("root"), std::string::npos) << certificates;
    EXPECT_NE(db.listModules().find("Test Module"), std::string::npos);
}

TEST(CertificateStore, ListsEachCertificateWithItsKeyInImportOrder) {
    Pki pki;
    NssDatabase db;
    db.importIdentity(pki.rsa, "rsa signer");
    db.importCertificate(pki.ca, "root");  // no key: no identity
    db.importIdentity(pki.ec, "ec signer");
    useStore(db);

    // Only certificates with a private key count as identities, so the root in the middle is
    // skipped and two remain.
    std::vector<StoreIdentity> identities = CertificateStore::identities();
    ASSERT_EQ(identities.size(), 2u);
    std::vector<std::string> ders;
    for (const StoreIdentity& identity : identities) {
        ders.push_back(identity.certificate()->der());
        // Each identity here comes from NSS's internal software token, which carries this name.
        EXPECT_EQ(identity.certificate()->tokenName(), "NSS Certificate DB");
    }
    // Import order with the keyless root left out: rsa, then ec.
    EXPECT_EQ(ders, (std::vector<std::string>{pki.rsa.certDer(), pki.ec.certDer()}));
    // The same order on every query.
    std::vector<StoreIdentity> again = CertificateStore::identities();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].certificate()->der(), ders[0]);
    EXPECT_EQ(again[1].certificate()->der(), ders[1]);
}

TEST(CertificateStore, ListsALargerStoreInImportOrderAndFindsTheLastKey) {
    TestIdentity ca = makeCA("Store Test Root", KeyKind::P256);
    std::vector<TestIdentity> signers;
    for (int i = 0; i < 40; ++i)
        signers.push_back(issueCert(ca, KeyKind::P256, "Signer " + std::to_string(i)));
    NssDatabase db;
    // Forty P-256 identities are imported in index order under labels that start with "signer ",
    // and the root follows with no key.
    db.importIdentities(signers, "signer ");
    db.importCertificate(ca, "root");  // no key: no identity
    useStore(db);

    // first stays alive while again is built, so the second query must not depend on releasing the
    // first listing's handles.
    std::vector<StoreIdentity> first = CertificateStore::identities();
    // Listed again while the first listing is still held, as a second window does.
    std::vector<StoreIdentity> again = CertificateStore::identities();
    for (const std::vector<StoreIdentity>* listing : {&first, &again}) {
        ASSERT_EQ(listing->size(), signers.size());
        for (size_t i = 0; i < signers.size(); ++i)
            EXPECT_EQ((*listing)[i].certificate()->der(), signers[i].certDer()) << "identity " << i;
    }
    // The last entry of the second listing checks that the key lookup also reaches the fortieth
    // identity.
    StoreKeyResult key = again.back().copyPrivateKey();
    ASSERT_TRUE(key.key) << (key.error ? key.error->description : "");
    std::string digest = sha256("last");
    StoreSignResult signature =
        CertificateStore::createSignature(*key.key, StoreSignatureAlgorithm::EcdsaSha256, digest);
    EXPECT_TRUE(verifiesSha256(signers.back(), digest, signature.signature));
}

// The store is shared by the windows of the process: two of them listing and
// signing at once each see every identity in order and sign with its key.
TEST(CertificateStore, TwoWindowsListAndSignAtOnce) {
    StoreOfTwo store;
    const Pki& pki = store.pki;
    const std::vector<std::string> expected = {pki.rsa.certDer(), pki.ec.certDer()};
    // Both threads increment these counters, hence the atomics.
    std::atomic<int> wrongListings{0};
    std::atomic<int> badSignatures{0};
    // Window 0 lists and signs with the RSA identity at index 0, and window 1 with the EC identity
    // at index 1. Each picks the algorithm its key type needs.
    auto window = [&](size_t which) {
        const TestIdentity& signer = which == 0 ? pki.rsa : pki.ec;
        StoreSignatureAlgorithm algorithm = which == 0 ? StoreSignatureAlgorithm::RsaPkcs1Sha256
                                                       : StoreSignatureAlgorithm::EcdsaSha256;
        for (int round = 0; round < 20; ++round) {
            std::vector<StoreIdentity> identities = CertificateStore::identities();
            std::vector<std::string> ders;
            for (const StoreIdentity& identity : identities)
                ders.push_back(identity.certificate()->der());
            // A listing that differs in content or order is counted and the round is skipped, so
            // no signature is checked for that round.
            if (ders != expected) {
                ++wrongListings;
                continue;
            }
            StoreKeyResult key = identities[which].copyPrivateKey();
            std::string digest = sha256("round " + std::to_string(round));
            // With no key an empty result is verified instead of skipping the round, so a missing
            // key also shows up in the verification count.
            StoreSignResult signature =
                key.key ? CertificateStore::createSignature(*key.key, algorithm, digest)
                        : StoreSignResult{};
            if (!verifiesSha256(signer, digest, signature.signature))
                ++badSignatures;
        }
    };
    // Both threads run against the same process-wide store at the same time.
    std::thread first(window, 0);
    std::thread second(window, 1);
    first.join();
    second.join();
    EXPECT_EQ(wrongListings.load(), 0);
    EXPECT_EQ(badSignatures.load(), 0);
}

TEST(CertificateStore, SignsLikeThePlatformCallOrRefuses) {
    StoreOfTwo store;
    const Pki& pki = store.pki;
    std::vector<StoreIdentity> identities = CertificateStore::identities();
    ASSERT_EQ(identities.size(), 2u);
    // Index 0 is RSA and index 1 is EC, following the import order in StoreOfTwo.
    StoreKeyResult rsaKey = identities[0].copyPrivateKey();
    StoreKeyResult ecKey = identities[1].copyPrivateKey();
    ASSERT_TRUE(rsaKey.key && ecKey.key);

    std::string digest = sha256("document");
    StoreSignResult rsa = CertificateStore::createSignature(
        *rsaKey.key, StoreSignatureAlgorithm::RsaPkcs1Sha256, digest);
    // The streamed message is built only when the assertion fails, that is when error is set, so
    // error is dereferenced only then.
    ASSERT_FALSE(rsa.error) << rsa.error->description;
    EXPECT_TRUE(verifiesSha256(pki.rsa, digest, rsa.signature));

    StoreSignResult ec =
        CertificateStore::createSignature(*ecKey.key, StoreSignatureAlgorithm::EcdsaSha256, digest);
    ASSERT_FALSE(ec.error) << ec.error->description;
    // 0x30 is the DER SEQUENCE tag that starts an ECDSA signature encoded as r and s.
    EXPECT_EQ(static_cast<unsigned char>(ec.signature[0]), 0x30);  // DER, not raw
    EXPECT_TRUE(verifiesSha256(pki.ec, digest, ec.signature));

    // Each case pairs a key with an algorithm it does not fit or, for RSA, a 31-byte digest where
    // SHA-256 needs 32.
    struct Refused {
        const StorePrivateKeyRef& key;
        StoreSignatureAlgorithm algorithm;
        std::string data;
    } refused[] = {
        {rsaKey.key, StoreSignatureAlgorithm::RsaPkcs1Sha256, digest.substr(1)},
        {ecKey.key, StoreSignatureAlgorithm::EcdsaSha512, digest},
        {rsaKey.key, StoreSignatureAlgorithm::EcdsaSha256, digest},
        {ecKey.key, StoreSignatureAlgorithm::RsaPkcs1Raw, digest},
    };
    // A refusal must both carry an error and leave the signature empty.
    for (const Refused& r : refused) {
        StoreSignResult result = CertificateStore::createSignature(*r.key, r.algorithm, r.data);
        EXPECT_TRUE(result.error);
        EXPECT_TRUE(result.signature.empty());
    }
}

TEST(CertificateStore, PasswordIsAskedOnlyForTheKeyAndOnlyOnce) {
    Pki pki;
    NssDatabase db("db secret");
    db.importIdentity(pki.rsa, "rsa signer");
    useStore(db);
    std::vector<std::string> asked;
    // Answered in order: the first prompt cancels, the second gives a wrong password, the third
    // the right one.
    std::vector<std::optional<std::string>> answers = {std::nullopt, "wrong", "db secret"};
    CertificateStore::setPasswordPrompt([&](const std::string& token) {
        asked.push_back(token);
        std::optional<std::string> answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    });

    // Listing reads certificates only, so the prompt must not run yet.
    std::vector<StoreIdentity> identities = CertificateStore::identities();
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_TRUE(asked.empty()) << "listing must not log in";

    // The prompt returns nullopt, which must come back as an error marked cancelled.
    StoreKeyResult cancelled = identities[0].copyPrivateKey();
    EXPECT_FALSE(cancelled.key);
    ASSERT_TRUE(cancelled.error);
    EXPECT_TRUE(cancelled.error->cancelled);

    // A wrong password is an error that is not a cancellation. asked grows by exactly one here,
    // which proves the store did not prompt again after the rejection.
    StoreKeyResult wrong = identities[0].copyPrivateKey();
    EXPECT_FALSE(wrong.key);
    ASSERT_TRUE(wrong.error);
    EXPECT_FALSE(wrong.error->cancelled);
    EXPECT_EQ(asked.size(), 2u) << "a wrong password is not asked for again";

    StoreKeyResult right = identities[0].copyPrivateKey();
    ASSERT_TRUE(right.key);
    // All three prompts named the token that holds the key.
    EXPECT_EQ(asked, (std::vector<std::string>(3, "NSS Certificate DB")));
    std::string digest = sha256("x");
    StoreSignResult signature = CertificateStore::createSignature(
        *right.key, StoreSignatureAlgorithm::RsaPkcs1Sha256, digest);
    EXPECT_TRUE(verifiesSha256(pki.rsa, digest, signature.signature));
}

// The prompt throws std::bad_alloc. The key copy must end in a plain error, not cancelled, and the
// process must keep running.
TEST(CertificateStore, PromptThatFailsIsAnErrorNotACrash) {
    Pki pki;
    NssDatabase db("db secret");
    db.importIdentity(pki.rsa, "rsa signer");
    useStore(db);
    // NSS calls the prompt from C: what it throws must not pass through NSS.
    CertificateStore::setPasswordPrompt(
        [](const std::string&) -> std::optional<std::string> { throw std::bad_alloc(); });
    std::vector<StoreIdentity> identities = CertificateStore::identities();
    ASSERT_EQ(identities.size(), 1u);
    StoreKeyResult key = identities[0].copyPrivateKey();
    EXPECT_FALSE(key.key);
    ASSERT_TRUE(key.error);
    EXPECT_FALSE(key.error->cancelled);
}

TEST(CertificateStore, MissingDatabaseHoldsNoIdentities) {
    TempDir dir;
    // setLocation succeeds because nothing has opened the store yet. The folder it names does not
    // exist.
    ASSERT_TRUE(CertificateStore::setLocation("sql:" + dir.file("absent")));
    EXPECT_FALSE(CertificateStore::open());
    EXPECT_TRUE(CertificateStore::identities().empty());
}

namespace {

// Used as both the user id and the group id of the listing child. The marker line expected below
// names this same id.
constexpr uid_t kUser = 4242;

// What a process of the user's listed from the store of the home it was given.
struct Listed {
    // -1 is what the parent reports when the child could not switch user or did not exit normally.
    // No case expects that value.
    int identities = -1;
    bool refused = false;  // the log says once why the store was not opened
};

Listed listAsUser(const std::string& home, const std::string& marker) {
    // The child drops to kUser and lists. Its result comes back only through the exit status.
    const pid_t child = fork();
    if (child == 0) {
        // Groups go first and the uid last, because after setuid a non-root process can no longer
        // change its groups. 127 is reserved to mean the switch failed.
        if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0)
            _exit(127);
        setenv("HOME", home.c_str(), 1);
        // The marker library named in the database's module list records its loading at this path.
        setenv("QB_MARKER_FILE", marker.c_str(), 1);
        int status = 0;
        {
            LogCapture log;
            // Listed twice, as two sessions do: why is said once.
            CertificateStore::identities();
            // The exit status carries the identity count times two, plus one when the refusal
            // message was logged exactly once. For example, 1 identity and no message gives 2,
            // while 0 identities with one message gives 1.
            status = static_cast<int>(CertificateStore::identities().size()) * 2 +
                     (log.count("Not opening the certificate store " +
                                CertificateStore::defaultLocation()) == 1
                          ? 1
                          : 0);
        }
        // _exit leaves without running the atexit handlers and static destructors that the child
        // inherited from the test process.
        _exit(status);
    }
    int status = 0;
    // A failed fork, a failed wait, death by a signal or status 127 all yield the default Listed.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 127)
        return {};
    // Decodes the status: 3 becomes 1 identity with refused set, and 2 becomes 1 identity with
    // refused clear.
    return {WEXITSTATUS(status) / 2, (WEXITSTATUS(status) & 1) != 0};
}

}  // namespace

// NSS loads every library that a database's module list names, read-only or
// not: a database that another user planted where the user's goes (a home in
// a folder every user may write) is never opened, and his library never runs
// as the user. The user's own database, in place or through his own link,
// opens and lists his identity (and loads what his own list names).
TEST(CertificateStore, OpensOnlyADatabaseThatNoOtherUserControls) {
    // chown to other users and setuid in the child both need root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant a database as another user and list as a user";
    Pki pki;
    NssDatabase db;
    db.importIdentity(pki.rsa, "rsa signer");
    // The database lists the marker library, so the marker file shows whether NSS loaded it and
    // under which uid.
    db.listLibrary("Marker", QB_BINARY_DIR "/tests/marker/libqbmarker.so");
    struct Case {
        const char* name;
        const char* layout;
        int identities;
        bool loaded;
    };
    const Case cases[] = {
        {"planted by another user in a shared home", "planted", 0, false},
        {"the user's own", "own", 1, true},
        {"the user's own through his own link", "link", 1, true},
        {"the user's own in a shared home", "shared", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string layout = c.layout;
        TempDir dir;
        // The temporary folder must be traversable by user 4242.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string marker = dir.file("marker");
        ASSERT_EQ(mkdir(marker.c_str(), 0777), 0);
        // chmod repeats the mode because the umask may have cleared bits at mkdir.
        ASSERT_EQ(chmod(marker.c_str(), 0777), 0);
        const std::string home = dir.file("home");
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        const std::string pki = home + "/.pki";
        ASSERT_EQ(mkdir(pki.c_str(), 0700), 0);
        // In the link layout the database lives outside the home, and ~/.pki/nssdb is a symlink to
        // it.
        const std::string place = layout == "link" ? dir.file("elsewhere") : pki + "/nssdb";
        // cp -a keeps the database files' modes.
        ASSERT_EQ(runCommand("cp -a " + shellQuote(db.folder()) + " " + shellQuote(place)), 0);
        if (layout == "link") {
            ASSERT_EQ(symlink(place.c_str(), (pki + "/nssdb").c_str()), 0);
        }
        const bool shared = layout == "planted" || layout == "shared";
        const uid_t owner = layout == "planted" ? 4343 : kUser;
        // -h changes the owner of the symlink itself rather than its target. In the planted layout
        // the home and database belong to uid 4343.
        ASSERT_EQ(runCommand("chown -R -h " + std::to_string(owner) + " " + shellQuote(home) + " " +
                             shellQuote(place)),
                  0);
        if (shared) {
            // Every user may write the home; the sticky bit keeps each one's
            // entries his own.
            ASSERT_EQ(chown(home.c_str(), 0, 0), 0);
            // The home becomes root-owned and mode 1777.
            ASSERT_EQ(chmod(home.c_str(), 01777), 0);
        }
        if (layout == "planted") {
            // The planted database is made readable to user 4242, so a zero count comes from the
            // store declining it and not from a failed read.
            ASSERT_EQ(runCommand("chmod -R go+rX " + shellQuote(pki)), 0);
        }

        const Listed listed = listAsUser(home, marker + "/loaded");
        EXPECT_EQ(listed.identities, c.identities);
        // The refusal message must appear exactly when no identity is listed.
        EXPECT_EQ(listed.refused, c.identities == 0);
        const std::string loads = readFile(marker + "/loaded");
        // A load writes one line naming the loading process's uid.
        EXPECT_EQ(loads, c.loaded ? "loaded by uid 4242\n" : "");
    }
}
