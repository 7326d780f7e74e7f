#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "esign/OpenSslPtr.h"

namespace esign {

// The public key of the first certificate in the PEM text; null when it does
// not parse.
EvpPkeyPtr certificatePublicKey(const std::string& pem);

// The private keys with this CKA_ID in the session that may be the one of the
// certificate's public key, to be tried in this order. One key that answers is
// returned as it is. Of several (keys without an identifier all answer to the
// empty one), the one that shows it belongs (RSA: its modulus) is returned
// alone; otherwise those that do not show otherwise (another key type, RSA
// modulus or EC curve), in the token's order. Empty when none is left.
std::vector<CK_OBJECT_HANDLE> findPrivateKeyById(CK_FUNCTION_LIST_PTR functions,
                                                 CK_SESSION_HANDLE session, const unsigned char* id,
                                                 size_t length, EVP_PKEY* certificateKey);

// The CKA_ID of the public-key object whose key equals the public key of the
// certificate; nothing when no object matches. For tokens whose key and
// certificate identifiers differ.
std::optional<std::vector<unsigned char>> findKeyIdByPublicKey(const std::string& pem,
                                                               CK_FUNCTION_LIST_PTR functions,
                                                               CK_SESSION_HANDLE session);

// Rebuild a public-key object as an OpenSSL key; null on any failure.
EvpPkeyPtr publicKeyFromRSAObject(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE object);
EvpPkeyPtr publicKeyFromECObject(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                 CK_OBJECT_HANDLE object);

// The object's CKA_LABEL as it is stored; empty when it cannot be read.
std::string readObjectLabel(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                            CK_OBJECT_HANDLE object);

// What tells a key apart without its handle, which a token may change at every
// session or login: the values of its readable attributes (type, identifier,
// label, public parts) in a fixed order, nothing for those it lacks or keeps to
// itself. Keys alike in all of them cannot be told apart.
using KeyMark = std::vector<std::optional<std::vector<unsigned char>>>;

// The key's mark, read with one call for the lengths and one for the values;
// nothing when the token does not answer or shows none of the attributes.
std::optional<KeyMark> readKeyMark(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                   CK_OBJECT_HANDLE key);

}  // namespace esign
