#include "platform/CertificateStore.h"

#include <openssl/crypto.h>
#include <pwd.h>
#include <secerr.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/Log.h"
#include "platform/Nss.h"

namespace qb {
namespace {

// What NSS reads in a database's folder: the SQL databases and the module
// list, or the older Berkeley DB ones that it may read in their place.
const char* const kDatabaseFiles[] = {"cert9.db", "key4.db", "pkcs11.txt",
                                      "cert8.db", "key3.db", "secmod.db"};

struct StoreState {
    std::mutex mutex;
    std::string location;
    std::string refusal;  // why the store was last not opened, logged once
    NSSInitContext* context = nullptr;
    StorePasswordPrompt prompt;
};

StoreState& state() {
    // Never destroyed: NSS stays open for the life of the process, and tokens
    // may still be in use while other static objects go away.
    static StoreState* s = new StoreState;
    return *s;
}

// The password prompt of the operation running on this thread. Outside such an
// operation NSS gets no password, so listing can never ask for one.
struct PromptState {
    bool cancelled = false;
};
thread_local PromptState* currentPrompt = nullptr;

class PromptScope {
  public:
    PromptScope() : previous_(currentPrompt) { currentPrompt = &state_; }
    ~PromptScope() { currentPrompt = previous_; }
    PromptScope(const PromptScope&) = delete;
    PromptScope& operator=(const PromptScope&) = delete;
    const PromptState& result() const { return state_; }

  private:
    PromptState state_;
    PromptState* previous_;
};

std::optional<std::string> promptForPassword(PK11SlotInfo* slot) {
    StorePasswordPrompt ask;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        ask = state().prompt;
    }
    if (!ask)
        return std::nullopt;
    return ask(PK11_GetTokenName(slot));
}

// Called by NSS, a C library: nothing may be thrown through it.
char* askPassword(PK11SlotInfo* slot, PRBool retry, void*) {
    PromptState* prompt = currentPrompt;
    if (!prompt)
        return nullptr;
    if (retry) {
        // One try per operation: a wrong password is not offered again and again
        // to a card that counts the failures.
        return nullptr;
    }
    try {
        // Initialised in place, so no moved-from copy of the password is left.
        std::optional<std::string> password = promptForPassword(slot);
        if (!password) {
            prompt->cancelled = true;
            return nullptr;
        }
        char* copy = PORT_Strdup(password->c_str());
        OPENSSL_cleanse(password->data(), password->size());
        return copy;
    } catch (...) {
        // A prompt that failed gave no password; NSS reports the failure.
        return nullptr;
    }
}

StoreError errorAfter(const PromptScope& prompt, int code) {
    StoreError error;
    if (prompt.result().cancelled) {
        error.cancelled = true;
        error.code = SEC_ERROR_TOKEN_NOT_LOGGED_IN;
        error.description = "The password prompt was cancelled.";
        return error;
    }
    error.code = code;
    error.description = nss::errorText(code);
    return error;
}

StoreError ownError(const std::string& description) {
    StoreError error;
    error.code = 0;
    error.description = description;
    return error;
}

struct AlgorithmInfo {
    bool rsa;
    SECOidTag hash;  // SEC_OID_UNKNOWN: the data is signed as it is
    size_t digestLength;
};

AlgorithmInfo infoOf(StoreSignatureAlgorithm algorithm) {
    switch (algorithm) {
        case StoreSignatureAlgorithm::RsaPkcs1Sha1:
            return {true, SEC_OID_SHA1, 20};
        case StoreSignatureAlgorithm::RsaPkcs1Sha256:
            return {true, SEC_OID_SHA256, 32};
        case StoreSignatureAlgorithm::RsaPkcs1Sha384:
            return {true, SEC_OID_SHA384, 48};
        case StoreSignatureAlgorithm::RsaPkcs1Sha512:
            return {true, SEC_OID_SHA512, 64};
        case StoreSignatureAlgorithm::RsaPkcs1Raw:
            return {true, SEC_OID_UNKNOWN, 0};
        case StoreSignatureAlgorithm::EcdsaSha1:
            return {false, SEC_OID_SHA1, 20};
        case StoreSignatureAlgorithm::EcdsaSha256:
            return {false, SEC_OID_SHA256, 32};
        case StoreSignatureAlgorithm::EcdsaSha384:
            return {false, SEC_OID_SHA384, 48};
        case StoreSignatureAlgorithm::EcdsaSha512:
            return {false, SEC_OID_SHA512, 64};
        case StoreSignatureAlgorithm::EcdsaRaw:
            return {false, SEC_OID_UNKNOWN, 0};
    }
    return {false, SEC_OID_UNKNOWN, 0};
}

std::string homeFolder() {
    const char* home = getenv("HOME");
    if (home && *home)
        return home;
    passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

}  // namespace

StoreCertificate::StoreCertificate(std::string der, std::shared_ptr<PK11SlotInfoStr> slot)
    : der_(std::move(der)), slot_(std::move(slot)) {
    if (slot_) {
        const char* name = PK11_GetTokenName(slot_.get());
        tokenName_ = name ? name : "";
    }
}

StoreKeyResult StoreIdentity::copyPrivateKey() const {
    StoreKeyResult result;
    if (!certificate_ || certificate_->der().empty() || !certificate_->nssSlot()) {
        result.error = ownError("The identity has no certificate.");
        return result;
    }
    nss::CertificatePtr certificate = nss::certificateFromDer(certificate_->der());
    if (!certificate) {
        result.error = ownError("The identity's certificate could not be read.");
        return result;
    }
    PromptScope prompt;
    nss::PrivateKeyPtr key =
        nss::privateKeyOfCertificate(certificate_->nssSlot(), certificate.get());
    if (!key) {
        result.error = errorAfter(prompt, nss::lastError());
        return result;
    }
    result.key = std::make_shared<StorePrivateKey>(
        std::shared_ptr<SECKEYPrivateKey>(key.release(), nss::PrivateKeyFree()));
    return result;
}

std::string CertificateStore::defaultLocation() {
    return "sql:" + homeFolder() + "/.pki/nssdb";
}

bool CertificateStore::setLocation(const std::string& location) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().context)
        return false;
    state().location = location;
    return true;
}

void CertificateStore::setPasswordPrompt(StorePasswordPrompt prompt) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().prompt = std::move(prompt);
}

OthersControl CertificateStore::othersControl(const std::string& location) {
    // "sql:", "dbm:" and the like name the kind; what follows is the folder.
    const size_t colon = location.find(':');
    const std::string folder = colon != std::string::npos && colon > 0 && location.find('/') > colon
                                   ? location.substr(colon + 1)
                                   : location;
    OthersControl control = qb::othersControl(folder);
    for (const char* name : kDatabaseFiles) {
        if (!control)
            control = qb::othersControl(folder + "/" + name);
    }
    return control;
}

bool CertificateStore::open() {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().context)
        return true;
    std::string location = state().location.empty() ? defaultLocation() : state().location;
    // NSS loads the libraries that the database's module list names: a
    // database that another user could have written is never opened.
    if (const OthersControl control = othersControl(location)) {
        if (state().refusal != control.what) {
            state().refusal = control.what;
            writeLog("Not opening the certificate store %s: %s", escapeForLog(location).c_str(),
                     escapeForLog(control.what).c_str());
        }
        return false;
    }
    state().context = nss::openReadOnly(location);
    if (!state().context) {
        int code = nss::lastError();
        writeLog("Could not open the certificate store %s: %s", location.c_str(),
                 nss::errorText(code).c_str());
        return false;
    }
    PK11_SetPasswordFunc(askPassword);
    return true;
}

std::vector<StoreIdentity> CertificateStore::identities() {
    std::vector<StoreIdentity> identities;
    if (!open())
        return identities;
    for (nss::SlotPtr& slotPtr : nss::allSlots()) {
        PK11SlotInfo* slot = slotPtr.get();
        if (!PK11_IsPresent(slot))
            continue;
        // Before a token is logged in its private keys are hidden; like NSS, take
        // a public key under the certificate's CKA_ID as the sign of one. The
        // login is the whole process's: a signer may log in or out between two
        // searches here, so on such a token the public keys always count.
        bool loginPending = PK11_NeedLogin(slot);
        std::set<std::string> keyIds;
        for (const nss::TokenObject& key : nss::findObjects(slot, CKO_PRIVATE_KEY, false))
            keyIds.insert(key.id);
        if (loginPending) {
            for (const nss::TokenObject& key : nss::findObjects(slot, CKO_PUBLIC_KEY, false))
                keyIds.insert(key.id);
        }
        std::shared_ptr<PK11SlotInfo> sharedSlot(slotPtr.release(), nss::SlotFree());
        std::set<std::string> seen;
        for (nss::TokenObject& object : nss::findObjects(slot, CKO_CERTIFICATE, true)) {
            if (object.id.empty() || object.value.empty() || !keyIds.count(object.id))
                continue;
            // A certificate NSS cannot read would never give its key.
            if (!seen.insert(object.value).second || !nss::decodesAsCertificate(object.value))
                continue;
            identities.emplace_back(
                std::make_shared<StoreCertificate>(std::move(object.value), sharedSlot));
        }
    }
    return identities;
}

StoreSignResult CertificateStore::createSignature(const StorePrivateKey& key,
                                                  StoreSignatureAlgorithm algorithm,
                                                  const std::string& data) {
    StoreSignResult result;
    SECKEYPrivateKey* nssKey = key.nssKey();
    if (!nssKey) {
        result.error = ownError("There is no private key.");
        return result;
    }
    AlgorithmInfo info = infoOf(algorithm);
    KeyType keyType = SECKEY_GetPrivateKeyType(nssKey);
    if ((info.rsa && keyType != rsaKey) || (!info.rsa && keyType != ecKey)) {
        result.error = ownError("The algorithm does not fit the key.");
        return result;
    }
    if (info.hash != SEC_OID_UNKNOWN && data.size() != info.digestLength) {
        result.error = ownError("The digest length does not fit the algorithm.");
        return result;
    }
    std::string input = data;
    if (info.rsa && info.hash != SEC_OID_UNKNOWN) {
        std::optional<std::string> prefixed = nss::digestInfo(info.hash, data);
        if (!prefixed) {
            result.error = ownError("The digest could not be encoded.");
            return result;
        }
        input = std::move(*prefixed);
    }
    // A key that wants its password for every signature asks here.
    PromptScope prompt;
    std::optional<std::string> signature =
        nss::sign(nssKey, info.rsa ? CKM_RSA_PKCS : CKM_ECDSA, input);
    if (!signature) {
        result.error = errorAfter(prompt, nss::lastError());
        return result;
    }
    if (!info.rsa) {
        signature = nss::derEcdsaSignature(*signature);
        if (!signature) {
            result.error = ownError("The ECDSA signature could not be encoded.");
            return result;
        }
    }
    result.signature = std::move(*signature);
    return result;
}

}  // namespace qb
