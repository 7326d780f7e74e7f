#include "platform/WipingAllocator.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qb {

void* WipingAllocator::Malloc(size_t size) {
    // RapidJSON expects null for nothing, which malloc(0) need not give.
    return size ? std::malloc(size) : nullptr;
}

void* WipingAllocator::Realloc(void* block, size_t size, size_t newSize) {
    if (newSize == 0) {
        Free(block);
        return nullptr;
    }
    void* moved = std::malloc(newSize);
    // As realloc: on failure the old block stays as it was.
    if (moved && block) {
        std::memcpy(moved, block, std::min(size, newSize));
        Free(block);
    }
    return moved;
}

void WipingAllocator::Free(void* block) {
    if (!block)
        return;
    // All of it: the caller's idea of the size may be smaller than the block.
    OPENSSL_cleanse(block, malloc_usable_size(block));
    std::free(block);
}

}  // namespace qb
