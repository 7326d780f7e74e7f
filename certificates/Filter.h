#pragma once

#include <optional>
#include <string>
#include <vector>

#include "certificates/AuthorityKeyIdentifier.h"
#include "certificates/KeyUsage.h"
#include "platform/Json.h"

namespace qb {

// One certificate filter sent by the signing service. Every member is optional;
// an absent member sets no constraint.
struct Filter {
    std::optional<KeyUsage> keyUsage;
    std::optional<bool> hasQCStatement;
    std::optional<bool> hasQCCompliance;
    std::optional<bool> hasQCQSCD;
    std::optional<std::string> qcType;
    std::optional<std::string> fingerprint;
    std::optional<std::string> serialNumber;
    std::optional<std::vector<AuthorityKeyIdentifier>> acceptedAuthorityKeyIdentifiers;

    JsonValue toJson(JsonAllocator& alloc) const;
};

// FiltersJson: the list as one compact JSON array, present members only, in
// declaration order. Nothing when a text in it is not valid UTF-8.
std::optional<std::string> encodeFilters(const std::vector<Filter>& filters);

}  // namespace qb
