#pragma once

#include <cstddef>

namespace qb {

// RapidJSON's base allocator for every JSON value of the client: each block is
// wiped before it goes back to the heap, so a parsed reply or a built request
// that held a token or a password leaves no copy in freed memory. Stateless:
// RapidJSON frees through the static Free.
class WipingAllocator {
  public:
    static constexpr bool kNeedFree = true;

    void* Malloc(size_t size);
    // A block that grows moves, and the old one is wiped.
    void* Realloc(void* block, size_t size, size_t newSize);
    static void Free(void* block);
};

}  // namespace qb
