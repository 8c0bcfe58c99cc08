/*
 * Turns a QR matrix into a small grey picture once, when the code changes, and scales that picture
 * up at each paint. A null picture is the sign that there is no code, and painting then draws
 * words instead.
 */
#include "apps/host/ui/pairing_code.hpp"

#include <QPainter>

#include "apps/host/ui/controls.hpp"

namespace velmor::hostui {

namespace QRCode {

QImage image(const hostsystem::QRMatrix& matrix) {
    const int side = matrix.size();
    QImage picture(side, side, QImage::Format_Grayscale8);
    for (int y = 0; y < side; ++y) {
        // Each row is fetched by scanLine() because QImage pads rows to four bytes: a 21-module
        // code has 24-byte rows, so one running pointer would drift.
        uchar* line = picture.scanLine(y);
        for (int x = 0; x < side; ++x) line[x] = matrix.isDark(x, y) ? 0 : 255;
    }
    return picture;
}

std::optional<QImage> image(std::string_view text) {
    auto matrix = hostsystem::QRMatrix::encode(text);
    if (!matrix) return std::nullopt;
    return image(*matrix);
}

}  // namespace QRCode

PairingCode::PairingCode(int size, QString instead, QWidget* parent)
    : QWidget(parent), size_(size), instead_(std::move(instead)) {
    setFixedSize(size, size);
    setAccessibleName(missingText());
}

QString PairingCode::missingText() const {
    return QStringLiteral("No code can be shown: this pairing link is too long for one. ") + instead_;
}

void PairingCode::setCode(const std::optional<hostsystem::QRMatrix>& matrix) {
    // Owners may call this on every refresh; an equal code costs no new picture and no repaint.
    if (matrix == matrix_) return;
    matrix_ = matrix;
    picture_ = matrix ? QRCode::image(*matrix) : QImage();
    setAccessibleName(matrix ? QStringLiteral("Pairing code") : missingText());
    update();
}

void PairingCode::paintEvent(QPaintEvent*) {
    if (picture_.isNull()) {
        paintPanel(this);
        QPainter painter(this);
        painter.setFont(Theme::row());
        painter.setPen(Theme::textSoft);
        painter.drawText(rect().adjusted(20, 20, -20, -20), Qt::AlignCenter | Qt::TextWordWrap, missingText());
        return;
    }
    paintPanel(this, Qt::white);
    QPainter painter(this);
    // Nearest-neighbour scaling keeps every module a sharp square.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // At 240 px the code gets 240 - 16 = 224 px, so 29 modules are about 7.7 px each.
    painter.drawImage(QRectF(rect().adjusted(8, 8, -8, -8)), picture_);
}

}  // namespace velmor::hostui
