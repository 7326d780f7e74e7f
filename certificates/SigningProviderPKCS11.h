#pragma once

#include <memory>
#include <string>
#include <vector>

#include "certificates/SigningProvider.h"
#include "esign/SigningProviderPKCS11Flat.h"

namespace qb {

// Signs with a PKCS#11 token module through one native token signer, which it
// owns: every operation is one call of the signer's flat interface.
class SigningProviderPKCS11 : public SigningProvider {
  public:
    // Loads and initialises the module; whether that worked is isInitialized.
    SigningProviderPKCS11(const std::string& modulePath, bool forceGetPIN);
    // Finalises the module (when this is the last of our signers on it and one of
    // ours initialised it) and deletes the signer.
    ~SigningProviderPKCS11() override;
    SigningProviderPKCS11(const SigningProviderPKCS11&) = delete;
    SigningProviderPKCS11& operator=(const SigningProviderPKCS11&) = delete;

    // Whether the module loaded and initialised.
    bool isInitialized() const;

    int findCertificate(const std::string& certificate) override;
    int selectCertificate(bool checkValidity, const std::vector<Filter>& filters,
                          std::string& certificate) override;
    void beginSigning(int count) override;
    // Wipes the PINs the signer cached during the run.
    void endSigning() override;
    int signHash(const std::string& hashAlgorithm, const std::string& hash,
                 std::string& signature) override;
    int signHashes(const std::string& hashAlgorithm, const std::vector<std::string>& hashes,
                   std::vector<std::string>& signatures) override;

  private:
    void createPKCS11Signer(const std::string& modulePath, bool forceGetPIN);

    struct Release {
        void operator()(pSigningProviderPKCS11 signer) const;
    };
    std::unique_ptr<std::remove_pointer_t<pSigningProviderPKCS11>, Release> pSigningProviderPKCS11_;
};

}  // namespace qb
