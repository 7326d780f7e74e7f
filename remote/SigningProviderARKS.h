#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/Certificate.h"
#include "certificates/SigningProvider.h"
#include "esign/SecretText.h"
#include "platform/HttpClient.h"
#include "platform/Json.h"
#include "platform/Sheet.h"

namespace qb {

// The state of one signing request at the ARKS service. Wire texts are the
// names; any other text reads as UNDEFINED.
enum class SigningProviderARKSStatusCode { WAITING_FOR_APPROVAL, APPROVED, DENIED, UNDEFINED };
// How the user authorises a signing request at the ARKS service.
enum class SigningProviderARKSSecondFactor { TapVouch, PinCode, None, UNDEFINED };

const char* wireText(SigningProviderARKSStatusCode code);
const char* wireText(SigningProviderARKSSecondFactor factor);
// Exact, case-sensitive; anything else is UNDEFINED.
SigningProviderARKSStatusCode statusCodeFromWire(const std::string& text);
SigningProviderARKSSecondFactor secondFactorFromWire(const std::string& text);

// The signing provider over the ARKS remote signing service: it logs in with
// the user's name and password, lists the user's certificates there, and has
// the service sign a batch of hashes once the user approved it in the mobile
// app, with a PIN or without a second factor. Every request blocks its thread:
// never call login or signHashes on the main thread. One thread at a time uses
// a provider (log-in, then choice, then signing).
class SigningProviderARKS : public SigningProvider {
  public:
    // Asks for the log-in password for the user name; nothing when cancelled.
    // Sets store when the user ticked the dialog's store box.
    using PasswordProvider =
        std::function<std::optional<std::string>(const std::string& username, bool& store)>;
    // Asks for the PIN for the user name; nothing when cancelled.
    using PinCodeProvider = std::function<std::optional<std::string>(const std::string& username)>;

    // The outcome of one request: the HTTP status (0 when no reply came) and
    // the parsed JSON (an object or an array), present only for 200, 400 and
    // 500 replies of a JSON content type whose body parsed.
    struct Response {
        int httpStatusCode = 0;
        std::shared_ptr<JsonDocument> json;
    };

    // One item of a form body. A secret item (the PIN) is wiped from the body
    // once sent and masked in any reply text that is logged.
    struct FormItem {
        std::string name;
        std::string value;
        bool secret = false;
    };

    // What signHashes answers for every failure.
    static constexpr int kRunFailed = 1;
    // The approval wait: at most this many status requests, this far apart.
    static constexpr int kMaxApprovalPolls = 300;
    static constexpr std::chrono::milliseconds kApprovalPollInterval{1000};

    // parent: the window on which the approval sheet is shown; null for none
    // (then the approval wait cannot be cancelled by the user).
    SigningProviderARKS(std::shared_ptr<SheetParent> parent, std::string baseURL,
                        std::string username, PasswordProvider passwordProvider,
                        PinCodeProvider pinCodeProvider);
    ~SigningProviderARKS() override;
    SigningProviderARKS(const SigningProviderARKS&) = delete;
    SigningProviderARKS& operator=(const SigningProviderARKS&) = delete;

    // The window's cancel flag: the log-in and every request and wait of a
    // signing run end once it answers true, a request in flight at once. Set
    // before the log-in starts.
    void setCancelCheck(std::function<bool()> isCanceled);

    // The two requests of the service. Nothing when no request was sent (a bad
    // URL, reported to the user); else always a Response. isCanceled (when
    // set) ends the request in flight once it answers true.
    static std::optional<Response> httpGet(const std::string& url,
                                           const std::optional<std::string>& authorization,
                                           const std::function<bool()>& isCanceled = {});
    static std::optional<Response> httpPostForm(const std::string& url,
                                                const std::optional<std::string>& authorization,
                                                const std::vector<FormItem>& items,
                                                const std::function<bool()>& isCanceled = {});
    // Judges a reply: logs what is wrong with it, shows transport and JSON
    // errors. Reply text that is logged has every secret of the request masked.
    static Response parseHTTPResponse(const HttpReply& reply,
                                      const std::vector<std::string>& secrets = {});
    // The form-encoded body: "name=value" pairs joined by "&", every byte but
    // the unreserved characters percent-encoded (so "+" is "%2B", "/" "%2F").
    static std::string formBody(const std::vector<FormItem>& items);
    // The host of the base URL; when it names none, the deployment's
    // "arks-default-host" (never contacted).
    static std::string keychainServer(const std::string& baseURL);

    // Loads or asks for the password and downloads the user's certificates.
    // True when the service answered the list with HTTP 200.
    bool login();

    int findCertificate(const std::string& certificate) override;
    int selectCertificate(bool checkValidity, const std::vector<Filter>& filters,
                          std::string& certificate) override;
    void beginSigning(int count) override;
    void endSigning() override;
    int signHash(const std::string& hashAlgorithm, const std::string& hash,
                 std::string& signature) override;
    // 0 with one signature per hash, 1 on any failure (signatures untouched).
    int signHashes(const std::string& hashAlgorithm, const std::vector<std::string>& hashes,
                   std::vector<std::string>& signatures) override;

    // The two signing requests; true when the service answered 200 and the
    // reply was read.
    bool signHashesStart(const std::string& hashType, const std::vector<std::string>& hashes);
    bool signHashesStatus();

    const std::string& baseURL() const { return baseURL_; }
    const std::string& username() const { return username_; }
    bool hasPassword() const { return password_.has_value(); }
    const std::vector<Certificate>& certificates() const { return certificates_; }
    const std::optional<std::string>& selectedCertificateInPEM() const {
        return selectedCertificateInPEM_;
    }
    const std::string& sessionId() const { return sessionId_; }
    SigningProviderARKSSecondFactor secondFactor() const { return secondFactor_; }
    const std::optional<std::string>& secureIdTapVouch() const { return secureIdTapVouch_; }
    SigningProviderARKSStatusCode status() const { return status_; }
    const std::vector<std::string>& signedHashes() const { return signedHashes_; }
    std::optional<int> pinRetryCount() const { return pinRetryCount_; }
    bool hasPinCode() const { return pinCode_.present(); }

  private:
    // The window's cancel flag, or the program ending.
    bool canceled() const;
    // Wipes the log-in password and forgets it.
    void dropPassword();
    std::string authorization() const;
    // The TapVouch wait; false when it failed or the user cancelled.
    bool approveWithTapVouch();
    bool convertSignatures(const std::vector<std::string>& hashes,
                           std::vector<std::string>& out) const;
    void logSignDuration(std::chrono::steady_clock::time_point start) const;

    const std::shared_ptr<SheetParent> parent_;
    const std::string baseURL_;
    const std::string username_;
    const PasswordProvider passwordProvider_;
    const PinCodeProvider pinCodeProvider_;
    std::optional<std::string> password_;
    std::vector<Certificate> certificates_;
    std::optional<std::string> selectedCertificateInPEM_;
    std::string sessionId_;
    SigningProviderARKSSecondFactor secondFactor_ = SigningProviderARKSSecondFactor::UNDEFINED;
    std::optional<std::string> secureIdTapVouch_;
    esign::SecretText pinCode_;
    SigningProviderARKSStatusCode status_ = SigningProviderARKSStatusCode::UNDEFINED;
    std::vector<std::string> signedHashes_;
    std::optional<int> pinRetryCount_;
    std::function<bool()> isCanceled_;
};

}  // namespace qb
