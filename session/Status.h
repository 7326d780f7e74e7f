#pragma once

#include <optional>
#include <string>

namespace qb {

// Outcome of the last service step: "OK" or "ERROR" set by the client, or the
// code the service sent.
struct Status {
    std::string code;
    std::optional<std::string> message;

    static Status error() { return Status{"ERROR", std::nullopt}; }
    static Status ok() { return Status{"OK", std::nullopt}; }
    bool isOK() const { return code == "OK"; }
};

}  // namespace qb
