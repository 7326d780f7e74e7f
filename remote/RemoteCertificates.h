#pragma once

// The certificate look-up and choice that the remote services' providers
// share: both keep the user's certificates as the service listed them and the
// PEM text of the one to sign with.
#include <optional>
#include <string>
#include <vector>

#include "certificates/Certificate.h"
#include "certificates/Filter.h"

namespace qb {

// SUCCESS when one of certificates has the fingerprint of the given PEM text;
// then selected holds that text unchanged (the service compares it as sent).
// Else logs the text and answers NOT_FOUND, selected left as it was.
int findRemoteCertificate(const std::vector<Certificate>& certificates,
                          const std::string& certificate, std::optional<std::string>& selected);

// Shows the chooser with the certificates that pass the filters, whatever
// their number: nothing is chosen without the user. SUCCESS with the choice in
// selected and certificate; CANCELLED with selected cleared.
int selectRemoteCertificate(const std::vector<Certificate>& certificates, bool checkValidity,
                            const std::vector<Filter>& filters, std::string& certificate,
                            std::optional<std::string>& selected);

}  // namespace qb
