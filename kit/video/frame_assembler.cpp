/*
 * Turns single fragments, in whatever order they arrive, back into encoded frames. A fragment is
 * decoded, checked against stale and completed frame numbers, then stored in its frame's entry;
 * the last one missing triggers the build, and otherwise the limits may push out older frames.
 * `bufferedBytes_` must equal the summed cost of the entries in `partials_` whenever a call
 * returns, so each change to an entry is paired with a change to that total.
 */
#include "kit/video/frame_assembler.hpp"

#include <algorithm>

namespace velmor::video {
namespace {

constexpr std::int64_t frameHeaderLength = FramePacketizer::frameHeaderLength;
constexpr std::int64_t largestFrameStream = EncodedFrame::maximumPayloadLength + frameHeaderLength;

}  // namespace

// The floors let the loop in `evict` end: with no entry left, 0 frames and 0 bytes are within the
// limits.
FrameAssemblerLimits::FrameAssemblerLimits(std::int64_t maxIncompleteFrames, std::int64_t maxBufferedBytes)
    : maxIncompleteFrames(std::max<std::int64_t>(maxIncompleteFrames, 1)),
      maxBufferedBytes(std::max<std::int64_t>(maxBufferedBytes, 0)) {}

FrameAssembler::FrameAssembler(FrameAssemblerLimits limits) : limits_(limits) {}

// The set answers lookups and the ring remembers age. The cursor stays at 0 until the ring is full
// and from then on points at the oldest number, so the 257th distinct number replaces the first.
// Returning early on a known number keeps ring and set equal in content.
void FrameAssembler::RecentFrameNumbers::insert(std::uint32_t number) {
    if (members_.contains(number)) {
        return;
    }
    if (ring_.size() < capacity) {
        ring_.push_back(number);
    } else {
        members_.erase(ring_[cursor_]);
        ring_[cursor_] = number;
        cursor_ = (cursor_ + 1) % capacity;
    }
    members_.insert(number);
}

AssemblyOutcome FrameAssembler::acceptFragment(std::span<const std::uint8_t> bytes) {
    ++stats_.fragmentsReceived;
    std::optional<protocol::VideoFragmentHeader> header;
    try {
        header = protocol::VideoFragmentHeader::decode(bytes);
    } catch (const protocol::ProtocolError& error) {
        ++stats_.rejected;
        return {AssemblyResult::rejected(AssemblyRejection::malformedHeader(error)), {}};
    }
    if (bytes.size() == protocol::VideoFragmentHeader::encodedLength) {
        ++stats_.rejected;
        return {AssemblyResult::rejected(AssemblyRejection::of(AssemblyRejection::Kind::emptyFragment)), {}};
    }
    const std::uint32_t n = header->frameNumber;
    // This check precedes the one for completed frames, so a late fragment of a finished frame
    // behind the boundary counts as stale, not as a duplicate.
    if (staleBoundary_ && frameNumberIsBefore(n, *staleBoundary_)) {
        ++stats_.stale;
        return {AssemblyResult::of(AssemblyResult::Kind::stale), {}};
    }
    // Without this a repeated fragment of a finished frame would open a new entry that takes up
    // room until evicted or discarded.
    if (completed_.contains(n)) {
        ++stats_.duplicates;
        return {AssemblyResult::of(AssemblyResult::Kind::duplicate), {}};
    }

    // The frame is worked on in place; every way out settles its share of `bufferedBytes_` again.
    auto [held, isNew] = partials_.try_emplace(n);
    PartialFrame& partial = held->second;
    if (isNew) {
        partial.fragmentCount = header->fragmentCount;
        partial.arrivalOrder = ++arrivalCounter_;
    } else {
        // The old cost must come off before `addSlice` changes the byte and chunk counts it is
        // computed from. A new entry has not been counted yet.
        bufferedBytes_ -= partial.cost();
    }

    std::optional<AssemblyRejection> why;
    const auto slice = bytes.subspan(protocol::VideoFragmentHeader::encodedLength);
    switch (addSlice(partial, *header, slice, why)) {
        case AddOutcome::rejectedKeeping:
            // An entry without chunks was opened by this very fragment. Keeping it would hold
            // later fragments to the count of a refused one. An entry with chunks stays as it was,
            // so its cost goes back in.
            if (partial.chunks.empty()) {
                partials_.erase(held);
            } else {
                bufferedBytes_ += partial.cost();
            }
            ++stats_.rejected;
            return {AssemblyResult::rejected(std::move(*why)), {}};
        case AddOutcome::rejectedDropping:
            // The cost was already taken off above, so erasing the entry leaves the total right.
            partials_.erase(held);
            ++stats_.rejected;
            return {AssemblyResult::rejected(std::move(*why)), {}};
        case AddOutcome::duplicate:
            bufferedBytes_ += partial.cost();
            ++stats_.duplicates;
            return {AssemblyResult::of(AssemblyResult::Kind::duplicate), {}};
        case AddOutcome::added:
            break;
    }

    if (static_cast<std::int64_t>(partial.chunks.size()) == partial.fragmentCount) {
        // `partial` refers into the map, so the frame has to be built before its entry is erased.
        auto frame = build(partial);
        partials_.erase(held);
        // A frame that fails here is not noted as completed, so further fragments with its number
        // start a new entry.
        if (!frame) {
            ++stats_.rejected;
            return {AssemblyResult::rejected(AssemblyRejection::of(AssemblyRejection::Kind::lengthMismatch)),
                    {}};
        }
        completed_.insert(n);
        ++stats_.framesCompleted;
        return {AssemblyResult::completed(std::move(*frame)), {}};
    }

    // The cost goes in before `evict` so that this fragment counts against the limit. The frame
    // just worked on can be evicted too: with a byte limit of 1,000, a lone 1,000-byte fragment
    // costs 1,064 and its number comes back in the evicted list beside an `incomplete` result.
    bufferedBytes_ += partial.cost();
    auto evicted = evict();
    stats_.evictedFrames += static_cast<std::int64_t>(evicted.size());
    return {AssemblyResult::of(AssemblyResult::Kind::incomplete), std::move(evicted)};
}

// Checks and stores one slice. Refusals before the slice is stored leave the frame untouched and
// report `rejectedKeeping`; a length conflict found afterwards condemns the whole frame and
// reports `rejectedDropping`. `why` is set for these two outcomes only.
FrameAssembler::AddOutcome FrameAssembler::addSlice(PartialFrame& partial,
                                                    const protocol::VideoFragmentHeader& header,
                                                    std::span<const std::uint8_t> slice,
                                                    std::optional<AssemblyRejection>& why) {
    using Kind = AssemblyRejection::Kind;
    if (header.fragmentCount != partial.fragmentCount) {
        why = AssemblyRejection::of(Kind::inconsistentFragmentCount);
        return AddOutcome::rejectedKeeping;
    }
    if (partial.chunks.contains(header.fragmentIndex)) {
        return AddOutcome::duplicate;
    }
    if (header.fragmentIndex == 0) {
        try {
            auto frameHeader = protocol::VideoFrameHeader::decode(slice);
            if (frameHeader.frameNumber != header.frameNumber) {
                why = AssemblyRejection::of(Kind::frameNumberMismatch);
                return AddOutcome::rejectedKeeping;
            }
            partial.frameHeader = frameHeader;
        } catch (const protocol::ProtocolError& error) {
            why = AssemblyRejection::malformedHeader(error);
            return AddOutcome::rejectedKeeping;
        }
    }
    // Chunk 0 is stored with the frame header still in front, so `byteCount` includes that header
    // and is compared with payload length plus header length.
    partial.chunks.emplace(header.fragmentIndex, std::vector<std::uint8_t>(slice.begin(), slice.end()));
    partial.highestIndex = std::max(partial.highestIndex, header.fragmentIndex);
    partial.byteCount += static_cast<std::int64_t>(slice.size());

    // Until fragment 0 brings the announced length, the largest possible frame is the bound. Empty
    // slices are refused earlier, so each fragment brings at least one byte, and a fragment count
    // above the expected bytes can never fit. Too many bytes are caught here, too few in `build`.
    const std::int64_t expected = partial.frameHeader
                                      ? std::int64_t{partial.frameHeader->payloadLength} + frameHeaderLength
                                      : largestFrameStream;
    if (partial.fragmentCount > expected || partial.byteCount > expected) {
        why = AssemblyRejection::of(Kind::lengthMismatch);
        return AddOutcome::rejectedDropping;
    }
    return AddOutcome::added;
}

// Joins the chunks in index order, leaving out the frame header at the start of chunk 0. A missing
// header, a gap in the indices or a wrong total gives no frame.
std::optional<EncodedFrame> FrameAssembler::build(const PartialFrame& partial) {
    if (!partial.frameHeader ||
        partial.byteCount != std::int64_t{partial.frameHeader->payloadLength} + frameHeaderLength) {
        return std::nullopt;
    }
    const auto& header = *partial.frameHeader;
    std::vector<std::uint8_t> payload;
    payload.reserve(header.payloadLength);
    for (std::uint32_t index = 0; index < partial.fragmentCount; ++index) {
        auto chunk = partial.chunks.find(static_cast<std::uint16_t>(index));
        if (chunk == partial.chunks.end()) {
            return std::nullopt;
        }
        const auto& bytes = chunk->second;
        const std::size_t skip = index == 0 ? static_cast<std::size_t>(frameHeaderLength) : 0;
        payload.insert(payload.end(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(std::min(skip, bytes.size())),
                       bytes.end());
    }
    if (payload.size() != header.payloadLength) {
        return std::nullopt;
    }
    return EncodedFrame{header.frameNumber, header.captureTimestampMicros, header.isKeyframe, header.codec,
                        std::move(payload)};
}

// Age is the order in which the frames' first fragments came, not the frame number. With a limit
// of two and frames begun in the order 7, 5, 6, frame 7 goes. Evicted numbers are not remembered
// here, so a later fragment of 7 would start it afresh.
std::vector<std::uint32_t> FrameAssembler::evict() {
    std::vector<std::uint32_t> evicted;
    while (static_cast<std::int64_t>(partials_.size()) > limits_.maxIncompleteFrames ||
           bufferedBytes_ > limits_.maxBufferedBytes) {
        auto oldest = std::min_element(partials_.begin(), partials_.end(), [](const auto& a, const auto& b) {
            return a.second.arrivalOrder < b.second.arrivalOrder;
        });
        bufferedBytes_ -= oldest->second.cost();
        evicted.push_back(oldest->first);
        partials_.erase(oldest);
    }
    return evicted;
}

// Copies the state out, ordered by numeric frame number rather than by arrival.
std::vector<IncompleteFrame> FrameAssembler::incompleteFrames() const {
    std::vector<IncompleteFrame> frames;
    frames.reserve(partials_.size());
    for (const auto& [number, partial] : partials_) {
        frames.push_back({number, partial.fragmentCount, static_cast<std::int64_t>(partial.chunks.size()),
                          partial.highestIndex});
    }
    return frames;
}

std::vector<std::uint16_t> FrameAssembler::missingFragments(std::uint32_t frameNumber, std::int64_t bound,
                                                            std::int64_t limit) const {
    std::vector<std::uint16_t> missing;
    auto found = partials_.find(frameNumber);
    if (found == partials_.end() || bound < 0 || limit <= 0) {
        return missing;
    }
    const auto& chunks = found->second.chunks;
    const std::int64_t end = std::min<std::int64_t>(bound, found->second.fragmentCount);
    // The map is sorted by index, so one forward walk beside the counter finds the gaps. With 0, 2
    // and 5 held of 8, a bound of 6 and a limit of 2, the result is 1 and 3.
    auto held = chunks.begin();
    for (std::int64_t index = 0; index < end; ++index) {
        while (held != chunks.end() && held->first < index) {
            ++held;
        }
        if (held != chunks.end() && held->first == index) {
            continue;
        }
        missing.push_back(static_cast<std::uint16_t>(index));
        if (static_cast<std::int64_t>(missing.size()) >= limit) {
            break;
        }
    }
    return missing;
}

// The boundary frame itself is kept. Each call replaces the boundary, even with an earlier number.
void FrameAssembler::discardFrames(std::uint32_t before) {
    staleBoundary_ = before;
    for (auto it = partials_.begin(); it != partials_.end();) {
        if (frameNumberIsBefore(it->first, before)) {
            bufferedBytes_ -= it->second.cost();
            it = partials_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace velmor::video
