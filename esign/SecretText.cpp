/*
 * Copies a PIN into its own NUL-terminated buffer, wiping the source string, and cleanses that
 * buffer before releasing it.
 */
#include "esign/SecretText.h"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/Wipe.h"

namespace esign {

void wipe(std::string& text) {
    qb::wipeText(text);
}

void SecretText::takeFrom(std::string& source) {
    // Any earlier secret is wiped before it is replaced.
    clear();
    try {
        bytes_ = std::make_unique<char[]>(source.size() + 1);
    } catch (...) {
        wipe(source);
        throw;
    }
    memcpy(bytes_.get(), source.data(), source.size());
    bytes_[source.size()] = '\0';
    size_ = source.size();
    wipe(source);
}

void SecretText::clear() {
    // size_ + 1 also covers the terminator written by takeFrom.
    if (bytes_)
        OPENSSL_cleanse(bytes_.get(), size_ + 1);
    bytes_.reset();
    size_ = 0;
}

}  // namespace esign
