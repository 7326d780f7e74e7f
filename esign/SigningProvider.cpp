#include "esign/SigningProvider.h"

#include <memory>

#include "esign/Encoding.h"
#include "esign/HashAlgorithm.h"

namespace esign {

SigningProvider::~SigningProvider() = default;

SignResult SigningProvider::signHashBase64(const std::string& hashAlgorithm,
                                           const std::string& hashBase64, std::string& signature) {
    std::unique_ptr<unsigned char[]> bytes;
    size_t length = 0;
    base64Decode(hashBase64, bytes, length);
    // Nothing to sign is never a hash: no token is asked to sign it.
    if (length == 0)
        return SIGN_FAILED;
    const HashAlgorithm* algorithm = findHashAlgorithm(hashAlgorithm);
    if (!algorithm || (algorithm->kind != HashKind::NONE && algorithm->length != length))
        return SIGN_FAILED;
    return signHash(hashAlgorithm, bytes.get(), length, signature);
}

}  // namespace esign
