/*
 * Translates the QRKS service's wire texts into four enums and back, using one table per enum that
 * pairs each case with its name. readCase finds the text of a JSON member and returns the first
 * case whose name matches it. nameOf runs the same search the other way. Each table also lists
 * UNDEFINED under its own name, so a member holding the text "UNDEFINED" reads the same as an
 * unknown text. A new enum case needs a new row, with the array size raised to match, before it
 * can be read or printed.
 */
#include "remote/SigningProviderQRKSTypes.h"

#include <array>
#include <optional>
#include <utility>

#include "platform/Json.h"

namespace qb {

namespace {

template <typename E, size_t N>
E readCase(const std::array<std::pair<E, const char*>, N>& cases, const JsonValue& json,
           const char* key, E undefined) {
    // Empty when the member is missing or is not a string, and the caller then gets the given
    // undefined case.
    auto text = jsonText(json, key);
    if (!text)
        return undefined;
    for (const auto& [value, name] : cases) {
        // The comparison is exact and case-sensitive, so "tapvouch" does not match "TapVouch" and
        // reads as UNDEFINED.
        if (*text == name)
            return value;
    }
    return undefined;
}

template <typename E, size_t N>
const char* nameOf(const std::array<std::pair<E, const char*>, N>& cases, E value) {
    for (const auto& [v, name] : cases) {
        if (v == value)
            return name;
    }
    // Each table has a row for every declared case of its enum, so this is reached only by a value
    // outside those cases.
    return "UNDEFINED";
}

using G = SigningProviderQRKSOTPGenerator;
// The order of the rows does not matter, because every name and every value appears only once.
constexpr std::array<std::pair<G, const char*>, 3> kGenerators{{
    {G::TapVouch, "TapVouch"},
    {G::External, "External"},
    {G::UNDEFINED, "UNDEFINED"},
}};

using S = SigningProviderQRKSStatusCode;
constexpr std::array<std::pair<S, const char*>, 7> kStatuses{{
    {S::WAITING_FOR_START, "WAITING_FOR_START"},
    {S::WAITING_FOR_OTP, "WAITING_FOR_OTP"},
    {S::WAITING_FOR_KEYPASSWORD, "WAITING_FOR_KEYPASSWORD"},
    {S::WAITING_FOR_SIGNEDHASHES, "WAITING_FOR_SIGNEDHASHES"},
    {S::OK, "OK"},
    {S::ERROR, "ERROR"},
    {S::UNDEFINED, "UNDEFINED"},
}};

using Er = SigningProviderQRKSErrorCode;
constexpr std::array<std::pair<Er, const char*>, 6> kErrors{{
    {Er::PASSWORD_MUST_BE_CHANGED, "PASSWORD_MUST_BE_CHANGED"},
    {Er::INVALID_KEYPASSWORD, "INVALID_KEYPASSWORD"},
    {Er::LOCKED_KEY, "LOCKED_KEY"},
    {Er::QUOTA_CHECKING_ERROR, "QUOTA_CHECKING_ERROR"},
    {Er::QUOTA_RESERVATION_ERROR, "QUOTA_RESERVATION_ERROR"},
    {Er::UNDEFINED, "UNDEFINED"},
}};

using C = SigningProviderQRKSTapVouchConnetorStatusCode;
constexpr std::array<std::pair<C, const char*>, 4> kConnector{{
    {C::WAITING_FOR_APPROVAL, "WAITING_FOR_APPROVAL"},
    {C::APPROVED, "APPROVED"},
    {C::DENIED, "DENIED"},
    {C::UNDEFINED, "UNDEFINED"},
}};

}  // namespace

SigningProviderQRKSOTPGenerator readOTPGenerator(const JsonValue& json, const char* key) {
    return readCase(kGenerators, json, key, G::UNDEFINED);
}
SigningProviderQRKSStatusCode readStatusCode(const JsonValue& json, const char* key) {
    return readCase(kStatuses, json, key, S::UNDEFINED);
}
SigningProviderQRKSErrorCode readErrorCode(const JsonValue& json, const char* key) {
    return readCase(kErrors, json, key, Er::UNDEFINED);
}
SigningProviderQRKSTapVouchConnetorStatusCode readConnectorStatus(const JsonValue& json,
                                                                  const char* key) {
    return readCase(kConnector, json, key, C::UNDEFINED);
}

const char* toString(SigningProviderQRKSOTPGenerator value) {
    return nameOf(kGenerators, value);
}
const char* toString(SigningProviderQRKSStatusCode value) {
    return nameOf(kStatuses, value);
}
const char* toString(SigningProviderQRKSErrorCode value) {
    return nameOf(kErrors, value);
}
const char* toString(SigningProviderQRKSTapVouchConnetorStatusCode value) {
    return nameOf(kConnector, value);
}

}  // namespace qb
