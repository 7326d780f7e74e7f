/*
 * Maps the QRKS authorisation code text to an enum case, and that case to an alert message key,
 * each by a linear scan of one table. reportError chains the two: it reads the code from errordata
 * and shows the matching alert.
 */
#include "remote/Authorizathor.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "platform/Json.h"
#include "platform/MessageBox.h"

namespace qb {

namespace {

using C = AuthorizathorErrorCode;

struct Case {
    C code;
    const char* name;
    const char* key;
};

// Stringizes the case name, and adjacent literals join, so INTERNAL_ERROR gets the key
// "AUTHORIZATHOR_ERROR_CODE_INTERNAL_ERROR".
#define QB_AUTHORIZATHOR_CASE(name)                       \
    Case {                                                \
        C::name, #name, "AUTHORIZATHOR_ERROR_CODE_" #name \
    }

// The size must equal the number of entries, and UNDEFINED must stay last because messageKey falls
// back to the last key.
constexpr std::array<Case, 11> kCases{{
    QB_AUTHORIZATHOR_CASE(INTERNAL_ERROR),
    QB_AUTHORIZATHOR_CASE(INVALID_UNSIGNEDHASHES),
    QB_AUTHORIZATHOR_CASE(NO_CERTIFICATE_WITH_FINGERPRINT),
    QB_AUTHORIZATHOR_CASE(QUOTA_LIMIT_EXCEEDED),
    QB_AUTHORIZATHOR_CASE(SIGN_DENIED_AT_THIS_SP),
    QB_AUTHORIZATHOR_CASE(SP_NOT_FOUND_NOT_ACTIVE),
    QB_AUTHORIZATHOR_CASE(SUBJECT_NOT_FOUND),
    QB_AUTHORIZATHOR_CASE(UNKNOWN_PARAMETER),
    QB_AUTHORIZATHOR_CASE(USER_NOT_FOUND),
    QB_AUTHORIZATHOR_CASE(CERT_NOT_VALID),
    QB_AUTHORIZATHOR_CASE(UNDEFINED),
}};

#undef QB_AUTHORIZATHOR_CASE

}  // namespace

AuthorizathorErrorCode Authorizathor::readCode(const JsonValue& errordata) {
    // A missing "code" reads as empty text, which matches no name and so gives UNDEFINED.
    const std::string code = jsonText(errordata, "code").value_or(std::string());
    for (const auto& c : kCases) {
        if (code == c.name)
            return c.code;
    }
    return C::UNDEFINED;
}

const char* Authorizathor::messageKey(AuthorizathorErrorCode code) {
    for (const auto& c : kCases) {
        if (c.code == code)
            return c.key;
    }
    return kCases.back().key;
}

void Authorizathor::reportError(const JsonValue& errordata) {
    MessageBox::show(messageKey(readCode(errordata)));
}

}  // namespace qb
