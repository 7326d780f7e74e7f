#pragma once

#include <string>
#include <utility>

namespace qb {

// A public key as the PEM text of its SubjectPublicKeyInfo.
class PublicKey {
  public:
    explicit PublicKey(std::string pem) : pem_(std::move(pem)) {}

    const std::string& pem() const { return pem_; }

  private:
    std::string pem_;
};

}  // namespace qb
