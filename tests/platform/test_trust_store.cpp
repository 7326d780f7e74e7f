#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/TrustStore.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestPki.h"

namespace qb::test {
namespace {

struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

int verify(X509_STORE* store, X509* leaf) {
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr) != 1)
        return -1;
    return X509_verify_cert(ctx.get());
}

// Every new store is shared at once by two chain checks starting together, as
// two windows' first requests would: they read its certificates, and the
// thread sanitizer sees any write to them.
TEST(TrustStore, AFreshStoreIsReadByTwoChainChecksAtOnce) {
    TestIdentity ca = makeCA("Trust Store Test CA");
    TestIdentity leaf = issueCert(ca, KeyKind::P256, "Trust Store Test Server");
    TempDir dir;
    for (int round = 0; round < 8; ++round) {
        // A bundle of a new name: the store of each name is read once.
        std::string bundle = ca.writeCertPem(dir.file("ca-" + std::to_string(round) + ".pem"));
        std::string error;
        std::shared_ptr<X509_STORE> store = sharedTrustStore(bundle, error);
        ASSERT_TRUE(store) << error;
        // Each check has a server certificate of its own, as each connection
        // does: OpenSSL caches what it decodes of one in the certificate itself.
        std::unique_ptr<X509, decltype(&X509_free)> leaves[2] = {
            {X509_dup(leaf.cert.get()), X509_free}, {X509_dup(leaf.cert.get()), X509_free}};
        ASSERT_TRUE(leaves[0] && leaves[1]);
        std::atomic<int> ready{0};
        int results[2] = {0, 0};
        auto check = [&](int i) {
            ++ready;
            while (ready < 2)
                std::this_thread::yield();
            results[i] = verify(store.get(), leaves[i].get());
        };
        std::thread a(check, 0);
        std::thread b(check, 1);
        a.join();
        b.join();
        EXPECT_EQ(results[0], 1);
        EXPECT_EQ(results[1], 1);
    }
}

}  // namespace
}  // namespace qb::test
