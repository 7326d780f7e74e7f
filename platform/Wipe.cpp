/*
 * Clears secret bytes before memory is given back, for strings and for blocks from malloc.
 */
#include "platform/Wipe.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace qb {

void wipeText(std::string& text) {
    // Growing to the capacity never reallocates.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void wipingFree(void* block) {
    if (!block)
        return;
    // The usable size may exceed what was asked for, so the whole block is cleansed.
    OPENSSL_cleanse(block, malloc_usable_size(block));
    free(block);
}

void* wipingRealloc(void* block, size_t size) {
    if (!block)
        return malloc(size);
    const size_t held = malloc_usable_size(block);
    // A block already large enough is kept in place, leaving no copy elsewhere.
    if (size <= held)
        return block;
    void* grown = malloc(size);
    if (!grown)
        return nullptr;
    memcpy(grown, block, held);
    // The old block is cleansed once its bytes have been copied to the new one.
    wipingFree(block);
    return grown;
}

}  // namespace qb
