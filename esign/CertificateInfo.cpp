/*
 * Builds the certificate record the filter matcher reads. The constructor parses the PEM text
 * without decoding the public key, and only when that succeeds it scans the qcStatements extension
 * once, setting flags that the accessors later return. Key usage, fingerprint, serial number,
 * authority key identifier and the validity check are worked out again from cert_ on each call.
 * Each of them gives its empty answer when cert_ is null. The helpers turn object identifiers into
 * dotted text and compare validity dates against the time source.
 */
#include "esign/CertificateInfo.h"

#include <openssl/objects.h>

#include "esign/CertificateWithoutKey.h"
#include "esign/Encoding.h"
#include "esign/QcStatements.h"
#include "esign/TimeSource.h"

namespace esign {

namespace {

constexpr const char* kQcCompliance = "0.4.0.1862.1.1";
constexpr const char* kQcSSCD = "0.4.0.1862.1.4";
constexpr const char* kQcType = "0.4.0.1862.1.6";
constexpr const char* kQcTypeESign = "0.4.0.1862.1.6.1";
constexpr const char* kQcTypeESeal = "0.4.0.1862.1.6.2";
constexpr const char* kQcTypeWeb = "0.4.0.1862.1.6.3";

using QcStatementsPtr =
    std::unique_ptr<QC_STATEMENTS, OpenSslDeleter<QC_STATEMENTS, QC_STATEMENTS_free>>;
using QcTypePtr = std::unique_ptr<QC_TYPE, OpenSslDeleter<QC_TYPE, QC_TYPE_free>>;

// Numeric dotted form, since the last argument 1 forbids names; a failed conversion gives an empty
// text, which matches none of the identifiers above.
std::string dotted(const ASN1_OBJECT* oid) {
    char text[256];
    if (OBJ_obj2txt(text, sizeof text, oid, 1) < 0)
        return {};
    return text;
}

QcType qcTypeOf(const std::string& id) {
    if (id == kQcTypeESign)
        return ESIGN;
    if (id == kQcTypeESeal)
        return ESEAL;
    if (id == kQcTypeWeb)
        return WEB;
    return QC_TYPE_UNKNOWN;
}

bool withinValidity(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter) {
    // X509_cmp_time: -1 when the time is at or before "now", 1 after it, 0 when it
    // cannot be compared. Without a set source it is X509_cmp_current_time.
    time_t now = 0;
    // When currentTime supplies a time, that time is compared against; otherwise the null pointer
    // makes X509_cmp_time use the system clock.
    time_t* at = currentTime(now) ? &now : nullptr;
    // A missing date fails. Worked: a notBefore equal to now gives -1 and passes, while a notAfter
    // equal to now gives -1 and fails.
    return notBefore && notAfter && X509_cmp_time(notBefore, at) == -1 &&
           X509_cmp_time(notAfter, at) == 1;
}

}  // namespace

// Nothing here needs the public key.
CertificateInfo::CertificateInfo(const char* pem) : cert_(readPemCertificateWithoutKey(pem)) {
    if (cert_)
        analyseQcStatements();
}

void CertificateInfo::analyseQcStatements() {
    // Only the first qcStatements extension is read; a search from -1 starts at the beginning.
    int index = X509_get_ext_by_NID(cert_.get(), NID_qcStatements, -1);
    if (index < 0)
        return;
    // The extension counts even when its content does not decode.
    hasQCStatement_ = true;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert_.get(), index));
    if (!data)
        return;
    const unsigned char* p = ASN1_STRING_get0_data(data);
    // Decoding moves a copy of the pointer; a failure here leaves hasQCStatement_ as the only flag
    // set.
    QcStatementsPtr statements(d2i_QC_STATEMENTS(nullptr, &p, ASN1_STRING_length(data)));
    if (!statements)
        return;

    for (int i = 0; i < sk_QC_STATEMENT_num(statements.get()); ++i) {
        const QC_STATEMENT* statement = sk_QC_STATEMENT_value(statements.get(), i);
        // Statements with other identifiers are skipped; flags are only ever set, so a repeated
        // statement changes nothing.
        std::string id = dotted(statement->statementId);
        if (id == kQcCompliance) {
            hasQCCompliance_ = true;
        } else if (id == kQcSSCD) {
            hasQCQSCD_ = true;
        } else if (id == kQcType) {
            const ASN1_TYPE* info = statement->statementInfo;
            // The type list must come as a SEQUENCE, whose stored encoding is decoded once more as
            // QC_TYPE; any other form leaves qcType_ as it was.
            if (!info || info->type != V_ASN1_SEQUENCE)
                continue;
            const ASN1_STRING* sequence = info->value.sequence;
            const unsigned char* q = ASN1_STRING_get0_data(sequence);
            QcTypePtr types(d2i_QC_TYPE(nullptr, &q, ASN1_STRING_length(sequence)));
            // A list that fails to decode is skipped, and a later QcType statement may still set
            // the type. Worked: the list ESIGN, WEB gives WEB, and ESIGN followed by an
            // unrecognised identifier gives QC_TYPE_UNKNOWN.
            if (!types)
                continue;
            // The last identifier of the list decides, an unknown one included.
            for (int j = 0; j < sk_ASN1_OBJECT_num(types.get()); ++j)
                qcType_ = qcTypeOf(dotted(sk_ASN1_OBJECT_value(types.get(), j)));
        }
    }
}

uint32_t CertificateInfo::keyUsage() const {
    return cert_ ? X509_get_key_usage(cert_.get()) : 0;
}

std::string CertificateInfo::fingerprint() const {
    return certificateFingerprint(cert_.get());
}

std::string CertificateInfo::serialNumber() const {
    return cert_ ? serialNumberToHex(X509_get0_serialNumber(cert_.get())) : std::string();
}

std::optional<AuthorityKeyIdentifier> CertificateInfo::authorityKeyIdentifier() const {
    if (!cert_)
        return std::nullopt;
    // Null both when the extension is absent and when it fails to decode; either way the
    // certificate has no identifier a filter can accept.
    AuthorityKeyIdPtr aki(static_cast<AUTHORITY_KEYID*>(
        X509_get_ext_d2i(cert_.get(), NID_authority_key_identifier, nullptr, nullptr)));
    if (!aki)
        return std::nullopt;

    AuthorityKeyIdentifier out;
    // Upper-case hex; when the extension carries no key identifier the field stays unset, not
    // empty text.
    if (aki->keyid) {
        out.keyIdentifier = toHex(ASN1_STRING_get0_data(aki->keyid),
                                  static_cast<size_t>(ASN1_STRING_length(aki->keyid)), false);
    }
    // Only the first directory name is used and other name kinds are skipped; the loop ends after
    // that name even when printing failed, which leaves the issuer unset.
    for (int i = 0; aki->issuer && i < sk_GENERAL_NAME_num(aki->issuer); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(aki->issuer, i);
        if (name->type != GEN_DIRNAME)
            continue;
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (bio && X509_NAME_print_ex(bio.get(), name->d.directoryName, 0, XN_FLAG_RFC2253) >= 0) {
            char* data = nullptr;
            long length = BIO_get_mem_data(bio.get(), &data);
            // RFC 2253 form; a name that prints as nothing gives an issuer that is set but empty.
            out.authorityCertIssuer =
                length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
        }
        break;
    }
    if (aki->serial)
        out.authorityCertSerialNumber = serialNumberToHex(aki->serial);
    return out;
}

bool CertificateInfo::isWithinValidity() const {
    return cert_ &&
           withinValidity(X509_get0_notBefore(cert_.get()), X509_get0_notAfter(cert_.get()));
}

}  // namespace esign
