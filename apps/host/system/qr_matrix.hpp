#pragma once
// A QR code of a text as a matrix of modules (libqrencode, error correction level M), free of any UI
// toolkit: the tray popover paints it, the terminal prints it with half blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::hostsystem {

class QRMatrix {
  public:
    // None when the text does not fit a QR code.
    static std::optional<QRMatrix> encode(std::string_view text);

    int size() const { return size_; }  // modules per side, without the quiet zone
    bool isDark(int x, int y) const { return modules_[static_cast<std::size_t>(y) * size_ + x] != 0; }

    // The code as terminal text: two module rows per line drawn with half blocks, dark modules as the
    // terminal's background, with a quiet zone of `margin` modules.
    std::string terminalText(int margin = 2) const;

    friend bool operator==(const QRMatrix&, const QRMatrix&) = default;

  private:
    int size_ = 0;
    std::vector<std::uint8_t> modules_;
};

}  // namespace velmor::hostsystem
