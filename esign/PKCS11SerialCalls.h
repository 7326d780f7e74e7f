#pragma once

#include <p11-kit/pkcs11.h>

namespace esign {

// A function list of our own in front of a library that cannot lock for itself
// (its C_Initialize answered CKR_CANT_LOCK to CKF_OS_LOCKING_OK): every call
// through it holds that library's one lock, so that no two of our threads are
// ever inside the library at once. A few such libraries are served at a time.

// The serialising list in front of real; null when every place is taken.
CK_FUNCTION_LIST_PTR acquireSerialCalls(CK_FUNCTION_LIST_PTR real);
// Gives the list's place back; the library must no longer be in use through it.
void releaseSerialCalls(CK_FUNCTION_LIST_PTR serial);

}  // namespace esign
