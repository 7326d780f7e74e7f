#pragma once

// The one thin layer over NSS: scope guards for its handles and the few calls
// the certificate store makes, with NSS's status codes turned into results.
// Only platform sources include this header.

#include <cert.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <secmod.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb::nss {

struct CertificateFree {
    void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
struct PrivateKeyFree {
    void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); }
};
struct SlotFree {
    void operator()(PK11SlotInfo* s) const { PK11_FreeSlot(s); }
};
struct CertListFree {
    void operator()(CERTCertList* l) const { CERT_DestroyCertList(l); }
};
struct GenericObjectsFree {
    void operator()(PK11GenericObject* o) const { PK11_DestroyGenericObjects(o); }
};

using CertificatePtr = std::unique_ptr<CERTCertificate, CertificateFree>;
using PrivateKeyPtr = std::unique_ptr<SECKEYPrivateKey, PrivateKeyFree>;
using SlotPtr = std::unique_ptr<PK11SlotInfo, SlotFree>;
using CertListPtr = std::unique_ptr<CERTCertList, CertListFree>;
using GenericObjectsPtr = std::unique_ptr<PK11GenericObject, GenericObjectsFree>;

// The error of the last NSS call that failed on this thread, and its text.
int lastError();
std::string errorText(int code);

// Opens the database read-only in a context of its own; null on failure.
NSSInitContext* openReadOnly(const std::string& location);

// Every slot of every loaded module, in the order of the module list and of
// the slots within each module.
std::vector<SlotPtr> allSlots();

// One object of a token as far as the store needs it.
struct TokenObject {
    std::string id;     // CKA_ID
    std::string value;  // CKA_VALUE (certificates only)
};

// The objects of one class on a token, in the token's order. Reads only what
// is visible without logging in (or with the login the token already has). An
// object whose attributes cannot all be read has them all empty.
std::vector<TokenObject> findObjects(PK11SlotInfo* slot, CK_OBJECT_CLASS objectClass,
                                     bool withValue);

// A certificate object from its DER form, shared with NSS's cache. Making one
// searches the tokens for the certificate, which grows with the store.
CertificatePtr certificateFromDer(const std::string& der);

// Whether the bytes decode as a certificate, as NSS first decodes one; without
// its cache or a search of the tokens, so it costs the same in any store.
bool decodesAsCertificate(const std::string& der);

// The private key of a certificate on one token; may log in to the token.
PrivateKeyPtr privateKeyOfCertificate(PK11SlotInfo* slot, CERTCertificate* certificate);

// The DER DigestInfo of a digest, for signing with CKM_RSA_PKCS.
std::optional<std::string> digestInfo(SECOidTag hash, const std::string& digest);

// Signs data with the mechanism; the raw output of the token.
std::optional<std::string> sign(SECKEYPrivateKey* key, CK_MECHANISM_TYPE mechanism,
                                const std::string& data);

// DER ECDSA-Sig-Value from the token's raw r || s.
std::optional<std::string> derEcdsaSignature(const std::string& raw);

}  // namespace qb::nss
