// The QRKS provider's requests: how URLs are joined and refused, how a reply
// is judged, how a sign request's outcome is read, the headers and bodies sent
// and the masking of logged replies.
#include <gtest/gtest.h>

#include "platform/Json.h"
#include "session/UserAgent.h"
#include "tests/fixtures/DeepJson.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/remote/QrksTestSupport.h"

using namespace qb;
using namespace qb::test;
using namespace qb::test::qrks;

// Tests how SigningProviderQRKS builds, sends and reads its requests, against a local TLS test
// server or the MockQrks service. The fixture adds nothing to QrksTest, whose `alerts` and
// `credentials` members are shared by each test and case: alerts are cleared before a case, and
// credentials are queued before the call that needs them. Most tests walk a table of cases under
// SCOPED_TRACE, and each case checks the return value, the text a LogCapture took, the alerts
// raised and what the server received. Mock replies are queued per endpoint before the provider
// call that reads them, and loadConfig runs before the other requests.
class QrksTransport : public QrksTest {};

TEST_F(QrksTransport, UrlJoining) {
    struct Case {
        const char* base;
        const char* joined;
    };
    for (const Case& c : {Case{"https://h/x/", "https://h/x/api/v1/statusSign"},
                          Case{"https://h/x", "https://h/x/api/v1/statusSign"},
                          Case{"https://h/x//", "https://h/x//api/v1/statusSign"},
                          Case{"", "/api/v1/statusSign"}}) {
        // The base is streamed into the failure message so a failing row can be told apart.
        EXPECT_EQ(joinQRKSURL(c.base, "api/v1/statusSign"), c.joined) << c.base;
    }
}

// Each base, the URL logged, the alert, and the request the server saw.
TEST_F(QrksTransport, RefusedAndAcceptedUrls) {
    TestHttpsServer server(
        TlsPki::serverTls(TlsPki::shared().otherServer, TlsPki::shared().otherRoot));
    // A "{}" JSON body is enough for getJSON to hand back a value, so the accepted cases need
    // nothing richer.
    server.setReply("/x/api/v1/config.json", ScriptedReply::json(200, "{}"));
    const std::string https = server.url("/x");
    // The authority lets the http and upper-case HTTPS bases point at this same server, so an
    // unchanged request count proves the refusal came before any connection.
    const std::string host = server.authority();
    struct Case {
        std::string base;
        std::string url;
        std::optional<std::string> alert;
        std::optional<std::string> pathSeen;
    };
    // Only a base with the exact lower-case https scheme is accepted; an empty base also draws the
    // non-secure alert. A base with that scheme but an empty or spaced host draws the bad-URL
    // alert instead.
    const std::vector<Case> cases = {
        {https + "/", https + "/api/v1/config.json", std::nullopt, "/x/api/v1/config.json"},
        {https, https + "/api/v1/config.json", std::nullopt, "/x/api/v1/config.json"},
        {https + "//", https + "//api/v1/config.json", std::nullopt, "/x//api/v1/config.json"},
        {"", "/api/v1/config.json", "Non-secure protocol!", std::nullopt},
        {"http://" + host + "/x/", "http://" + host + "/x/api/v1/config.json",
         "Non-secure protocol!", std::nullopt},
        {"HTTPS://" + host + "/x/", "HTTPS://" + host + "/x/api/v1/config.json",
         "Non-secure protocol!", std::nullopt},
        {"https://exa mple/", "https://exa mple/api/v1/config.json", "Bad URL!", std::nullopt},
        {"https:///x/", "https:///x/api/v1/config.json", "Bad URL!", std::nullopt},
        // Logged on one line: a line end cannot forge another log line.
        {"https://h/x\nurl: forged/", "https://h/x\\nurl: forged/api/v1/config.json", "Bad URL!",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        // The server is shared by all cases, so its count is read before each one and compared
        // afterwards.
        const size_t before = server.requestCount();
        alerts.clear();
        LogCapture caseLog;
        SigningProviderQRKS provider(nullptr, c.base, "anna", {}, {}, {});
        auto response = provider.getJSON(joinQRKSURL(c.base, "api/v1/config.json"), std::nullopt);
        // The "url: " line is written for refused and accepted URLs alike, and the line-break case
        // expects the escaped form, backslash and n, inside one line.
        EXPECT_TRUE(caseLog.contains("url: " + c.url + "\n"));
        if (c.alert) {
            EXPECT_FALSE(response.has_value());
            EXPECT_EQ(alertTexts(), std::vector<std::string>{*c.alert});
            EXPECT_EQ(server.requestCount(), before);
        } else {
            // An accepted URL sends exactly one request, whose path keeps any doubled slash of the
            // base.
            ASSERT_TRUE(response.has_value());
            EXPECT_TRUE(alerts.entries().empty());
            ASSERT_EQ(server.requestCount(), before + 1);
            EXPECT_EQ(server.requests().back().path, *c.pathSeen);
        }
    }
}

// The reply handler: what each reply becomes, and the line it leaves.
TEST_F(QrksTransport, ReplyHandler) {
    TestHttpsServer server(
        TlsPki::serverTls(TlsPki::shared().otherServer, TlsPki::shared().otherRoot));
    // The reply is taken by value, so adding a header leaves the table's other replies unchanged.
    auto with = [](ScriptedReply r, const char* name, const char* value) {
        r.headers.push_back({name, value});
        return r;
    };
    // This reply closes the connection instead of answering; its row expects status 0, no JSON and
    // one error alert.
    ScriptedReply dropped;
    dropped.dropConnection = true;
    // Each row gives the status and Retry-After the response records, whether a JSON document was
    // kept, a substring the log must contain and whether one error alert is raised.
    struct Case {
        const char* name;
        ScriptedReply reply;
        int status;
        std::optional<std::string> retryAfter;
        bool json;
        std::string logLine;
        bool errorAlert;
    };
    // JSON is kept for 200, and for 400 and 500 error objects; 401 and 202 are refused by status.
    // A content type with parameters still counts as JSON. Missing or other content types and an
    // empty body are refused without an alert. An unparsable body logs its byte count, 5 for
    // "{oops", and raises an error alert. A bare number parses but is refused the same way.
    const std::vector<Case> cases = {
        {"200 json", ScriptedReply::json(200, R"({"a":1})"), 200, std::nullopt, true,
         R"(json response: {"a":1})", false},
        {"json with a charset", ScriptedReply::typed(200, "application/json; charset=utf-8", "[1]"),
         200, std::nullopt, true, "json response: [1]", false},
        {"400 error object", ScriptedReply::json(400, R"({"errorcode":"LOCKED_KEY"})"), 400,
         std::nullopt, true, "json response: ", false},
        {"500 error object", ScriptedReply::json(500, R"({"errorcode":"LOCKED_KEY"})"), 500,
         std::nullopt, true, "json response: ", false},
        {"html", ScriptedReply::typed(200, "text/html", "<p>hi</p>"), 200, std::nullopt, false,
         "invalid content type: text/html", false},
        {"no content type", ScriptedReply::typed(200, std::nullopt, "{}"), 200, std::nullopt, false,
         "no content type", false},
        {"no body", ScriptedReply::json(200, ""), 200, std::nullopt, false, "no data", false},
        {"not json", ScriptedReply::json(200, "{oops"), 200, std::nullopt, false,
         "json response not readable: 5 bytes", true},
        {"a bare number", ScriptedReply::json(200, "5"), 200, std::nullopt, false,
         "json response not readable", true},
        {"not ASCII: parsed, not logged", ScriptedReply::json(200, "{\"n\":\"J\xc3\xbcrgen\"}"),
         200, std::nullopt, true, "", false},
        {"401", ScriptedReply::json(401, "{}"), 401, std::nullopt, false,
         "invalid HTTP status code: 401", false},
        {"202", ScriptedReply::json(202, "{}"), 202, std::nullopt, false,
         "invalid HTTP status code: 202", false},
        {"429 with Retry-After", with(ScriptedReply::json(429, "{}"), "Retry-After", "30"), 429,
         std::string("30"), false, "retry after: 30\n", false},
        {"429 without Retry-After", ScriptedReply::json(429, "{}"), 429, std::nullopt, false,
         "retry after: \n", false},
        {"dropped connection", dropped, 0, std::nullopt, false, "", true},
    };
    // One provider serves all rows; only the scripted reply at /r changes between them.
    SigningProviderQRKS provider(nullptr, server.url("/"), "anna", {}, {}, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setReply("/r", c.reply);
        alerts.clear();
        LogCapture caseLog;
        auto response = provider.getJSON(server.url("/r"), std::nullopt);
        // Every reply here, even a dropped connection, still yields a response; only a refused URL
        // gives none.
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->httpStatusCode, c.status);
        EXPECT_EQ(response->retryAfterHeaderValue, c.retryAfter);
        EXPECT_EQ(response->json != nullptr, c.json);
        EXPECT_TRUE(caseLog.contains(c.logLine)) << caseLog.text();
        // The "json response: " line appears exactly when JSON was kept, except for the non-ASCII
        // body, which is parsed but left out of the log.
        EXPECT_EQ(caseLog.contains("json response: "),
                  c.json && std::string(c.name) != "not ASCII: parsed, not logged");
        ASSERT_EQ(alerts.entries().size(), c.errorAlert ? 1u : 0u);
        if (c.errorAlert) {
            EXPECT_TRUE(alerts.entries()[0].alert.isError);
        }
    }
}

// How a sign status reply is read: the result, the status and the error
// fields it leaves.
TEST_F(QrksTransport, StatusReplies) {
    using S = SigningProviderQRKSStatusCode;
    using E = SigningProviderQRKSErrorCode;
    // result is what statusSign returns; the other fields are the provider's state after that
    // call.
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool result;
        S status;
        E errorcode;
        bool errordata;
        std::optional<std::string> errormessage;
        std::vector<std::string> signedhashes;
    };
    // A 200 ERROR reply replaces all three error fields. A 400 or 500 sets the code, clears the
    // message and drops errordata that is not an object, such as [1]. Codes are matched
    // case-sensitively, so "locked_key" becomes UNDEFINED. A 401, an html reply, or a status that
    // is not a known text leaves the seeded error fields as they were. Signed hashes are kept only
    // when every element is a string.
    const std::vector<Case> cases = {
        {"ERROR with its fields",
         ScriptedReply::json(
             200,
             R"({"status":"ERROR","errorcode":"LOCKED_KEY","errordata":{"a":1},"errormessage":"m"})"),
         true,
         S::ERROR,
         E::LOCKED_KEY,
         true,
         std::string("m"),
         {}},
        {"500 error object",
         ScriptedReply::json(500, R"({"errorcode":"QUOTA_RESERVATION_ERROR","errordata":[1]})"),
         false,
         S::WAITING_FOR_START,
         E::QUOTA_RESERVATION_ERROR,
         false,
         std::nullopt,
         {}},
        {"400 unknown code",
         ScriptedReply::json(400, R"({"errorcode":"locked_key"})"),
         false,
         S::WAITING_FOR_START,
         E::UNDEFINED,
         false,
         std::nullopt,
         {}},
        {"401",
         ScriptedReply::json(401, R"({"errorcode":"LOCKED_KEY"})"),
         false,
         S::WAITING_FOR_START,
         E::PASSWORD_MUST_BE_CHANGED,
         true,
         std::string("before"),
         {}},
        {"status in lower case",
         ScriptedReply::json(200, R"({"status":"ok"})"),
         true,
         S::UNDEFINED,
         E::PASSWORD_MUST_BE_CHANGED,
         true,
         std::string("before"),
         {}},
        {"status no text",
         ScriptedReply::json(200, R"({"status":1})"),
         true,
         S::UNDEFINED,
         E::PASSWORD_MUST_BE_CHANGED,
         true,
         std::string("before"),
         {}},
        {"OK with signatures",
         ScriptedReply::json(200, R"({"status":"OK","signedhashes":["a","b"]})"),
         true,
         S::OK,
         E::PASSWORD_MUST_BE_CHANGED,
         true,
         std::string("before"),
         {"a", "b"}},
        {"OK with a list of another kind",
         ScriptedReply::json(200, R"({"status":"OK","signedhashes":["a",2]})"),
         true,
         S::OK,
         E::PASSWORD_MUST_BE_CHANGED,
         true,
         std::string("before"),
         {}},
        {"html",
         ScriptedReply::typed(200, "text/html", "<p/>"),
         false,
         S::WAITING_FOR_START,
         E::PASSWORD_MUST_BE_CHANGED,
         true,
         std::string("before"),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockQrks mock(qrksIdentity());
        SigningProviderQRKS provider(nullptr, mock.baseURL(), "anna", {}, {}, {});
        // The configuration is loaded first, as the status request here follows it.
        ASSERT_TRUE(provider.loadConfig());
        // The fields as an earlier reply left them.
        provider.parseError(*parseJson(
            R"({"errorcode":"PASSWORD_MUST_BE_CHANGED","errordata":{},"errormessage":"before"})"));
        // This first reply moves the status to WAITING_FOR_START, the value the rows expect when
        // the second reply leaves the status alone.
        mock.queue("statusSign", ScriptedReply::json(200, R"({"status":"WAITING_FOR_START"})"));
        ASSERT_TRUE(provider.statusSign());
        mock.queue("statusSign", c.reply);
        EXPECT_EQ(provider.statusSign(), c.result);
        EXPECT_EQ(provider.status(), c.status);
        EXPECT_EQ(provider.errorcode(), c.errorcode);
        EXPECT_EQ(provider.errordata() != nullptr, c.errordata);
        EXPECT_EQ(provider.errormessage(), c.errormessage);
        EXPECT_EQ(provider.signedhashes(), c.signedhashes);
        // None of these replies raises an alert, the refused ones included.
        EXPECT_TRUE(alerts.entries().empty());
    }
}

// The headers and bodies of a signing's requests, as the mock received them.
TEST_F(QrksTransport, HeadersAndBodies) {
    MockQrks mock(qrksIdentity());
    // With the External generator the signing posts a one-time password, whose setOTP body is
    // checked below.
    mock.update([](MockQrks::Behaviour& b) { b.otpGenerator = "External"; });
    auto provider = loggedIn(mock);
    // Both secrets are queued before signHashes, which reads them while it runs.
    credentials.keyPasswords.push_back({std::string("key secret"), false});
    credentials.otps.push_back(std::string("424242"));
    SleepRecorder sleeps;
    std::vector<std::string> signatures;
    // A result of 0 is the success this test needs before it inspects the requests.
    ASSERT_EQ(
        provider->signHashes("2.16.840.1.101.3.4.2.1", {base64(std::string(32, 'h'))}, signatures),
        0);

    // The user is "anna" from the provider and the password the one the login used, so the header
    // is "Basic " plus base64 of "anna:login secret".
    const std::string basic = "Basic " + base64("anna:login secret");
    // Every request carries the user agent. Authorization is sent once on each request but the
    // config fetch, whose count is 0. Only POSTs carry a Content-Type, and it is always this exact
    // string.
    for (const auto& r : mock.requests()) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.header("User-Agent"), userAgent());
        EXPECT_EQ(r.headerCount("Authorization"), r.path.find("config") == std::string::npos);
        EXPECT_EQ(r.header("Content-Type").has_value(), r.method == "POST");
        if (r.method == "POST") {
            EXPECT_EQ(r.header("Content-Type"), "application/json;charset=utf-8");
        }
    }
    // Certificate fetch and sign start authenticate with the login, while the status poll uses the
    // bearer token the mock issued.
    EXPECT_EQ(mock.requests("getCertificates")[0].header("Authorization"), basic);
    auto start = mock.requests("startSign")[0];
    EXPECT_EQ(start.header("Authorization"), basic);
    // The hash goes out prefixed with {SHA-256}, next to the certificate's DER in base64 and the
    // connector flag set to true.
    EXPECT_EQ(start.body, R"({"certificate":")" + base64(qrksIdentity().certDer()) +
                              R"(","unsignedhashes":["{SHA-256})" + base64(std::string(32, 'h')) +
                              R"("],"addUnsignedHashesToTapVouchConnectorJWT":true})");
    EXPECT_EQ(mock.requests("statusSign")[0].header("Authorization"), "Bearer service-token-1");
    EXPECT_EQ(mock.requests("setOTP")[0].body, R"({"otp":"424242"})");
    // The key password is sent together with the same prefixed hashes that started the signing.
    EXPECT_EQ(mock.requests("setKeyPassword")[0].body,
              R"({"keypassword":"key secret","unsignedhashes":["{SHA-256})" +
                  base64(std::string(32, 'h')) + R"("]})");
}

// Leaving both values out sends an empty object rather than null members.
TEST_F(QrksTransport, SetOtpWithNeitherValuePostsAnEmptyObject) {
    MockQrks mock(qrksIdentity());
    SigningProviderQRKS provider(nullptr, mock.baseURL(), "anna", {}, {}, {});
    ASSERT_TRUE(provider.loadConfig());
    mock.queue("setOTP", ScriptedReply::json(200, "{}"));
    EXPECT_TRUE(provider.setOTP(std::nullopt, std::nullopt));
    EXPECT_EQ(mock.requests("setOTP")[0].body, "{}");
}

// Listed keys are masked at any depth, inside arrays too, and a non-string value such as 7 also
// becomes the string "***". OTPGenerator and status stay readable.
TEST_F(QrksTransport, LoggedRepliesHaveTheirSecretsMasked) {
    const char* reply =
        R"({"JWT_TO_REMOTE_SIGN_SERVICE":"t1","JWT":"t2","OTPGenerator":"External",)"
        R"("status":"APPROVED","evidence":"e","nested":[{"keypassword":"k",)"
        R"("accessToken":"t3","password":7}],"otp":"1"})";
    EXPECT_EQ(maskedJsonForLog(*parseJson(reply)),
              R"({"JWT_TO_REMOTE_SIGN_SERVICE":"***","JWT":"***","OTPGenerator":"External",)"
              R"("status":"APPROVED","evidence":"***","nested":[{"keypassword":"***",)"
              R"("accessToken":"***","password":"***"}],"otp":"***"})");
}

// Every reader of the service and of its connector, with a reply that is good
// but for a value nested deeper than the reader allows: the request ends with
// the parser's error and keeps nothing of the reply. One level less is read.
TEST_F(QrksTransport, RepliesNestedPastTheBoundEndInTheParseError) {
    MockQrks mock(qrksIdentity());
    auto provider = loggedIn(mock);
    const std::vector<std::string> hashes = {"{SHA-256}" + base64(std::string(32, 'h'))};
    std::string retryAfter, evidence;
    using Body = std::function<std::string(const std::string&)>;
    // A first member "nested" holding the deep value, before the good ones.
    auto nestedIn = [](const std::string& good) -> Body {
        return [good](const std::string& deep) {
            return "{\"nested\":" + deep + (good == "{}" ? "}" : "," + good.substr(1));
        };
    };
    // The deep value as the error's data.
    auto asErrordata = [](const std::string& before) -> Body {
        return
            [before](const std::string& deep) { return before + R"("errordata":)" + deep + "}"; };
    };
    // whenRefused is what the reader returns when a 200 reply is refused for nesting.
    struct Reader {
        const char* name;
        const char* endpoint;
        int status;
        Body body;
        std::function<bool()> request;
        bool whenRead;     // its answer when the reply is read
        bool whenRefused;  // and when it is not: a 200 without JSON
    };
    // The OTP and key-password readers report success even when the reply is refused, and the 400
    // reader fails either way.
    const std::vector<Reader> readers = {
        {"configuration", "config", 200, nestedIn(mock.configJson()),
         [&] { return provider->loadConfig(); }, true, false},
        {"certificates", "getCertificates", 200, nestedIn(R"({"certificates":[]})"),
         [&] {
             // The login password is queued anew on each run of this reader, once per depth and
             // shape.
             credentials.passwords.push_back({std::string("login secret"), false});
             return provider->getCertificates();
         },
         true, false},
        {"sign start", "startSign", 200,
         nestedIn(R"({"JWT_TO_REMOTE_SIGN_SERVICE":"t","JWT_TO_TAPVOUCH_CONNECTOR":"c"})"),
         [&] { return provider->startSign(hashes, retryAfter); }, true, false},
        {"sign status", "statusSign", 200, nestedIn(R"({"status":"WAITING_FOR_START"})"),
         [&] { return provider->statusSign(); }, true, false},
        {"errordata of a 400", "statusSign", 400, asErrordata(R"({"errorcode":"LOCKED_KEY",)"),
         [&] { return provider->statusSign(); }, false, false},
        {"errordata of a status ERROR", "statusSign", 200,
         asErrordata(R"({"status":"ERROR","errorcode":"LOCKED_KEY",)"),
         [&] { return provider->statusSign(); }, true, false},
        {"one-time password", "setOTP", 200, nestedIn("{}"),
         [&] { return provider->setOTP(std::string("424242"), std::nullopt); }, true, true},
        {"key password", "setKeyPassword", 200, nestedIn("{}"),
         [&] { return provider->setKeyPassword("key secret", std::nullopt, hashes); }, true, true},
        {"connector start", "connectorStart", 200, nestedIn(R"({"JWT":"j"})"),
         [&] { return provider->startTapVouchConnector("salt", hashes); }, true, false},
        {"connector status", "connectorStatus", 200,
         nestedIn(R"({"status":"WAITING_FOR_APPROVAL"})"),
         [&] { return provider->checkTapVouchConnectorStatus(evidence); }, true, false},
    };
    // 63 and 64 sit on either side of the bound when it is 64, the figure the alert names; 100 and
    // 50000 are far past it.
    for (size_t depth : {63, 64, 100, 50000}) {
        // The reply's own object is one level more.
        const bool read = depth + 1 <= kJsonMaxDepth;
        for (bool objects : {false, true}) {
            const std::string deep = deepJson(depth, objects);
            for (const Reader& r : readers) {
                SCOPED_TRACE(std::string(r.name) + ": " + std::to_string(depth) +
                             (objects ? " objects" : " arrays"));
                // Reseeding the code before each request lets a refused reply be shown to leave it
                // untouched.
                provider->parseError(*parseJson(R"({"errorcode":"PASSWORD_MUST_BE_CHANGED"})"));
                alerts.clear();
                LogCapture caseLog;
                mock.queue(r.endpoint, ScriptedReply::json(r.status, r.body(deep)));
                EXPECT_EQ(r.request(), read ? r.whenRead : r.whenRefused);
                std::vector<Alert> errors;
                for (const auto& e : alerts.entries()) {
                    if (e.alert.isError)
                        errors.push_back(e.alert);
                }
                // The two error-data readers are picked out by their name prefix.
                const bool errordata = std::string(r.name).rfind("errordata", 0) == 0;
                if (read) {
                    EXPECT_TRUE(errors.empty());
                    // Error data is kept when it is an object.
                    EXPECT_EQ(provider->errordata() != nullptr, errordata && objects);
                } else {
                    // A refused reply raises exactly one error alert, whose detail names the
                    // bound, logs the unreadable line and keeps no error field from the reply.
                    ASSERT_EQ(errors.size(), 1u);
                    EXPECT_EQ(errors[0].text, "The data is not valid JSON.");
                    EXPECT_NE(errors[0].informative.value_or("").find("nests deeper than 64"),
                              std::string::npos);
                    EXPECT_TRUE(caseLog.contains("json response not readable: "));
                    EXPECT_EQ(provider->errorcode(),
                              SigningProviderQRKSErrorCode::PASSWORD_MUST_BE_CHANGED);
                    EXPECT_FALSE(provider->errordata());
                }
            }
        }
    }
}

// The masking walks as deep as a reply may nest; a value deeper than that,
// which no reply can hold, is not copied or logged at all.
TEST_F(QrksTransport, MaskingReachesTheNestingBoundAndNoFurther) {
    // These brackets plus the inner object make exactly kJsonMaxDepth levels, the deepest a reply
    // may hold, and the otp there is still masked.
    const std::string open(kJsonMaxDepth - 1, '['), close(kJsonMaxDepth - 1, ']');
    EXPECT_EQ(maskedJsonForLog(*parseJson(open + R"({"n":1,"otp":"1"})" + close)),
              open + R"({"n":1,"otp":"***"})" + close);
    // The document is built through rapidjson directly, as the parser would refuse it: 100001
    // levels of arrays.
    JsonDocument deep(rapidjson::kArrayType);
    JsonValue* inner = &deep;
    for (int i = 0; i < 100000; ++i) {
        inner->PushBack(JsonValue(rapidjson::kArrayType), deep.GetAllocator());
        // The pointer moves into the array just pushed, so the next one nests a level deeper.
        inner = &(*inner)[0];
    }
    // A value past the bound yields an empty string instead of any masked text.
    EXPECT_EQ(maskedJsonForLog(deep), "");
}

// A sign start needs the log-in password and a chosen certificate; without
// either nothing is sent.
TEST_F(QrksTransport, StartSignWithoutLogInOrCertificateSendsNothing) {
    MockQrks mock(qrksIdentity());
    // This provider has not logged in and has chosen no certificate.
    auto fresh = provider(mock);
    ASSERT_TRUE(fresh->loadConfig());
    std::string retryAfter;
    // Without the login the sign start fails at once.
    EXPECT_FALSE(fresh->startSign({"{SHA-256}AAAA"}, retryAfter));

    credentials.passwords.push_back({std::string("login secret"), false});
    ASSERT_TRUE(fresh->getCertificates());
    // After the login and the certificate fetch, with no certificate chosen, it still fails.
    EXPECT_FALSE(fresh->startSign({"{SHA-256}AAAA"}, retryAfter));
    // Neither refusal reached the mock or raised an alert.
    EXPECT_TRUE(mock.requests("startSign").empty());
    EXPECT_TRUE(alerts.entries().empty());
}
