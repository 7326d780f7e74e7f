/*
 * Opens a serial session at construction and closes it on destruction only when C_OpenSession
 * returned CKR_OK.
 */
#include "esign/PKCS11Session.h"

namespace esign {

PKCS11Session::PKCS11Session(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID slot)
    : functions_(functions) {
    openResult_ = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
}

PKCS11Session::~PKCS11Session() {
    if (openResult_ == CKR_OK)
        functions_->C_CloseSession(handle_);
}

}  // namespace esign
