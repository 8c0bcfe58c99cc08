/*
 * Tests the sealing and opening of video flow datagrams and the replay window behind the opener. A
 * sealer derives its key from flow key, flow ID and direction, then spends one counter per
 * datagram; the opener checks length, flow ID and tag before the counter may touch its window. The
 * tests rebuild a datagram from the primitives, push sizes and counters to their limits, and
 * confirm that a refused datagram changes nothing. Sealers and openers carry state, so the order
 * of calls within a test matters.
 */
#include "kit/protocol/video_datagram_sealer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

namespace velmor::protocol {

// Sets the next counter directly, so tests can reach the end of the 64-bit counter space or give
// different directions the same counter without sealing their way there.
struct VideoDatagramSealerTestAccess {
    static VideoDatagramSealer startingAt(std::span<const std::uint8_t> key, std::uint32_t flow,
                                          VideoFlowDirection direction, std::uint64_t next) {
        VideoDatagramSealer sealer(key, flow, direction);
        sealer.nextCounter_ = next;
        return sealer;
    }
};

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = VideoDatagramRejection::Kind;

// 32 bytes from 0xa0 to 0xbf, each one different, so a key that is cut or reordered on the way
// cannot go unnoticed.
const Bytes flowKey = [] {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
    return key;
}();
// Four different bytes, which makes the byte order visible in the header.
constexpr std::uint32_t flowID = 0x01020304;

// Gives nothing when the datagram opens, and in that case the opener has recorded its counter, so
// the same datagram counts as replayed afterwards. Exceptions of other types pass through.
std::optional<Kind> rejectionOf(VideoDatagramOpener& opener, const Bytes& datagram) {
    try {
        opener.open(datagram);
    } catch (const VideoDatagramRejection& r) {
        return r.kind();
    }
    return std::nullopt;
}

// A call that gives nothing has sealed the plaintext and used up a counter of the sealer.
std::optional<VideoDatagramSealError> sealErrorOf(VideoDatagramSealer& sealer, const Bytes& plaintext) {
    try {
        sealer.seal(plaintext);
    } catch (const VideoDatagramSealError& e) {
        return e;
    }
    return std::nullopt;
}

TEST(VideoFlowDirectionTest, RawValuesCountersAndLabels) {
    EXPECT_FALSE(videoFlowDirectionFromRaw(0));
    EXPECT_FALSE(videoFlowDirectionFromRaw(5));
    std::set<std::string_view> labels;
    // Raw values run from 1 to 4 in the order of allVideoFlowDirections, and the conversion must
    // agree both ways; 0 and 5 lie just outside.
    std::uint8_t raw = 1;
    for (auto direction : allVideoFlowDirections) {
        EXPECT_EQ(videoFlowDirectionFromRaw(raw), direction);
        EXPECT_EQ(static_cast<std::uint8_t>(direction), raw++);
        labels.insert(keyLabel(direction));
    }
    EXPECT_EQ(labels.size(), 4u);
    EXPECT_EQ(keyLabel(VideoFlowDirection::hostToClient).size(), 35u);
    EXPECT_EQ(keyLabel(VideoFlowDirection::clientToHost).size(), 35u);
    EXPECT_EQ(keyLabel(VideoFlowDirection::hostPathChallenge).size(), 40u);
    EXPECT_EQ(keyLabel(VideoFlowDirection::hostAudio).size(), 31u);
    // The label is the HKDF info input. If a flow label equalled one of these, the same secret and
    // salt would give one key for two purposes.
    for (auto label : {ReachDerivation::knockKeyLabel, ReachDerivation::replyKeyLabel, ReachDerivation::voruIDLabel,
                       ReachDerivation::voruSecretLabel, ReachDerivation::routeKeyLabel}) {
        EXPECT_FALSE(labels.contains(label));
    }
}

// The datagram is built from the primitives alone: HKDF(flow key, salt = flow ID, info = label), nonce =
// direction, three zeros, counter, and the 12-byte header as associated data.
TEST(VideoDatagramSealerTest, LayoutFollowsFromThePrimitives) {
    for (auto direction : allVideoFlowDirections) {
        VideoDatagramSealer sealer(flowKey, flowID, direction);
        const Bytes plaintext{1, 2, 3, 4, 5};
        const auto datagram = sealer.seal(plaintext);
        const std::uint64_t counter = firstCounter(direction);

        // The flow ID takes four bytes and the counter eight, both big-endian, which makes the
        // 12-byte header.
        Bytes header{1, 2, 3, 4};
        const auto counterBytes = ReachBytes::u64(counter);
        header.insert(header.end(), counterBytes.begin(), counterBytes.end());
        const auto label = keyLabel(direction);
        const auto key = ReachCrypto::hkdf(flowKey, Bytes{1, 2, 3, 4},
                                           Bytes(label.begin(), label.end()), 32);
        // The nonce is 4 + 8 = 12 bytes. The direction sits in its first byte, and the counter
        // makes it new for each datagram under the same key.
        Bytes nonce{static_cast<std::uint8_t>(direction), 0, 0, 0};
        nonce.insert(nonce.end(), counterBytes.begin(), counterBytes.end());
        Bytes expected = header;
        // The header travels in the open, but as associated data it is covered by the tag, so a
        // changed flow ID or counter makes opening fail.
        const auto sealed = ReachCrypto::seal(key, nonce, plaintext, header);
        ASSERT_TRUE(sealed);
        expected.insert(expected.end(), sealed->begin(), sealed->end());
        EXPECT_EQ(datagram, expected) << name(direction);
        EXPECT_EQ(sealer.nextCounter(), counter + 1);
    }
}

TEST(VideoDatagramSealerTest, SizeLimits) {
    struct Case {
        std::size_t plaintext;
        std::optional<std::size_t> datagram;  // nothing: plaintextTooLarge
    };
    // Sealing adds 28 bytes, 12 of header and 16 of tag. 1172 + 28 fills the 1200-byte datagram
    // exactly, and 1173 would need 1201.
    const Case cases[] = {{0, 28}, {1, 29}, {1172, 1200}, {1173, std::nullopt}, {65536, std::nullopt}};
    for (const auto& c : cases) {
        VideoDatagramSealer sealer(flowKey, flowID, VideoFlowDirection::hostToClient);
        VideoDatagramOpener opener(flowKey, flowID, VideoFlowDirection::hostToClient, 64);
        const Bytes plaintext(c.plaintext, 0x5c);
        if (c.datagram) {
            const auto datagram = sealer.seal(plaintext);
            EXPECT_EQ(datagram.size(), *c.datagram);
            EXPECT_EQ(opener.open(datagram).plaintext, plaintext);
        } else {
            // The error carries the actual size and the limit, and the size check has to come
            // before the counter is taken.
            EXPECT_EQ(sealErrorOf(sealer, plaintext), VideoDatagramSealError::plaintextTooLarge(c.plaintext, 1172));
            EXPECT_EQ(sealer.nextCounter(), 0u) << "a refused seal leaves the counter";
        }
    }
}

TEST(VideoDatagramSealerTest, CounterSpaceEndsAndSoundHalf) {
    // Sound starts in the top half and is told apart before opening; video starts at 0.
    VideoDatagramSealer audio(flowKey, flowID, VideoFlowDirection::hostAudio);
    VideoDatagramSealer video(flowKey, flowID, VideoFlowDirection::hostToClient);
    const auto sound = audio.seal(Bytes{5});
    const auto picture = video.seal(Bytes{1});
    EXPECT_EQ(Bytes(sound.begin() + 4, sound.begin() + 12), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(VideoFlowWire::isSound(sound));
    EXPECT_FALSE(VideoFlowWire::isSound(picture));
    // 11 bytes do not contain a whole header, so the answer is no although the counter bytes
    // present are 0xff. The next line shows that a bare 12-byte header is enough and that the top
    // bit of byte 4 decides.
    EXPECT_FALSE(VideoFlowWire::isSound(Bytes(11, 0xff)));
    EXPECT_TRUE(VideoFlowWire::isSound(Bytes{0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}));

    // The last counter ever used is 2^64 - 2.
    auto last = VideoDatagramSealerTestAccess::startingAt(flowKey, flowID, VideoFlowDirection::hostAudio, ~0ull - 1);
    // One counter is left, 2^64 - 2. After it the next counter is 2^64 - 1, which marks the sealer
    // as exhausted and is not used, so the counter cannot wrap and repeat a nonce.
    EXPECT_FALSE(last.isExhausted());
    const auto final = last.seal(Bytes{9});
    EXPECT_TRUE(last.isExhausted());
    EXPECT_EQ(sealErrorOf(last, Bytes{9}), VideoDatagramSealError::counterExhausted());
    EXPECT_EQ(last.nextCounter(), ~0ull);
    // 64 bytes are plenty for the 29 needed, so the exception below comes from the counter and not
    // from the buffer.
    Bytes buffer(64);
    EXPECT_THROW(last.seal(Bytes{9}, buffer), VideoDatagramSealError);

    VideoDatagramOpener opener(flowKey, flowID, VideoFlowDirection::hostAudio, 256);
    const auto opened = opener.open(final);
    EXPECT_EQ(opened.counter, ~0ull - 1);
    EXPECT_TRUE(opened.isNewest);
    // The first sound datagram is genuine, but its counter 2^63 lies far below a window of 256
    // that ends at 2^64 - 2.
    EXPECT_EQ(rejectionOf(opener, sound), Kind::tooOld);
}

TEST(VideoDatagramSealerTest, SealIntoCallerBufferInPlace) {
    VideoDatagramSealer sealer(flowKey, flowID, VideoFlowDirection::clientToHost);
    VideoDatagramSealer reference(flowKey, flowID, VideoFlowDirection::clientToHost);
    Bytes buffer(1200);
    const Bytes plaintext(300, 0x33);
    // The plaintext is placed where the ciphertext will go, behind room for the 12-byte header, so
    // input and output overlap at the same offset.
    std::copy(plaintext.begin(), plaintext.end(), buffer.begin() + 12);
    const auto length = sealer.seal(std::span(buffer).subspan(12, plaintext.size()), buffer);
    EXPECT_EQ(length, 328u);
    buffer.resize(length);
    // Equal key, direction and counter give equal bytes, so a second sealer working with its own
    // buffers serves as the reference for the in-place result.
    EXPECT_EQ(buffer, reference.seal(plaintext));

    // One byte short of the 328 needed. The refusal must leave the counter at 1, just as an
    // oversized plaintext does.
    Bytes small(327);
    EXPECT_EQ(sealer.nextCounter(), 1u);
    EXPECT_THROW(sealer.seal(plaintext, small), VideoDatagramSealError);
    EXPECT_EQ(sealer.nextCounter(), 1u);

    VideoDatagramOpener opener(flowKey, flowID, VideoFlowDirection::clientToHost, 64);
    VideoDatagramOpener::Opened opened;
    // Opens in place over the same offset; an empty return means success. The output span is 316
    // bytes and also covers the tag, so plaintextLength tells where the 300 bytes of plaintext
    // end.
    EXPECT_EQ(opener.openInto(buffer, std::span(buffer).subspan(12), opened), std::nullopt);
    EXPECT_EQ(opened.plaintextLength, 300u);
    EXPECT_EQ(Bytes(buffer.begin() + 12, buffer.begin() + 312), plaintext);
}

TEST(VideoDatagramOpenerTest, RejectionsInOrder) {
    VideoDatagramSealer sealer(flowKey, flowID, VideoFlowDirection::hostToClient);
    const auto good = sealer.seal(Bytes(40, 1));
    // Rewrites only the first and last ID bytes, which is enough to make each ID used below differ
    // from flowID.
    auto withFlow = [](Bytes d, std::uint32_t id) {
        d[0] = static_cast<std::uint8_t>(id >> 24);
        d[3] = static_cast<std::uint8_t>(id);
        return d;
    };
    // Flips a single bit. Byte 11 is the last counter byte, 12 the first ciphertext byte, and the
    // final byte belongs to the tag.
    auto flipped = [](Bytes d, std::size_t at) {
        d[at] ^= 0x01;
        return d;
    };
    Bytes foreignGarbage(100, 0xee);  // wrong flow and no valid tag: rejected before any cryptography
    struct Case {
        const char* name;
        Bytes datagram;
        Kind kind;
    };
    // Several rows break more than one rule and show which check comes first: length, then flow
    // ID, then the tag. The truncated row has 67 of 68 bytes, a permitted length, so only the tag
    // can expose it.
    const Case cases[] = {
        {"27 bytes", Bytes(27, 1), Kind::badLength},
        {"1201 bytes", Bytes(1201, 1), Kind::badLength},
        {"short with wrong flow", withFlow(Bytes(27, 0), 9), Kind::badLength},
        {"wrong flow", withFlow(good, 0x01020399), Kind::wrongFlow},
        {"foreign garbage", foreignGarbage, Kind::wrongFlow},
        {"counter byte", flipped(good, 11), Kind::authenticationFailed},
        {"ciphertext byte", flipped(good, 12), Kind::authenticationFailed},
        {"tag byte", flipped(good, good.size() - 1), Kind::authenticationFailed},
        {"truncated", Bytes(good.begin(), good.end() - 1), Kind::authenticationFailed},
    };
    for (const auto& c : cases) {
        // A new opener per row, so that an empty highestCounter and the later success of good at
        // counter 0 show the effect of this one rejection.
        VideoDatagramOpener opener(flowKey, flowID, VideoFlowDirection::hostToClient, 64);
        EXPECT_EQ(rejectionOf(opener, c.datagram), c.kind) << c.name;
        EXPECT_EQ(opener.highestCounter(), std::nullopt) << c.name;
        EXPECT_EQ(opener.open(good).counter, 0u) << c.name << ": the rejection left no trace";
    }
}

TEST(VideoDatagramOpenerTest, DirectionsAndFlowsAreSeparate) {
    for (auto sealing : allVideoFlowDirections) {
        VideoDatagramSealer sealer(flowKey, flowID, sealing);
        // Same header bytes for every direction: counter 0 for all.
        auto sealer0 = VideoDatagramSealerTestAccess::startingAt(flowKey, flowID, sealing, 0);
        const auto datagram = sealer0.seal(Bytes{7, 7, 7});
        // Runs all 16 pairs of directions. Key label and nonce both depend on the direction, so a
        // datagram opens only under the one it was sealed for, even with the same flow ID and
        // counter.
        for (auto opening : allVideoFlowDirections) {
            VideoDatagramOpener opener(flowKey, flowID, opening, 64);
            if (opening == sealing) {
                EXPECT_EQ(opener.open(datagram).plaintext, (Bytes{7, 7, 7}));
            } else {
                EXPECT_EQ(rejectionOf(opener, datagram), Kind::authenticationFailed)
                    << name(sealing) << " opened as " << name(opening);
            }
        }
    }
    // Another flow with the same key has other keys: same flow ID in the header cannot help.
    VideoDatagramSealer other(flowKey, flowID + 1, VideoFlowDirection::hostToClient);
    auto datagram = other.seal(Bytes{1});
    datagram[3] = 0x04;  // claim the first flow's ID
    VideoDatagramOpener opener(flowKey, flowID, VideoFlowDirection::hostToClient, 64);
    EXPECT_EQ(rejectionOf(opener, datagram), Kind::authenticationFailed);
}

TEST(VideoDatagramOpenerTest, ReplayWindowAcceptsEachCounterOnce) {
    std::vector<Bytes> datagrams;
    VideoDatagramSealer sealer(flowKey, flowID, VideoFlowDirection::hostToClient);
    // Sealing in order from counter 0 makes the index equal to the counter, up to 300. The payload
    // is the low byte of the index, so 300 carries 44.
    for (int i = 0; i <= 300; ++i) datagrams.push_back(sealer.seal(Bytes{static_cast<std::uint8_t>(i)}));

    VideoDatagramOpener opener(flowKey, flowID, VideoFlowDirection::hostToClient, 64);
    struct Step {
        std::uint64_t counter;
        std::optional<Kind> rejection;
        bool isNewest;
    };
    // Once 300 is in, a window of 64 reaches back to 237, and 300 - 64 = 236 is too old. Late
    // counters inside it open once, with isNewest false. Counter 5 is first refused as replayed
    // and later as tooOld, because the window has moved past it and no longer remembers it.
    const Step steps[] = {
        {5, std::nullopt, true},   {5, Kind::replayed, false},   {3, std::nullopt, false},
        {3, Kind::replayed, false}, {300, std::nullopt, true},  {236, Kind::tooOld, false},
        {237, std::nullopt, false}, {237, Kind::replayed, false}, {299, std::nullopt, false},
        {5, Kind::tooOld, false},   {300, Kind::replayed, false},
    };
    for (const auto& s : steps) {
        if (s.rejection) {
            EXPECT_EQ(rejectionOf(opener, datagrams[s.counter]), s.rejection) << s.counter;
        } else {
            const auto opened = opener.open(datagrams[s.counter]);
            EXPECT_EQ(opened.counter, s.counter);
            EXPECT_EQ(opened.isNewest, s.isNewest) << s.counter;
            EXPECT_EQ(opened.plaintext, Bytes{static_cast<std::uint8_t>(s.counter)});
        }
    }
    // Late and refused datagrams must not lower or raise the highest counter.
    EXPECT_EQ(opener.highestCounter(), 300u);
}

TEST(VideoDatagramOpenerTest, ForgedHighCounterDoesNotMoveTheWindow) {
    VideoDatagramSealer sealer(flowKey, flowID, VideoFlowDirection::clientToHost);
    const auto first = sealer.seal(Bytes{1});
    const auto second = sealer.seal(Bytes{2});
    VideoDatagramOpener opener(flowKey, flowID, VideoFlowDirection::clientToHost, 4096);
    EXPECT_TRUE(opener.open(first).isNewest);

    Bytes forged = first;
    // Overwrites the eight counter bytes with a huge value while the tag stays that of counter 0.
    for (int i = 4; i < 12; ++i) forged[static_cast<std::size_t>(i)] = 0x7f;
    EXPECT_EQ(rejectionOf(opener, forged), Kind::authenticationFailed);
    EXPECT_EQ(opener.highestCounter(), 0u);
    // Had the forged counter been recorded before the tag was checked, the window would lie far
    // above 1 and this genuine datagram would be refused as too old.
    const auto opened = opener.open(second);
    EXPECT_EQ(opened.counter, 1u);
    EXPECT_TRUE(opened.isNewest);
}

TEST(ReplayWindowTest, SizeFromRequest) {
    struct Case {
        std::int64_t requested;
        std::uint64_t size;
    };
    // Sizes are rounded up to a multiple of 64, with 64 as the minimum: 65 gives 128, and 4097
    // gives 65 * 64 = 4160. The largest request must end at maxSize, so the rounding must not
    // overflow on it.
    const Case cases[] = {{-7, 64},   {0, 64},     {1, 64},     {2, 64},       {64, 64},
                          {65, 128},  {100, 128},  {256, 256},  {4096, 4096},  {4097, 4160},
                          {std::numeric_limits<std::int64_t>::max(), ReplayWindow::maxSize}};
    for (const auto& c : cases) EXPECT_EQ(ReplayWindow(c.requested).size(), c.size) << c.requested;
}

TEST(ReplayWindowTest, RecordClearsTheSlotsItPasses) {
    ReplayWindow window(64);
    EXPECT_FALSE(window.highest());
    EXPECT_TRUE(window.record(10));
    // False means that the counter is not the newest one; it is recorded all the same, as contains
    // shows below.
    EXPECT_FALSE(window.record(9));
    EXPECT_FALSE(window.record(8));
    EXPECT_TRUE(window.contains(9));
    // The window now covers 7 to 70, so 9 and 10 are still remembered.
    EXPECT_TRUE(window.record(70));
    EXPECT_TRUE(window.contains(9));
    EXPECT_TRUE(window.contains(10));
    // Moving by less than the size clears exactly the passed slots: 71..73 share the slots of 7..9.
    EXPECT_TRUE(window.record(73));
    // With 73 on top the oldest counter covered is 73 - 63 = 10, which therefore survives while 8
    // has dropped out.
    EXPECT_FALSE(window.contains(8));
    EXPECT_TRUE(window.contains(73));
    EXPECT_TRUE(window.contains(10));
    EXPECT_TRUE(window.contains(70));
    // Moving by the size or more clears everything.
    EXPECT_TRUE(window.record(73 + 64));
    EXPECT_FALSE(window.contains(10));
    EXPECT_FALSE(window.contains(70));
    EXPECT_TRUE(window.contains(73 + 64));
    EXPECT_EQ(window.highest(), 137u);
    // The top of the counter space.
    EXPECT_TRUE(window.record(~0ull));
    // Near the top the distance has to be computed without wrapping past zero: three below the
    // highest is inside the window, but not the newest.
    EXPECT_FALSE(window.record(~0ull - 3));
    EXPECT_EQ(window.highest(), ~0ull);
}

TEST(VideoDatagramSealerTest, FlowKeyValueAndRawBytesAgree) {
    const auto key = VideoFlowKey::fromBytes(flowKey);
    ASSERT_TRUE(key);
    // The sealer takes the key as a VideoFlowKey and the opener as raw bytes; opening succeeds
    // only if both constructors derive the same key.
    VideoDatagramSealer sealer(*key, flowID, VideoFlowDirection::hostPathChallenge);
    VideoDatagramOpener opener(flowKey, flowID, VideoFlowDirection::hostPathChallenge, 4096);
    EXPECT_EQ(opener.open(sealer.seal(Bytes{3})).plaintext, Bytes{3});
    // Raw keys must be exactly 32 bytes. One less or one more throws at construction, before any
    // datagram is handled.
    EXPECT_THROW(VideoDatagramSealer(Bytes(31), flowID, VideoFlowDirection::hostToClient), std::invalid_argument);
    EXPECT_THROW(VideoDatagramOpener(Bytes(33), flowID, VideoFlowDirection::hostToClient, 64), std::invalid_argument);
}

TEST(VideoDatagramErrorsTest, RejectionsAreCountable) {
    // Hash and equality must both go by the kind, so that separately built rejections of one kind
    // share an entry: three increments leave two keys, with replayed at 2.
    std::unordered_map<VideoDatagramRejection, int, std::hash<VideoDatagramRejection>> counts;
    ++counts[VideoDatagramRejection(Kind::replayed)];
    ++counts[VideoDatagramRejection(Kind::replayed)];
    ++counts[VideoDatagramRejection(Kind::tooOld)];
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[VideoDatagramRejection(Kind::replayed)], 2);
    EXPECT_STREQ(VideoDatagramRejection(Kind::wrongFlow).what(), "wrongFlow");
}

}  // namespace
}  // namespace velmor::protocol
