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

// One PKCS#11 module loaded with dlopen and its function list. The library is
// closed when the object goes, unless keepLoaded was called.
class PKCS11Module {
  public:
    PKCS11Module() = default;
    ~PKCS11Module();
    PKCS11Module(const PKCS11Module&) = delete;
    PKCS11Module& operator=(const PKCS11Module&) = delete;

    // Loads the library and asks it for its function list, logging each failure.
    // True when the function list is there. A library whose function list cannot
    // be had stays loaded until unload.
    bool load(const std::string& path);
    // Closes the library; true when it was closed (or none was loaded).
    bool unload();
    // Leaves the library mapped for the rest of the process: a module that is
    // still initialised may have threads running in it.
    void keepLoaded();

    bool isLoaded() const { return handle_ != nullptr; }
    CK_FUNCTION_LIST_PTR functions() const { return functions_; }

  private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST_PTR functions_ = nullptr;
};

}  // namespace esign
