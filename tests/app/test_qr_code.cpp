// The hand-over payload and its QR code: what the payload holds and how it is
// escaped, the image drawn from it, and the image read back by a real decoder.
#include <QtTest>

#include "app/EsignUrl.h"
#include "app/QrCode.h"
#include "app/QrCodeImage.h"
#include "app/QrCodePayload.h"
#include "app/ViewControllerQRCode.h"
#include "platform/Json.h"
#include "session/SigningSession.h"
#include "tests/app/QrCodeTestSupport.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/fixtures/AlertRecorder.h"

using namespace qb;

class QrCodeTest : public QObject {
    Q_OBJECT

  private slots:
    // percentEncodeFragment must leave every unreserved character, every sub-delimiter and ":@/?"
    // as they are, and replace every other byte with "%" and two upper-case hex digits.
    void fragmentEncodingKeepsOnlyFragmentCharacters() {
        const std::string kept =
            "ABCXYZabcxyz0189-._~!$&'()*+,;=:@/?";  // unreserved, sub-delims, ":@/?"
        QCOMPARE(percentEncodeFragment(kept), kept);
        // Each entry pairs an input with its expected output. The NUL entry is built with
        // std::string(1, '\0'), so the encoder must work on the string's length and not stop at a
        // terminator. "é", as its two UTF-8 bytes, is escaped byte by byte to "%C3%A9".
        const struct {
            std::string in;
            std::string out;
        } escaped[] = {
            {" ", "%20"},           {"\"", "%22"},    {"#", "%23"},  {"%", "%25"},
            {"{}", "%7B%7D"},       {"[]", "%5B%5D"}, {"\\", "%5C"}, {"<>", "%3C%3E"},
            {"^`|", "%5E%60%7C"},   {"\x7F", "%7F"},  {"\n", "%0A"}, {std::string(1, '\0'), "%00"},
            {"\xC3\xA9", "%C3%A9"},
        };
        for (const auto& c : escaped)
            QCOMPARE(percentEncodeFragment(c.in), c.out);
    }

    // The payload starts with "esign:" and carries the three values as compact JSON,
    // percent-encoded as a fragment, so the URL's ":", "/", "?" and "&" appear as written. Worked
    // example, the third case: the identifier q"\% is written to JSON as q\"\\%. Each backslash,
    // the quote and the percent are then escaped, giving "q%5C%22%5C%5C%25".
    void payloadHoldsTheSessionAsCompactJson() {
        const struct {
            const char* name;
            std::string url;
            std::string id;
            std::string mode;
            std::vector<std::string> contains;
        } cases[] = {
            {"plain",
             "https://sign.example:8443/esign/session",
             "s-1",
             "SIGN",
             {"https://sign.example:8443/esign/session", "%7B", "%22sessionId%22:%22s-1%22", ","}},
            {"blank in the identifier", "https://a.example/s", "a b", "TEST", {"a%20b"}},
            {"quote, backslash and percent",
             "https://a.example/s?x=1&y=2",
             "q\"\\%",
             "SELECT_CERTIFICATE",
             {"q%5C%22%5C%5C%25", "?x=1&y=2"}},
            {"control character", "https://a.example/s", "tab\there", "", {"tab%5Cthere"}},
        };
        // In the control-character case the tab becomes JSON's \t, so only its backslash is
        // escaped and the text holds "tab%5Cthere".
        for (const auto& c : cases) {
            auto payload = QrCodePayload::make(c.url, c.id, c.mode);
            QVERIFY2(payload.text.has_value(), c.name);
            QCOMPARE(payload.failure, QrCodePayload::Failure::None);
            const std::string& text = *payload.text;
            QVERIFY2(text.rfind("esign:", 0) == 0, c.name);
            for (const auto& part : c.contains)
                QVERIFY2(text.find(part) != std::string::npos, (c.name + (": " + part)).c_str());
            // No blank, brace, double quote or backslash may remain unescaped anywhere in the
            // payload.
            for (char ch : std::string(" {}\"\\"))
                QVERIFY2(text.find(ch) == std::string::npos, c.name);

            // The URL entry's decoder reads the payload back to compact JSON with
            // the three values and nothing else.
            const auto decoded = decodeEsignUrl(text);
            QVERIFY2(decoded.has_value(), c.name);
            const std::string json = *decoded;
            // The JSON may hold a blank only when the identifier itself has one, so the writer
            // adds no spacing of its own.
            QVERIFY2(json.find(' ') == std::string::npos || c.id.find(' ') != std::string::npos,
                     c.name);
            QVERIFY2(json.find('\n') == std::string::npos, c.name);
            JsonDocument doc;
            doc.Parse(json.c_str(), json.size());
            QVERIFY2(!doc.HasParseError() && doc.IsObject(), c.name);
            QCOMPARE(doc.MemberCount(), 3u);
            QCOMPARE(std::string(doc["sessionUrl"].GetString()), c.url);
            QCOMPARE(std::string(doc["sessionId"].GetString()), c.id);
            QCOMPARE(std::string(doc["mode"].GetString()), c.mode);

            // The session's own reader takes the same values back.
            auto session = SigningSession::create();
            session->loadUrlJson(json);
            QCOMPARE(session->sessionUrl(), c.url);
            QCOMPARE(session->sessionId(), c.id);
            // The mode is compared only when the case gives one; the control-character case passes
            // an empty mode, and its read-back goes unchecked.
            if (!c.mode.empty())
                QCOMPARE(session->mode(), c.mode);
        }
    }

    // A well-formed non-ASCII identifier is refused as NotAscii. A UTF-8 sequence cut short at a
    // value's end is also non-ASCII, yet it is reported as JsonNotWritten. Either way no text is
    // produced.
    void payloadThatCannotBeWrittenIsRefused() {
        QCOMPARE(QrCodePayload::make("https://a.example/s", "caf\xC3\xA9", "SIGN").failure,
                 QrCodePayload::Failure::NotAscii);
        QVERIFY(!QrCodePayload::make("https://a.example/s", "caf\xC3\xA9", "SIGN").text);
        // A character cut short at the end of a value: the texts are long
        // enough to stand on the heap, where a read past their end shows.
        const std::string cutShort[] = {"bad\xC3", "abc\xE2\x82", std::string(16, 'a') + "\xE2",
                                        std::string(20, 'b') + "\xF0\x9F\x98"};
        for (const std::string& bad : cutShort) {
            const std::string url = "https://a.example/s";
            // at chooses which value carries the broken bytes, while the other two stay valid: 0
            // appends them to the URL, 1 uses them as the identifier and 2 as the mode.
            for (int at = 0; at < 3; ++at) {
                auto payload = QrCodePayload::make(at == 0 ? url + bad : url, at == 1 ? bad : "s1",
                                                   at == 2 ? bad : "SIGN");
                QCOMPARE(payload.failure, QrCodePayload::Failure::JsonNotWritten);
                QVERIFY(!payload.text);
            }
        }
    }

    // Both payloads are drawn at level H with four pixels per module and read back by the zbar
    // decoder. The second, with blanks and a 300-character run, is far longer than the first.
    void imageReadsBackToThePayload() {
        const std::string longId(300, 'x');
        const std::string payloads[] = {
            *QrCodePayload::make("https://127.0.0.1:40000/session", "s1", "SIGN").text,
            *QrCodePayload::make("https://sign.example/esign/session", "id with blanks " + longId,
                                 "SELECT_CERTIFICATE_AND_SIGN")
                 .text,
        };
        for (const auto& payload : payloads) {
            std::string error;
            auto code = QrCode::encode(payload, QrCode::Level::H, &error);
            QVERIFY2(code.has_value(), error.c_str());
            QImage image = renderQrCode(*code, 4);
            // Four pixels per module and a quiet zone of four modules each side.
            QCOMPARE(image.width(), (code->width() + 8) * 4);
            QCOMPARE(image.height(), image.width());
            QCOMPARE(QColor(image.pixel(0, 0)), QColor(Qt::white));
            // Sixteen pixels is exactly the four-module quiet zone, so (16, 16) is the first pixel
            // of the top-left finder's dark outer ring and (19, 19) is the last pixel of that same
            // module.
            QCOMPARE(QColor(image.pixel(16, 16)), QColor(Qt::black));  // a finder pattern's corner
            QCOMPARE(QColor(image.pixel(19, 19)), QColor(Qt::black));
            QCOMPARE(test::decodeWithZbar(image), QString::fromStdString(payload));
        }
    }

    // 1300 bytes at level H fit no symbol and fill the error text, while 1200 still encode, so the
    // limit lies between them. Empty input is refused too, and the error pointer may be left out.
    void codeTooLongForAnySymbolIsRefused() {
        std::string error;
        QVERIFY(!QrCode::encode(std::string(1300, 'a'), QrCode::Level::H, &error));
        QVERIFY(!error.empty());
        QVERIFY(QrCode::encode(std::string(1200, 'a'), QrCode::Level::H).has_value());
        QVERIFY(!QrCode::encode("", QrCode::Level::H));
    }

    // The view's generation fails in three ways: no session, a 1400-character identifier too long
    // for a code, and a non-ASCII identifier. Each must start no polling, leave the image null and
    // show exactly one alert with the generic text.
    void generationFailuresShowTheMessage() {
        auto tooLong = SigningSession::create();
        tooLong->loadUrlJson("{\"sessionUrl\": \"https://a.example/s\", \"sessionId\": \"" +
                             std::string(1400, 'i') + "\"}");
        auto notAscii = SigningSession::create();
        notAscii->loadUrlJson(
            "{\"sessionUrl\": \"https://a.example/s\", \"sessionId\": \"caf\xC3\xA9\"}");
        const struct {
            const char* name;
            std::shared_ptr<SigningSession> session;
        } cases[] = {{"no session", nullptr}, {"too long", tooLong}, {"not ASCII", notAscii}};
        for (const auto& c : cases) {
            // Made anew for each case, so the single expected alert belongs to that case's view.
            test::AlertRecorder alerts;
            ViewControllerQRCode view;
            view.setRepresentedObject(c.session);
            view.generateQRCode();
            QVERIFY2(!view.pollingStarted(), c.name);
            QVERIFY2(view.qrCodeImage().isNull(), c.name);
            auto shown = alerts.entries();
            QCOMPARE(shown.size(), size_t(1));
            QCOMPARE(shown[0].alert.text,
                     std::string("Error occurred during the QR code generation!"));
        }
    }
};

QB_APP_TEST_MAIN(QrCodeTest)
#include "test_qr_code.moc"
