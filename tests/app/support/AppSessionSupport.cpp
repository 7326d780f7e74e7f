/*
 * Helpers for application tests that drive a session through the mock signing service. They build
 * the "esign:" URL and session scripts as JSON text, open the window that the delegate creates for
 * such a URL, and collect alert texts and endpoints. They also make one process-wide NSS signing
 * store and wait for session workers while turning the Qt event loop. jsonQuote escapes every
 * string that esignUrl and sessionScript splice in, so texts with quotes or backslashes stay valid
 * JSON.
 */
#include "tests/app/support/AppSessionSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "app/AppDelegate.h"
#include "app/ViewController.h"
#include "platform/CertificateStore.h"
#include "platform/Url.h"
#include "platform/Workers.h"

namespace qb::test {

std::string jsonQuote(const std::string& text) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    // Passing the size keeps texts with embedded NUL characters whole; the writer adds the
    // surrounding quotes and escapes.
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return buf.GetString();
}

ViewController* openWindow(AppDelegate& delegate, const MockSigningService& mock,
                           const std::string& sessionId, const std::string& mode) {
    delegate.handleUrl(esignUrl(mock.sessionUrl(), sessionId, mode));
    auto& list = delegate.windowControllers();
    // The delegate appends each window it opens, so the last controller is taken; an empty list,
    // or a last entry that is no ViewController, gives null.
    return list.empty() ? nullptr : qobject_cast<ViewController*>(list.back().data());
}

QStringList alertTexts(const AlertRecorder& alerts) {
    QStringList out;
    for (const auto& entry : alerts.entries())
        out << QString::fromStdString(entry.alert.untranslated());
    return out;
}

std::string esignUrl(const std::string& sessionUrl, const std::string& sessionId,
                     const std::string& mode) {
    std::string json =
        "{\"sessionUrl\":" + jsonQuote(sessionUrl) + ",\"sessionId\":" + jsonQuote(sessionId);
    if (!mode.empty())
        json += ",\"mode\":" + jsonQuote(mode);
    json += "}";
    return "esign:" + percentEncodeComponent(json);
}

std::string sessionScript(const std::string& id, const std::string& mode,
                          const std::string& extra) {
    std::string s = R"({"sessionId": )" + jsonQuote(id) + R"(, "mode": )" + jsonQuote(mode) +
                    R"(, "SPName": "Demo Service", "message": "Please sign",
        "documents": [{"documentId": "d1", "name": "contract.pdf",
                       "downloadUrl": "https://127.0.0.1/d1"},
                      {"documentId": "d2", "name": "annex.txt"}])";
    // Only a SIGN session names the certificate, so only such a script forces the shared store
    // into being.
    if (mode == "SIGN")
        s += R"(, "certificate": )" + jsonQuote(signingStore().signer.certPem());
    // extra is spliced in raw after a comma, so it must be complete JSON members, for example
    // "\"x\": 1".
    if (!extra.empty())
        s += ", " + extra;
    return s + "}";
}

QStringList endpointsSeen(const MockSigningService& mock) {
    QStringList out;
    for (const auto& record : mock.records())
        out << QString::fromStdString(record.endpoint);
    return out;
}

const SigningStore& signingStore() {
    static std::once_flag once;
    static std::unique_ptr<SigningStore> store;
    // call_once runs all three steps exactly once per process, even when several threads make the
    // first call at the same time.
    std::call_once(once, [] {
        CertOptions options;
        options.commonName = "Demo Signer";
        store.reset(new SigningStore{issueCert(makeCA("Demo CA"), options), NssDatabase()});
        store->db.importIdentity(store->signer, "demo");
        CertificateStore::setLocation(store->db.location());
    });
    return *store;
}

bool drainWorkers(int timeoutMs) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // waitForWorkers blocks, so it runs on its own thread while this thread keeps processing
    // events; workers that post back to the GUI thread could otherwise never finish.
    std::thread waiter([done] {
        waitForWorkers();
        *done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!*done && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    if (!*done) {
        // On time-out the waiter is detached, because joining would block; done is shared, so it
        // outlives this call.
        waiter.detach();
        return false;
    }
    waiter.join();
    // A last pass runs whatever the finished workers posted.
    QCoreApplication::processEvents();
    return true;
}

}  // namespace qb::test
