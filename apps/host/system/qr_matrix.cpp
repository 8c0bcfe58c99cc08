#include "apps/host/system/qr_matrix.hpp"

#include <memory>

#include <qrencode.h>

namespace velmor::hostsystem {

std::optional<QRMatrix> QRMatrix::encode(std::string_view text) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                          0, QR_ECLEVEL_M),
        QRcode_free);
    if (!code) return std::nullopt;
    QRMatrix matrix;
    matrix.size_ = code->width;
    matrix.modules_.resize(static_cast<std::size_t>(code->width) * code->width);
    for (std::size_t i = 0; i < matrix.modules_.size(); ++i) matrix.modules_[i] = code->data[i] & 1;
    return matrix;
}

std::string QRMatrix::terminalText(int margin) const {
    // Light modules are drawn (full, upper or lower block), dark ones left as the terminal's background, so
    // the code reads on a dark terminal; the quiet zone is light.
    const int total = size_ + 2 * margin;
    auto light = [&](int x, int y) {
        x -= margin;
        y -= margin;
        if (x < 0 || y < 0 || x >= size_ || y >= size_) return true;
        return !isDark(x, y);
    };
    std::string text;
    for (int y = 0; y < total; y += 2) {
        for (int x = 0; x < total; ++x) {
            const bool top = light(x, y);
            const bool bottom = y + 1 < total ? light(x, y + 1) : false;
            if (top && bottom)
                text += "\u2588";
            else if (top)
                text += "\u2580";
            else if (bottom)
                text += "\u2584";
            else
                text += " ";
        }
        text += '\n';
    }
    return text;
}

}  // namespace velmor::hostsystem
