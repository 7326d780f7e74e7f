#include "esign/SigningProviderPKCS11.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "esign/DialogBridges.h"
#include "esign/Encoding.h"
#include "esign/HashAlgorithm.h"
#include "esign/Log.h"
#include "esign/PKCS11Login.h"
#include "esign/PKCS11Session.h"
#include "esign/PrivateKeyLookup.h"
#include "esign/pkiutils.h"
#include "platform/Log.h"

namespace esign {

namespace {

// Library texts of the two middlewares with login rules of their own, as their
// modules report them: 32 characters, blank-padded.
const char kGemplusManufacturer[] = "Gemplus                         ";
const char kGemplusDescription[] = "PKCS#11 Cryptoki                ";
const char kSafeNetManufacturer[] = "SafeNet, Inc.                   ";
const char kSafeNetDescription[] = "SafeNet eToken PKCS#11          ";
// SafeNet card keys that need a PIN for every signature though they do not
// say so in CKA_ALWAYS_AUTHENTICATE.
const char* const kSafeNetSignatureKeyLabels[] = {"DS3",    "DS4",    "DS5",
                                                  "EC_DS3", "EC_DS4", "EC_DS5"};

SignResult loginFailure(CK_RV rv) {
    if (rv == CKR_PIN_INCORRECT)
        return SIGN_PIN_INCORRECT;
    if (rv == CKR_PIN_LOCKED)
        return SIGN_PIN_LOCKED;
    return SIGN_FAILED;
}

// A token's text as it goes into the log: the module's bytes, escaped.
std::string loggedField(const CK_UTF8CHAR* field, size_t width) {
    return qb::escapeForLog(trimRight(fixedField(field, width)));
}

}  // namespace

SigningProviderPKCS11::SigningProviderPKCS11(std::intptr_t context, std::string modulePath,
                                             bool forceGetPIN)
    : context_(context), modulePath_(std::move(modulePath)), forceGetPIN_(forceGetPIN) {}

CK_FUNCTION_LIST_PTR SigningProviderPKCS11::usableFunctions() const {
    return module_.isInitialized() ? module_.functions() : nullptr;
}

void SigningProviderPKCS11::initialize() {
    if (module_.isInitialized() || !module_.load(modulePath_))
        return;
    CK_RV rv = module_.initialize();
    if (!module_.isInitialized()) {
        checkCall(rv, "C_Initialize");
        return;
    }
    CK_INFO info{};
    if (module_.functions()->C_GetInfo(&info) != CKR_OK)
        return;
    libraryManufacturer_ = fixedField(info.manufacturerID, sizeof info.manufacturerID);
    libraryDescription_ = fixedField(info.libraryDescription, sizeof info.libraryDescription);
    logInfo("Manufacturer ID: %s", qb::escapeForLog(libraryManufacturer_).c_str());
    logInfo("Library description: %s", qb::escapeForLog(libraryDescription_).c_str());
}

void SigningProviderPKCS11::finalize() {
    keyId_.clear();
    // Finalises the library only when this is the last of our signers on it and
    // one of ours initialised it: another window, or NSS, may still use it.
    module_.finalize();
    module_.unload();
}

void SigningProviderPKCS11::logToken(const char* prefix, CK_SLOT_ID slot) {
    CK_TOKEN_INFO token{};
    if (!checkCallWarn(module_.functions()->C_GetTokenInfo(slot, &token), "C_GetTokenInfo")) {
        return;
    }
    logInfo("%s: %s (%s - %s) #%s", prefix, loggedField(token.label, sizeof token.label).c_str(),
            loggedField(token.manufacturerID, sizeof token.manufacturerID).c_str(),
            loggedField(token.model, sizeof token.model).c_str(),
            loggedField(token.serialNumber, sizeof token.serialNumber).c_str());
}

SignResult SigningProviderPKCS11::listCertificates(bool checkValidity, const FilterList& filters,
                                                   CertificateList& list) {
    CK_FUNCTION_LIST_PTR functions = usableFunctions();
    if (!functions)
        return SIGN_FAILED;
    CK_ULONG count = 0;
    if (!checkCall(functions->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList1")) {
        return SIGN_FAILED;
    }
    std::vector<CK_SLOT_ID> slots;
    try {
        slots.resize(count);
    } catch (const std::exception&) {
        logError("malloc failed");
        return SIGN_FAILED;
    }
    if (!checkCall(functions->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList2")) {
        return SIGN_FAILED;
    }
    if (count < slots.size())
        slots.resize(count);
    logInfo("count of slots with token: %d", static_cast<int>(slots.size()));

    SignResult result = SIGN_OK;
    for (CK_SLOT_ID slot : slots) {
        if (result != SIGN_OK)
            break;
        result = readSlotCertificates(slot, checkValidity, filters, list);
    }
    return result;
}

SignResult SigningProviderPKCS11::readSlotCertificates(CK_SLOT_ID slot, bool checkValidity,
                                                       const FilterList& filters,
                                                       CertificateList& list) {
    CK_FUNCTION_LIST_PTR functions = module_.functions();
    CK_SLOT_INFO slotInfo{};
    if (checkCallWarn(functions->C_GetSlotInfo(slot, &slotInfo), "C_GetSlotInfo")) {
        logInfo("reading certificates from slot: %s (%s)",
                loggedField(slotInfo.slotDescription, sizeof slotInfo.slotDescription).c_str(),
                loggedField(slotInfo.manufacturerID, sizeof slotInfo.manufacturerID).c_str());
    }
    logToken("reading certificates from token", slot);

    PKCS11Session session(functions, slot);
    if (!checkCall(session.openResult(), "C_OpenSession"))
        return SIGN_OK;

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE search = {CKA_CLASS, &certificateClass, sizeof certificateClass};
    if (!checkCall(functions->C_FindObjectsInit(session.handle(), &search, 1),
                   "C_FindObjectsInit")) {
        return SIGN_FAILED;
    }
    SignResult result = SIGN_OK;
    // Kept until the search ends: a session runs one search at a time.
    std::vector<std::pair<std::string, std::vector<unsigned char>>> read;
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        if (!checkCall(functions->C_FindObjects(session.handle(), &object, 1, &found),
                       "C_FindObjects")) {
            result = SIGN_FAILED;
            break;
        }
        if (found == 0)
            break;
        CK_ATTRIBUTE attributes[2] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
        if (!checkCall(functions->C_GetAttributeValue(session.handle(), object, attributes, 2),
                       "C_GetAttributeValue1")) {
            result = SIGN_FAILED;
            break;
        }
        std::vector<unsigned char> value, id;
        if (!allocateBuffer(value, attributes[0].ulValueLen) ||
            !allocateBuffer(id, attributes[1].ulValueLen)) {
            result = SIGN_FAILED;
            break;
        }
        attributes[0].pValue = value.data();
        attributes[1].pValue = id.data();
        if (!checkCall(functions->C_GetAttributeValue(session.handle(), object, attributes, 2),
                       "C_GetAttributeValue2")) {
            result = SIGN_FAILED;
            break;
        }
        keepReported(value, attributes[0].ulValueLen);
        keepReported(id, attributes[1].ulValueLen);
        std::string pem = encodeBytes(value.data(), value.size(), 0);
        if (matchesAnyFilter(checkValidity, filters, pem.c_str()))
            read.emplace_back(std::move(pem), std::move(id));
    }
    checkCallWarn(functions->C_FindObjectsFinal(session.handle()), "C_FindObjectsFinal");

    for (auto& [pem, id] : read) {
        auto [entry, added] = list.try_emplace(pem);
        TokenCertificate& seen = entry->second;
        if (!added && seen.slot != slot) {
            // The same certificate on a later token replaces the earlier entry,
            // unless only the earlier token shows that it holds the key; the
            // slot not taken is kept for a key that shows only after a login.
            bool keepEarlier = false;
            if (!showsKey(session.handle(), pem, id)) {
                PKCS11Session earlierSession(functions, seen.slot);
                keepEarlier = earlierSession.openResult() == CKR_OK &&
                              showsKey(earlierSession.handle(), pem, seen.id);
            }
            SlotAndId later{slot, std::move(id)};
            if (!keepEarlier)
                std::swap(static_cast<SlotAndId&>(seen), later);
            seen.otherSlots.push_back(std::move(later));
            continue;
        }
        seen.slot = slot;
        seen.id = std::move(id);
    }
    return result;
}

bool SigningProviderPKCS11::showsKey(CK_SESSION_HANDLE session, const std::string& pem,
                                     const std::vector<unsigned char>& id) {
    CK_FUNCTION_LIST_PTR functions = module_.functions();
    EvpPkeyPtr certificateKey = certificatePublicKey(pem);
    if (!certificateKey)
        return false;
    // Before a login a token shows public objects only: a public key, or a
    // private key that is no secret.
    return !findPrivateKeyById(functions, session, id.data(), id.size(), certificateKey.get())
                .empty() ||
           findKeyIdByPublicKey(pem, functions, session).has_value();
}

SignResult SigningProviderPKCS11::takeEntry(const CertificateList& list, const std::string& pem,
                                            const char* logPrefix) {
    auto entry = list.find(pem);
    if (entry == list.end())
        return SIGN_FAILED;
    int type = pkiutils_getKeyType(pem.c_str());
    bool known = type == KEY_RSA || type == KEY_DSA || type == KEY_EC;
    keyType_ = known ? static_cast<uint32_t>(type) : static_cast<uint32_t>(KEY_UNKNOWN);
    slot_ = entry->second.slot;
    keyId_ = entry->second.id;
    otherSlots_ = entry->second.otherSlots;
    chosenCertificate_ = pem;
    certificateCheck_ = TokenSignatureCheck(certificatePublicKey(pem));
    provenKey_.reset();
    logToken(logPrefix, slot_);
    return SIGN_OK;
}

SignResult SigningProviderPKCS11::findCertificate(const std::string& pem) {
    if (!usableFunctions())
        return SIGN_FAILED;
    CertificateList list;
    SignResult result = listCertificates(false, {}, list);
    if (result != SIGN_OK)
        return result;
    return takeEntry(list, pem, "certificate found on token");
}

SignResult SigningProviderPKCS11::selectCertificate(bool checkValidity, const FilterList& filters,
                                                    std::string& pem) {
    if (!usableFunctions())
        return SIGN_FAILED;
    CertificateList list;
    SignResult result = listCertificates(checkValidity, filters, list);
    if (result != SIGN_OK)
        return result;
    std::vector<std::string> pems;
    pems.reserve(list.size());
    for (const auto& entry : list)
        pems.push_back(entry.first);
    // Shown also when nothing passed the filters: the user sees there is nothing.
    if (!chooseCertificate(pems, context_, pem))
        return SIGN_CANCELLED;
    return takeEntry(list, pem, "certificate selected on token");
}

void SigningProviderPKCS11::prepareSigning(uint32_t /*count*/) {}

void SigningProviderPKCS11::clearPINs() {
    userPIN_.clear();
    contextPIN_.clear();
    contextPINKey_.reset();
}

bool SigningProviderPKCS11::isGemplusLibrary() const {
    return libraryManufacturer_ == kGemplusManufacturer &&
           libraryDescription_ == kGemplusDescription;
}

bool SigningProviderPKCS11::isSafeNetLibrary() const {
    return libraryManufacturer_ == kSafeNetManufacturer &&
           libraryDescription_ == kSafeNetDescription;
}

bool SigningProviderPKCS11::needsContextLogin(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                              const std::string& tokenLabel) {
    CK_FUNCTION_LIST_PTR functions = module_.functions();
    CK_BBOOL alwaysAuthenticate = CK_FALSE;
    CK_ATTRIBUTE attribute = {CKA_ALWAYS_AUTHENTICATE, &alwaysAuthenticate, 1};
    CK_RV rv = functions->C_GetAttributeValue(session, key, &attribute, 1);
    if (rv == CKR_OK && alwaysAuthenticate == CK_TRUE)
        return true;
    if (rv == CKR_OK && alwaysAuthenticate != CK_FALSE)
        return false;
    if (!isSafeNetLibrary() || tokenLabel.rfind("Card #", 0) != 0)
        return false;
    std::string keyLabel = readObjectLabel(functions, session, key);
    for (const char* label : kSafeNetSignatureKeyLabels) {
        if (keyLabel == label)
            return true;
    }
    return false;
}

SignResult SigningProviderPKCS11::signHash(const std::string& hashAlgorithm,
                                           const unsigned char* hash, size_t length,
                                           std::string& signature) {
    logInfo("SignHash started with PKCS#11 signing provider");
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    const HashAlgorithm* algorithm = nullptr;
    switch (keyType_) {
        case KEY_EC:
            mechanism.mechanism = CKM_ECDSA;
            break;
        case KEY_DSA:
            mechanism.mechanism = CKM_DSA;
            break;
        case KEY_RSA:
            // The empty identifier signs the bytes as they are: no prefix.
            algorithm = findHashAlgorithm(hashAlgorithm);
            if (!algorithm)
                return SIGN_FAILED;
            break;
        default:
            if (certificateCheck_.key()) {
                const char* type = EVP_PKEY_get0_type_name(certificateCheck_.key());
                logError("key type not supported on tokens: %s", type ? type : "unknown");
            }
            return SIGN_FAILED;
    }
    if (!usableFunctions() || !certificateCheck_.key())
        return SIGN_FAILED;

    std::vector<unsigned char> input;
    try {
        if (algorithm) {
            input.assign(algorithm->digestInfoPrefix.begin(), algorithm->digestInfoPrefix.end());
        }
        input.insert(input.end(), hash, hash + length);
    } catch (const std::exception&) {
        logError("malloc failed");
        return SIGN_FAILED;
    }
    for (;;) {
        bool keyMissing = false;
        SignResult result = signOnSlot(mechanism, input, signature, keyMissing);
        if (!keyMissing || otherSlots_.empty())
            return result;
        // The certificate is on another token too, whose key may show only
        // after its own login: sign there from now on, after that token's own
        // PIN. The cached PINs belong to the token left.
        slot_ = otherSlots_.front().slot;
        keyId_ = std::move(otherSlots_.front().id);
        otherSlots_.erase(otherSlots_.begin());
        provenKey_.reset();
        clearPINs();
        logToken("certificate also on token", slot_);
    }
}

SignResult SigningProviderPKCS11::signOnSlot(CK_MECHANISM& mechanism,
                                             const std::vector<unsigned char>& input,
                                             std::string& signature, bool& keyMissing) {
    CK_FUNCTION_LIST_PTR functions = module_.functions();
    CK_TOKEN_INFO token{};
    if (!checkCall(functions->C_GetTokenInfo(slot_, &token), "C_GetTokenInfo"))
        return SIGN_FAILED;
    std::string tokenLabel = fixedField(token.label, sizeof token.label);
    bool promptForPins = !(token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) || forceGetPIN_;

    // Declared in this order so that leaving logs out, then lets the next
    // signer of this slot log in, then closes the session.
    PKCS11Session session(functions, slot_);
    if (!checkCall(session.openResult(), "C_OpenSession"))
        return SIGN_FAILED;
    std::unique_lock<std::mutex> loginHeld;
    PKCS11Login login(functions, session.handle());

    if ((token.flags & CKF_LOGIN_REQUIRED) || isGemplusLibrary()) {
        if (promptForPins && !userPIN_.present() && !askPIN(tokenLabel, context_, userPIN_)) {
            return SIGN_CANCELLED;
        }
        // The token's login is the whole process's: another signer of ours
        // logging out in the middle would take our key handle away.
        loginHeld = module_.holdLogin(slot_);
        CK_RV rv = login.login(CKU_USER, userPIN_);
        if (!checkCall(rv, "C_Login(CKU_USER)"))
            return loginFailure(rv);
    }

    std::string idHex = toHex(keyId_.data(), keyId_.size(), false);
    std::vector<CK_OBJECT_HANDLE> keys = findPrivateKeyById(
        functions, session.handle(), keyId_.data(), keyId_.size(), certificateCheck_.key());
    if (keys.empty()) {
        logWarn("private key not found with id: %s", idHex.c_str());
        auto publicKeyId = findKeyIdByPublicKey(chosenCertificate_, functions, session.handle());
        if (!publicKeyId) {
            logError("public key not found for certificate");
            keyMissing = true;
            return SIGN_FAILED;
        }
        // Kept, so that the next hash finds the key at once.
        keyId_ = std::move(*publicKeyId);
        provenKey_.reset();
        idHex = toHex(keyId_.data(), keyId_.size(), false);
        keys = findPrivateKeyById(functions, session.handle(), keyId_.data(), keyId_.size(),
                                  certificateCheck_.key());
        if (keys.empty()) {
            logError("private key not found with id: %s", idHex.c_str());
            keyMissing = true;
            return SIGN_FAILED;
        }
    }
    logInfo("private key found with id: %s", idHex.c_str());

    // A signature counts only when it is the chosen certificate's: the card in
    // the slot may have been swapped since the choice, and keys that answer to
    // one identifier may belong to other certificates. Keys that need no PIN
    // of their own go first, so that nobody is asked for another person's
    // key's PIN while a key that needs none is untried; the key that proved
    // to be the certificate's goes first of all while it is the same key.
    struct Candidate {
        CK_OBJECT_HANDLE key;
        bool contextLogin;
        // Read only when needed: one key without a PIN of its own needs none.
        bool markRead = false;
        std::optional<KeyMark> mark;
    };
    std::vector<Candidate> candidates;
    for (CK_OBJECT_HANDLE key : keys)
        candidates.push_back(
            {key, needsContextLogin(session.handle(), key, tokenLabel), false, std::nullopt});
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const Candidate& c) { return !c.contextLogin; });
    auto markOf = [&](Candidate& c) -> const std::optional<KeyMark>& {
        if (!c.markRead) {
            c.mark = readKeyMark(functions, session.handle(), c.key);
            c.markRead = true;
        }
        return c.mark;
    };
    // The place of the one candidate that shows mark; none when no candidate
    // or several do (those cannot be told apart).
    const size_t none = candidates.size();
    auto onlyOneShowing = [&](const KeyMark& mark) {
        size_t found = none;
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (markOf(candidates[i]) != mark)
                continue;
            if (found != none)
                return none;
            found = i;
        }
        return found;
    };
    const bool severalKeys = candidates.size() > 1;
    if (provenKey_ && severalKeys) {
        size_t proven = onlyOneShowing(*provenKey_);
        if (proven != none) {
            std::rotate(candidates.begin(),
                        candidates.begin() + static_cast<std::ptrdiff_t>(proven),
                        candidates.begin() + static_cast<std::ptrdiff_t>(proven) + 1);
        }
    }
    provenKey_.reset();

    SignResult result = SIGN_FAILED;
    bool signedAny = false;
    for (size_t i = 0; i < candidates.size(); ++i) {
        Candidate& candidate = candidates[i];
        // A key's own PIN goes only to the key it was typed for; any other key
        // that needs one is asked for its own.
        const SecretText noPIN;
        const SecretText* pin = nullptr;
        if (candidate.contextLogin) {
            pin = &contextPIN_;
            bool typedForThisKey =
                contextPIN_.present() && contextPINKey_ && onlyOneShowing(*contextPINKey_) == i;
            if (!typedForThisKey && promptForPins) {
                std::string keyLabel = readObjectLabel(functions, session.handle(), candidate.key);
                if (!askPIN(keyLabel, context_, contextPIN_))
                    return SIGN_CANCELLED;
                contextPINKey_ = markOf(candidate);
            } else if (!typedForThisKey) {
                pin = &noPIN;
            }
        }
        std::vector<unsigned char> bytes;
        result = signWithKey(session.handle(), mechanism, candidate.key, pin, input, bytes);
        if (result != SIGN_OK && result != SIGN_FAILED)
            return result;
        if (result == SIGN_OK) {
            signedAny = true;
            if (certificateCheck_.verifies(input.data(), input.size(), bytes.data(),
                                           bytes.size())) {
                if (severalKeys || candidate.contextLogin)
                    provenKey_ = markOf(candidate);
                // EC and DSA tokens give r followed by s already: the raw form.
                signature = encodeBytes(bytes.data(), bytes.size(), 1);
                return SIGN_OK;
            }
            result = SIGN_FAILED;
        }
        if (pin == &contextPIN_) {
            contextPIN_.clear();
            contextPINKey_.reset();
        }
    }
    if (signedAny) {
        logError("signature does not verify with the chosen certificate; token: %s",
                 loggedField(token.label, sizeof token.label).c_str());
    }
    return result;
}

SignResult SigningProviderPKCS11::signWithKey(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism,
                                              CK_OBJECT_HANDLE key, const SecretText* contextPIN,
                                              const std::vector<unsigned char>& input,
                                              std::vector<unsigned char>& bytes) {
    CK_FUNCTION_LIST_PTR functions = module_.functions();
    if (!checkCall(functions->C_SignInit(session, &mechanism, key), "C_SignInit"))
        return SIGN_FAILED;
    if (contextPIN) {
        CK_RV rv = loginOnce(functions, session, CKU_CONTEXT_SPECIFIC, *contextPIN);
        if (!checkCall(rv, "C_Login(CKU_CONTEXT_SPECIFIC)"))
            return loginFailure(rv);
    }
    // C_Sign takes no const input.
    auto* data = const_cast<unsigned char*>(input.data());
    CK_ULONG signatureLength = 0;
    if (!checkCall(functions->C_Sign(session, data, input.size(), nullptr, &signatureLength),
                   "C_Sign1")) {
        return SIGN_FAILED;
    }
    if (!allocateBuffer(bytes, signatureLength))
        return SIGN_FAILED;
    if (!checkCall(functions->C_Sign(session, data, input.size(), bytes.data(), &signatureLength),
                   "C_Sign2")) {
        return SIGN_FAILED;
    }
    keepReported(bytes, signatureLength);
    return SIGN_OK;
}

}  // namespace esign
