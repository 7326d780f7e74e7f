#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "certificates/PublicKey.h"

namespace qb {

// A certificate as canonical PEM text (CR LF line ends, 64-character lines, CR LF
// after the end line) with its SHA-1 fingerprint. Equal certificates have equal
// PEM texts; equality is decided by the fingerprint.
class Certificate {
  public:
    // From DER bytes, as a certificate store hands them over; absent when the
    // bytes are not exactly one DER certificate.
    static std::optional<Certificate> fromDer(const unsigned char* der, size_t length);
    static std::optional<Certificate> fromDer(const std::string& der);
    // From PEM text with any line ends or line lengths; absent when the armour
    // holds anything but strict base64 of one DER certificate.
    static std::optional<Certificate> fromPem(const std::string& pem);

    const std::string& pem() const { return pem_; }
    // 40 upper-case hexadecimal digits; empty when the PEM could not be read.
    const std::string& fingerprint() const { return fingerprint_; }

    bool operator==(const Certificate& other) const { return fingerprint_ == other.fingerprint_; }

  private:
    Certificate(std::string pem, std::string fingerprint);

    std::string pem_;
    std::string fingerprint_;
};

// The subject's (issuer 0) or issuer's (issuer 1) name in the one-line form
// "/CN=.../O=..."; empty when it cannot be read.
std::string distinguishedName(const std::string& pem, int32_t issuer);
// The value of the name's first common name; empty when there is none.
std::string commonNameOfCertificate(const std::string& pem, int32_t issuer);
std::optional<PublicKey> publicKeyOfCertificate(const std::string& pem);
// 1 RSA, 2 DSA, 3 EC, 0 any other key or a certificate that does not read.
int32_t keyTypeOfCertificate(const std::string& pem);
// A DER ECDSA signature in the raw form for the certificate's curve: r then s,
// each the byte length of the curve order. Absent when the signature does not
// decode, the key is not EC, or r or s does not fit: never an empty signature.
std::optional<std::vector<unsigned char>> rawECDSASignature(const std::vector<unsigned char>& der,
                                                            const std::string& pem);
// Whether the certificate passes the filters JSON (and its validity period when
// checkValidity is on). Filters text that does not read gives false.
bool certificateMatchesFilters(const std::string& pem, const std::string& filtersJSON,
                               bool checkValidity);

}  // namespace qb
