#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "esign/Filter.h"
#include "esign/OpenSslPtr.h"

namespace esign {

// A certificate as the filter matcher sees it, read from PEM text, with its
// qualified-certificate statements analysed. Text that does not parse gives a
// record without a certificate: no key-usage bits, no QC flags, QC type unknown,
// empty fingerprint and serial number, no authority key identifier, never valid.
class CertificateInfo {
  public:
    explicit CertificateInfo(const char* pem);

    X509* certificate() const { return cert_.get(); }
    bool hasQCStatement() const { return hasQCStatement_; }
    bool hasQCCompliance() const { return hasQCCompliance_; }
    bool hasQCQSCD() const { return hasQCQSCD_; }
    QcType qcType() const { return qcType_; }

    // X509_get_key_usage: every bit set when the certificate has no key-usage
    // extension, none without a certificate.
    uint32_t keyUsage() const;
    std::string fingerprint() const;
    std::string serialNumber() const;
    std::optional<AuthorityKeyIdentifier> authorityKeyIdentifier() const;

    // From notBefore inclusive to notAfter exclusive; a time not in the strict
    // RFC 5280 form cannot be compared and fails.
    bool isWithinValidity() const;

  private:
    void analyseQcStatements();

    X509Ptr cert_;
    bool hasQCStatement_ = false;
    bool hasQCCompliance_ = false;
    bool hasQCQSCD_ = false;
    QcType qcType_ = QC_TYPE_UNKNOWN;
};

}  // namespace esign
