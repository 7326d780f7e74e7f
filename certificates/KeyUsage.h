#pragma once

#include <optional>
#include <string>

#include "platform/Json.h"

namespace qb {

// The key-usage constraint of a certificate filter: true demands the bit, false
// its absence, absent sets no constraint.
struct KeyUsage {
    std::optional<bool> digitalSignature;
    std::optional<bool> nonRepudiation;
    std::optional<bool> keyEncipherment;
    std::optional<bool> dataEncipherment;
    std::optional<bool> keyAgreement;
    std::optional<bool> keyCertSign;
    std::optional<bool> cRLSign;
    std::optional<bool> encipherOnly;
    std::optional<bool> decipherOnly;

    JsonValue toJson(JsonAllocator& alloc) const;
};

}  // namespace qb
