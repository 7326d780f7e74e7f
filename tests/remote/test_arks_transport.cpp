// The ARKS provider's requests and the judging of their replies, against the
// mock service's HTTPS server.
#include <gtest/gtest.h>

#include "platform/Log.h"
#include "remote/ARKSLogText.h"
#include "session/UserAgent.h"
#include "tests/fixtures/TestTls.h"
#include "tests/remote/ARKSTestSupport.h"

using namespace qb;
using namespace qb::test;
using namespace qb::test::arks;

using FormItem = SigningProviderARKS::FormItem;

TEST(ARKSProvider, BaseUrlEndsInOneSlash) {
    struct Case {
        const char* given;
        const char* stored;
    } cases[] = {
        {"https://arks.example/api", "https://arks.example/api/"},
        {"https://arks.example/api/", "https://arks.example/api/"},
        {"https://arks.example/api//", "https://arks.example/api//"},
        {"", "/"},
    };
    for (const Case& c : cases) {
        SigningProviderARKS p(nullptr, c.given, "u", nullptr, nullptr);
        EXPECT_EQ(p.baseURL(), c.stored) << c.given;
    }
}

TEST_F(ARKSTest, KeychainServerIsTheBaseUrlsHost) {
    struct Case {
        const char* baseURL;
        const char* server;
    } cases[] = {
        {"https://arks.example.com:8443/ksp/", "arks.example.com"},
        {"https://user@arks.example.com/", "arks.example.com"},
        {"https://[::1]:9/", "::1"},
        {"http://plain.example/", "plain.example"},
        {"", ARKSMockService::kDefaultHost},
        {"/", ARKSMockService::kDefaultHost},
        {"no url at all", ARKSMockService::kDefaultHost},
        {"file:///etc/", ARKSMockService::kDefaultHost},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SigningProviderARKS::keychainServer(c.baseURL), c.server) << c.baseURL;
}

// Each case checks the exact encoded text and also a round trip through the mock service's
// decoder, which must give back the same names and values in the same order. Spaces become %20
// rather than +, and reserved characters, CR, LF and UTF-8 bytes become uppercase percent escapes.
// Names are escaped the same way as values, an empty value still writes "=", repeated names are
// kept, and an empty list gives an empty body.
TEST(ARKSProvider, FormBodyEncodesEveryValueSoAStandardDecoderGetsItBack) {
    struct Case {
        std::vector<FormItem> items;
        std::string body;
    } cases[] = {
        {{{"a", "x+y/z"}, {"b", "one two"}}, "a=x%2By%2Fz&b=one%20two"},
        {{{"k", "a=b&c=d"}, {"e", ""}}, "k=a%3Db%26c%3Dd&e="},
        {{{"pem", "-----BEGIN\r\nAB+/==\n"}}, "pem=-----BEGIN%0D%0AAB%2B%2F%3D%3D%0A"},
        {{{"n\xc3\xa4me", "\xe2\x82\xac?#%"}}, "n%C3%A4me=%E2%82%AC%3F%23%25"},
        {{{"v", "1"}, {"v", "2"}, {"v", "3"}}, "v=1&v=2&v=3"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        std::string body = SigningProviderARKS::formBody(c.items);
        EXPECT_EQ(body, c.body);
        auto decoded = ARKSMockService::decodeForm(body);
        // ASSERT ends the case if the decoder found a different number of pairs, so the loop below
        // never indexes past either vector.
        ASSERT_EQ(decoded.size(), c.items.size()) << body;
        for (size_t i = 0; i < decoded.size(); ++i) {
            EXPECT_EQ(decoded[i].first, c.items[i].name);
            EXPECT_EQ(decoded[i].second, c.items[i].value);
        }
    }
}

// A provider built with null pointer arguments still answers its interface: signHash returns -1,
// beginSigning and endSigning can be called, and status, second factor and password state stay at
// their defaults afterwards.
TEST(ARKSProvider, AnswersOfTheInterfaceWithoutTheService) {
    SigningProviderARKS p(nullptr, "https://arks.example/", "u", nullptr, nullptr);
    // The output string is filled in beforehand so the test can tell that a failed signHash leaves
    // it untouched instead of clearing it.
    std::string signature = "keep";
    EXPECT_EQ(p.signHash("2.16.840.1.101.3.4.2.1", "AAAA", signature), -1);
    EXPECT_EQ(signature, "keep");
    p.beginSigning(3);
    p.endSigning();
    EXPECT_FALSE(p.hasPassword());
    EXPECT_EQ(p.status(), SigningProviderARKSStatusCode::UNDEFINED);
    EXPECT_EQ(p.secondFactor(), SigningProviderARKSSecondFactor::UNDEFINED);
}

// Wire texts match only when exact. A different case, a trailing space or an empty string each
// give UNDEFINED, and so does the text "UNDEFINED" itself.
TEST(ARKSProvider, WireTextsReadExactly) {
    EXPECT_EQ(statusCodeFromWire("APPROVED"), SigningProviderARKSStatusCode::APPROVED);
    EXPECT_EQ(statusCodeFromWire("WAITING_FOR_APPROVAL"),
              SigningProviderARKSStatusCode::WAITING_FOR_APPROVAL);
    EXPECT_EQ(statusCodeFromWire("DENIED"), SigningProviderARKSStatusCode::DENIED);
    for (const char* other : {"approved", "APPROVED ", "", "UNDEFINED"})
        EXPECT_EQ(statusCodeFromWire(other), SigningProviderARKSStatusCode::UNDEFINED) << other;
    EXPECT_EQ(secondFactorFromWire("TapVouch"), SigningProviderARKSSecondFactor::TapVouch);
    EXPECT_EQ(secondFactorFromWire("PinCode"), SigningProviderARKSSecondFactor::PinCode);
    EXPECT_EQ(secondFactorFromWire("None"), SigningProviderARKSSecondFactor::None);
    for (const char* other : {"none", "Pin", "", "tapvouch"})
        EXPECT_EQ(secondFactorFromWire(other), SigningProviderARKSSecondFactor::UNDEFINED) << other;
}

// The same path serves both requests. The GET passes an Authorization value, and the POST passes
// nullopt.
TEST_F(ARKSTest, RequestsCarryTheirHeadersAndBody) {
    mock.server().setReply("/echo", ScriptedReply::json(200, R"({"ok":true})"));
    auto get = SigningProviderARKS::httpGet(mock.server().url("/echo"), std::string("Basic YTpi"));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->httpStatusCode, 200);
    ASSERT_TRUE(get->json);
    EXPECT_TRUE((*get->json)["ok"].GetBool());
    // The true flag on the PIN item does not change its wire encoding. The body below shows it
    // escaped like any other value.
    auto post = SigningProviderARKS::httpPostForm(mock.server().url("/echo"), std::nullopt,
                                                  {{"sessionId", "s 1"}, {"pinCode", "1+2", true}});
    ASSERT_TRUE(post);

    // requests() lists the requests in arrival order, so index 0 is the GET and index 1 is the
    // POST.
    auto seen = mock.server().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Authorization"), "Basic YTpi");
    EXPECT_EQ(seen[0].header("User-Agent"), userAgent());
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].method, "POST");
    // With nullopt the header is left out entirely rather than sent empty, which is why its count
    // is checked instead of its value.
    EXPECT_EQ(seen[1].headerCount("Authorization"), 0u);
    EXPECT_EQ(seen[1].header("Content-Type"), "application/x-www-form-urlencoded;charset=utf-8");
    EXPECT_EQ(seen[1].body, "sessionId=s%201&pinCode=1%2B2");
}

TEST_F(ARKSTest, UrlsThatAreNotSentAnswerNothing) {
    struct Case {
        std::string url;
        const char* alert;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(mock.server().port()) + "/echo",
         "Non-secure protocol!"},
        {"HTTPS://127.0.0.1:" + std::to_string(mock.server().port()) + "/echo",
         "Non-secure protocol!"},
        {"/certificates", "Non-secure protocol!"},
        {"https://127.0.0.1/a b", "Bad URL!"},
        {"https://exa mple/", "Bad URL!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Alerts and the log capture are reset for each case, so the counts cover just this case's
        // two calls: one alert and one "url: " line per call.
        alerts.clear();
        LogCapture log;
        EXPECT_FALSE(SigningProviderARKS::httpGet(c.url, std::nullopt));
        EXPECT_FALSE(SigningProviderARKS::httpPostForm(c.url, std::nullopt, {{"a", "b"}}));
        EXPECT_EQ(alertTexts(alerts), (std::vector<std::string>{c.alert, c.alert}));
        EXPECT_EQ(log.count("url: "), 2u);
    }
    // No refused URL may produce a request, not even the ones naming the mock server's own port.
    EXPECT_EQ(mock.server().requestCount(), 0u);
}

// Each case scripts one reply on /judge and checks the status that is kept, whether JSON was
// parsed, which log lines appear and whether an error alert was shown. Error statuses such as 400
// and 500 still have their JSON parsed. A JSON content type with a charset parameter is accepted,
// and so is a top-level array. A wrong content type is logged with its name.
TEST_F(ARKSTest, RepliesAreJudgedInOrder) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        int status;
        bool json;
        std::vector<std::string> logged;
        bool errorAlert;
    } cases[] = {
        {"401 without body",
         ScriptedReply::typed(401, std::nullopt, ""),
         401,
         false,
         {"invalid HTTP status code: 401"},
         false},
        {"302",
         ScriptedReply::typed(302, "text/html", "<a>"),
         302,
         false,
         {"invalid HTTP status code: 302"},
         false},
        {"no content type",
         ScriptedReply::typed(200, std::nullopt, "{}"),
         200,
         false,
         {"no content type"},
         false},
        {"html page",
         ScriptedReply::typed(200, "text/html", "<html>\r\nbusy</html>"),
         200,
         false,
         {"invalid content type: text/html", "content: <html>\\r\\nbusy</html>"},
         false},
        {"text not ASCII",
         ScriptedReply::typed(400, "text/plain", "gr\xc3\xbc\xc3\x9f"),
         400,
         false,
         {"invalid content type: text/plain"},
         false},
        {"other type",
         ScriptedReply::typed(500, "application/xml", "<x/>"),
         500,
         false,
         {"invalid content type: application/xml"},
         false},
        {"JSON with charset",
         ScriptedReply::typed(200, "application/json; charset=utf-8", "[1]"),
         200,
         true,
         {},
         false},
        {"500 object", ScriptedReply::json(500, R"({"error":"x"})"), 500, true, {}, false},
        {"400 object", ScriptedReply::json(400, R"({"error":"x"})"), 400, true, {}, false},
        {"no body", ScriptedReply::json(200, ""), 200, false, {"no data"}, false},
        {"broken JSON", ScriptedReply::json(200, "{\"a\":"), 200, false, {}, true},
        {"bare number", ScriptedReply::json(200, "3"), 200, false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.clear();
        mock.server().setReply("/judge", c.reply);
        LogCapture log;
        auto response = SigningProviderARKS::httpGet(mock.server().url("/judge"), std::nullopt);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->httpStatusCode, c.status);
        EXPECT_EQ(response->json != nullptr, c.json);
        for (const auto& line : c.logged)
            EXPECT_TRUE(log.contains(line)) << line;
        // With fewer than two expected lines the reply body must not be logged, so among these
        // cases only the HTML page is logged, as "content: " with its CR and LF escaped.
        if (c.logged.size() < 2) {
            EXPECT_FALSE(log.contains("content: "));
        }
        auto shown = alerts.entries();
        // Only broken or non-container JSON raises an alert, and it is marked as an error. An
        // empty body is only logged as "no data", and status or content-type problems are only
        // logged.
        EXPECT_EQ(shown.size(), c.errorAlert ? 1u : 0u);
        if (!shown.empty()) {
            EXPECT_TRUE(shown[0].alert.isError);
        }
    }
}

// A dropped connection and a dead port both still return a response, unlike the refused URLs
// earlier. The response carries status 0 and no JSON, and exactly one error alert is shown.
TEST_F(ARKSTest, TransportErrorsAreShownAndAnswerStatusZero) {
    ScriptedReply drop;
    drop.dropConnection = true;
    mock.server().setReply("/drop", drop);
    // A port that nobody listens on any more.
    std::string closedUrl;
    {
        // The server is destroyed at the end of this block, leaving closedUrl pointing at the port
        // it had bound.
        TestHttpsServer gone(
            TlsPki::serverTls(TlsPki::shared().rsaServer, TlsPki::shared().rsaRoot));
        closedUrl = gone.url("/x");
    }
    for (const std::string& url : {mock.server().url("/drop"), closedUrl}) {
        SCOPED_TRACE(url);
        alerts.clear();
        auto response = SigningProviderARKS::httpPostForm(url, std::nullopt, {{"a", "b"}});
        ASSERT_TRUE(response);
        // Status 0 stands for no HTTP reply having been read, which keeps these failures apart
        // from any real status code.
        EXPECT_EQ(response->httpStatusCode, 0);
        EXPECT_FALSE(response->json);
        ASSERT_EQ(alerts.entries().size(), 1u);
        EXPECT_TRUE(alerts.entries()[0].alert.isError);
    }
}

// The 500 HTML reply echoes the Basic credentials, the password and the PIN, and it is logged
// under "content: ". The log must contain none of these secrets: the PIN comes from the item
// flagged true, and the credentials come from the Authorization value. The password text must not
// appear either. Each secret is replaced by "********" while the text around it, such as the user
// name before the colon, stays.
TEST_F(ARKSTest, LoggedReplyTextNeverShowsTheRequestsSecrets) {
    // An error page that echoes what it was sent.
    const std::string pin = "86420975";
    const std::string credentials = "YW4yNHmsD9WzTKV=";  // anna:s3cret
    mock.server().setReply(
        "/echo", ScriptedReply::typed(500, "text/html",
                                      "Authorization: Basic " + credentials +
                                          " user anna:s3cret pin " + pin + " form pinCode=" + pin));
    LogCapture log;
    auto response =
        SigningProviderARKS::httpPostForm(mock.server().url("/echo"), "Basic " + credentials,
                                          {{"sessionId", "s"}, {"pinCode", pin, true}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->httpStatusCode, 500);
    EXPECT_TRUE(log.contains("content: "));
    EXPECT_FALSE(log.contains(pin));
    EXPECT_FALSE(log.contains(credentials));
    EXPECT_FALSE(log.contains("s3cret"));
    EXPECT_TRUE(log.contains("********"));
    EXPECT_TRUE(log.contains("user anna:"));
}

// escapeForLog writes CR, LF and tab as backslash escapes, doubles backslashes and shows other
// control bytes as \x with two hex digits. arksMaskSecrets replaces every occurrence of each
// secret with eight asterisks, whatever the secret's length. An empty secret in the list masks
// nothing, and an empty list returns the text unchanged.
TEST(ARKSLogText, EscapesControlCharactersAndMasks) {
    EXPECT_EQ(escapeForLog("a\r\nb\tc\\d\x01"), "a\\r\\nb\\tc\\\\d\\x01");
    EXPECT_EQ(arksMaskSecrets("pin 1234, again 1234", {"1234", ""}),
              "pin ********, again ********");
    EXPECT_EQ(arksMaskSecrets("nothing", {}), "nothing");
}
