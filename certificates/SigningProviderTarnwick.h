#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "certificates/ModuleFinders.h"
#include "certificates/SigningProvider.h"
#include "certificates/SigningProviderKeychain.h"
#include "certificates/SigningProviderPKCS11.h"

namespace qb {

// Where the modules of the two smart-card families may be installed, in the
// order tried.
struct CardModulePaths {
    std::vector<std::string> gemalto = kGemaltoModulePaths;
    std::vector<std::string> safeNet = kSafeNetModulePaths;
};

// The card family that a token name (our keychain path) belongs to, by exact,
// case-sensitive prefixes.
enum class CardFamily { None, Gemalto, SafeNet };
CardFamily cardFamilyOfKeychainPath(std::string_view path);

// The provider the main window uses when no provider is picked: the user
// chooses among the store's identities, and when the chosen one lives on a card
// of a known family, each signing run goes through the card's own PKCS#11 module
// and PIN prompt instead; whenever that module cannot be used, the store signs.
class SigningProviderTarnwick : public SigningProvider {
  public:
    // parent: the main window that creates the provider and outlives it.
    SigningProviderTarnwick(void* parent, std::unique_ptr<SigningProviderKeychain> keychain,
                            CardModulePaths modulePaths = {});

    int findCertificate(const std::string& certificate) override;
    int selectCertificate(bool checkValidity, const std::vector<Filter>& filters,
                          std::string& certificate) override;
    void beginSigning(int count) override;
    void endSigning() override;
    int signHash(const std::string& hashAlgorithm, const std::string& hash,
                 std::string& signature) override;
    int signHashes(const std::string& hashAlgorithm, const std::vector<std::string>& hashes,
                   std::vector<std::string>& signatures) override;

    void* parent() const { return parent_; }

  private:
    void* parent_;
    std::unique_ptr<SigningProviderKeychain> signingProviderKeychain_;
    std::unique_ptr<SigningProviderPKCS11> signingProviderPKCS11_;
    CardModulePaths modulePaths_;
};

}  // namespace qb
