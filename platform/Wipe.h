#pragma once

#include <cstddef>
#include <string>

namespace qb {

// Overwrites every byte of text's buffer, its whole capacity, with zeros and
// leaves text empty: a longer text may have been stored there before.
void wipeText(std::string& text);

// The C library's free and realloc, with each block wiped, its whole usable
// size, before it goes back to the heap: for libraries that copy secrets into
// blocks of their own. A block that grows moves, and the old one is wiped.
void wipingFree(void* block);
void* wipingRealloc(void* block, size_t size);

}  // namespace qb
