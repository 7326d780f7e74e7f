#include "platform/Wipe.h"

#include <openssl/crypto.h>

namespace qb {

void wipeText(std::string& text) {
    // Growing to the capacity never reallocates.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace qb
