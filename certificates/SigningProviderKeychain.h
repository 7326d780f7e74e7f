#pragma once

#include <string>
#include <vector>

#include "certificates/SigningProvider.h"
#include "platform/CertificateStore.h"

namespace qb {

// Signs with the identities of the user's certificate store (the NSS database
// and the tokens registered in it). Always the store half of the composite
// provider.
class SigningProviderKeychain : public SigningProvider {
  public:
    SigningProviderKeychain();

    int findCertificate(const std::string& certificate) override;
    int selectCertificate(bool checkValidity, const std::vector<Filter>& filters,
                          std::string& certificate) override;
    void beginSigning(int count) override;
    void endSigning() override;
    int signHash(const std::string& hashAlgorithm, const std::string& hash,
                 std::string& signature) override;
    int signHashes(const std::string& hashAlgorithm, const std::vector<std::string>& hashes,
                   std::vector<std::string>& signatures) override;

    // The store's identities whose certificate passes the filters (and its
    // validity period when checkValidity is on), in the store's order.
    static std::vector<StoreIdentity> findIdentities(bool checkValidity,
                                                     const std::vector<Filter>& filters);
    // The name of the token that holds the certificate; "" without one.
    static std::string keychainPath(const StoreCertificateRef& certificate);

    // The certificate chosen by findCertificate or selectCertificate.
    const StoreCertificateRef& certificateRef() const { return certificateRef_; }

  private:
    StoreCertificateRef certificateRef_;
    StorePrivateKeyRef privateKeyRef_;
};

}  // namespace qb
