/*
 * Cuts made-up frames into fragments and feeds them to an assembler in awkward orders, checking
 * each outcome together with the counters and the bytes still buffered. A fragment can complete
 * its frame, leave it incomplete, or be a duplicate, stale or rejected, and the same call may also
 * evict other frames to keep within the limits. The assembler keeps incomplete frames, a bounded
 * memory of completed ones and a boundary below which frames are stale. Most tests use the real
 * packetizer for cutting; malformed input is put together by hand or by changing single bytes.
 */
#include "kit/video/frame_assembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmor::video {
namespace {

using ResultKind = AssemblyResult::Kind;
using Rejection = AssemblyRejection::Kind;

// The payload varies with both position and frame number, so slices joined in the wrong order or
// from another frame would show. Bytes one slice of 92 apart differ by 92 × 7 = 644, which is 132
// modulo 256.
EncodedFrame assemblerFrame(std::uint32_t number, std::size_t size, bool keyframe = false) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 7 + number);
    }
    return EncodedFrame{number, 123'456'789ULL + number, keyframe, protocol::VideoCodec::hevc, std::move(payload)};
}

// Fragments of 100 bytes (92-byte slices) unless said otherwise.
std::vector<std::vector<std::uint8_t>> cut(const EncodedFrame& f, int budget = 100) {
    return FramePacketizer::fragments(f, budget);
}

// Builds a fragment straight from its fields, without the packetizer, so that tests can make ones
// with a count of zero, an index out of range or a slice too short.
std::vector<std::uint8_t> fragmentBytes(std::uint32_t number, std::uint16_t index, std::uint16_t count,
                                        std::vector<std::uint8_t> slice) {
    const auto header = protocol::VideoFragmentHeader{number, index, count}.encoded();
    std::vector<std::uint8_t> bytes(header.size() + slice.size());
    std::copy(header.begin(), header.end(), bytes.begin());
    std::copy(slice.begin(), slice.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size()));
    return bytes;
}

FrameAssembler makeAssembler(std::int64_t frames = 16, std::int64_t bytes = 33'554'432) {
    return FrameAssembler(FrameAssemblerLimits(frames, bytes));
}

TEST(FrameAssemblerTest, LimitsAreRaisedToTheirFloor) {
    // At least one frame can be held, while the byte limit may go down to 0 but not below.
    EXPECT_EQ(FrameAssemblerLimits(0, -1), FrameAssemblerLimits(1, 0));
}

TEST(FrameAssemblerTest, AOneFragmentFrameCompletesAtOnce) {
    auto assembler = makeAssembler();
    // The stream is an 18-byte frame header plus the 50 payload bytes; 68 bytes fit one 92-byte
    // slice.
    const auto f = assemblerFrame(3, 50, true);
    const auto pieces = cut(f);
    ASSERT_EQ(pieces.size(), 1U);
    const auto outcome = assembler.acceptFragment(pieces[0]);
    EXPECT_EQ(outcome.result, AssemblyResult::completed(f));
    EXPECT_EQ(assembler.stats().framesCompleted, 1);
    EXPECT_EQ(assembler.incompleteFrameCount(), 0);
    EXPECT_EQ(assembler.bufferedByteCount(), 0);
}

TEST(FrameAssemblerTest, FragmentsInReverseOrderCompleteWithTheLastToArrive) {
    auto assembler = makeAssembler();
    const auto f = assemblerFrame(9, 994);  // 1012-byte stream: eleven 92-byte slices
    auto pieces = cut(f);
    ASSERT_EQ(pieces.size(), 11U);
    // Stops before index 0, keeping back the fragment that carries the frame header. Ten fragments
    // are then held without the announced length being known, and they must still be kept and
    // counted.
    for (std::size_t i = pieces.size() - 1; i > 0; --i) {
        EXPECT_EQ(assembler.acceptFragment(pieces[i]).result.kind, ResultKind::incomplete);
    }
    EXPECT_EQ(assembler.incompleteFrames(), (std::vector<IncompleteFrame>{{9, 11, 10, 10}}));
    // Cost: the bytes held plus 64 per fragment.
    EXPECT_EQ(assembler.bufferedByteCount(), (1012 - 92) + 10 * 64);
    EXPECT_EQ(assembler.acceptFragment(pieces[0]).result, AssemblyResult::completed(f));
    EXPECT_EQ(assembler.bufferedByteCount(), 0);
}

TEST(FrameAssemblerTest, RepeatedFragmentsAreDuplicatesWhileIncompleteAndAfterCompletion) {
    auto assembler = makeAssembler();
    // 300 payload bytes and the 18-byte frame header make 318, cut into three slices of 92 and one
    // of 42.
    const auto pieces = cut(assemblerFrame(4, 300));
    assembler.acceptFragment(pieces[1]);
    EXPECT_EQ(assembler.acceptFragment(pieces[1]).result.kind, ResultKind::duplicate);
    // Sends all four fragments, including the one already held; that repeat does no harm and the
    // other three complete the frame.
    for (const auto& p : pieces) {
        assembler.acceptFragment(p);
    }
    for (const auto& p : pieces) {
        EXPECT_EQ(assembler.acceptFragment(p).result.kind, ResultKind::duplicate);
    }
    EXPECT_TRUE(assembler.hasCompleted(4));
    // 256 later completions push frame 4 out of memory: its fragments start a new frame.
    for (std::uint32_t n = 100; n < 356; ++n) {
        assembler.acceptFragment(cut(assemblerFrame(n, 10))[0]);
    }
    EXPECT_FALSE(assembler.hasCompleted(4));
    EXPECT_EQ(assembler.acceptFragment(pieces[1]).result.kind, ResultKind::incomplete);
}

TEST(FrameAssemblerTest, RefusedFragments) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        AssemblyRejection expected;
    };
    // The fragment header takes 8 bytes, so seven are truncated. Valid indices run from 0 to count
    // - 1, which makes index 2 of 2 invalid. Fragment 0 must contain the whole 18-byte frame
    // header, and three bytes cannot.
    const Case cases[] = {
        {"seven bytes", {0, 0, 0, 1, 0, 0, 0}, AssemblyRejection::malformedHeader(protocol::ProtocolError::truncated())},
        {"header only", fragmentBytes(1, 0, 1, {}), AssemblyRejection::of(Rejection::emptyFragment)},
        {"count zero", fragmentBytes(1, 0, 0, {1}),
         AssemblyRejection::malformedHeader(protocol::ProtocolError::invalidValue("fragmentCount"))},
        {"index equal to count", fragmentBytes(1, 2, 2, {1}),
         AssemblyRejection::malformedHeader(protocol::ProtocolError::invalidValue("fragmentIndex"))},
        {"frame header too short", fragmentBytes(1, 0, 2, {1, 2, 3}),
         AssemblyRejection::malformedHeader(protocol::ProtocolError::truncated())},
    };
    for (const auto& c : cases) {
        auto assembler = makeAssembler();
        const auto outcome = assembler.acceptFragment(c.bytes);
        EXPECT_EQ(outcome.result, AssemblyResult::rejected(c.expected)) << c.name;
        EXPECT_EQ(assembler.stats().rejected, 1) << c.name;
        // A refused first fragment must leave no entry behind, or bad input would use up the frame
        // limit.
        EXPECT_EQ(assembler.incompleteFrameCount(), 0) << c.name;
    }
}

TEST(FrameAssemblerTest, AnInconsistentCountOrMismatchedHeaderKeepsTheFrame) {
    auto assembler = makeAssembler();
    const auto f = assemblerFrame(20, 300);
    const auto pieces = cut(f);  // 4 fragments
    ASSERT_EQ(pieces.size(), 4U);
    assembler.acceptFragment(pieces[1]);
    auto wrongCount = pieces[2];
    // Byte 7 is the low byte of the big-endian fragment count, so the count becomes 5 where the
    // frame already held has 4.
    wrongCount[7] = 5;
    EXPECT_EQ(assembler.acceptFragment(wrongCount).result,
              AssemblyResult::rejected(AssemblyRejection::of(Rejection::inconsistentFragmentCount)));
    auto wrongNumber = pieces[0];
    // The frame header begins after the 8-byte fragment header, and its fourth byte is the low
    // byte of the number. The fragment header still says 20, so the two disagree.
    wrongNumber[8 + 3] = 21;  // the frame header's number
    EXPECT_EQ(assembler.acceptFragment(wrongNumber).result,
              AssemblyResult::rejected(AssemblyRejection::of(Rejection::frameNumberMismatch)));
    // Neither refused fragment changed what is held: one of four is there, and the correct
    // versions can still complete the frame.
    EXPECT_EQ(assembler.incompleteFrames(), (std::vector<IncompleteFrame>{{20, 4, 1, 1}}));
    assembler.acceptFragment(pieces[0]);
    assembler.acceptFragment(pieces[2]);
    EXPECT_EQ(assembler.acceptFragment(pieces[3]).result, AssemblyResult::completed(f));
}

TEST(FrameAssemblerTest, MoreBytesThanAnnouncedDropTheFrame) {
    auto assembler = makeAssembler();
    // Frame header announcing 10 payload bytes, in a frame of two fragments.
    const auto header = protocol::VideoFrameHeader{30, 1, false, protocol::VideoCodec::h264, 10}.encoded();
    std::vector<std::uint8_t> first(header.begin(), header.end());
    // The first fragment brings 8 of the 10 announced payload bytes. The 5 in the second make 13,
    // so the frame can no longer be right and everything held for it is released.
    first.resize(first.size() + 8, 0xAA);
    EXPECT_EQ(assembler.acceptFragment(fragmentBytes(30, 0, 2, first)).result.kind, ResultKind::incomplete);
    const auto outcome = assembler.acceptFragment(fragmentBytes(30, 1, 2, std::vector<std::uint8_t>(5, 0xBB)));
    EXPECT_EQ(outcome.result, AssemblyResult::rejected(AssemblyRejection::of(Rejection::lengthMismatch)));
    EXPECT_EQ(assembler.incompleteFrameCount(), 0);
    EXPECT_EQ(assembler.bufferedByteCount(), 0);
    // A new fragment of the same number starts afresh.
    EXPECT_EQ(assembler.acceptFragment(fragmentBytes(30, 1, 2, {1, 2})).result.kind, ResultKind::incomplete);
    EXPECT_EQ(assembler.incompleteFrames(), (std::vector<IncompleteFrame>{{30, 2, 1, 1}}));
}

TEST(FrameAssemblerTest, AllFragmentsButTooFewBytesIsALengthMismatch) {
    auto assembler = makeAssembler();
    const auto header = protocol::VideoFrameHeader{31, 1, false, protocol::VideoCodec::h264, 100}.encoded();
    std::vector<std::uint8_t> first(header.begin(), header.end());
    // One payload byte here and one in the second fragment make 2 of the 100 announced. With both
    // fragments present no more can come, so the frame is refused and not remembered as completed.
    first.push_back(1);
    assembler.acceptFragment(fragmentBytes(31, 0, 2, first));
    EXPECT_EQ(assembler.acceptFragment(fragmentBytes(31, 1, 2, {2})).result,
              AssemblyResult::rejected(AssemblyRejection::of(Rejection::lengthMismatch)));
    EXPECT_FALSE(assembler.hasCompleted(31));
}

TEST(FrameAssemblerTest, EvictsTheFrameWhoseFirstFragmentCameEarliest) {
    auto assembler = makeAssembler();
    // Frame 1000 arrives first although it has the highest number.
    assembler.acceptFragment(cut(assemblerFrame(1000, 300))[1]);
    // Together with frame 1000 this makes 16 incomplete frames, exactly the limit, so nothing is
    // evicted yet.
    for (std::uint32_t n = 1; n <= 15; ++n) {
        EXPECT_TRUE(assembler.acceptFragment(cut(assemblerFrame(n, 300))[1]).evictedFrameNumbers.empty());
    }
    // A 17th frame of one fragment completes and evicts nothing.
    EXPECT_EQ(assembler.acceptFragment(cut(assemblerFrame(500, 10))[0]).result.kind, ResultKind::frame);
    EXPECT_EQ(assembler.incompleteFrameCount(), 16);
    // Frame 16 is the seventeenth incomplete one. Eviction goes by arrival and not by number, so
    // 1000 goes although it is the highest; after that frame 1 is the oldest and is the next to
    // go.
    const auto outcome = assembler.acceptFragment(cut(assemblerFrame(16, 300))[1]);
    EXPECT_EQ(outcome.result.kind, ResultKind::incomplete);
    EXPECT_EQ(outcome.evictedFrameNumbers, std::vector<std::uint32_t>{1000});
    EXPECT_EQ(assembler.stats().evictedFrames, 1);
    EXPECT_EQ(assembler.incompleteFrameCount(), 16);
    // An evicted frame is neither completed nor stale: its fragments start it afresh.
    EXPECT_EQ(assembler.acceptFragment(cut(assemblerFrame(1000, 300))[2]).evictedFrameNumbers, std::vector<std::uint32_t>{1});
}

TEST(FrameAssemblerTest, TheByteBoundEvictsAndCanEvictTheFrameJustAddedTo) {
    auto assembler = makeAssembler(16, 500);
    // Each full slice costs 92 + 64 = 156, so three of them reach 468 of the 500 allowed and a
    // fourth would make 624.
    const auto a = cut(assemblerFrame(1, 1000));
    assembler.acceptFragment(a[1]);  // 92 + 64
    assembler.acceptFragment(a[2]);  // 312
    const auto outcome = assembler.acceptFragment(a[3]);  // 468
    EXPECT_TRUE(outcome.evictedFrameNumbers.empty());
    const auto pushed = assembler.acceptFragment(cut(assemblerFrame(2, 1000))[1]);  // 624 > 500: frame 1 goes
    EXPECT_EQ(pushed.evictedFrameNumbers, std::vector<std::uint32_t>{1});
    EXPECT_LE(assembler.bufferedByteCount(), 500);
    auto tiny = makeAssembler(16, 100);
    // One slice costs 156 against a limit of 100, so the frame is evicted by the very call that
    // added it. The result still says incomplete, so a caller has to look at the evicted numbers
    // too.
    const auto self = tiny.acceptFragment(a[1]);
    EXPECT_EQ(self.result.kind, ResultKind::incomplete);
    EXPECT_EQ(self.evictedFrameNumbers, std::vector<std::uint32_t>{1});
    EXPECT_EQ(tiny.incompleteFrameCount(), 0);
}

TEST(FrameAssemblerTest, DiscardingMakesEarlierFramesStaleBySerialOrder) {
    struct Case {
        std::uint32_t boundary;
        std::uint32_t frameNumber;
        bool stale;
    };
    // Stale means before the boundary in 32-bit serial order, where numbers wrap. From boundary 5,
    // frame 4294967295 lies six steps back and is stale. A distance of exactly half the space,
    // 2147483648, counts as before; one less counts as ahead.
    const Case cases[] = {
        {100, 99, true},
        {100, 2'147'483'648U + 100, true},  // exactly half the number space ahead
        {100, 100, false},
        {100, 2'147'483'648U + 99, false},
        {5, 4'294'967'295U, true},
    };
    for (const auto& c : cases) {
        auto assembler = makeAssembler();
        assembler.discardFrames(c.boundary);
        const auto kind = assembler.acceptFragment(cut(assemblerFrame(c.frameNumber, 300))[1]).result.kind;
        EXPECT_EQ(kind == ResultKind::stale, c.stale) << c.boundary << " " << c.frameNumber;
    }
}

TEST(FrameAssemblerTest, DiscardingDropsHeldFramesBeforeTheBoundary) {
    auto assembler = makeAssembler();
    assembler.acceptFragment(cut(assemblerFrame(7, 300))[1]);
    assembler.acceptFragment(cut(assemblerFrame(9, 300))[1]);
    assembler.discardFrames(8);
    EXPECT_EQ(assembler.incompleteFrames(), (std::vector<IncompleteFrame>{{9, 4, 1, 1}}));
    EXPECT_EQ(assembler.bufferedByteCount(), 92 + 64);
    // Frame 7 was dropped on request and not for lack of room, so it does not count as an
    // eviction.
    EXPECT_EQ(assembler.stats().evictedFrames, 0);
}

TEST(FrameAssemblerTest, MissingFragments) {
    auto assembler = makeAssembler();
    const auto pieces = cut(assemblerFrame(5, 994));  // 11 fragments
    // Holding 0, 2, 3 and 7 leaves gaps both below and above the highest fragment received.
    for (int i : {0, 2, 3, 7}) {
        assembler.acceptFragment(pieces[static_cast<std::size_t>(i)]);
    }
    using Indices = std::vector<std::uint16_t>;
    EXPECT_EQ(assembler.missingFragments(5, 7, 100), (Indices{1, 4, 5, 6}));
    // The upper index is cut to the last fragment, 10, so a large value is a way to ask for
    // everything missing. The last argument limits how many are returned, lowest first. A negative
    // index or a frame that is not held gives an empty list.
    EXPECT_EQ(assembler.missingFragments(5, 1000, 100), (Indices{1, 4, 5, 6, 8, 9, 10}));
    EXPECT_EQ(assembler.missingFragments(5, 1000, 2), (Indices{1, 4}));
    EXPECT_EQ(assembler.missingFragments(5, 1000, 0), Indices{});
    EXPECT_EQ(assembler.missingFragments(5, -1, 10), Indices{});
    EXPECT_EQ(assembler.missingFragments(6, 10, 10), Indices{});
}

}  // namespace
}  // namespace velmor::video
