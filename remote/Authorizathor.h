#pragma once

#include "platform/Json.h"

namespace qb {

// The codes of the QRKS service's authorisation component, each written as its
// name.
enum class AuthorizathorErrorCode {
    INTERNAL_ERROR,
    INVALID_UNSIGNEDHASHES,
    NO_CERTIFICATE_WITH_FINGERPRINT,
    QUOTA_LIMIT_EXCEEDED,
    SIGN_DENIED_AT_THIS_SP,
    SP_NOT_FOUND_NOT_ACTIVE,
    SUBJECT_NOT_FOUND,
    UNKNOWN_PARAMETER,
    USER_NOT_FOUND,
    CERT_NOT_VALID,
    UNDEFINED
};

// Turns the precise code that a QRKS error reply carries in its "errordata"
// into an alert, so the user learns why the service refused to sign.
class Authorizathor {
  public:
    // The case named exactly by the text of "code"; UNDEFINED for anything else.
    static AuthorizathorErrorCode readCode(const JsonValue& errordata);
    // "AUTHORIZATHOR_ERROR_CODE_" followed by the case's name.
    static const char* messageKey(AuthorizathorErrorCode code);
    // Shows the alert for the code of errordata and returns when it is closed.
    static void reportError(const JsonValue& errordata);
};

}  // namespace qb
