/*
 * Holds one accepted authority key identifier for a filter, each field optional, with toJson
 * writing those present.
 */
#pragma once

#include <optional>
#include <string>

#include "platform/Json.h"

namespace qb {

struct AuthorityKeyIdentifier {
    std::optional<std::string> keyIdentifier;
    std::optional<std::string> authorityCertIssuer;
    std::optional<std::string> authorityCertSerialNumber;

    JsonValue toJson(JsonAllocator& alloc) const;
};

}  // namespace qb
