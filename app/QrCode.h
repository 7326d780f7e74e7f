#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// One QR symbol made by libqrencode: width × width modules, without the quiet
// zone around it.
class QrCode {
  public:
    enum class Level { L, M, Q, H };

    // Encodes the bytes in byte mode at the level, in the smallest version
    // that holds them. Nothing, with the reason in error, when they do not fit
    // into any version or the encoder fails.
    static std::optional<QrCode> encode(std::string_view bytes, Level level,
                                        std::string* error = nullptr);

    int version() const { return version_; }
    int width() const { return width_; }
    // True for a dark module; x and y must lie inside the symbol.
    bool dark(int x, int y) const {
        return modules_[static_cast<size_t>(y) * static_cast<size_t>(width_) +
                        static_cast<size_t>(x)];
    }

  private:
    int version_ = 0;
    int width_ = 0;
    std::vector<bool> modules_;
};

}  // namespace qb
