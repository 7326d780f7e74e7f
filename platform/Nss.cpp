#include "platform/Nss.h"

#include <cryptohi.h>
#include <nss.h>
#include <prerror.h>
#include <secerr.h>
#include <secitem.h>

namespace qb::nss {
namespace {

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

SECItem itemOf(const std::string& bytes) {
    return SECItem{siBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                   static_cast<unsigned int>(bytes.size())};
}

std::optional<std::string> readAttribute(PK11GenericObject* object, CK_ATTRIBUTE_TYPE type) {
    ItemData value;
    if (PK11_ReadRawAttribute(PK11_TypeGeneric, object, type, &value.item) != SECSuccess)
        return std::nullopt;
    return value.text();
}

}  // namespace

int lastError() {
    return PORT_GetError();
}

std::string errorText(int code) {
    const char* text = PORT_ErrorToString(code);
    const char* name = PORT_ErrorToName(code);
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
    if (!lock.held())
        return slots;
    for (SECMODModuleList* entry = SECMOD_GetDefaultModuleList(); entry; entry = entry->next) {
        SECMODModule* module = entry->module;
        if (!module)
            continue;
        for (int i = 0; i < module->slotCount; ++i) {
            if (module->slots[i])
                slots.emplace_back(PK11_ReferenceSlot(module->slots[i]));
        }
    }
    return slots;
}

std::vector<TokenObject> findObjects(PK11SlotInfo* slot, CK_OBJECT_CLASS objectClass,
                                     bool withValue) {
    std::vector<TokenObject> objects;
    GenericObjectsPtr first(PK11_FindGenericObjects(slot, objectClass));
    for (PK11GenericObject* object = first.get(); object;
         object = PK11_GetNextGenericObject(object)) {
        TokenObject found;
        found.id = readAttribute(object, CKA_ID).value_or("");
        if (withValue)
            found.value = readAttribute(object, CKA_VALUE).value_or("");
        objects.push_back(std::move(found));
    }
    return objects;
}

CertificatePtr certificateFromDer(const std::string& der) {
    SECItem item = itemOf(der);
    return CertificatePtr(
        CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE));
}

PrivateKeyPtr privateKeyOfCertificate(PK11SlotInfo* slot, CERTCertificate* certificate) {
    return PrivateKeyPtr(PK11_FindPrivateKeyFromCert(slot, certificate, nullptr));
}

std::optional<std::string> digestInfo(SECOidTag hash, const std::string& digest) {
    // DER of DigestInfo up to the digest's own bytes (RFC 8017, 9.2 note 1).
    static const struct {
        SECOidTag hash;
        const char* prefix;
        size_t length;
    } prefixes[] = {
        {SEC_OID_SHA1, "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15},
        {SEC_OID_SHA256,
         "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19},
        {SEC_OID_SHA384,
         "\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30", 19},
        {SEC_OID_SHA512,
         "\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40", 19},
    };
    for (const auto& entry : prefixes) {
        if (entry.hash == hash)
            return std::string(entry.prefix, entry.length) + digest;
    }
    return std::nullopt;
}

std::optional<std::string> sign(SECKEYPrivateKey* key, CK_MECHANISM_TYPE mechanism,
                                const std::string& data) {
    int length = PK11_SignatureLen(key);
    if (length <= 0)
        return std::nullopt;
    std::string signature(static_cast<size_t>(length), '\0');
    SECItem out = itemOf(signature);
    SECItem in = itemOf(data);
    if (PK11_SignWithMechanism(key, mechanism, nullptr, &out, &in) != SECSuccess)
        return std::nullopt;
    signature.resize(out.len);
    return signature;
}

std::optional<std::string> derEcdsaSignature(const std::string& raw) {
    SECItem in = itemOf(raw);
    ItemData der;
    if (DSAU_EncodeDerSigWithLen(&der.item, &in, in.len) != SECSuccess)
        return std::nullopt;
    return der.text();
}

}  // namespace qb::nss
