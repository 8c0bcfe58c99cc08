/*
 * Checks how an encoded frame is cut into datagrams and how 32-bit frame numbers are extended to
 * 64 bits. A generated frame goes through the packetizer, and the fragments are joined again and
 * compared with the frame's own header and payload. The limits are tried on both sides of each
 * boundary through a static count that takes sizes alone, so those cases need no real payload. The
 * unwrapper keeps state between calls, so the order of its calls is part of each expectation.
 */
#include <gtest/gtest.h>

#include "kit/video/encoded_frame.hpp"

namespace velmor::video {
namespace {

using protocol::VideoCodec;
using E = VideoPacketizationError;

EncodedFrame frameOf(std::size_t payload, std::uint32_t number = 7) {
  EncodedFrame f{number, 123'456, true, VideoCodec::h264, std::vector<std::uint8_t>(payload)};
  // The factor is odd, so the pattern repeats only after 256 bytes and slices joined in the wrong
  // order show up in the payload comparison.
  for (std::size_t i = 0; i < payload; ++i) f.payload[i] = static_cast<std::uint8_t>(i * 31 + 5);
  return f;
}

// Joins the slices back and checks every fragment header.
std::vector<std::uint8_t> reassemble(const std::vector<std::vector<std::uint8_t>>& fragments, std::uint32_t number) {
  std::vector<std::uint8_t> stream;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const auto h = protocol::VideoFragmentHeader::decode(fragments[i]);
    EXPECT_EQ(h.frameNumber, number);
    EXPECT_EQ(h.fragmentIndex, i);
    EXPECT_EQ(h.fragmentCount, fragments.size());
    // Each fragment starts with an 8-byte header of its own, which must be skipped to get the
    // frame stream back.
    stream.insert(stream.end(), fragments[i].begin() + 8, fragments[i].end());
  }
  return stream;
}

TEST(FramePacketizer, CutsTheFrameStreamIntoFullFragmentsAndARest) {
  struct Case {
    std::size_t payload;
    int budget;
    std::size_t fragments;
    std::size_t lastLength;
  };
  // The stream is an 18-byte frame header plus the payload, and a fragment carries budget - 8
  // bytes of it. With 1141 bytes the stream is 1159 long, one more than the 1158 that fit, so a
  // second fragment of 8 + 1 = 9 bytes follows.
  for (const Case c : {Case{0, 1166, 1, 26}, Case{1140, 1166, 1, 1166}, Case{1141, 1166, 2, 9},
                       Case{5000, 1166, 5, 8 + 5018 - 4 * 1158}, Case{1, 27, 1, 27}, Case{2, 27, 2, 9}}) {
    const auto frame = frameOf(c.payload);
    const auto fragments = FramePacketizer(c.budget).fragments(frame);
    ASSERT_EQ(fragments.size(), c.fragments) << c.payload;
    for (std::size_t i = 0; i + 1 < fragments.size(); ++i) EXPECT_EQ(fragments[i].size(), static_cast<std::size_t>(c.budget));
    EXPECT_EQ(fragments.back().size(), c.lastLength) << c.payload;
    const auto stream = reassemble(fragments, frame.frameNumber);
    const auto header = protocol::VideoFrameHeader::decode(stream);
    EXPECT_EQ(header, frame.header());
    EXPECT_EQ(header.payloadLength, c.payload);
    EXPECT_EQ(std::vector<std::uint8_t>(stream.begin() + 18, stream.end()), frame.payload);
  }
}

TEST(FramePacketizer, LimitsInTheirOrder) {
  struct Case {
    std::int64_t payload;
    int budget;
    std::optional<E> error;
    int count;
  };
  // The smallest budget is 27: 8 + 18 header bytes and one payload byte. It leaves 19 stream bytes
  // per fragment, so 65,535 fragments hold 1,245,165 bytes, or 1,245,147 without the frame header.
  const std::vector<Case> cases{
      {16'777'216, 1166, std::nullopt, 14'489},
      {16'777'217, 1166, E::payloadTooLarge(16'777'217, 16'777'216), 0},
      {16'777'217, 10, E::payloadTooLarge(16'777'217, 16'777'216), 0},  // payload checked first
      {10, 26, E::datagramSizeTooSmall(26, 27), 0},
      {1'245'147, 27, std::nullopt, 65'535},
      {1'245'148, 27, E::tooManyFragments(65'536, 65'535), 0},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(FramePacketizer::fragmentCount(c.payload, c.budget), c.count) << c.payload;
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_FALSE(c.error) << c.payload;
    } catch (const E& e) {
      ASSERT_TRUE(c.error) << c.payload;
      EXPECT_EQ(e, *c.error) << c.payload;
    }
  }
  EXPECT_THROW(FramePacketizer(26), E);
  EXPECT_EQ(FramePacketizer(27).maxDatagramSize(), 27);
  EncodedFrame huge{1, 0, false, VideoCodec::hevc, std::vector<std::uint8_t>(16'777'217)};
  EXPECT_THROW(huge.header(), E);
}

TEST(EncodedFrame, EqualityComparesThePayloadBytes) {
  auto a = frameOf(10);
  auto b = a;
  EXPECT_EQ(a, b);
  b.payload[9] ^= 1;
  EXPECT_NE(a, b);
}

TEST(FrameNumberUnwrapper, ExtendsAndWraps) {
  FrameNumberUnwrapper u;
  // The first number is placed one full 2^32 range up, which leaves room for older numbers to
  // unwrap below it without going under zero.
  EXPECT_EQ(u.unwrap(5), 4'294'967'301u);
  EXPECT_EQ(u.unwrap(7), 4'294'967'303u);
  EXPECT_EQ(u.unwrap(6), 4'294'967'302u);
  EXPECT_EQ(u.highest(), 4'294'967'303u);

  FrameNumberUnwrapper w;
  EXPECT_EQ(w.unwrap(0xffff'ffffu), 0x1'ffff'ffffu);
  EXPECT_EQ(w.unwrap(0), 0x2'0000'0000u) << "wraps forward";
  EXPECT_EQ(w.unwrap(0x8000'0000u), 0x2'0000'0000u - 0x8000'0000u) << "a step of exactly 2^31 counts as backwards";

  FrameNumberUnwrapper low;
  low.unwrap(0);
  EXPECT_EQ(low.unwrap(0x8000'0001u), 0x1'0000'0000u - 0x7fff'ffffu);
}

}  // namespace
}  // namespace velmor::video
