#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "esign/PKCS11Module.h"
#include "esign/PrivateKeyLookup.h"
#include "esign/SecretText.h"
#include "esign/SigningProvider.h"
#include "esign/TokenSignatureCheck.h"

namespace esign {

// Signs with a key on a smart card or USB token through the token's PKCS#11
// module: lists the certificates of every token present, lets the user choose
// one (or finds the one named), and signs hashes with the matching private key,
// asking for PINs through the application's PIN prompt.
class SigningProviderPKCS11 : public SigningProvider {
  public:
    SigningProviderPKCS11(std::intptr_t context, std::string modulePath, bool forceGetPIN);
    // Does not finalise the module: the owner calls finalize first.
    ~SigningProviderPKCS11() override = default;

    void initialize() override;
    void finalize() override;
    SignResult findCertificate(const std::string& pem) override;
    SignResult selectCertificate(bool checkValidity, const FilterList& filters,
                                 std::string& pem) override;
    void prepareSigning(uint32_t count) override;
    void clearPINs() override;
    SignResult signHash(const std::string& hashAlgorithm, const unsigned char* hash, size_t length,
                        std::string& signature) override;

    bool isInitialized() const { return module_.isInitialized(); }

    // What the last choice and the last successful signature left for the caller.
    std::string& certificateOut() { return certificateOut_; }
    std::string& signatureOut() { return signatureOut_; }

  private:
    // Where a certificate object is: its token's slot and its CKA_ID there.
    struct SlotAndId {
        CK_SLOT_ID slot = 0;
        std::vector<unsigned char> id;
    };
    struct TokenCertificate : SlotAndId {
        // The other tokens that hold the same certificate: one of them may hold
        // the key where it shows only after a login.
        std::vector<SlotAndId> otherSlots;
    };
    // Keyed by the exact certificate PEM text, in byte order.
    using CertificateList = std::map<std::string, TokenCertificate>;

    CK_FUNCTION_LIST_PTR usableFunctions() const;
    SignResult listCertificates(bool checkValidity, const FilterList& filters,
                                CertificateList& list);
    SignResult readSlotCertificates(CK_SLOT_ID slot, bool checkValidity, const FilterList& filters,
                                    CertificateList& list);
    // Whether the token of the session shows, without a login, that it holds
    // the private key of the certificate listed under id.
    bool showsKey(CK_SESSION_HANDLE session, const std::string& pem,
                  const std::vector<unsigned char>& id);
    SignResult takeEntry(const CertificateList& list, const std::string& pem,
                         const char* logPrefix);
    void logToken(const char* prefix, CK_SLOT_ID slot);
    bool needsContextLogin(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                           const std::string& tokenLabel);
    // Signs input on the chosen slot with the key of the chosen certificate.
    // keyMissing tells that the token, logged in, holds no key of it.
    SignResult signOnSlot(CK_MECHANISM& mechanism, const std::vector<unsigned char>& input,
                          std::string& signature, bool& keyMissing);
    // Signs input with one key, logging in to it with contextPIN first when
    // that is given (an absent PIN: a protected authentication path); the
    // token's signature in bytes on SIGN_OK.
    SignResult signWithKey(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                           const SecretText* contextPIN, const std::vector<unsigned char>& input,
                           std::vector<unsigned char>& bytes);
    bool isGemplusLibrary() const;
    bool isSafeNetLibrary() const;

    std::intptr_t context_;
    std::string modulePath_;
    PKCS11Module module_;
    bool forceGetPIN_;
    std::string libraryManufacturer_;
    std::string libraryDescription_;
    CK_SLOT_ID slot_ = 0;
    std::vector<SlotAndId> otherSlots_;
    std::string chosenCertificate_;
    // The chosen certificate's public key, which every signature must verify with.
    TokenSignatureCheck certificateCheck_;
    std::vector<unsigned char> keyId_;
    // The mark of the key whose signature verified last, kept where it tells
    // keys apart: several answered to keyId_, or the key needed its own PIN.
    std::optional<KeyMark> provenKey_;
    SecretText userPIN_;
    SecretText contextPIN_;
    // The mark of the key that contextPIN_ was typed for; nothing when it
    // could not be read, and then the PIN serves no other signature.
    std::optional<KeyMark> contextPINKey_;
    std::string certificateOut_;
    std::string signatureOut_;
};

}  // namespace esign
