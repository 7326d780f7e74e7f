#include "esign/SecretText.h"

#include <openssl/crypto.h>

#include <cstring>

namespace esign {

void wipe(std::string& text) {
    // The whole capacity: a longer text may have been stored in it before.
    // Growing to the capacity never reallocates.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void SecretText::takeFrom(std::string& source) {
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
    if (bytes_)
        OPENSSL_cleanse(bytes_.get(), size_ + 1);
    bytes_.reset();
    size_ = 0;
}

}  // namespace esign
