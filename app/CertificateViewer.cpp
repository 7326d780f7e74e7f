/*
 * Fills a dialog's labels from one PEM certificate. Certificate first checks and normalises the
 * text, then CertificateInfo parses it again. Its X509 feeds the OpenSSL helpers for names, times,
 * key usage and the SHA-256 digest. A failure in either parse leaves the dialog unshown.
 */
#include "app/CertificateViewer.h"

#include <QDateTime>
#include <QStringList>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>

#include "certificates/Certificate.h"
#include "esign/CertificateInfo.h"
#include "esign/Encoding.h"
#include "esign/OpenSslPtr.h"
#include "ui_CertificateViewer.h"

namespace qb {

namespace {

// The name in RFC 2253 order and form, non-ASCII characters as UTF-8.
QString nameText(const X509_NAME* name) {
    esign::BioPtr bio(BIO_new(BIO_s_mem()));
    // Clearing ASN1_STRFLGS_ESC_MSB stops OpenSSL escaping high bytes, so multi-byte characters
    // stay raw for the UTF-8 decode; a negative result means printing failed.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return QString();
    char* data = nullptr;
    // The memory buffer is not null-terminated, so its length goes with it.
    long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? QString::fromUtf8(data, length) : QString();
}

QString timeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1)
        return QString();
    // std::tm counts years from 1900 and months from 0, hence the offsets.
    QDateTime at(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                 QTime(tm.tm_hour, tm.tm_min, tm.tm_sec), Qt::UTC);
    return at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
}

// Pairs of hexadecimal digits joined by colons.
QString colonHex(const std::string& hex) {
    QStringList pairs;
    // Stepping while two digits remain drops an odd last digit: "a1b2c" gives "a1:b2".
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        pairs << QString::fromLatin1(hex.data() + i, 2);
    return pairs.join(QLatin1Char(':'));
}

QString keyUsageText(X509* cert, uint32_t usage) {
    // Without a key-usage extension every use is allowed, so no list is shown.
    if (!(X509_get_extension_flags(cert) & EXFLAG_KUSAGE))
        return CertificateViewer::tr("not restricted");
    static const struct {
        uint32_t bit;
        const char* name;
    } kUsages[] = {
        {KU_DIGITAL_SIGNATURE, "digitalSignature"},
        {KU_NON_REPUDIATION, "nonRepudiation"},
        {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
        {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
        {KU_KEY_AGREEMENT, "keyAgreement"},
        {KU_KEY_CERT_SIGN, "keyCertSign"},
        {KU_CRL_SIGN, "cRLSign"},
        {KU_ENCIPHER_ONLY, "encipherOnly"},
        {KU_DECIPHER_ONLY, "decipherOnly"},
    };
    QStringList names;
    for (const auto& u : kUsages) {
        if (usage & u.bit)
            names << QString::fromLatin1(u.name);
    }
    // With the extension present but none of the listed bits set, the text is empty.
    return names.join(QStringLiteral(", "));
}

std::string sha256Hex(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest leaves the SHA-256 fingerprint field empty.
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1)
        return std::string();
    return esign::toHex(digest, length, false);
}

}  // namespace

CertificateViewer::CertificateViewer(QWidget* parent)
    : QDialog(parent), ui(new Ui::CertificateViewer) {
    ui->setupUi(this);
    connect(ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);
}

CertificateViewer::~CertificateViewer() = default;

bool CertificateViewer::load(const std::string& pem) {
    // Only the armour, line ends and strict base64 of one DER certificate read.
    std::optional<Certificate> certificate = Certificate::fromPem(pem);
    if (!certificate)
        return false;
    // CertificateInfo reads the normalised PEM, not the caller's text.
    esign::CertificateInfo info(certificate->pem().c_str());
    X509* cert = info.certificate();
    if (!cert)
        return false;
    ui->subject->setText(nameText(X509_get_subject_name(cert)));
    ui->issuer->setText(nameText(X509_get_issuer_name(cert)));
    ui->serialNumber->setText(QString::fromStdString(info.serialNumber()));
    ui->notBefore->setText(timeText(X509_get0_notBefore(cert)));
    ui->notAfter->setText(timeText(X509_get0_notAfter(cert)));
    ui->keyUsage->setText(keyUsageText(cert, info.keyUsage()));
    ui->sha1Fingerprint->setText(colonHex(info.fingerprint()));
    ui->sha256Fingerprint->setText(colonHex(sha256Hex(cert)));
    return true;
}

bool CertificateViewer::showModal(const std::string& pem, QWidget* parent) {
    CertificateViewer viewer(parent);
    // Loading precedes exec, so a certificate that does not read never opens the window.
    if (!viewer.load(pem))
        return false;
    viewer.exec();
    return true;
}

}  // namespace qb
