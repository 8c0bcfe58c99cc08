/*
 * Checks the conversion of 4-byte pixels into separate luma and chroma planes, with scaling where
 * the sizes differ. Solid colours make the expected values independent of position, while a noisy
 * picture compares conversion in one pass with conversion in bands. Planes are addressed through
 * their strides, because a row can be longer than its visible part. Input that cannot hold the
 * stated picture must be refused with false.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "kit/video/picture_converter.hpp"

namespace velmor::video {
namespace {

std::vector<std::uint8_t> solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> bgr0(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (std::size_t i = 0; i < bgr0.size(); i += 4) {
    // Bytes are stored blue first, then green and red, with an unused fourth byte.
    bgr0[i] = b;
    bgr0[i + 1] = g;
    bgr0[i + 2] = r;
    bgr0[i + 3] = 0;
  }
  return bgr0;
}

TEST(PictureConverter, UsesBt601LimitedRange) {
  struct Case {
    std::uint8_t r, g, b;
    int y, u, v;
  };
  // BT.709 would give red a luma of 63; BT.601 gives 82.
  for (const Case c : {Case{255, 0, 0, 82, 90, 240}, Case{0, 255, 0, 145, 54, 34}, Case{0, 0, 255, 41, 240, 110},
                       Case{255, 255, 255, 235, 128, 128}, Case{0, 0, 0, 16, 128, 128}}) {
    const auto pixels = solid(64, 32, c.r, c.g, c.b);
    PictureConverter converter(64, 32);
    PlanarPicture out;
    // The planes are indexed below, so the test has to stop here if the conversion failed.
    ASSERT_TRUE(converter.convert(PixelBuffer{64, 32, 64 * 4, pixels}, out));
    EXPECT_NEAR(out.y[10 * static_cast<std::size_t>(out.strideY) + 10], c.y, 2) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    // Chroma has half the width and height, so sample 5, 5 belongs to the luma at 10, 10.
    EXPECT_NEAR(out.u[5 * static_cast<std::size_t>(out.strideUV) + 5], c.u, 2);
    EXPECT_NEAR(out.v[5 * static_cast<std::size_t>(out.strideUV) + 5], c.v, 2);
  }
}

// Over the visible part of a plane; the row padding is scratch space for the converter.
int largestDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int width, int height,
                      int stride) {
  int most = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto i = static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(x);
      most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    }
  }
  return most;
}

TEST(PictureConverter, BandsMatchOnePass) {
  const int w = 200, h = 150;  // 150 rows: bands of uneven split
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  // Repeatable noise: neighbouring pixels differ strongly, so a mistake at a band edge is not
  // hidden as it would be in a flat picture.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  PlanarPicture one, banded;
  PictureConverter single(w, h, 1), parallel(w, h, 3);
  ASSERT_TRUE(single.convert(PixelBuffer{w, h, w * 4, pixels}, one));
  ASSERT_TRUE(parallel.convert(PixelBuffer{w, h, w * 4, pixels}, banded));
  EXPECT_EQ(largestDifference(one.y, banded.y, w, h, one.strideY), 0);
  // The chroma filter sees the neighbouring row only across a seam: at most one level apart there.
  EXPECT_LE(largestDifference(one.u, banded.u, w / 2, h / 2, one.strideUV), 1);
  EXPECT_LE(largestDifference(one.v, banded.v, w / 2, h / 2, one.strideUV), 1);
}

TEST(PictureConverter, ScalesOtherSizesAndRefusesShortBuffers) {
  const auto pixels = solid(100, 50, 255, 255, 255);
  PictureConverter converter(64, 32, 2);
  PlanarPicture out;
  ASSERT_TRUE(converter.convert(PixelBuffer{100, 50, 100 * 4, pixels}, out));
  EXPECT_EQ(out.width, 64);
  EXPECT_EQ(out.height, 32);
  // This is the bottom right visible pixel, so it also shows that the last band was written to its
  // end.
  EXPECT_NEAR(out.y[31 * static_cast<std::size_t>(out.strideY) + 63], 235, 2);
  // One row short: 19,600 bytes where 50 rows of 400 need 20,000.
  const std::vector<std::uint8_t> shortBuffer(100 * 4 * 49);
  EXPECT_FALSE(converter.convert(PixelBuffer{100, 50, 100 * 4, shortBuffer}, out));
  EXPECT_FALSE(converter.convert(PixelBuffer{100, 50, 100 * 3, pixels}, out)) << "rows shorter than 4 bytes a pixel";
  EXPECT_FALSE(converter.convert(PixelBuffer{0, 50, 0, pixels}, out));
}

}  // namespace
}  // namespace velmor::video
