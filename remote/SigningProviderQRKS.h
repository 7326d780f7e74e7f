#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certificates/Certificate.h"
#include "certificates/SigningProvider.h"
#include "platform/Json.h"
#include "platform/Sheet.h"
#include "remote/SigningProviderQRKSTypes.h"

namespace qb {

class InternetPassword;
struct HttpReply;

// Signing with a key kept at the QRKS remote signing service. The provider logs
// in with the user's name and password, downloads the user's certificates, and
// has the service sign a batch of hashes; the user authorises each batch with a
// one-time password or an approval in the mobile app, and with the key's
// password. Every request blocks the calling thread, so nothing here runs on
// the main thread. One thread uses a provider at a time.
class SigningProviderQRKS : public SigningProvider {
  public:
    // Asks for the log-in password of the user; nothing when cancelled. Sets
    // store when the user wants it kept.
    using PasswordProvider =
        std::function<std::optional<std::string>(const std::string& username, bool& store)>;
    // Asks for a one-time password; nothing when cancelled.
    using OtpProvider = std::function<std::optional<std::string>()>;
    // Asks for the key password; nothing when cancelled. Sets store when the
    // user wants it kept.
    using KeyPasswordProvider = std::function<std::optional<std::string>(bool& store)>;

    // The outcome of one request.
    struct Response {
        // 0 when no HTTP reply came.
        int httpStatusCode = 0;
        // The "Retry-After" header; only for HTTP 429.
        std::optional<std::string> retryAfterHeaderValue;
        // The parsed body; only for HTTP 200, 400 and 500 with a JSON body.
        std::shared_ptr<const JsonDocument> json;
    };

    // Bounds of what the service may ask for: the pause between two status
    // polls, and the wait before a sign start is sent again.
    static constexpr std::chrono::milliseconds kMinPollingInterval{100};
    static constexpr std::chrono::milliseconds kMaxPollingInterval{5000};
    static constexpr long long kMaxRetryAfterSeconds = 600;
    // Polls of one wait on the service; the approval polls once more.
    static constexpr int kPollLimit = 300;

    // parent: where the countdown and approval sheets go; null for none (then
    // nothing can be cancelled from a sheet).
    SigningProviderQRKS(std::shared_ptr<SheetParent> parent, std::string baseURL,
                        std::string username, PasswordProvider passwordProvider,
                        OtpProvider otpProvider, KeyPasswordProvider keypasswordProvider);
    ~SigningProviderQRKS() override;
    SigningProviderQRKS(const SigningProviderQRKS&) = delete;
    SigningProviderQRKS& operator=(const SigningProviderQRKS&) = delete;

    // The window's cancel flag: the log-in sends no further request and asks
    // nothing more, every wait of a signing run ends, failing the run, and a
    // request in flight ends at once, once it answers true. Set before the
    // log-in starts.
    void setCancelCheck(std::function<bool()> isCanceled);

    // Log-in: the service's configuration, then the user's certificates.
    bool loadConfig();
    bool getCertificates();

    // SigningProvider.
    int findCertificate(const std::string& certificate) override;
    int selectCertificate(bool checkValidity, const std::vector<Filter>& filters,
                          std::string& certificate) override;
    void beginSigning(int count) override;
    void endSigning() override;
    int signHash(const std::string& hashAlgorithm, const std::string& hash,
                 std::string& signature) override;
    int signHashes(const std::string& hashAlgorithm, const std::vector<std::string>& hashes,
                   std::vector<std::string>& signatures) override;

    // The requests of a signing run.
    void parseError(const JsonValue& json);
    bool startSign(const std::vector<std::string>& unsignedhashes, std::string& retryAfter);
    bool statusSign();
    bool startTapVouchConnector(const std::string& salt,
                                const std::vector<std::string>& unsignedhashes);
    bool checkTapVouchConnectorStatus(std::string& evidence);
    bool setOTP(const std::optional<std::string>& otp, const std::optional<std::string>& evidence);
    bool setKeyPassword(const std::string& keypassword, const std::optional<std::string>& salt,
                        const std::vector<std::string>& unsignedhashes);

    // One signing run over the tagged hashes: true when it reached its end.
    bool runSigning(const std::vector<std::string>& unsignedhashes);
    // The approval in the mobile app: its evidence, or nothing.
    std::optional<std::string> approveWithTapVouch(const std::optional<std::string>& salt,
                                                   const std::vector<std::string>& unsignedhashes);

    // The transport: synchronous HTTPS requests. Nothing when the URL was
    // refused (after its alert) or the body could not be written.
    std::optional<Response> getJSON(const std::string& url,
                                    const std::optional<std::string>& authorization);
    std::optional<Response> postJSON(const std::string& url,
                                     const std::optional<std::string>& authorization,
                                     const JsonValue& body);

    // What the run and the log-in left, for the window and for tests.
    const std::string& baseURL() const { return baseURL_; }
    const std::string& username() const { return username_; }
    const std::string& startURL() const { return startURL_; }
    const std::string& statusURL() const { return statusURL_; }
    const std::string& otpURL() const { return otpURL_; }
    const std::string& keypasswordURL() const { return keypasswordURL_; }
    const std::string& startTapVouchConnectorURL() const { return startTapVouchConnectorURL_; }
    const std::string& statusTapVouchConnectorURL() const { return statusTapVouchConnectorURL_; }
    std::chrono::milliseconds pollingTimeInterval() const { return pollingTimeInterval_; }
    const std::vector<Certificate>& certificates() const { return certificates_; }
    const std::optional<std::string>& selectedCertificateInPEM() const {
        return selectedCertificateInPEM_;
    }
    SigningProviderQRKSOTPGenerator otpGenerator() const { return otpGenerator_; }
    SigningProviderQRKSStatusCode status() const { return status_; }
    SigningProviderQRKSTapVouchConnetorStatusCode statusTapVouchConnector() const {
        return statusTapVouchConnector_;
    }
    const std::vector<std::string>& signedhashes() const { return signedhashes_; }
    SigningProviderQRKSErrorCode errorcode() const { return errorcode_; }
    const std::shared_ptr<const JsonDocument>& errordata() const { return errordata_; }
    const std::optional<std::string>& errormessage() const { return errormessage_; }

    // The server under which this provider's passwords are kept: the host of
    // the base URL, else the default host of the deployment.
    std::string keychainServer() const;

  private:
    class SigningRun;

    std::string basicAuthorization() const;
    std::optional<Response> request(const std::string& method, const std::string& url,
                                    const std::optional<std::string>& authorization,
                                    const JsonValue* body);
    static Response handleResponse(const HttpReply& reply);
    // The common outcome of a sign request that was not answered with 200.
    bool failed(const std::optional<Response>& response);
    // The JSON object of a 200 reply; nothing for no reply, another status
    // (an error object then read by failed) or a body that is no object.
    const JsonValue* replyObject(const std::optional<Response>& response);
    // The pause between polls, the sheet's and the window's cancel flags.
    bool canceled(const Sheet* sheet) const;
    // Wipes the log-in password and forgets it.
    void dropPassword();
    void pause(std::chrono::milliseconds duration) const;
    void resetRun();

    const std::shared_ptr<SheetParent> parent_;
    const std::string baseURL_;
    const std::string username_;
    const PasswordProvider passwordProvider_;
    const OtpProvider otpProvider_;
    const KeyPasswordProvider keypasswordProvider_;
    std::function<bool()> isCanceled_;

    // The log-in password; wiped when dropped.
    std::optional<std::string> password_;

    std::string startURL_;
    std::string statusURL_;
    std::string otpURL_;
    std::string keypasswordURL_;
    std::string startTapVouchConnectorURL_;
    std::string statusTapVouchConnectorURL_;
    std::chrono::milliseconds pollingTimeInterval_{1000};
    const bool addUnsignedHashesToTapVouchConnectorJWT_ = true;

    std::vector<Certificate> certificates_;
    std::optional<std::string> selectedCertificateInPEM_;

    // Tokens of the run; wiped when dropped.
    std::string jwtToRemoteSignService_;
    std::optional<std::string> jwtToTapVouchConnector_;
    std::string jwtFromTapVouchConnector_;

    SigningProviderQRKSOTPGenerator otpGenerator_ = SigningProviderQRKSOTPGenerator::UNDEFINED;
    SigningProviderQRKSStatusCode status_ = SigningProviderQRKSStatusCode::UNDEFINED;
    SigningProviderQRKSTapVouchConnetorStatusCode statusTapVouchConnector_ =
        SigningProviderQRKSTapVouchConnetorStatusCode::UNDEFINED;
    std::vector<std::string> signedhashes_;
    // False when the last OK reply's "signedhashes" was no list of texts.
    bool signedhashesReadable_ = true;
    SigningProviderQRKSErrorCode errorcode_ = SigningProviderQRKSErrorCode::UNDEFINED;
    std::shared_ptr<const JsonDocument> errordata_;
    std::optional<std::string> errormessage_;
};

// X followed by the path P: X + P when X ends in "/", else X + "/" + P.
std::string joinQRKSURL(const std::string& base, const std::string& path);

// A text of length distinct characters drawn at random from the 62 letters and
// digits; nothing for a length below 1 or above 62.
std::optional<std::string> generateRandomString(int length);

// The identifier that the approval sheet shows, so the user can recognise the
// request in the mobile app: the first 10 base64 characters of the SHA-256 of
// the salt and the hashes joined by ",".
std::string computeSecureID(const std::string& salt, const std::vector<std::string>& hashes);

// Logs "<what> finished in N ms" with the whole milliseconds since start.
void logElapsed(std::chrono::steady_clock::time_point start, const char* what);

// The reply body as logged: a JSON text with the values of tokens, passwords,
// one-time passwords and approval evidence replaced by "***".
std::string maskedJsonForLog(const JsonValue& json);

}  // namespace qb
