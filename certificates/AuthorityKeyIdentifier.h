#pragma once

#include <optional>
#include <string>

#include <rapidjson/document.h>

namespace qb {

struct AuthorityKeyIdentifier {
    std::optional<std::string> keyIdentifier;
    std::optional<std::string> authorityCertIssuer;
    std::optional<std::string> authorityCertSerialNumber;

    rapidjson::Value toJson(rapidjson::Document::AllocatorType& alloc) const;
};

}  // namespace qb
