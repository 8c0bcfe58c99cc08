/*
 * Seals and opens the datagrams of a video flow, one object per direction. Each side derives its
 * key from the flow key, flow ID and direction label, and builds the nonce from the direction and
 * the counter carried in the header, so a sealer and its opener must be constructed with the same
 * three values. The sealer advances its counter with each datagram it produces. The opener checks
 * length, flow and replay window before decrypting, and records a counter only after
 * authentication succeeds. Both change state as they work, and nothing here locks.
 */
#include "kit/protocol/video_datagram_sealer.hpp"

#include <algorithm>
#include <stdexcept>

#include "kit/protocol/big_endian.hpp"

namespace velmor::protocol {
namespace {

constexpr std::string_view hostToClientLabel = "velmor video flow host to client v1";
constexpr std::string_view clientToHostLabel = "velmor video flow client to host v1";
constexpr std::string_view hostPathChallengeLabel = "velmor video flow host path challenge v1";
constexpr std::string_view hostAudioLabel = "velmor video flow host audio v1";
static_assert(hostToClientLabel.size() == 35 && clientToHostLabel.size() == 35 &&
              hostPathChallengeLabel.size() == 40 && hostAudioLabel.size() == 31);

// Direction byte, three zero bytes, counter big-endian.
void makeNonce(std::uint8_t (&nonce)[12], VideoFlowDirection direction, std::uint64_t counter) noexcept {
    // Within one direction only the counter varies, so a nonce repeats only if a counter does.
    // Direction 1 with counter 5 gives 01, ten zero bytes, then 05.
    nonce[0] = static_cast<std::uint8_t>(direction);
    nonce[1] = nonce[2] = nonce[3] = 0;
    storeBigEndian(nonce + 4, counter);
}

ChaChaPolyKey directionKey(std::span<const std::uint8_t> flowKey, std::uint32_t flowID,
                           VideoFlowDirection direction) {
    if (flowKey.size() != ReachCrypto::keyLength) throw std::invalid_argument("video flow key must be 32 bytes");
    // The flow ID is the salt and the direction's label goes in beside it, so two flows sharing a
    // flow key, or two directions of one flow, get different keys.
    const auto salt = ReachBytes::u32(flowID);
    const auto label = keyLabel(direction);
    const auto key = ReachCrypto::hkdf(
        flowKey, salt, {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, ReachCrypto::keyLength);
    return ChaChaPolyKey(key);
}

}  // namespace

std::optional<VideoFlowDirection> videoFlowDirectionFromRaw(std::uint8_t raw) noexcept {
    if (raw < 1 || raw > 4) return std::nullopt;
    return static_cast<VideoFlowDirection>(raw);
}

std::string_view name(VideoFlowDirection direction) noexcept {
    switch (direction) {
        case VideoFlowDirection::hostToClient: return "hostToClient";
        case VideoFlowDirection::clientToHost: return "clientToHost";
        case VideoFlowDirection::hostPathChallenge: return "hostPathChallenge";
        case VideoFlowDirection::hostAudio: return "hostAudio";
    }
    return "unknown";
}

std::uint64_t firstCounter(VideoFlowDirection direction) noexcept {
    return direction == VideoFlowDirection::hostAudio ? VideoFlowWire::soundCounterBase : 0;
}

std::string_view keyLabel(VideoFlowDirection direction) noexcept {
    switch (direction) {
        case VideoFlowDirection::hostToClient: return hostToClientLabel;
        case VideoFlowDirection::clientToHost: return clientToHostLabel;
        case VideoFlowDirection::hostPathChallenge: return hostPathChallengeLabel;
        case VideoFlowDirection::hostAudio: return hostAudioLabel;
    }
    return {};
}

bool VideoFlowWire::isSound(std::span<const std::uint8_t> datagram) noexcept {
    // Byte 4 is the first byte of the big-endian counter, so its top bit is bit 63. Sound counters
    // start at 2^63, which puts 0x80 here in the first one.
    return datagram.size() >= headerLength && (datagram[4] & 0x80) != 0;
}

// ---------------------------------------------------------------------------------------------------------

ReplayWindow::ReplayWindow(std::int64_t requested) {
    // The sign is tested before the cast, which would turn a negative request into a huge one.
    // Rounding makes 100 into (100 + 63) / 64 * 64 = 128, and the smallest size is 64, so the
    // modulo by size_ never divides by zero.
    const std::uint64_t wanted = requested < 2 ? 1 : std::min(static_cast<std::uint64_t>(requested), maxSize);
    size_ = (wanted + 63) / 64 * 64;
    bits_.assign(size_ / 64, 0);
}

bool ReplayWindow::contains(std::uint64_t counter) const noexcept {
    // Counters size_ apart share a slot, so outside the window the bit may speak for another
    // counter. With size 128, counter 200 uses slot 72: word 1, bit 8.
    const std::uint64_t slot = counter % size_;
    return (bits_[slot / 64] >> (slot % 64)) & 1U;
}

void ReplayWindow::set(std::uint64_t counter) noexcept {
    const std::uint64_t slot = counter % size_;
    bits_[slot / 64] |= std::uint64_t{1} << (slot % 64);
}

void ReplayWindow::clear(std::uint64_t counter) noexcept {
    const std::uint64_t slot = counter % size_;
    bits_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
}

bool ReplayWindow::record(std::uint64_t counter) noexcept {
    if (!highest_) {
        highest_ = counter;
        set(counter);
        return true;
    }
    // A late counter sets its bit but leaves the highest alone. The caller must already have
    // refused counters older than the window, since one would mark a newer counter's slot.
    if (counter <= *highest_) {
        set(counter);
        return false;
    }
    const std::uint64_t distance = counter - *highest_;
    if (distance >= size_) {
        // After a jump of size_ or more every bit is stale. Handling that here also keeps the loop
        // below under size_ steps.
        std::fill(bits_.begin(), bits_.end(), 0);
    } else {
        // Skipped counters reuse slots that may still hold bits from size_ counters earlier; left
        // set, late arrivals would be refused as replayed. Going from 10 to 13 clears 11 and 12
        // here.
        for (std::uint64_t c = *highest_ + 1; c != counter; ++c) clear(c);
        clear(counter);
    }
    highest_ = counter;
    set(counter);
    return true;
}

// ---------------------------------------------------------------------------------------------------------

VideoDatagramSealError VideoDatagramSealError::plaintextTooLarge(std::size_t length, std::size_t limit) {
    return VideoDatagramSealError(Kind::plaintextTooLarge, length, limit);
}

const char* VideoDatagramSealError::what() const noexcept {
    switch (kind_) {
        case Kind::plaintextTooLarge: return "video datagram plaintext too large";
        case Kind::counterExhausted: return "video datagram counter exhausted";
        case Kind::sealingFailed: return "video datagram sealing failed";
    }
    return "video datagram sealing failed";
}

std::string_view name(VideoDatagramRejection::Kind kind) noexcept {
    switch (kind) {
        case VideoDatagramRejection::Kind::badLength: return "badLength";
        case VideoDatagramRejection::Kind::wrongFlow: return "wrongFlow";
        case VideoDatagramRejection::Kind::replayed: return "replayed";
        case VideoDatagramRejection::Kind::tooOld: return "tooOld";
        case VideoDatagramRejection::Kind::authenticationFailed: return "authenticationFailed";
    }
    return "unknown";
}

// Using data() as a C string relies on each branch of name returning a NUL-terminated literal.
const char* VideoDatagramRejection::what() const noexcept { return name(kind_).data(); }

// ---------------------------------------------------------------------------------------------------------

VideoDatagramSealer::VideoDatagramSealer(std::span<const std::uint8_t> flowKey, std::uint32_t flowID,
                                         VideoFlowDirection direction)
    : flowID_(flowID),
      direction_(direction),
      nextCounter_(firstCounter(direction)),
      key_(directionKey(flowKey, flowID, direction)) {}

std::vector<std::uint8_t> VideoDatagramSealer::seal(std::span<const std::uint8_t> plaintext) {
    // The limit is 1200 - 28 = 1172. Testing it here too makes oversized input throw before the
    // buffer is allocated.
    if (plaintext.size() > VideoFlowWire::maxPlaintextLength) {
        throw VideoDatagramSealError::plaintextTooLarge(plaintext.size(), VideoFlowWire::maxPlaintextLength);
    }
    std::vector<std::uint8_t> out(plaintext.size() + VideoFlowWire::overhead);
    seal(plaintext, out);
    return out;
}

std::size_t VideoDatagramSealer::seal(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    if (plaintext.size() > VideoFlowWire::maxPlaintextLength) {
        throw VideoDatagramSealError::plaintextTooLarge(plaintext.size(), VideoFlowWire::maxPlaintextLength);
    }
    // Stops at the all-ones value, so the last counter used is 2^64 - 2 and the increment below
    // cannot wrap round to a used nonce.
    if (isExhausted()) throw VideoDatagramSealError::counterExhausted();
    const std::size_t length = plaintext.size() + VideoFlowWire::overhead;
    if (out.size() < length) throw VideoDatagramSealError::sealingFailed();
    // The header goes in after the size checks and only where the plaintext cannot be.
    std::uint8_t header[VideoFlowWire::headerLength];
    storeBigEndian(header, flowID_);
    storeBigEndian(header + 4, nextCounter_);
    std::uint8_t nonce[12];
    makeNonce(nonce, direction_, nextCounter_);
    if (!key_.seal(nonce, header, plaintext, out.subspan(VideoFlowWire::headerLength))) {
        throw VideoDatagramSealError::sealingFailed();
    }
    std::copy(std::begin(header), std::end(header), out.begin());
    ++nextCounter_;
    return length;
}

// ---------------------------------------------------------------------------------------------------------

VideoDatagramOpener::VideoDatagramOpener(std::span<const std::uint8_t> flowKey, std::uint32_t flowID,
                                         VideoFlowDirection direction, std::int64_t replayWindow)
    : flowID_(flowID), direction_(direction), key_(directionKey(flowKey, flowID, direction)), window_(replayWindow) {}

OpenedVideoDatagram VideoDatagramOpener::open(std::span<const std::uint8_t> datagram) {
    OpenedVideoDatagram result;
    // The subtraction is unsigned, so a 20-byte datagram would wrap to a huge size. Short input
    // gets an empty buffer instead, and openInto then reports badLength.
    result.plaintext.resize(datagram.size() >= VideoFlowWire::overhead ? datagram.size() - VideoFlowWire::overhead
                                                                       : 0);
    Opened opened;
    if (auto rejection = openInto(datagram, result.plaintext, opened)) throw VideoDatagramRejection(*rejection);
    result.counter = opened.counter;
    result.isNewest = opened.isNewest;
    return result;
}

std::optional<VideoDatagramRejection::Kind> VideoDatagramOpener::openInto(std::span<const std::uint8_t> datagram,
                                                                          std::span<std::uint8_t> out,
                                                                          Opened& opened) {
    using Kind = VideoDatagramRejection::Kind;
    // Must come first: the header reads need 12 bytes and the length subtraction needs 28.
    if (datagram.size() < VideoFlowWire::overhead || datagram.size() > VideoFlowWire::maxDatagramLength) {
        return Kind::badLength;
    }
    if (loadBigEndian<std::uint32_t>(datagram.data()) != flowID_) return Kind::wrongFlow;
    const auto counter = loadBigEndian<std::uint64_t>(datagram.data() + 4);
    if (const auto highest = window_.highest(); highest && counter <= *highest) {
        // Age is tested before the bit, which means nothing outside the window. With size 64 and
        // highest 100, counter 37 is still judged by its bit while 36 is too old.
        if (*highest - counter >= window_.size()) return Kind::tooOld;
        if (window_.contains(counter)) return Kind::replayed;
    }
    const std::size_t length = datagram.size() - VideoFlowWire::overhead;
    if (out.size() < length) return Kind::authenticationFailed;
    std::uint8_t nonce[12];
    makeNonce(nonce, direction_, counter);
    if (!key_.open(nonce, datagram.first(VideoFlowWire::headerLength), datagram.subspan(VideoFlowWire::headerLength),
                   out)) {
        return Kind::authenticationFailed;
    }
    opened.counter = counter;
    opened.plaintextLength = length;
    // Recording waits for authentication, because a damaged counter could otherwise push the
    // window far ahead and make genuine datagrams too old.
    opened.isNewest = window_.record(counter);
    return std::nullopt;
}

}  // namespace velmor::protocol
