#pragma once

#include <optional>
#include <string>

namespace mock {

// The digest named by one of the service's hash-algorithm identifiers;
// SHA-256 for any other text, so that hostile scripts still get a hash.
std::string digest(const std::string& oid, const std::string& content);

// Base64 with line breaks allowed; nothing when the text is empty or not base64.
std::optional<std::string> unbase64(const std::string& text);

// Checks a signature as the client must make it: PKCS#1 v1.5 over the digest
// for RSA keys, the raw pair r and s for EC keys. Empty text when it verifies,
// else why not.
std::string verifySignature(const std::string& certificatePem, const std::string& oid,
                            const std::string& digest, const std::string& signature);

}  // namespace mock
