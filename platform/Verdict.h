#pragma once

#include <memory>

#include "platform/Json.h"

namespace qb {

// What a reply handler gets: the HTTP status (0 when no HTTP reply arrived) and
// the parsed JSON, present only when the reply was accepted as JSON.
struct Verdict {
    int status = 0;
    std::shared_ptr<const JsonDocument> json;
};

}  // namespace qb
