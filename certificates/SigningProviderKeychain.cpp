/*
 * Signs through the user's certificate store. Identities are listed from CertificateStore and
 * filtered through certificateMatchesFilters, then either matched by fingerprint or offered
 * through the registered identity chooser. The chosen certificate and private key are kept in
 * certificateRef_ and privateKeyRef_. signHash reads both members, so findCertificate or
 * selectCertificate must succeed first; beginSigning and endSigning hold no state here. The
 * constructor hooks the store's password prompt to the PIN dialog once per process.
 */
#include "certificates/SigningProviderKeychain.h"

#include <memory>
#include <mutex>
#include <optional>

#include "certificates/Certificate.h"
#include "certificates/IdentityChooser.h"
#include "esign/DialogBridges.h"
#include "esign/Encoding.h"
#include "esign/HashAlgorithm.h"
#include "esign/SecretText.h"
#include "esign/pkiutils.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"

namespace qb {
namespace {

// A null reference and DER that fromDer rejects both give absent.
std::optional<Certificate> certificateOf(const StoreCertificateRef& certificate) {
    if (!certificate)
        return std::nullopt;
    return Certificate::fromDer(certificate->der());
}

// RSA keys map to the PKCS#1 variants and EC keys to the ECDSA ones; any other key type is absent.
// For example, an RSA key with SHA256 gives RsaPkcs1Sha256, and HashKind::NONE picks the Raw
// variant of the key's family.
std::optional<StoreSignatureAlgorithm> algorithmFor(int32_t keyType, esign::HashKind hash) {
    using A = StoreSignatureAlgorithm;
    bool rsa = keyType == PKIUTILS_KEY_RSA;
    if (!rsa && keyType != PKIUTILS_KEY_EC)
        return std::nullopt;
    switch (hash) {
        case esign::HashKind::SHA1:
            return rsa ? A::RsaPkcs1Sha1 : A::EcdsaSha1;
        case esign::HashKind::SHA256:
            return rsa ? A::RsaPkcs1Sha256 : A::EcdsaSha256;
        case esign::HashKind::SHA384:
            return rsa ? A::RsaPkcs1Sha384 : A::EcdsaSha384;
        case esign::HashKind::SHA512:
            return rsa ? A::RsaPkcs1Sha512 : A::EcdsaSha512;
        case esign::HashKind::NONE:
            return rsa ? A::RsaPkcs1Raw : A::EcdsaRaw;
    }
    // Reached only for a HashKind value outside the listed cases.
    return std::nullopt;
}

}  // namespace

SigningProviderKeychain::SigningProviderKeychain() {
    // A token or database password is asked with the same PIN dialog as a card's.
    static std::once_flag connected;
    // The prompt is process-wide, so call_once registers it a single time however many providers
    // are built, even when several first constructions run at once.
    std::call_once(connected, [] {
        CertificateStore::setPasswordPrompt(
            [](const std::string& tokenName) -> std::optional<std::string> {
                esign::SecretText pin;
                // A declined or failed PIN dialog answers absent to the store.
                if (!esign::askPIN(tokenName, 0, pin))
                    return std::nullopt;
                // Made in place: no moved-from copy of the PIN is left behind.
                return std::optional<std::string>(std::in_place, pin.data(), pin.size());
            });
    });
}

std::vector<StoreIdentity> SigningProviderKeychain::findIdentities(
    bool checkValidity, const std::vector<Filter>& filters) {
    std::vector<StoreIdentity> kept;
    for (const StoreIdentity& identity : CertificateStore::identities()) {
        StoreCertificateRef certificate = identity.certificate();
        // Identities without a certificate, or whose DER does not parse, are skipped silently; the
        // token name only feeds the log.
        if (!certificate)
            continue;
        std::string path = keychainPath(certificate);
        std::optional<Certificate> face = certificateOf(certificate);
        if (!face)
            continue;
        // Escaped before logging because the DN text comes from the certificate.
        std::string issuer = escapeForLog(distinguishedName(face->pem(), 1));
        if (!path.empty())
            writeLog("Key chain path got for certificate with issuer DN: %s", issuer.c_str());
        else
            writeLog("Could not get key chain path for certificate with issuer DN: %s",
                     issuer.c_str());
        // Filters that cannot be written leave the identity out.
        std::optional<std::string> filtersJSON = encodeFilters(filters);
        // The matcher gets checkValidity too, and kept identities stay in the store's order.
        if (filtersJSON && certificateMatchesFilters(face->pem(), *filtersJSON, checkValidity))
            kept.push_back(identity);
    }
    return kept;
}

std::string SigningProviderKeychain::keychainPath(const StoreCertificateRef& certificate) {
    return certificate ? certificate->tokenName() : std::string();
}

int SigningProviderKeychain::findCertificate(const std::string& certificate) {
    std::optional<Certificate> wanted = Certificate::fromPem(certificate);
    // With no filters and no validity check, every store identity with a parsable certificate is a
    // candidate.
    std::vector<StoreIdentity> identities = findIdentities(false, {});
    if (identities.empty())
        return NOT_FOUND;
    for (const StoreIdentity& identity : identities) {
        StoreCertificateRef candidate = identity.certificate();
        if (!candidate)
            continue;
        std::optional<Certificate> face = certificateOf(candidate);
        // Matching is by fingerprint, so any PEM form of the same certificate matches. A wanted
        // PEM that does not parse makes every candidate skip, which ends in NOT_FOUND.
        if (!wanted || !face || wanted->fingerprint() != face->fingerprint())
            continue;
        // certificateRef_ is set before the key is copied. A match without a key still leaves it
        // set while the loop goes on, and privateKeyRef_ keeps its earlier value.
        certificateRef_ = candidate;
        StoreKeyResult key = identity.copyPrivateKey();
        if (key.key) {
            privateKeyRef_ = key.key;
            return SUCCESS;
        }
    }
    return NOT_FOUND;
}

int SigningProviderKeychain::selectCertificate(bool checkValidity,
                                               const std::vector<Filter>& filters,
                                               std::string& certificate) {
    std::vector<StoreIdentity> identities = findIdentities(checkValidity, filters);
    // An empty list shows an alert and counts as CANCELLED, the interface's "nothing to choose".
    if (identities.empty()) {
        MessageBox::show("No certificate found!");
        return CANCELLED;
    }
    IdentityChooser chooser = identityChooser();
    if (!chooser)
        return FAILED;

    IdentityChooserRequest request;
    request.message = "Please, select certificate!";
    request.alternateButtonTitle = "Cancel";
    request.defaultButtonTitle = "OK";
    // Entries are pushed in the order of identities, so the chooser's index selects from
    // identities directly. A certificate that does not parse is shown with empty PEM.
    for (const StoreIdentity& identity : identities) {
        std::optional<Certificate> face = certificateOf(identity.certificate());
        request.identities.push_back(
            {face ? face->pem() : std::string(), keychainPath(identity.certificate())});
    }
    std::optional<std::size_t> chosen = chooser(request);
    if (!chosen)
        return CANCELLED;
    // An index past the end from the chooser is a failure, never an out-of-range read.
    if (*chosen >= identities.size())
        return FAILED;
    const StoreIdentity& identity = identities[*chosen];

    StoreCertificateRef chosenCertificate = identity.certificate();
    if (!chosenCertificate) {
        writeLog("SecIdentityCopyCertificate failed; status: %d", -1);
        return FAILED;
    }
    certificateRef_ = chosenCertificate;
    StoreKeyResult key = identity.copyPrivateKey();
    if (!key.key) {
        // Cancelling the token's password prompt is a cancellation, not a fault.
        if (key.error && key.error->cancelled)
            return CANCELLED;
        // -1 stands for a failure that came without an error object.
        writeLog("SecIdentityCopyPrivateKey failed; status: %d", key.error ? key.error->code : -1);
        return FAILED;
    }
    privateKeyRef_ = key.key;

    // Parsed again so the caller gets canonical PEM back.
    std::optional<Certificate> face = certificateOf(certificateRef_);
    if (!face)
        return FAILED;
    writeLog("Issuer DN of selected certificate: %s",
             escapeForLog(distinguishedName(face->pem(), 1)).c_str());
    certificate = face->pem();
    return SUCCESS;
}

// Store signing keeps no per-run state, so both ends of a run do nothing.
void SigningProviderKeychain::beginSigning(int) {}

void SigningProviderKeychain::endSigning() {}

int SigningProviderKeychain::signHash(const std::string& hashAlgorithm, const std::string& hash,
                                      std::string& signature) {
    // The key type comes from the chosen certificate; privateKeyRef_ must have been set by an
    // earlier find or select.
    std::optional<Certificate> face = certificateOf(certificateRef_);
    if (!face)
        return FAILED;
    int32_t keyType = keyTypeOfCertificate(face->pem());

    std::unique_ptr<unsigned char[]> bytes;
    size_t length = 0;
    esign::base64Decode(hash, bytes, length);
    // Zero decoded bytes from non-empty text is treated as a decoding failure. An empty hash
    // passes on as empty data.
    if (length == 0 && !hash.empty())
        return FAILED;
    std::string data =
        bytes ? std::string(reinterpret_cast<const char*>(bytes.get()), length) : std::string();

    writeLog("using SecKeyCreateSignature");
    // Unknown algorithm names and key types other than RSA or EC fail before the store is asked.
    const esign::HashAlgorithm* named = esign::findHashAlgorithm(hashAlgorithm);
    if (!named)
        return FAILED;
    std::optional<StoreSignatureAlgorithm> algorithm = algorithmFor(keyType, named->kind);
    if (!algorithm || !privateKeyRef_)
        return FAILED;

    StoreSignResult result = CertificateStore::createSignature(*privateKeyRef_, *algorithm, data);
    if (result.error) {
        // A cancelled password prompt needs no alert: the user knows.
        if (!result.error->cancelled)
            MessageBox::showError(result.error->description);
        return FAILED;
    }

    std::vector<unsigned char> out(result.signature.begin(), result.signature.end());
    // EC signatures are rewritten by rawECDSASignature using the certificate; if that fails, the
    // whole signature fails.
    if (keyType == PKIUTILS_KEY_EC) {
        std::optional<std::vector<unsigned char>> raw = rawECDSASignature(out, face->pem());
        if (!raw)
            return FAILED;
        out = std::move(*raw);
    }
    // signature is written only here, so every failure path leaves it as it was.
    signature = esign::encodeBytes(out.data(), out.size(), esign::ENCODE_BASE64);
    return SUCCESS;
}

// Batch signing is not offered; the arguments stay untouched, as the interface requires.
int SigningProviderKeychain::signHashes(const std::string&, const std::vector<std::string>&,
                                        std::vector<std::string>&) {
    return NOT_SUPPORTED;
}

}  // namespace qb
