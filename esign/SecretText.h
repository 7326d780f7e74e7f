#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace esign {

// A secret (a PIN) held in one buffer of its own that is overwritten with zeros
// before it is released, so no copy of it outlives its use.
class SecretText {
  public:
    SecretText() = default;
    ~SecretText() { clear(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    // Takes the bytes of source and wipes source (also when taking fails).
    void takeFrom(std::string& source);
    // Wipes and releases the secret; it is absent afterwards.
    void clear();

    bool present() const { return bytes_ != nullptr; }
    // NUL-terminated; null when absent.
    const char* data() const { return bytes_.get(); }
    size_t size() const { return size_; }

  private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
};

// Overwrites every byte of text with zeros.
void wipe(std::string& text);

}  // namespace esign
