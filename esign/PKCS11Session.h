#pragma once

#include <p11-kit/pkcs11.h>

namespace esign {

// A read-only serial session on one slot, closed when the guard goes.
class PKCS11Session {
  public:
    PKCS11Session(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID slot);
    ~PKCS11Session();
    PKCS11Session(const PKCS11Session&) = delete;
    PKCS11Session& operator=(const PKCS11Session&) = delete;

    CK_RV openResult() const { return openResult_; }
    CK_SESSION_HANDLE handle() const { return handle_; }

  private:
    CK_FUNCTION_LIST_PTR functions_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    CK_RV openResult_;
};

}  // namespace esign
