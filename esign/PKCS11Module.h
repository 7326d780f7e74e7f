#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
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
    // C_Initialize without arguments; its return value. CKR_OK and
    // CKR_CRYPTOKI_ALREADY_INITIALIZED make this object one of the library's
    // users (isInitialized).
    CK_RV initialize();
    // Leaves the users. The last of them calls C_Finalize when one of ours
    // initialised the library; when that fails this object stays a user.
    void finalize();
    // Closes the library unless it is still initialised here. True when it was
    // closed (or none was loaded).
    bool unload();

    bool isLoaded() const { return handle_ != nullptr; }
    bool isInitialized() const { return initialized_; }
    CK_FUNCTION_LIST_PTR functions() const { return functions_; }

  private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST_PTR functions_ = nullptr;
    bool initialized_ = false;
};

}  // namespace esign
