/*
 * Wraps one native token signer behind the SigningProvider interface. The constructor creates and
 * initialises it; each method checks that it exists and forwards to one flat-interface call,
 * passing result codes through unchanged. The Release deleter finalises and deletes the signer
 * when the unique_ptr lets it go. If creation gave no signer, finding answers NOT_FOUND, selecting
 * and signing FAILED, and the run methods do nothing.
 */
#include "certificates/SigningProviderPKCS11.h"

#include <cstdint>
#include <exception>

#include "certificates/Certificate.h"
#include "platform/Log.h"

namespace qb {

// Finalise runs while the signer still exists, then the signer is deleted.
void SigningProviderPKCS11::Release::operator()(pSigningProviderPKCS11 signer) const {
    SigningProviderPKCS11_finalize(signer);
    SigningProviderPKCS11_delete(signer);
}

SigningProviderPKCS11::SigningProviderPKCS11(const std::string& modulePath, bool forceGetPIN) {
    createPKCS11Signer(modulePath, forceGetPIN);
}

SigningProviderPKCS11::~SigningProviderPKCS11() = default;

void SigningProviderPKCS11::createPKCS11Signer(const std::string& modulePath, bool forceGetPIN) {
    // Initialise runs only when creation gave a signer; its outcome is read later through
    // isInitialized.
    pSigningProviderPKCS11_.reset(
        SigningProviderPKCS11_new(modulePath.c_str(), forceGetPIN ? 1 : 0));
    if (pSigningProviderPKCS11_)
        SigningProviderPKCS11_initialize(pSigningProviderPKCS11_.get());
}

bool SigningProviderPKCS11::isInitialized() const {
    return pSigningProviderPKCS11_ &&
           SigningProviderPKCS11_isInitialized(pSigningProviderPKCS11_.get()) != 0;
}

int SigningProviderPKCS11::findCertificate(const std::string& certificate) {
    if (!pSigningProviderPKCS11_)
        return NOT_FOUND;
    return SigningProviderPKCS11_findCertificate(pSigningProviderPKCS11_.get(),
                                                 certificate.c_str());
}

int SigningProviderPKCS11::selectCertificate(bool checkValidity, const std::vector<Filter>& filters,
                                             std::string& certificate) {
    if (!pSigningProviderPKCS11_)
        return FAILED;
    std::optional<std::string> filtersJson;
    // encodeFilters may throw or answer absent. Both count as filters the token cannot take, and
    // the native signer is never called with them.
    try {
        filtersJson = encodeFilters(filters);
    } catch (const std::exception&) {
        return FILTERS_REJECTED;
    }
    if (!filtersJson)
        return FILTERS_REJECTED;
    int result = SigningProviderPKCS11_selectCertificate(
        pSigningProviderPKCS11_.get(), checkValidity ? 1 : 0, filtersJson->c_str());
    if (result != SUCCESS)
        return result;
    // Read only after SUCCESS, so other results leave certificate untouched; the issuer is logged
    // only when the text parses.
    certificate = SigningProviderPKCS11_getCertificate(pSigningProviderPKCS11_.get());
    if (Certificate::fromPem(certificate)) {
        writeLog("Issuer DN of selected certificate: %s",
                 escapeForLog(distinguishedName(certificate, 1)).c_str());
    }
    return SUCCESS;
}

void SigningProviderPKCS11::beginSigning(int count) {
    // A negative count has no meaning to the signer.
    if (!pSigningProviderPKCS11_ || count < 0)
        return;
    // count is non-negative here, so the cast to uint32_t keeps its value.
    SigningProviderPKCS11_prepareSigning(pSigningProviderPKCS11_.get(),
                                         static_cast<uint32_t>(count));
}

void SigningProviderPKCS11::endSigning() {
    // Clears the cached PINs but keeps the signer, so another run can follow.
    if (pSigningProviderPKCS11_)
        SigningProviderPKCS11_clearPINs(pSigningProviderPKCS11_.get());
}

int SigningProviderPKCS11::signHash(const std::string& hashAlgorithm, const std::string& hash,
                                    std::string& signature) {
    if (!pSigningProviderPKCS11_)
        return FAILED;
    int result = SigningProviderPKCS11_signHash(pSigningProviderPKCS11_.get(),
                                                hashAlgorithm.c_str(), hash.c_str());
    // Fetched only on SUCCESS, so CANCELLED or PIN_REJECTED leave signature unchanged.
    if (result == SUCCESS)
        signature = SigningProviderPKCS11_getSignature(pSigningProviderPKCS11_.get());
    return result;
}

int SigningProviderPKCS11::signHashes(const std::string&, const std::vector<std::string>&,
                                      std::vector<std::string>&) {
    return NOT_SUPPORTED;
}

}  // namespace qb
