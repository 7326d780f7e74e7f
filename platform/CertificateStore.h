#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/OthersControl.h"

// NSS's handle types, kept opaque here so that users of the store need no NSS
// headers.
struct PK11SlotInfoStr;
struct SECKEYPrivateKeyStr;

namespace qb {

// A failure of the store as NSS reports it.
struct StoreError {
    int code = 0;  // NSS error code; 0 for a check of our own
    std::string description;
    bool cancelled = false;  // the user cancelled a token's password prompt
};

// A certificate as it lives on one token: its bytes as the token holds them.
// NSS's own certificate object is made only when the key is wanted, since
// making one searches every token and grows with the store.
class StoreCertificate {
  public:
    StoreCertificate(std::string der, std::shared_ptr<PK11SlotInfoStr> slot);

    const std::string& der() const { return der_; }
    // The name of the token that holds the certificate ("NSS Certificate DB" for
    // the database itself, the card's label for a card).
    const std::string& tokenName() const { return tokenName_; }

    PK11SlotInfoStr* nssSlot() const { return slot_.get(); }

  private:
    std::string der_;
    std::shared_ptr<PK11SlotInfoStr> slot_;
    std::string tokenName_;
};
using StoreCertificateRef = std::shared_ptr<const StoreCertificate>;

class StorePrivateKey {
  public:
    explicit StorePrivateKey(std::shared_ptr<SECKEYPrivateKeyStr> key) : key_(std::move(key)) {}
    SECKEYPrivateKeyStr* nssKey() const { return key_.get(); }

  private:
    std::shared_ptr<SECKEYPrivateKeyStr> key_;
};
using StorePrivateKeyRef = std::shared_ptr<const StorePrivateKey>;

struct StoreKeyResult {
    StorePrivateKeyRef key;           // set on success
    std::optional<StoreError> error;  // set on failure
};

// A user certificate together with its private key on the same token.
class StoreIdentity {
  public:
    explicit StoreIdentity(StoreCertificateRef certificate)
        : certificate_(std::move(certificate)) {}

    const StoreCertificateRef& certificate() const { return certificate_; }
    // The private key; logs in to the token first when it asks for that, through
    // the password prompt.
    StoreKeyResult copyPrivateKey() const;

  private:
    StoreCertificateRef certificate_;
};

// The signing algorithms of the store: PKCS#1 v1.5 over the DigestInfo of the
// named digest, or over the bytes as given; ECDSA over the digest, answering
// the DER ECDSA-Sig-Value. A digest whose length does not fit the named hash is
// refused.
enum class StoreSignatureAlgorithm {
    RsaPkcs1Sha1,
    RsaPkcs1Sha256,
    RsaPkcs1Sha384,
    RsaPkcs1Sha512,
    RsaPkcs1Raw,
    EcdsaSha1,
    EcdsaSha256,
    EcdsaSha384,
    EcdsaSha512,
    EcdsaRaw,
};

struct StoreSignResult {
    std::string signature;            // set on success
    std::optional<StoreError> error;  // set on failure
};

// Asks for the password of the named token; nothing when the user cancelled.
// The store wipes the text once it has handed it on.
using StorePasswordPrompt = std::function<std::optional<std::string>(const std::string& tokenName)>;

// The user's certificate store: the NSS database where the desktop keeps client
// certificates, with the tokens registered in it. Opened read-only on first use,
// once per process.
class CertificateStore {
  public:
    // sql:$HOME/.pki/nssdb
    static std::string defaultLocation();
    // Points the store elsewhere ("sql:" + folder). False once the store is open.
    static bool setLocation(const std::string& location);
    static void setPasswordPrompt(StorePasswordPrompt prompt);

    // What another user controls on the way to the database at location and
    // to the files NSS reads there (the module list names libraries that NSS
    // loads as it opens it); nothing when only the user and root do.
    static OthersControl othersControl(const std::string& location);

    // Opens the store if it is not open yet; false when it cannot be opened,
    // or when another user controls what it would open (logged once).
    static bool open();

    // Every user certificate with its private key, one identity per token that
    // holds both: tokens in the order of the module list, certificates in each
    // token's order. Never asks for a password. Empty when the store cannot be
    // opened.
    static std::vector<StoreIdentity> identities();

    static StoreSignResult createSignature(const StorePrivateKey& key,
                                           StoreSignatureAlgorithm algorithm,
                                           const std::string& data);
};

}  // namespace qb
