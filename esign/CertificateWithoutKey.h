#pragma once

// Reading a certificate without decoding its public key. OpenSSL decodes the
// key while it reads a certificate, and that costs more than ten times the
// rest of the reading; names, numbers, dates and extensions need no key, and a
// store of a thousand certificates is read whole each time it is listed. The
// certificate read here has no public key (X509_get0_pubkey gives NULL): read
// it with pkiutils_readCertificate where the key is wanted.
#include <cstddef>

#include "esign/OpenSslPtr.h"

namespace esign {

// One DER certificate from the start of the bytes; *end is set past it.
X509Ptr readCertificateWithoutKey(const unsigned char* der, size_t length,
                                  const unsigned char** end);

// The first certificate of a PEM text, as PEM_read_bio_X509 reads it, with its
// extensions cached.
X509Ptr readPemCertificateWithoutKey(const char* pem);

}  // namespace esign
