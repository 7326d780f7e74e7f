#pragma once

#include <optional>
#include <string>

namespace qb {

struct Document {
    std::string documentId;
    std::string name;
    std::optional<std::string> downloadUrl;
    std::string unsignedHash;  // base64 without line breaks
    std::string signedHash;    // base64 as the signing provider returned it
};

}  // namespace qb
