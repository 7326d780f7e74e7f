#pragma once

#include <QStringList>

#include <optional>
#include <string>

#include "tests/fixtures/AlertRecorder.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/fixtures/NssDatabase.h"
#include "tests/fixtures/TestPki.h"

namespace qb {
class AppDelegate;
class ViewController;
}  // namespace qb

namespace qb::test {

// "esign:" followed by the percent-encoded payload, as a signing service
// writes it; mode left out when empty.
std::string esignUrl(const std::string& sessionUrl, const std::string& sessionId,
                     const std::string& mode = "");
// A text as a JSON string literal.
std::string jsonQuote(const std::string& text);

// The script of one session of the mock signing service: "Demo Service" asks
// to sign two documents, "contract.pdf" with an https link and "annex.txt";
// in "SIGN" it names the signing store's certificate. extra adds members.
std::string sessionScript(const std::string& id, const std::string& mode,
                          const std::string& extra = "");

// Hands the session's "esign:" URL to the delegate as the desktop does and
// answers the window that it opened (null when none).
ViewController* openWindow(AppDelegate& delegate, const MockSigningService& mock,
                           const std::string& sessionId, const std::string& mode);

// The untranslated texts of the recorded alerts, in order.
QStringList alertTexts(const AlertRecorder& alerts);

// The endpoints that the service saw, in order.
QStringList endpointsSeen(const MockSigningService& mock);

// A certificate store with one signing identity ("Demo Signer"), made once and
// opened by this process (NSS opens one database per process).
struct SigningStore {
    TestIdentity signer;
    NssDatabase db;
};
const SigningStore& signingStore();

// Waits until no worker of the session layer runs, turning the event loop
// meanwhile so that workers waiting on the GUI thread go on. False after the
// time-out.
bool drainWorkers(int timeoutMs = 30000);

}  // namespace qb::test
