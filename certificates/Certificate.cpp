/*
 * Builds Certificate values from DER or PEM, and wraps the pkiutils and filter C helpers that read
 * names, keys, signatures and filters from PEM text. fromPem strips the armour and line ends,
 * decodes the base64 and hands the bytes to fromDer. fromDer accepts them only when they are
 * exactly one certificate, then encodes them again as PEM and takes the fingerprint. Text and
 * buffers the C helpers allocate are held in PkiutilsPtr, so that pkiutils_free releases them.
 */
#include "certificates/Certificate.h"

#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string_view>

#include "esign/CertificateWithoutKey.h"
#include "esign/Encoding.h"
#include "esign/FilterCheck.h"
#include "esign/OpenSslPtr.h"
#include "esign/pkiutils.h"
#include "platform/Log.h"

namespace qb {

namespace {

// Lets unique_ptr release pkiutils allocations with pkiutils_free.
struct PkiutilsFree {
    void operator()(void* p) const { pkiutils_free(p); }
};
template <typename T>
using PkiutilsPtr = std::unique_ptr<T, PkiutilsFree>;

// Takes ownership of the helper's text; a null pointer gives an empty string.
std::string takeText(char* text) {
    PkiutilsPtr<char> owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

// Removes every occurrence, left to right, in one pass: erasing them one by one
// moved the rest of the text each time, which took quadratic time on a long
// text of many line ends.
void removeAll(std::string& text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
        out.append(text, from, at - from);
        from = at + what.size();
    }
    // from stays 0 only when nothing was found, and then the text is left untouched without
    // copying.
    if (from == 0)
        return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

}  // namespace

Certificate::Certificate(std::string pem, std::string fingerprint)
    : pem_(std::move(pem)), fingerprint_(std::move(fingerprint)) {}

std::optional<Certificate> Certificate::fromDer(const unsigned char* der, size_t length) {
    // Null, empty or longer-than-LONG_MAX input is refused before parsing.
    if (!der || length == 0 || length > static_cast<size_t>(LONG_MAX))
        return std::nullopt;
    // Read once, without the public key, which nothing here needs: a store's
    // certificates are all made again each time the store is listed.
    const unsigned char* end = der;
    esign::X509Ptr cert = esign::readCertificateWithoutKey(der, length, &end);
    // Bytes after the certificate mean these are not a certificate's bytes.
    if (!cert || end != der + length)
        return std::nullopt;

    // The PEM is written fresh from the DER, so it is canonical whatever layout the caller's PEM
    // had.
    std::string pem = esign::encodeBytes(der, length, esign::ENCODE_CERTIFICATE);
    writeLog("exported certificate:\n%s", pem.c_str());
    return Certificate(std::move(pem), esign::certificateFingerprint(cert.get()));
}

std::optional<Certificate> Certificate::fromDer(const std::string& der) {
    return fromDer(reinterpret_cast<const unsigned char*>(der.data()), der.size());
}

std::optional<Certificate> Certificate::fromPem(const std::string& pem) {
    std::string body = pem;
    removeAll(body, "-----BEGIN CERTIFICATE-----");
    removeAll(body, "-----END CERTIFICATE-----");
    removeAll(body, "\r");
    removeAll(body, "\n");
    std::unique_ptr<unsigned char[]> der;
    size_t length = 0;
    // An empty body or base64 that fails to decode leaves length at 0, which gives nullopt.
    esign::base64Decode(body, der, length);
    if (length == 0)
        return std::nullopt;
    return fromDer(der.get(), length);
}

std::string distinguishedName(const std::string& pem, int32_t issuer) {
    return takeText(pkiutils_getNameOneline(pem.c_str(), issuer));
}

std::string commonNameOfCertificate(const std::string& pem, int32_t issuer) {
    return takeText(pkiutils_getCommonName(pem.c_str(), issuer));
}

std::optional<PublicKey> publicKeyOfCertificate(const std::string& pem) {
    PkiutilsPtr<char> text(pkiutils_getPublicKeyPEM(pem.c_str()));
    if (!text)
        return std::nullopt;
    // The PublicKey is built while the helper's text is still owned; the text is freed on return.
    return PublicKey(text.get());
}

int32_t keyTypeOfCertificate(const std::string& pem) {
    return pkiutils_getKeyType(pem.c_str());
}

std::optional<std::vector<unsigned char>> rawECDSASignature(const std::vector<unsigned char>& der,
                                                            const std::string& pem) {
    unsigned char* out = nullptr;
    size_t outLength = 0;
    // The helper's own result is ignored: a null buffer or zero length stands for failure.
    pkiutils_convertECDSASignature(der.data(), der.size(), pem.c_str(), &out, &outLength);
    PkiutilsPtr<unsigned char> owned(out);
    if (!owned || outLength == 0)
        return std::nullopt;
    return std::vector<unsigned char>(owned.get(), owned.get() + outLength);
}

bool certificateMatchesFilters(const std::string& pem, const std::string& filtersJSON,
                               bool checkValidity) {
    // Only a result of exactly 1 counts as a match.
    return Filter_checkCertificate(pem.c_str(), checkValidity ? 1 : 0, filtersJSON.c_str()) == 1;
}

}  // namespace qb
