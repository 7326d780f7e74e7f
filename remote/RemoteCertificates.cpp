/*
 * Matches the service's certificate list against a request. findRemoteCertificate matches by the
 * fingerprint of the given PEM text; selectRemoteCertificate matches by the filters and then by
 * the user's pick in the chooser. Each writes its result into the caller's selected.
 */
#include "remote/RemoteCertificates.h"

#include "certificates/SigningProvider.h"
#include "esign/DialogBridges.h"
#include "platform/Log.h"

namespace qb {

int findRemoteCertificate(const std::vector<Certificate>& certificates,
                          const std::string& certificate, std::optional<std::string>& selected) {
    // PEM text that does not parse goes straight to the log and to NOT_FOUND.
    if (auto given = Certificate::fromPem(certificate)) {
        for (const Certificate& known : certificates) {
            if (known.fingerprint() == given->fingerprint()) {
                selected = certificate;
                return SigningProvider::SUCCESS;
            }
        }
    }
    writeLog("failed to find certificate:\n%s", excerptForLog(certificate).c_str());
    return SigningProvider::NOT_FOUND;
}

int selectRemoteCertificate(const std::vector<Certificate>& certificates, bool checkValidity,
                            const std::vector<Filter>& filters, std::string& certificate,
                            std::optional<std::string>& selected) {
    std::vector<std::string> candidates;
    for (const Certificate& known : certificates) {
        // Filters that cannot be written leave the certificate out.
        const std::optional<std::string> filtersJSON = encodeFilters(filters);
        if (filtersJSON && certificateMatchesFilters(known.pem(), *filtersJSON, checkValidity))
            candidates.push_back(known.pem());
    }
    std::string chosen;
    // Shown even for zero or one candidate. False means the user cancelled, and certificate is
    // then left unchanged.
    if (!esign::chooseCertificate(candidates, 0, chosen)) {
        selected.reset();
        return SigningProvider::CANCELLED;
    }
    selected = chosen;
    certificate = chosen;
    return SigningProvider::SUCCESS;
}

}  // namespace qb
