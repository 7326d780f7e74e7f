#pragma once

#include <string>

#include "platform/Json.h"

namespace qb {

// The wire values of the QRKS service and its mobile-approval connector. Each
// case is written as its name; a text is read by exact comparison, and
// anything else (another text, no text, a missing key) is UNDEFINED.

enum class SigningProviderQRKSOTPGenerator { TapVouch, External, UNDEFINED };

enum class SigningProviderQRKSStatusCode {
    WAITING_FOR_START,
    WAITING_FOR_OTP,
    WAITING_FOR_KEYPASSWORD,
    WAITING_FOR_SIGNEDHASHES,
    OK,
    ERROR,
    UNDEFINED
};

enum class SigningProviderQRKSErrorCode {
    PASSWORD_MUST_BE_CHANGED,
    INVALID_KEYPASSWORD,
    LOCKED_KEY,
    QUOTA_CHECKING_ERROR,
    QUOTA_RESERVATION_ERROR,
    UNDEFINED
};

enum class SigningProviderQRKSTapVouchConnetorStatusCode {
    WAITING_FOR_APPROVAL,
    APPROVED,
    DENIED,
    UNDEFINED
};

// The case named by the member key of json.
SigningProviderQRKSOTPGenerator readOTPGenerator(const JsonValue& json, const char* key);
SigningProviderQRKSStatusCode readStatusCode(const JsonValue& json, const char* key);
SigningProviderQRKSErrorCode readErrorCode(const JsonValue& json, const char* key);
SigningProviderQRKSTapVouchConnetorStatusCode readConnectorStatus(const JsonValue& json,
                                                                  const char* key);

const char* toString(SigningProviderQRKSOTPGenerator value);
const char* toString(SigningProviderQRKSStatusCode value);
const char* toString(SigningProviderQRKSErrorCode value);
const char* toString(SigningProviderQRKSTapVouchConnetorStatusCode value);

}  // namespace qb
