#include "platform/WipingAllocator.h"

#include <cstdlib>

#include "platform/Wipe.h"

namespace qb {

void* WipingAllocator::Malloc(size_t size) {
    // RapidJSON expects null for nothing, which malloc(0) need not give.
    return size ? std::malloc(size) : nullptr;
}

void* WipingAllocator::Realloc(void* block, size_t, size_t newSize) {
    if (newSize == 0) {
        Free(block);
        return nullptr;
    }
    return wipingRealloc(block, newSize);
}

void WipingAllocator::Free(void* block) {
    wipingFree(block);
}

}  // namespace qb
