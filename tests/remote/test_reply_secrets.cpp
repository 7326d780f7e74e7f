// What the remote providers' handling of a reply leaves of a token in memory:
// once the body is wiped and the reply dropped, no copy, neither of the parsed
// reply nor of the masked copy made for the log.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include "platform/HttpClient.h"
#include "platform/Json.h"
#include "remote/SigningProviderARKS.h"
#include "remote/SigningProviderQRKS.h"
#include "tests/fixtures/MemoryScan.h"

using namespace qb;
using qb::test::copiesInMemory;
using qb::test::maskedRandomText;

namespace {

// Short tokens live inside the parsed value, long ones in the document's pool.
constexpr size_t kTokenLengths[] = {10, 21, 200};

// The first call of a library function binds it, and the dynamic linker then
// saves the vector registers, which may hold a short token, on the stack. A
// first reply of no interest binds them, as the client's earlier replies have.
const char kFirstReply[] = R"({"JWT":"first","status":"OK"})";

}  // namespace

// The replies that hand out tokens, read as the QRKS provider reads them:
// parsed, then masked for the log.
TEST(ReplySecrets, QrksTokenRepliesLeaveNoCopyOnceDropped) {
    struct Reply {
        const char* before;
        const char* after;
        const char* logged;
    };
    const Reply replies[] = {
        {R"({"JWT_TO_REMOTE_SIGN_SERVICE":")", R"(","JWT_TO_TAPVOUCH_CONNECTOR":"c"})",
         R"({"JWT_TO_REMOTE_SIGN_SERVICE":"***","JWT_TO_TAPVOUCH_CONNECTOR":"***"})"},
        {R"({"status":"APPROVED","JWT":")", R"("})", R"({"status":"APPROVED","JWT":"***"})"},
        {R"({"errorcode":"X","errordata":{"nested":[{"accessToken":")", R"("}]}})",
         R"({"errorcode":"X","errordata":{"nested":[{"accessToken":"***"}]}})"},
    };
    maskedJsonForLog(*parseJson(kFirstReply));
    for (size_t length : kTokenLengths) {
        for (const Reply& r : replies) {
            SCOPED_TRACE(std::string(r.before) + ", " + std::to_string(length) + " bytes");
            const std::string masked = maskedRandomText(length);
            std::string body = qb::test::unmasked(masked, r.before, r.after);
            ASSERT_EQ(copiesInMemory(masked), 1u);
            auto json = parseJson(body);
            ASSERT_TRUE(json);
            EXPECT_EQ(maskedJsonForLog(*json), r.logged);
            EXPECT_EQ(copiesInMemory(masked), 2u) << "the body's and the reply's";
            OPENSSL_cleanse(body.data(), body.size());
            json.reset();
            EXPECT_EQ(copiesInMemory(masked), 0u);
        }
    }
}

// The ARKS provider's own judging of a reply, which parses it.
TEST(ReplySecrets, ArksRepliesLeaveNoCopyOnceDropped) {
    HttpReply reply;
    reply.status = 200;
    reply.headers.push_back({"Content-Type", "application/json;charset=utf-8"});
    reply.body = kFirstReply;
    SigningProviderARKS::parseHTTPResponse(reply, {});
    for (size_t length : kTokenLengths) {
        SCOPED_TRACE(length);
        const std::string masked = maskedRandomText(length);
        reply.body =
            qb::test::unmasked(masked, R"({"sessionId":"s1","secondFactor":"PIN","accessToken":")",
                               R"(","signedHashes":["aGFzaA=="]})");
        ASSERT_EQ(copiesInMemory(masked), 1u);
        SigningProviderARKS::Response response = SigningProviderARKS::parseHTTPResponse(reply, {});
        ASSERT_TRUE(response.json);
        EXPECT_EQ(copiesInMemory(masked), 2u) << "the body's and the reply's";
        OPENSSL_cleanse(reply.body.data(), reply.body.size());
        response.json.reset();
        EXPECT_EQ(copiesInMemory(masked), 0u);
    }
}
