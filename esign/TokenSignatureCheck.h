#pragma once

#include <cstddef>

#include "esign/OpenSslPtr.h"

namespace esign {

// Checks the signatures that a token gives against one public key: for RSA
// PKCS#1 v1.5 over the data as they are (a DigestInfo included), for EC and
// DSA r followed by s, each half of the signature. The token signer checks
// every signature it is handed, so the RSA context is prepared once.
class TokenSignatureCheck {
  public:
    // Without a key nothing verifies.
    explicit TokenSignatureCheck(EvpPkeyPtr key = nullptr);

    EVP_PKEY* key() const { return key_.get(); }
    bool verifies(const unsigned char* data, size_t dataLength, const unsigned char* signature,
                  size_t signatureLength);

  private:
    EvpPkeyPtr key_;
    // RSA: verify-recover with PKCS#1 v1.5 padding, ready for use.
    EvpPkeyCtxPtr rsa_;
};

}  // namespace esign
