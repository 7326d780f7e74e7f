#include "remote/SigningProviderQRKS.h"

#include "esign/DialogBridges.h"
#include "esign/SecretText.h"
#include "platform/Log.h"

namespace qb {

SigningProviderQRKS::SigningProviderQRKS(std::shared_ptr<SheetParent> parent, std::string baseURL,
                                         std::string username, PasswordProvider passwordProvider,
                                         OtpProvider otpProvider,
                                         KeyPasswordProvider keypasswordProvider)
    : parent_(std::move(parent)),
      baseURL_(std::move(baseURL)),
      username_(std::move(username)),
      passwordProvider_(std::move(passwordProvider)),
      otpProvider_(std::move(otpProvider)),
      keypasswordProvider_(std::move(keypasswordProvider)) {}

SigningProviderQRKS::~SigningProviderQRKS() {
    if (password_)
        esign::wipe(*password_);
    resetRun();
}

void SigningProviderQRKS::setCancelCheck(std::function<bool()> isCanceled) {
    isCanceled_ = std::move(isCanceled);
}

int SigningProviderQRKS::findCertificate(const std::string& certificate) {
    auto given = Certificate::fromPem(certificate);
    if (given) {
        for (const auto& known : certificates_) {
            if (known.fingerprint() == given->fingerprint()) {
                // The text as the caller has it: the service compares it as sent.
                selectedCertificateInPEM_ = certificate;
                return SUCCESS;
            }
        }
    }
    writeLog("failed to find certificate:\n%s", escapeForLog(certificate).c_str());
    return NOT_FOUND;
}

int SigningProviderQRKS::selectCertificate(bool checkValidity, const std::vector<Filter>& filters,
                                           std::string& certificate) {
    std::vector<std::string> candidates;
    for (const auto& known : certificates_) {
        if (certificateMatchesFilters(known.pem(), encodeFilters(filters), checkValidity))
            candidates.push_back(known.pem());
    }
    // Shown whatever the number of candidates: nothing is chosen for the user.
    std::string chosen;
    if (!esign::chooseCertificate(candidates, 0, chosen)) {
        selectedCertificateInPEM_.reset();
        return CANCELLED;
    }
    selectedCertificateInPEM_ = chosen;
    certificate = chosen;
    return SUCCESS;
}

void SigningProviderQRKS::beginSigning(int) {}

void SigningProviderQRKS::endSigning() {}

int SigningProviderQRKS::signHash(const std::string&, const std::string&, std::string&) {
    return NOT_SUPPORTED;
}

void SigningProviderQRKS::resetRun() {
    esign::wipe(jwtToRemoteSignService_);
    jwtToRemoteSignService_.clear();
    if (jwtToTapVouchConnector_)
        esign::wipe(*jwtToTapVouchConnector_);
    jwtToTapVouchConnector_.reset();
    esign::wipe(jwtFromTapVouchConnector_);
    jwtFromTapVouchConnector_.clear();
    otpGenerator_ = SigningProviderQRKSOTPGenerator::UNDEFINED;
    status_ = SigningProviderQRKSStatusCode::UNDEFINED;
    statusTapVouchConnector_ = SigningProviderQRKSTapVouchConnetorStatusCode::UNDEFINED;
    signedhashes_.clear();
    signedhashesReadable_ = true;
    errorcode_ = SigningProviderQRKSErrorCode::UNDEFINED;
    errormessage_.reset();
    errordata_.reset();
}

}  // namespace qb
