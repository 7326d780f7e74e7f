/*
 * Wraps the NSS calls the certificate store needs: opening a read-only database, walking loaded
 * modules for slots, reading token objects, decoding certificates, finding private keys and
 * signing. Results that NSS allocates go into scope guards. Byte buffers cross the boundary as
 * std::string, borrowed by SECItems that point into them without copying.
 */
#include "platform/Nss.h"

#include <memory>

#include <cryptohi.h>
#include <nss.h>
#include <prerror.h>
#include <secasn1.h>
#include <secdig.h>
#include <secerr.h>
#include <secitem.h>

namespace qb::nss {
namespace {

// Owns the data NSS allocates into item. The item itself lives here, so only its data is freed,
// and copies are deleted so the data is freed once.
struct ItemData {
    SECItem item{siBuffer, nullptr, 0};
    ItemData() = default;
    ItemData(const ItemData&) = delete;
    ItemData& operator=(const ItemData&) = delete;
    ~ItemData() { SECITEM_FreeItem(&item, PR_FALSE); }
    std::string text() const {
        return item.data ? std::string(reinterpret_cast<const char*>(item.data), item.len)
                         : std::string();
    }
};

// Holds NSS's module list read lock for a scope so the list cannot change while allSlots walks it;
// held is false when NSS has no such lock.
class ModuleListReadLock {
  public:
    ModuleListReadLock() : lock_(SECMOD_GetDefaultModuleListLock()) {
        if (lock_)
            SECMOD_GetReadLock(lock_);
    }
    ~ModuleListReadLock() {
        if (lock_)
            SECMOD_ReleaseReadLock(lock_);
    }
    ModuleListReadLock(const ModuleListReadLock&) = delete;
    ModuleListReadLock& operator=(const ModuleListReadLock&) = delete;
    bool held() const { return lock_ != nullptr; }

  private:
    SECMODListLock* lock_;
};

// The item borrows the string's buffer: the string must outlive the item, and NSS may write
// through it, as sign does.
SECItem itemOf(const std::string& bytes) {
    return SECItem{siBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                   static_cast<unsigned int>(bytes.size())};
}

struct ArenaFree {
    void operator()(PLArenaPool* arena) const { PORT_FreeArena(arena, PR_FALSE); }
};
using ArenaPtr = std::unique_ptr<PLArenaPool, ArenaFree>;

std::string textOf(const CK_ATTRIBUTE& attribute) {
    return attribute.pValue
               ? std::string(static_cast<const char*>(attribute.pValue), attribute.ulValueLen)
               : std::string();
}

}  // namespace

int lastError() {
    return PORT_GetError();
}

std::string errorText(int code) {
    const char* text = PORT_ErrorToString(code);
    const char* name = PORT_ErrorToName(code);
    // For example "text (NAME)", or "unknown error" when NSS has no text.
    std::string result = text ? text : "unknown error";
    if (name)
        result += std::string(" (") + name + ")";
    return result;
}

NSSInitContext* openReadOnly(const std::string& location) {
    // PK11RELOAD: a module that the token signer already initialised is shared,
    // not refused; no root certificates module, since nothing here checks trust.
    return NSS_InitContext(location.c_str(), "", "", "", nullptr,
                           NSS_INIT_READONLY | NSS_INIT_NOROOTINIT | NSS_INIT_PK11RELOAD);
}

std::vector<SlotPtr> allSlots() {
    std::vector<SlotPtr> slots;
    ModuleListReadLock lock;
    // Without the lock, the result is no slots rather than an unguarded walk.
    if (!lock.held())
        return slots;
    for (SECMODModuleList* entry = SECMOD_GetDefaultModuleList(); entry; entry = entry->next) {
        SECMODModule* module = entry->module;
        if (!module)
            continue;
        for (int i = 0; i < module->slotCount; ++i) {
            // Each slot gets a reference of its own, which the SlotPtr gives back.
            if (module->slots[i])
                slots.emplace_back(PK11_ReferenceSlot(module->slots[i]));
        }
    }
    return slots;
}

std::vector<TokenObject> findObjects(PK11SlotInfo* slot, CK_OBJECT_CLASS objectClass,
                                     bool withValue) {
    std::vector<TokenObject> objects;
    // first owns the whole list; destroying it frees every object the loop visits.
    GenericObjectsPtr first(PK11_FindGenericObjects(slot, objectClass));
    for (PK11GenericObject* object = first.get(); object;
         object = PK11_GetNextGenericObject(object)) {
        // Both attributes in one call: each call is a query of the token's
        // database, and a large store holds thousands of objects.
        CK_ATTRIBUTE attributes[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
        unsigned int count = withValue ? 2 : 1;
        // An arena per object, freed at the end of each pass once textOf has copied the attributes
        // out of it.
        ArenaPtr arena(PORT_NewArena(1024));
        TokenObject found;
        if (arena && PK11_ReadRawAttributes(arena.get(), PK11_TypeGeneric, object, attributes,
                                            count) == SECSuccess) {
            found.id = textOf(attributes[0]);
            if (withValue)
                found.value = textOf(attributes[1]);
        }
        // Pushed even on failure, with empty fields, so positions match the token's order.
        objects.push_back(std::move(found));
    }
    return objects;
}

CertificatePtr certificateFromDer(const std::string& der) {
    SECItem item = itemOf(der);
    // The final PR_TRUE makes NSS copy the DER, so the certificate does not depend on der's
    // buffer.
    return CertificatePtr(
        CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE));
}

bool decodesAsCertificate(const std::string& der) {
    ArenaPtr arena(PORT_NewArena(2048));
    if (!arena)
        return false;
    // Decoded into the arena, as NSS decodes a certificate it reads.
    CERTCertificate decoded{};
    SECItem item = itemOf(der);
    // The decoded fields may point into der and the arena; both go away on return, and only the
    // result is kept.
    return SEC_QuickDERDecodeItem(arena.get(), &decoded,
                                  SEC_ASN1_GET(SEC_SignedCertificateTemplate), &item) == SECSuccess;
}

PrivateKeyPtr privateKeyOfCertificate(PK11SlotInfo* slot, CERTCertificate* certificate) {
    return PrivateKeyPtr(PK11_FindPrivateKeyFromCert(slot, certificate, nullptr));
}

std::optional<std::string> digestInfo(SECOidTag hash, const std::string& digest) {
    // The DigestInfo as NSS builds it (SHA digests carry NULL parameters).
    struct DigestInfoFree {
        void operator()(SGNDigestInfo* info) const { SGN_DestroyDigestInfo(info); }
    };
    std::unique_ptr<SGNDigestInfo, DigestInfoFree> info(
        SGN_CreateDigestInfo(hash, reinterpret_cast<const unsigned char*>(digest.data()),
                             static_cast<unsigned int>(digest.size())));
    if (!info)
        return std::nullopt;
    ItemData encoded;
    // A null arena makes NSS allocate encoded.item's data, which ItemData frees.
    if (!SEC_ASN1EncodeItem(nullptr, &encoded.item, info.get(), sgn_DigestInfoTemplate))
        return std::nullopt;
    return encoded.text();
}

std::optional<std::string> sign(SECKEYPrivateKey* key, CK_MECHANISM_TYPE mechanism,
                                const std::string& data) {
    // The largest signature the key makes, for example 256 bytes for a 2048-bit RSA key.
    int length = PK11_SignatureLen(key);
    if (length <= 0)
        return std::nullopt;
    std::string signature(static_cast<size_t>(length), '\0');
    SECItem out = itemOf(signature);
    SECItem in = itemOf(data);
    if (PK11_SignWithMechanism(key, mechanism, nullptr, &out, &in) != SECSuccess)
        return std::nullopt;
    // NSS sets out.len to the bytes written, which may be fewer.
    signature.resize(out.len);
    return signature;
}

std::optional<std::string> derEcdsaSignature(const std::string& raw) {
    SECItem in = itemOf(raw);
    ItemData der;
    // With a 64-byte raw value, r and s are the two 32-byte halves.
    if (DSAU_EncodeDerSigWithLen(&der.item, &in, in.len) != SECSuccess)
        return std::nullopt;
    return der.text();
}

}  // namespace qb::nss
