/*
 * Builds the QRKS provider and clears its run state. The constructor only stores the sheet parent,
 * the service address, the user name and the three prompt callbacks. Certificate lookup and
 * selection go to the shared remote-certificate helpers, which record the chosen PEM in
 * selectedCertificateInPEM_. Single-hash signing answers NOT_SUPPORTED, so callers must use
 * signHashes, and beginSigning and endSigning do nothing.
 */
#include "remote/SigningProviderQRKS.h"

#include "esign/SecretText.h"
#include "remote/RemoteCertificates.h"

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

// Wipes the password and the run's tokens before the members are freed.
SigningProviderQRKS::~SigningProviderQRKS() {
    dropPassword();
    resetRun();
}

void SigningProviderQRKS::setCancelCheck(std::function<bool()> isCanceled) {
    isCanceled_ = std::move(isCanceled);
}

int SigningProviderQRKS::findCertificate(const std::string& certificate) {
    return findRemoteCertificate(certificates_, certificate, selectedCertificateInPEM_);
}

int SigningProviderQRKS::selectCertificate(bool checkValidity, const std::vector<Filter>& filters,
                                           std::string& certificate) {
    return selectRemoteCertificate(certificates_, checkValidity, filters, certificate,
                                   selectedCertificateInPEM_);
}

void SigningProviderQRKS::beginSigning(int) {}

void SigningProviderQRKS::endSigning() {}

int SigningProviderQRKS::signHash(const std::string&, const std::string&, std::string&) {
    return NOT_SUPPORTED;
}

// Each token is wiped before it is cleared, and the codes and results go back to UNDEFINED or
// empty, with signedhashesReadable_ back to true. Certificates, URLs and the password are kept.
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
