#pragma once

#include <p11-kit/pkcs11.h>

namespace esign {

class SecretText;

// A user login on a session, logged out when the guard goes. Only a login of
// our own is undone: when the token was already logged in (by another user of
// the module in this process) it stays so.
class PKCS11Login {
  public:
    PKCS11Login(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session);
    ~PKCS11Login();
    PKCS11Login(const PKCS11Login&) = delete;
    PKCS11Login& operator=(const PKCS11Login&) = delete;

    // C_Login as userType with pin, or with no PIN when pin is absent (a
    // protected authentication path). Its return value; CKR_USER_ALREADY_LOGGED_IN
    // counts as success and becomes CKR_OK.
    CK_RV login(CK_USER_TYPE userType, const SecretText& pin);

  private:
    CK_FUNCTION_LIST_PTR functions_;
    CK_SESSION_HANDLE session_;
    CK_RV loginResult_ = CKR_USER_NOT_LOGGED_IN;
};

// C_Login without a guard (context-specific logins are not undone), with the
// same reading of CKR_USER_ALREADY_LOGGED_IN.
CK_RV loginOnce(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_USER_TYPE userType,
                const SecretText& pin);

}  // namespace esign
