#pragma once

#include <cstddef>
#include <string_view>

namespace esign {

enum class HashKind { NONE, SHA1, SHA256, SHA384, SHA512 };

// What each provider makes of a hash-algorithm identifier that the signing
// service sent. The empty identifier asks to sign the decoded bytes as they are.
struct HashAlgorithm {
    std::string_view identifier;  // dotted object identifier, exact text
    HashKind kind;
    size_t length;                      // decoded hash length; 0: any length
    std::string_view digestInfoPrefix;  // PKCS#1 v1.5 DigestInfo before the hash (RSA keys)
    std::string_view qrksPrefix;        // put before each hash; empty: QRKS refuses it
    std::string_view arksType;          // "unsignedHashType"; empty: ARKS refuses it
};

// The entry for the identifier, compared as exact text (no trimming, no case
// folding); null for any identifier that is not listed.
const HashAlgorithm* findHashAlgorithm(std::string_view identifier);

}  // namespace esign
