#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "esign/OpenSslPtr.h"

namespace esign {

// The private key with this CKA_ID in the session; the last one the token
// lists when there are several. 0 when there is none.
CK_OBJECT_HANDLE findPrivateKeyById(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                    const unsigned char* id, size_t length);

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

}  // namespace esign
