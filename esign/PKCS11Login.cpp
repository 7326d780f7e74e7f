/*
 * Wraps C_Login so that an absent PIN goes to the module as a null pointer and
 * CKR_USER_ALREADY_LOGGED_IN reads as success. The guard keeps the raw result of its own login and
 * calls C_Logout in its destructor only when that result was CKR_OK.
 */
#include "esign/PKCS11Login.h"

#include "esign/SecretText.h"

namespace esign {

namespace {
CK_RV callLogin(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_USER_TYPE userType,
                const SecretText& pin) {
    // The module only reads the PIN; the cast is the standard's signature.
    auto* bytes =
        pin.present() ? reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())) : nullptr;
    return functions->C_Login(session, userType, bytes, pin.size());
}
}  // namespace

PKCS11Login::PKCS11Login(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session)
    : functions_(functions), session_(session) {}

PKCS11Login::~PKCS11Login() {
    // CKR_USER_ALREADY_LOGGED_IN stays raw in loginResult_, so a login that found the token
    // already logged in is never undone here.
    if (loginResult_ == CKR_OK)
        functions_->C_Logout(session_);
}

CK_RV PKCS11Login::login(CK_USER_TYPE userType, const SecretText& pin) {
    loginResult_ = callLogin(functions_, session_, userType, pin);
    return loginResult_ == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : loginResult_;
}

CK_RV loginOnce(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_USER_TYPE userType,
                const SecretText& pin) {
    CK_RV rv = callLogin(functions, session, userType, pin);
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

}  // namespace esign
