/*
 * Keeps a fixed table of places, each pairing a real function list with its own mutex and a
 * substitute CK_FUNCTION_LIST whose entries are generated forwarders. acquireSerialCalls fills
 * every substitute once, then claims a free place for the real list and hands out that place's
 * substitute. Each forwarder takes its place's mutex and calls the same entry of the real list, so
 * calls through one substitute run one at a time. releaseSerialCalls frees the place for the next
 * claim, and the substitutes stay filled.
 */
#include "esign/PKCS11SerialCalls.h"

#include <array>
#include <mutex>
#include <type_traits>
#include <utility>

namespace esign {

namespace {

// Enough for every module a user can pick at once.
constexpr size_t kPlaces = 8;

// real is null while the place is free; calls is the one lock that every forwarder of this place
// holds; list keeps its forwarders for the life of the process.
struct Place {
    CK_FUNCTION_LIST_PTR real = nullptr;
    std::mutex calls;
    CK_FUNCTION_LIST list{};
};

struct Places {
    std::mutex mutex;  // guards who holds which place
    std::array<Place, kPlaces> places;
};

Places& places() {
    // Never destroyed: a module may be called while the program ends.
    static Places* p = new Places;
    return *p;
}

// One forwarding function per place and entry of the list: a plain function
// pointer carries no state, so the place is part of its type.
template <size_t N, auto Member, typename Function>
struct Forward;

// Args come from the entry's own pointer type, so each forwarder has exactly the signature of the
// entry it replaces and can sit in the list.
template <size_t N, auto Member, typename... Args>
struct Forward<N, Member, CK_RV (*)(Args...)> {
    static CK_RV call(Args... args) {
        Place& place = places().places[N];
        std::lock_guard<std::mutex> lock(place.calls);
        // The lock is held for the whole call, a blocking one such as C_WaitForSlotEvent included,
        // so other calls through this place wait until it returns.
        return (place.real->*Member)(args...);
    }
};

template <size_t N, auto Member>
void route(CK_FUNCTION_LIST& list) {
    using Function = std::remove_reference_t<decltype(list.*Member)>;
    list.*Member = &Forward<N, Member, Function>::call;
}

template <size_t N>
void fill(CK_FUNCTION_LIST& list) {
// Each entry of CK_FUNCTION_LIST is routed, so no call through a substitute reaches the library
// without the lock; an entry left out would stay null.
#define QB_ROUTE(name) route<N, &CK_FUNCTION_LIST::name>(list);
    QB_ROUTE(C_Initialize)
    QB_ROUTE(C_Finalize)
    QB_ROUTE(C_GetInfo)
    QB_ROUTE(C_GetFunctionList)
    QB_ROUTE(C_GetSlotList)
    QB_ROUTE(C_GetSlotInfo)
    QB_ROUTE(C_GetTokenInfo)
    QB_ROUTE(C_GetMechanismList)
    QB_ROUTE(C_GetMechanismInfo)
    QB_ROUTE(C_InitToken)
    QB_ROUTE(C_InitPIN)
    QB_ROUTE(C_SetPIN)
    QB_ROUTE(C_OpenSession)
    QB_ROUTE(C_CloseSession)
    QB_ROUTE(C_CloseAllSessions)
    QB_ROUTE(C_GetSessionInfo)
    QB_ROUTE(C_GetOperationState)
    QB_ROUTE(C_SetOperationState)
    QB_ROUTE(C_Login)
    QB_ROUTE(C_Logout)
    QB_ROUTE(C_CreateObject)
    QB_ROUTE(C_CopyObject)
    QB_ROUTE(C_DestroyObject)
    QB_ROUTE(C_GetObjectSize)
    QB_ROUTE(C_GetAttributeValue)
    QB_ROUTE(C_SetAttributeValue)
    QB_ROUTE(C_FindObjectsInit)
    QB_ROUTE(C_FindObjects)
    QB_ROUTE(C_FindObjectsFinal)
    QB_ROUTE(C_EncryptInit)
    QB_ROUTE(C_Encrypt)
    QB_ROUTE(C_EncryptUpdate)
    QB_ROUTE(C_EncryptFinal)
    QB_ROUTE(C_DecryptInit)
    QB_ROUTE(C_Decrypt)
    QB_ROUTE(C_DecryptUpdate)
    QB_ROUTE(C_DecryptFinal)
    QB_ROUTE(C_DigestInit)
    QB_ROUTE(C_Digest)
    QB_ROUTE(C_DigestUpdate)
    QB_ROUTE(C_DigestKey)
    QB_ROUTE(C_DigestFinal)
    QB_ROUTE(C_SignInit)
    QB_ROUTE(C_Sign)
    QB_ROUTE(C_SignUpdate)
    QB_ROUTE(C_SignFinal)
    QB_ROUTE(C_SignRecoverInit)
    QB_ROUTE(C_SignRecover)
    QB_ROUTE(C_VerifyInit)
    QB_ROUTE(C_Verify)
    QB_ROUTE(C_VerifyUpdate)
    QB_ROUTE(C_VerifyFinal)
    QB_ROUTE(C_VerifyRecoverInit)
    QB_ROUTE(C_VerifyRecover)
    QB_ROUTE(C_DigestEncryptUpdate)
    QB_ROUTE(C_DecryptDigestUpdate)
    QB_ROUTE(C_SignEncryptUpdate)
    QB_ROUTE(C_DecryptVerifyUpdate)
    QB_ROUTE(C_GenerateKey)
    QB_ROUTE(C_GenerateKeyPair)
    QB_ROUTE(C_WrapKey)
    QB_ROUTE(C_UnwrapKey)
    QB_ROUTE(C_DeriveKey)
    QB_ROUTE(C_SeedRandom)
    QB_ROUTE(C_GenerateRandom)
    QB_ROUTE(C_GetFunctionStatus)
    QB_ROUTE(C_CancelFunction)
    QB_ROUTE(C_WaitForSlotEvent)
#undef QB_ROUTE
}

template <size_t... N>
void fillAll(Places& p, std::index_sequence<N...>) {
    (fill<N>(p.places[N].list), ...);
}

}  // namespace

CK_FUNCTION_LIST_PTR acquireSerialCalls(CK_FUNCTION_LIST_PTR real) {
    Places& p = places();
    std::lock_guard<std::mutex> lock(p.mutex);
    // A function-local static runs its initialiser once, here under p.mutex, so every list is
    // complete before any place is first handed out.
    static const bool filled = (fillAll(p, std::make_index_sequence<kPlaces>{}), true);
    (void)filled;
    for (Place& place : p.places) {
        if (place.real)
            continue;
        place.real = real;
        // Only the version is copied; every entry already points at a forwarder.
        place.list.version = real->version;
        return &place.list;
    }
    return nullptr;
}

void releaseSerialCalls(CK_FUNCTION_LIST_PTR serial) {
    Places& p = places();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (Place& place : p.places) {
        // Matched by the substitute's address; a pointer that is no place's list changes nothing.
        if (&place.list == serial)
            place.real = nullptr;
    }
}

}  // namespace esign
