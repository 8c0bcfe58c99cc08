/*
 * Turns the set-up and loss-report messages of a video flow into bytes and back, field by field in
 * an order that encode and decode must share. Both directions apply the same value rules, so a
 * message that encode would refuse is also refused when it arrives. The key travels as 32 raw
 * bytes, while the text forms print a placeholder for it.
 */
#include "kit/protocol/video_flow_messages.hpp"

#include <algorithm>
#include <ostream>

#include "kit/protocol/protocol_limits.hpp"
#include "kit/protocol/reach_crypto.hpp"

namespace velmor::protocol {

std::optional<VideoFlowKey> VideoFlowKey::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != byteCount) return std::nullopt;
    VideoFlowKey k;
    std::copy(bytes.begin(), bytes.end(), k.bytes_.begin());
    return k;
}

VideoFlowKey VideoFlowKey::random() {
    VideoFlowKey k;
    ReachRandom::fill(k.bytes_);
    return k;
}

bool operator==(const VideoFlowKey& a, const VideoFlowKey& b) noexcept {
    return ReachBytes::equal(a.bytes_, b.bytes_);
}

std::ostream& operator<<(std::ostream& out, const VideoFlowKey& key) {
    return out << key.description();
}

void VideoFlowOffer::encode(ByteWriter& into) const {
    if (port == 0) detail::throwInvalidValue("port");
    into.integer(flowID);
    into.integer(port);
    into.raw(key.bytes());
}

VideoFlowOffer VideoFlowOffer::decode(ByteReader& from) {
    const auto flowID = from.integer<std::uint32_t>();
    const auto port = from.integer<std::uint16_t>();
    // take is asked for exactly byteCount bytes, the one size fromBytes accepts, so the result can
    // be dereferenced without a test.
    auto key = VideoFlowKey::fromBytes(from.take(VideoFlowKey::byteCount));
    if (port == 0) detail::throwInvalidValue("port");
    return VideoFlowOffer{flowID, port, *key};
}

std::string VideoFlowOffer::description() const {
    return "VideoFlowOffer(flowID: " + std::to_string(flowID) + ", port: " + std::to_string(port) +
           ", key: redacted)";
}

std::ostream& operator<<(std::ostream& out, const VideoFlowOffer& offer) {
    return out << offer.description();
}

void VideoNack::validate() const {
    if (ranges.size() > ProtocolLimits::videoNackRanges) {
        detail::throwFieldTooLong("ranges", ranges.size(), ProtocolLimits::videoNackRanges);
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto& r = ranges[i];
        // The sum is made in 32 bits so that it cannot wrap: first 65535 with count 1 gives 65536
        // and passes, with count 2 it gives 65537 and is refused.
        if (r.count == 0 || std::uint32_t{r.first} + r.count > 65'536) detail::throwInvalidValue("ranges");
        // The previous range has passed the check above, so its last() has not wrapped. After a
        // range of 5 from 10, which ends at 14, the next may start at 15 but not at 14.
        if (i > 0 && r.first <= ranges[i - 1].last()) detail::throwInvalidValue("ranges");
    }
}

void VideoNack::encode(ByteWriter& into) const {
    validate();
    into.integer(flowID);
    into.integer(frameNumber);
    // validate has bounded the count, so the cast to one byte loses nothing.
    into.integer(static_cast<std::uint8_t>(ranges.size()));
    for (const auto& r : ranges) {
        into.integer(r.first);
        into.integer(r.count);
    }
}

VideoNack VideoNack::decode(ByteReader& from) {
    VideoNack n;
    n.flowID = from.integer<std::uint32_t>();
    n.frameNumber = from.integer<std::uint32_t>();
    auto count = from.integer<std::uint8_t>();
    // Refused before memory is reserved and ranges are read; validate would notice only
    // afterwards.
    if (count > ProtocolLimits::videoNackRanges) {
        detail::throwFieldTooLong("ranges", count, ProtocolLimits::videoNackRanges);
    }
    n.ranges.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i) {
        FragmentRange r;
        r.first = from.integer<std::uint16_t>();
        r.count = from.integer<std::uint16_t>();
        n.ranges.push_back(r);
    }
    n.validate();
    return n;
}

}  // namespace velmor::protocol
