// The signing driver against a provider that signs for real and can be told to
// fail, batch or hash by hash.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>

#include "session/SigningSession.h"
#include "tests/fixtures/TestPki.h"
#include "tests/fixtures/TestSigningProvider.h"

using namespace qb;
using namespace qb::test;

namespace {

const char* const kSha256 = "2.16.840.1.101.3.4.2.1";

const TestIdentity& signer() {
    // RSA signs deterministically, so a stored signature can be compared.
    static TestIdentity id = issueCert(makeCA("Driver CA", KeyKind::P256));
    return id;
}

std::string sha256Base64(const std::string& text) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    unsigned char out[64];
    int len = EVP_EncodeBlock(out, md, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

std::shared_ptr<SigningSession> sessionWith(size_t documents,
                                            const std::string& algorithm = kSha256) {
    auto s = SigningSession::create();
    s->setHashAlgorithm(algorithm);
    for (size_t i = 0; i < documents; ++i) {
        std::string id = "doc" + std::to_string(i + 1);
        s->addDocument(Document{id, id + ".pdf", std::nullopt, sha256Base64(id), ""});
    }
    return s;
}

size_t signedCount(const SigningSession& s) {
    size_t n = 0;
    for (const auto& [id, doc] : s.documents())
        n += doc.signedHash.empty() ? 0 : 1;
    return n;
}

}  // namespace

TEST(SignDocumentHashes, DrivesBatchAndHashByHashProviders) {
    struct Case {
        const char* name;
        size_t documents;
        bool batch;
        int batchResult;
        long batchCount;   // -1: one per hash
        long failAt;       // signHash call that fails
        long cancelAfter;  // the flag is set once this many hashes are signed
        bool result;
        std::vector<std::string> calls;
        size_t progress;
    };
    const std::vector<std::string> five = {"signHashes(5)", "beginSigning(5)", "signHash",
                                           "signHash",      "signHash",        "signHash",
                                           "signHash",      "endSigning"};
    const Case cases[] = {
        {"batch success", 3, true, 0, -1, -1, -1, true, {"signHashes(3)"}, 3},
        {"batch failure after two", 3, true, 1, 2, -1, -1, false, {"signHashes(3)"}, 2},
        {"short batch answering 0", 3, true, 0, 2, -1, -1, false, {"signHashes(3)"}, 2},
        {"batch with an extra signature", 3, true, 0, 4, -1, -1, false, {"signHashes(3)"}, 4},
        {"batch, no documents", 0, true, 0, -1, -1, -1, true, {"signHashes(0)"}, 0},
        {"batch ignores the cancel flag", 2, true, 0, -1, -1, 0, true, {"signHashes(2)"}, 2},
        {"hash by hash", 5, false, 0, -1, -1, -1, true, five, 5},
        {"failure at hash 3 of 5",
         5,
         false,
         0,
         -1,
         2,
         -1,
         false,
         {"signHashes(5)", "beginSigning(5)", "signHash", "signHash", "signHash", "endSigning"},
         2},
        {"cancel before the first hash",
         5,
         false,
         0,
         -1,
         -1,
         0,
         false,
         {"signHashes(5)", "beginSigning(5)", "endSigning"},
         0},
        {"cancel after two hashes",
         5,
         false,
         0,
         -1,
         -1,
         2,
         false,
         {"signHashes(5)", "beginSigning(5)", "signHash", "signHash", "endSigning"},
         2},
        {"hash by hash, no documents",
         0,
         false,
         0,
         -1,
         -1,
         -1,
         true,
         {"signHashes(0)", "beginSigning(0)", "endSigning"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = sessionWith(c.documents);
        TestSigningProvider provider(signer());
        provider.batch = c.batch;
        provider.batchResult = c.batchResult;
        provider.batchCount = c.batchCount;
        provider.failAt = c.failAt;
        std::atomic<bool> canceled{c.cancelAfter == 0};
        size_t progress = 0;
        bool ok = session->signDocumentHashes(
            provider, [&] { return canceled.load(std::memory_order_relaxed); },
            [&] {
                ++progress;
                if (c.cancelAfter > 0 && progress == static_cast<size_t>(c.cancelAfter))
                    canceled = true;
            });
        EXPECT_EQ(ok, c.result);
        EXPECT_EQ(provider.calls, c.calls);
        EXPECT_EQ(progress, c.progress);
        // Nothing is stored unless every document was signed.
        EXPECT_EQ(signedCount(*session), ok ? c.documents : 0u);
        if (ok) {
            for (const auto& id : session->documentIds()) {
                auto doc = session->document(id);
                EXPECT_EQ(doc->signedHash, provider.sign(kSha256, doc->unsignedHash));
            }
        }
    }
}

TEST(SignDocumentHashes, SignaturesFollowTheDocumentOrderAndDuplicateIds) {
    auto session = SigningSession::create();
    session->setHashAlgorithm(kSha256);
    session->addDocument(Document{"a", "", std::nullopt, sha256Base64("first a"), ""});
    session->addDocument(Document{"b", "", std::nullopt, sha256Base64("b"), ""});
    session->addDocument(Document{"a", "", std::nullopt, sha256Base64("second a"), ""});
    TestSigningProvider provider(signer());
    size_t progress = 0;
    ASSERT_TRUE(session->signDocumentHashes(
        provider, [] { return false; }, [&] { ++progress; }));
    // The map holds the later "a"; its hash is signed once per listing.
    EXPECT_EQ(provider.hashesSeen,
              (std::vector<std::string>{sha256Base64("second a"), sha256Base64("b"),
                                        sha256Base64("second a")}));
    EXPECT_EQ(progress, 3u);
    EXPECT_FALSE(session->document("a")->signedHash.empty());
    EXPECT_FALSE(session->document("b")->signedHash.empty());
}

TEST(SignDocumentHashes, NeverSignsWhatIsNotADigestOfAKnownAlgorithm) {
    struct Case {
        const char* name;
        std::string algorithm;
        std::string hash;
    } cases[] = {
        {"empty algorithm: raw bytes", "", sha256Base64("x")},
        {"unknown algorithm", "1.2.840.113549.2.5", sha256Base64("x")},
        {"algorithm with a trailing blank", std::string(kSha256) + " ", sha256Base64("x")},
        {"missing hash", kSha256, ""},
        {"not base64", kSha256, "not base64!"},
        {"base64 with a line break", kSha256, "AAAA\r\nAAAA"},
        {"misplaced padding", kSha256, "AA=A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = sessionWith(2, c.algorithm);
        session->addDocument(Document{"bad", "", std::nullopt, c.hash, ""});
        session->setStatus(Status::ok());
        for (bool batch : {false, true}) {
            TestSigningProvider provider(signer());
            provider.batch = batch;
            size_t progress = 0;
            EXPECT_FALSE(session->signDocumentHashes(
                provider, [] { return false; }, [&] { ++progress; }));
            EXPECT_TRUE(provider.calls.empty()) << "the provider was not to be asked";
            EXPECT_EQ(progress, 0u);
            EXPECT_EQ(session->status().code, "ERROR");
            EXPECT_EQ(signedCount(*session), 0u);
        }
    }
}
