#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace esign {

// Every failing PKCS#11 call is logged in one form: "<call> failed; return
// value: 0x%08lX". Both answer whether rv is CKR_OK.
bool checkCall(CK_RV rv, const char* call);
bool checkCallWarn(CK_RV rv, const char* call);

// Sizes buffer for an attribute value of the length a module reported; logs
// "malloc failed" when that cannot be done (an absurd length included).
bool allocateBuffer(std::vector<unsigned char>& buffer, CK_ULONG length);

// Cuts buffer to the length a module reported for the value it wrote, never
// beyond what was allocated.
void keepReported(std::vector<unsigned char>& buffer, CK_ULONG length);

// A blank-padded fixed-width field of a PKCS#11 info structure, padding kept.
std::string fixedField(const CK_UTF8CHAR* field, size_t width);

// One PKCS#11 module loaded with dlopen and its function list.
//
// Several of our signers may load the same library in one process, and other
// code (NSS) may use it too; they all share one initialisation of it. The
// process keeps a record per library of how many of our objects count as its
// users and whether one of ours initialised it, so that the library is
// finalised only when the last of ours leaves and only if one of ours started it.
//
// Those users call the library from several threads at once, so it is asked to
// lock for itself; a library that cannot is called through a list of ours that
// lets one call in at a time. A token's login is shared by every session of the
// process, so the record also keeps one login lock per slot.
class PKCS11Module {
  public:
    PKCS11Module() = default;
    // Leaves the users without finalising. A library that is still initialised
    // stays mapped: it may have threads of its own running in it.
    ~PKCS11Module();
    PKCS11Module(const PKCS11Module&) = delete;
    PKCS11Module& operator=(const PKCS11Module&) = delete;

    // Loads the library and asks it for its function list, logging each failure.
    // True when the function list is there. A library whose function list cannot
    // be had stays loaded until unload.
    bool load(const std::string& path);
    // C_Initialize with CKF_OS_LOCKING_OK and no mutex functions; when the
    // library answers CKR_CANT_LOCK, again without arguments, and from then on
    // functions() serialises every call into it. The return value of the last
    // C_Initialize; CKR_OK and CKR_CRYPTOKI_ALREADY_INITIALIZED make this object
    // one of the library's users (isInitialized).
    CK_RV initialize();
    // Leaves the users. The last of them calls C_Finalize when one of ours
    // initialised the library; when that fails this object stays a user.
    void finalize();
    // Closes the library unless it is still initialised here. True when it was
    // closed (or none was loaded).
    bool unload();

    // Held from a user login on slot to its logout: a C_Logout ends the login
    // of every session of the process on that token, so no signer of ours may
    // log out while another one works under the same login.
    std::unique_lock<std::mutex> holdLogin(CK_SLOT_ID slot) const;

    bool isLoaded() const { return handle_ != nullptr; }
    bool isInitialized() const { return initialized_; }
    // The calls into the library: its own list, or, while a library that cannot
    // lock is initialised here, the serialising list in front of it.
    CK_FUNCTION_LIST_PTR functions() const { return calls_ ? calls_ : functions_; }

  private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST_PTR functions_ = nullptr;
    CK_FUNCTION_LIST_PTR calls_ = nullptr;
    bool initialized_ = false;
};

}  // namespace esign
