#pragma once

#include <string>

namespace qb {

// The service's progress of a session, as its last state reply gave it.
struct State {
    std::string code;
};

}  // namespace qb
