/*
 * Joins the store provider with a per-run PKCS#11 signer. Finding and selecting always go to the
 * store. beginSigning reads the chosen identity's token name to pick a card module; if that module
 * loads, initialises and finds the same certificate, signHash goes through it until endSigning
 * drops it. Otherwise signHash falls back to the store. A store provider is created when none is
 * passed in.
 */
#include "certificates/SigningProviderTarnwick.h"

#include <optional>

#include "certificates/Certificate.h"
#include "platform/Log.h"

namespace qb {

// A name matching neither pair of prefixes, the empty name included, is None and keeps signing in
// the store.
CardFamily cardFamilyOfKeychainPath(std::string_view path) {
    if (path.starts_with("Gemalto smartcard GemP15-1") || path.starts_with("GemP15-1"))
        return CardFamily::Gemalto;
    if (path.starts_with("Gemalto smartcard Card #") || path.starts_with("Card #"))
        return CardFamily::SafeNet;
    return CardFamily::None;
}

SigningProviderTarnwick::SigningProviderTarnwick(void* parent,
                                                 std::unique_ptr<SigningProviderKeychain> keychain,
                                                 CardModulePaths modulePaths)
    : parent_(parent),
      signingProviderKeychain_(keychain ? std::move(keychain)
                                        : std::make_unique<SigningProviderKeychain>()),
      modulePaths_(std::move(modulePaths)) {}

int SigningProviderTarnwick::findCertificate(const std::string& certificate) {
    return signingProviderKeychain_->findCertificate(certificate);
}

int SigningProviderTarnwick::selectCertificate(bool checkValidity,
                                               const std::vector<Filter>& filters,
                                               std::string& certificate) {
    return signingProviderKeychain_->selectCertificate(checkValidity, filters, certificate);
}

void SigningProviderTarnwick::beginSigning(int count) {
    const StoreCertificateRef& chosen = signingProviderKeychain_->certificateRef();
    // A count of zero skips the module lookup, so only a signer already held is checked below.
    if (count != 0) {
        std::string path = SigningProviderKeychain::keychainPath(chosen);
        writeLog("Path of key chain: %s", escapeForLog(path).c_str());
        std::optional<std::string> module;
        switch (cardFamilyOfKeychainPath(path)) {
            case CardFamily::Gemalto:
                module = gemaltoModulePath(modulePaths_.gemalto);
                break;
            case CardFamily::SafeNet:
                module = safeNetModulePath(modulePaths_.safeNet);
                break;
            case CardFamily::None:
                break;
        }
        if (module) {
            // The old signer is released before the new one is built, so its module is finalised
            // first.
            signingProviderPKCS11_.reset();
            signingProviderPKCS11_ = std::make_unique<SigningProviderPKCS11>(*module, true);
        }
    }
    if (signingProviderPKCS11_) {
        // The card signer is kept only if it initialised and finds the chosen certificate. A
        // chosen certificate whose DER does not parse is looked for as empty text.
        if (!signingProviderPKCS11_->isInitialized()) {
            signingProviderPKCS11_.reset();
        } else {
            std::optional<Certificate> face =
                chosen ? Certificate::fromDer(chosen->der()) : std::nullopt;
            if (signingProviderPKCS11_->findCertificate(face ? face->pem() : std::string()) != 0)
                signingProviderPKCS11_.reset();
        }
    }
    // The card signer starts its run only after passing both checks.
    if (signingProviderPKCS11_)
        signingProviderPKCS11_->beginSigning(count);
}

void SigningProviderTarnwick::endSigning() {
    if (!signingProviderPKCS11_)
        return;
    signingProviderPKCS11_->endSigning();
    // Dropped after each run, so the next run picks its module again from the certificate chosen
    // then.
    signingProviderPKCS11_.reset();
}

int SigningProviderTarnwick::signHash(const std::string& hashAlgorithm, const std::string& hash,
                                      std::string& signature) {
    // While a card signer survives from beginSigning, every hash of the run goes to the card;
    // otherwise each goes to the store.
    if (signingProviderPKCS11_)
        return signingProviderPKCS11_->signHash(hashAlgorithm, hash, signature);
    return signingProviderKeychain_->signHash(hashAlgorithm, hash, signature);
}

int SigningProviderTarnwick::signHashes(const std::string&, const std::vector<std::string>&,
                                        std::vector<std::string>&) {
    return NOT_SUPPORTED;
}

}  // namespace qb
