#pragma once
// The pairing link's QR code as a picture with one pixel per module, and the view that draws it crisply
// scaled on a white rounded square.

#include <optional>
#include <string_view>

#include <QImage>
#include <QWidget>

#include "apps/host/system/qr_matrix.hpp"

namespace velmor::hostui {

namespace QRCode {
// The code's modules as a picture, one pixel each (dark black, light white), without a quiet zone.
QImage image(const hostsystem::QRMatrix& matrix);
// The picture of a text's code at level M; none when the text does not fit a QR code.
std::optional<QImage> image(std::string_view text);
}  // namespace QRCode

// A `size` x `size` white square with the code inside an 8 px margin. Without a code (the link did not fit
// one) the square says so, and what to do instead.
class PairingCode final : public QWidget {
  public:
    // `instead`: what the owner can do without a code, where the square is shown.
    PairingCode(int size, QString instead, QWidget* parent = nullptr);
    void setCode(const std::optional<hostsystem::QRMatrix>& matrix);
    bool hasPicture() const { return !picture_.isNull(); }
    // The words shown in place of the code.
    QString missingText() const;

    QSize sizeHint() const override { return {size_, size_}; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int size_;
    QString instead_;
    std::optional<hostsystem::QRMatrix> matrix_;
    QImage picture_;
};

}  // namespace velmor::hostui
