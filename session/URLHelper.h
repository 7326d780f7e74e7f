#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HttpClient.h"

namespace qb {

// The delegate of every HTTP request of the system. With
// tarnwickWebServerCertificateExpected on (the whitelist download), a server
// is accepted only when, after the standard verification of its chain, the
// chain's root carries one of the pinned root keys of the deployment file;
// off, the standard verification alone decides. Either way it logs the host
// and TLS version of each finished request.
class URLHelper : public HttpDelegate {
  public:
    explicit URLHelper(bool tarnwickWebServerCertificateExpected)
        : tarnwickWebServerCertificateExpected_(tarnwickWebServerCertificateExpected) {}

    bool tarnwickWebServerCertificateExpected() const {
        return tarnwickWebServerCertificateExpected_;
    }

    // The server's verified chain, root last: true lets the request go on.
    bool handleServerTrustChallenge(const std::vector<std::string>& chainDer) const;

    // Whether the root (DER) carries a pinned key; logs what it compared.
    static bool isPinnedRootCertificate(const std::string& rootDer);

    static void logTransactionMetrics(const std::vector<HttpTransaction>& transactions);
    // "TLS 1.2" for 0x0303 and so on; "unknown" for any other number or none.
    static std::string tlsVersionName(std::optional<int> version);

    bool acceptVerifiedChain(const std::vector<std::string>& chainDer) override {
        return handleServerTrustChallenge(chainDer);
    }
    // With the pinning on, only the server-trust question may be answered.
    bool acceptClientCertificateRequest() override {
        return !tarnwickWebServerCertificateExpected_;
    }
    void requestFinished(const HttpTransaction& transaction) override {
        logTransactionMetrics({transaction});
    }

  private:
    const bool tarnwickWebServerCertificateExpected_;
};

// The text without leading and trailing white space: every character with the
// Unicode White_Space property (the text is UTF-8). Inner characters stay.
std::string trimWhitespace(std::string_view text);

}  // namespace qb
