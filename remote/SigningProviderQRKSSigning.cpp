// One QRKS signing run as a state machine: each stage is one function that
// does its work and names the next stage.
#include <cctype>
#include <charconv>
#include <optional>

#include "esign/SecretText.h"
#include "platform/InternetPassword.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Sleep.h"
#include "platform/Workers.h"
#include "remote/Authorizathor.h"
#include "remote/SigningProviderQRKS.h"

namespace qb {

namespace {

using Status = SigningProviderQRKSStatusCode;
using ErrorCode = SigningProviderQRKSErrorCode;

// An optional sign and decimal digits, nothing else, within 64 bits.
std::optional<long long> parseRetryAfter(const std::string& text) {
    // Accepts only the delay-seconds form. For example, "+30" gives 30 and "-5" gives -5, which
    // retryAfterWait rejects. " 30", "3.5", an HTTP-date, or a number too large for 64 bits give
    // nullopt.
    std::string_view digits(text);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    // Parsed with its sign, so the most negative value still fits.
    std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    long long value = 0;
    auto [end, ec] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // from_chars reports out-of-range values through ec, and the end check requires every
    // character to have been consumed.
    if (ec != std::errc() || end != signedDigits.data() + signedDigits.size())
        return std::nullopt;
    return value;
}

// Closes a sheet on every way out of the stage that opened it.
class SheetGuard {
  public:
    // The sheet may be null, for example when there is no parent window or no wait at all; then
    // nothing is closed.
    explicit SheetGuard(std::unique_ptr<Sheet> sheet) : sheet_(std::move(sheet)) {}
    ~SheetGuard() {
        if (sheet_)
            sheet_->close();
    }
    SheetGuard(const SheetGuard&) = delete;
    SheetGuard& operator=(const SheetGuard&) = delete;

    Sheet* get() const { return sheet_.get(); }

  private:
    std::unique_ptr<Sheet> sheet_;
};

}  // namespace

// Uses the steady clock so a change of the wall clock during the run cannot distort the figure.
void logElapsed(std::chrono::steady_clock::time_point start, const char* what) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    writeLog("%s finished in %lld ms", what, static_cast<long long>(elapsed.count()));
}

// A null sheet skips the sheet's button. The window's cancel callback and the workers' shutdown
// are checked in every case.
bool SigningProviderQRKS::canceled(const Sheet* sheet) const {
    if (sheet && sheet->cancelPressed())
        return true;
    if (isCanceled_ && isCanceled_())
        return true;
    // The program is ending: nobody waits for this run any more.
    return workersStopping();
}

void SigningProviderQRKS::pause(std::chrono::milliseconds duration) const {
    sleepFor(duration);
}

// Holds references to the provider and the hashes, so it must not outlive either; runSigning uses
// it as a temporary. The keyring item and the key password belong to one run, and the key password
// is wiped when the run ends.
class SigningProviderQRKS::SigningRun {
  public:
    SigningRun(SigningProviderQRKS& provider, const std::vector<std::string>& hashes)
        : p_(provider), hashes_(hashes) {}
    ~SigningRun() { esign::wipe(keyPassword_); }
    SigningRun(const SigningRun&) = delete;
    SigningRun& operator=(const SigningRun&) = delete;

    // Each stage function returns the next stage, and the loop stops only at Succeeded or Failed.
    bool run() {
        Stage stage = Stage::Start;
        while (stage != Stage::Succeeded && stage != Stage::Failed)
            stage = step(stage);
        return stage == Stage::Succeeded;
    }

  private:
    // The usual path is Start, optionally RetryAfterWait, then StartWait, KeyPassword,
    // Authorisation, KeyPasswordToService, Signatures and End. A stage whose status does not match
    // is passed over to the next.
    enum class Stage {
        Start,
        RetryAfterWait,
        StartWait,
        KeyPassword,
        Authorisation,
        KeyPasswordToService,
        Signatures,
        End,
        Succeeded,
        Failed
    };
    // How a wait on a status ended.
    enum class Wait { WentOn, Failed, Error };

    Stage step(Stage stage) {
        switch (stage) {
            case Stage::Start:
                return start();
            case Stage::RetryAfterWait:
                return retryAfterWait();
            case Stage::StartWait:
                return startWait();
            case Stage::KeyPassword:
                return keyPassword();
            case Stage::Authorisation:
                return authorisation();
            case Stage::KeyPasswordToService:
                return keyPasswordToService();
            case Stage::Signatures:
                return signatures();
            case Stage::End:
                return end();
            // Covers Succeeded and Failed, which run never hands to step.
            default:
                return Stage::Failed;
        }
    }

    Stage start() {
        if (p_.startSign(hashes_, retryAfter_))
            return Stage::StartWait;
        if (!retryAfter_.empty())
            return Stage::RetryAfterWait;
        // Only these two error codes get a message here; any other refusal of the start fails
        // without one.
        switch (p_.errorcode_) {
            case ErrorCode::PASSWORD_MUST_BE_CHANGED:
                MessageBox::show("Your password must be changed!");
                break;
            case ErrorCode::QUOTA_CHECKING_ERROR:
                if (p_.errordata_) {
                    Authorizathor::reportError(*p_.errordata_);
                } else {
                    MessageBox::show("Quota checking error!");
                }
                break;
            default:
                break;
        }
        return Stage::Failed;
    }

    Stage retryAfterWait() {
        // For example, "3" counts down 3, 2, 1 with a one-second pause each. "0" opens no sheet
        // and retries at once.
        auto seconds = parseRetryAfter(retryAfter_);
        if (!seconds)
            return Stage::Failed;
        // A negative wait means nothing; an hour-long one would hold the
        // signing thread, without a sheet even beyond the user's reach.
        if (*seconds < 0 || *seconds > kMaxRetryAfterSeconds) {
            writeLog("retry after %lld s is outside 0 to %lld s", *seconds, kMaxRetryAfterSeconds);
            return Stage::Failed;
        }
        SheetGuard sheet(p_.parent_ && *seconds > 0 ? p_.parent_->beginWaitSheet() : nullptr);
        for (long long i = *seconds; i >= 1; --i) {
            if (p_.canceled(sheet.get()))
                return Stage::Failed;
            if (sheet.get())
                sheet.get()->showRemaining(static_cast<int>(i));
            p_.pause(std::chrono::seconds(1));
        }
        // Sent while the sheet is still up; a second refusal ends the run.
        retryAfter_.clear();
        return p_.startSign(hashes_, retryAfter_) ? Stage::StartWait : Stage::Failed;
    }

    Stage startWait() {
        if (!p_.statusSign())
            return Stage::Failed;
        return waitOn(Status::WAITING_FOR_START) == Wait::WentOn ? Stage::KeyPassword
                                                                 : Stage::Failed;
    }

    // The keyring account is the certificate's fingerprint in upper case, so "ab12" and "AB12"
    // name the same entry, one per certificate.
    Stage keyPassword() {
        auto certificate = p_.selectedCertificateInPEM_
                               ? Certificate::fromPem(*p_.selectedCertificateInPEM_)
                               : std::nullopt;
        if (!certificate || certificate->fingerprint().empty())
            return Stage::Failed;
        std::string account = certificate->fingerprint();
        for (char& c : account)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Cancel in the window also ends a wait for the keyring's unlock prompt.
        item_.emplace(p_.keychainServer(), account, [this] { return p_.canceled(nullptr); });
        if (auto kept = item_->load()) {
            // The source is wiped after the move in case it still holds bytes.
            keyPassword_ = std::move(*kept);
            esign::wipe(*kept);
            return Stage::Authorisation;
        }
        if (p_.canceled(nullptr))
            return Stage::Failed;
        auto typed = p_.keypasswordProvider_ ? p_.keypasswordProvider_(store_) : std::nullopt;
        if (!typed)
            return Stage::Failed;
        keyPassword_ = std::move(*typed);
        esign::wipe(*typed);
        // Cancelled while the dialog was up: the key password is neither sent
        // nor kept.
        if (p_.canceled(nullptr))
            return Stage::Failed;
        fromDialog_ = true;
        return Stage::Authorisation;
    }

    // Runs only while the service waits for a one-time password. An external generator means the
    // user types it. Otherwise approval comes through the connector with a fresh 16-character
    // salt, which keyPasswordToService later sends with the key password.
    Stage authorisation() {
        if (p_.status_ != Status::WAITING_FOR_OTP)
            return Stage::KeyPasswordToService;
        bool accepted = false;
        if (p_.otpGenerator_ == SigningProviderQRKSOTPGenerator::External) {
            if (p_.canceled(nullptr))
                return Stage::Failed;
            auto otp = p_.otpProvider_ ? p_.otpProvider_() : std::nullopt;
            if (!otp)
                return Stage::Failed;
            if (p_.canceled(nullptr)) {
                esign::wipe(*otp);
                return Stage::Failed;
            }
            accepted = p_.setOTP(otp, std::nullopt);
            esign::wipe(*otp);
        } else {
            salt_ = generateRandomString(16);
            auto evidence = p_.approveWithTapVouch(salt_, hashes_);
            if (!evidence)
                return Stage::Failed;
            accepted = p_.setOTP(std::nullopt, evidence);
            esign::wipe(*evidence);
        }
        // A refusal may carry a key-password error code, so the keyring entry is checked before
        // the run fails.
        if (!accepted)
            return failedWithKeyPasswordCheck();
        return waitOn(Status::WAITING_FOR_OTP) == Wait::WentOn ? Stage::KeyPasswordToService
                                                               : failedWithKeyPasswordCheck();
    }

    Stage keyPasswordToService() {
        if (p_.status_ != Status::WAITING_FOR_KEYPASSWORD)
            return Stage::Signatures;
        if (!p_.setKeyPassword(keyPassword_, salt_, hashes_))
            return failedWithKeyPasswordCheck();
        return waitOn(Status::WAITING_FOR_KEYPASSWORD) == Wait::WentOn
                   ? Stage::Signatures
                   : failedWithKeyPasswordCheck();
    }

    // Wait::Error, a status of ERROR reported by the service, is told apart from a failed request
    // or a cancel, so the error code is only read in that case.
    Stage signatures() {
        if (p_.status_ != Status::WAITING_FOR_SIGNEDHASHES)
            return Stage::End;
        switch (waitOn(Status::WAITING_FOR_SIGNEDHASHES)) {
            case Wait::WentOn:
                return Stage::End;
            case Wait::Failed:
                return failedWithKeyPasswordCheck();
            case Wait::Error:
                break;
        }
        if (keyPasswordRefused())
            return Stage::Failed;
        if (p_.errorcode_ == ErrorCode::QUOTA_RESERVATION_ERROR) {
            if (p_.errordata_) {
                Authorizathor::reportError(*p_.errordata_);
            } else {
                MessageBox::show("Quota reservation error!");
            }
        }
        return Stage::Failed;
    }

    // Every path to End passes through keyPassword(), so item_ is always set when store is called.
    Stage end() {
        // Kept only once the service has signed with it: a password that was
        // never confirmed could be a wrong one, sent again silently next time.
        if (fromDialog_ && store_ && p_.status_ == Status::OK)
            item_->store(keyPassword_);
        return Stage::Succeeded;
    }

    // Polls while the status stays s, at most kPollLimit times.
    Wait waitOn(Status s) {
        // Each poll pauses one interval before querying, so the first status request comes one
        // interval after entry. When the status is already different at entry, the result is
        // WentOn without any poll. The result is also WentOn after kPollLimit polls; the following
        // stages check status_ themselves.
        for (int polls = 0; p_.status_ == s && polls < kPollLimit; ++polls) {
            p_.pause(p_.pollingTimeInterval_);
            if (p_.canceled(nullptr))
                return Wait::Failed;
            if (!p_.statusSign())
                return Wait::Failed;
            if (p_.status_ == Status::ERROR)
                return Wait::Error;
        }
        return Wait::WentOn;
    }

    // The service refused the key password, wherever in the run it says so:
    // the kept one is dropped, so it is never sent again without the user.
    bool keyPasswordRefused() {
        // Without a keyring item there is no stored key password to drop; this happens when the
        // run fails before keyPassword().
        if (!item_)
            return false;
        if (p_.errorcode_ == ErrorCode::INVALID_KEYPASSWORD) {
            item_->remove();
            // The tries left are shown only when errordata is an object with an integer
            // "retrycounter".
            const JsonValue* counter = p_.errordata_ ? jsonRetryCounter(*p_.errordata_) : nullptr;
            if (counter) {
                MessageBox::show("Wrong keypassword! Number of tries left: ",
                                 std::to_string(counter->GetInt64()));
            } else {
                MessageBox::show("Wrong keypassword!");
            }
            return true;
        }
        if (p_.errorcode_ == ErrorCode::LOCKED_KEY) {
            item_->remove();
            MessageBox::show("The key is locked!");
            return true;
        }
        return false;
    }

    Stage failedWithKeyPasswordCheck() {
        keyPasswordRefused();
        return Stage::Failed;
    }

    static const JsonValue* jsonRetryCounter(const JsonValue& errordata) {
        if (!errordata.IsObject())
            return nullptr;
        auto it = errordata.FindMember("retrycounter");
        if (it == errordata.MemberEnd() || !it->value.IsInt64())
            return nullptr;
        return &it->value;
    }

    SigningProviderQRKS& p_;
    // A reference to the caller's vector, which must stay unchanged for the whole run.
    const std::vector<std::string>& hashes_;
    std::string retryAfter_;
    std::optional<InternetPassword> item_;
    std::string keyPassword_;
    bool store_ = false;
    bool fromDialog_ = false;
    // Set only on the connector path; otherwise setKeyPassword omits the salt.
    std::optional<std::string> salt_;
};

// The elapsed time is logged for failed runs as well as successful ones.
bool SigningProviderQRKS::runSigning(const std::vector<std::string>& unsignedhashes) {
    const auto start = std::chrono::steady_clock::now();
    bool reached = SigningRun(*this, unsignedhashes).run();
    logElapsed(start, "sign");
    return reached;
}

}  // namespace qb
