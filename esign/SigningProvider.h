#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "esign/Filter.h"

namespace esign {

// Result of the native signers' operations.
enum SignResult : unsigned {
    SIGN_OK = 0,
    SIGN_CANCELLED = 1,
    SIGN_FAILED = 2,
    SIGN_PIN_INCORRECT = 3,
    SIGN_PIN_LOCKED = 4,
};

// Key types of the signers: what kind of key the chosen certificate holds.
enum KeyType : uint32_t { KEY_UNKNOWN = 0, KEY_RSA = 1, KEY_DSA = 2, KEY_EC = 3 };

// A native signer. signHashBase64 checks a hash against its algorithm before
// it reaches the signer.
class SigningProvider {
  public:
    SigningProvider() = default;
    virtual ~SigningProvider();
    SigningProvider(const SigningProvider&) = delete;
    SigningProvider& operator=(const SigningProvider&) = delete;

    virtual void initialize() = 0;
    virtual void finalize() = 0;
    virtual SignResult findCertificate(const std::string& pem) = 0;
    virtual SignResult selectCertificate(bool checkValidity, const FilterList& filters,
                                         std::string& pem) = 0;
    virtual void prepareSigning(uint32_t count) = 0;
    virtual void clearPINs() = 0;
    virtual SignResult signHash(const std::string& hashAlgorithm, const unsigned char* hash,
                                size_t length, std::string& signature) = 0;

    // Decodes the base64 hash strictly and signs it. A hash that does not decode,
    // or decodes to nothing, fails without reaching the signer; so does a length
    // that does not fit the named algorithm. The empty identifier takes any
    // other length.
    SignResult signHashBase64(const std::string& hashAlgorithm, const std::string& hashBase64,
                              std::string& signature);

    uint32_t keyType() const { return keyType_; }

  protected:
    uint32_t keyType_ = KEY_UNKNOWN;
};

}  // namespace esign
