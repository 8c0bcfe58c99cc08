/*
 * Splits encoded video into NAL units, rewrites them with uniform start codes, looks for a picture
 * that decodes alone, and orders the codecs to try. The rewriting and the search both walk the
 * units found by one splitter, whose results are views into the caller's stream and last only as
 * long as it does. Output is appended while the input is still being read, so the two must not
 * share a buffer.
 */
#include "kit/video/annex_b.hpp"

#include "kit/video/nal_units.hpp"

namespace velmor::video {

namespace AnnexB {

std::vector<std::span<const std::uint8_t>> nalUnits(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> units;
    for (const auto& range : NALUnits::ranges(stream)) {
        auto unit = stream.subspan(range.begin, range.size());
        // Zero bytes after a unit pad the stream; they are not part of the unit.
        while (!unit.empty() && unit.back() == 0) unit = unit.first(unit.size() - 1);
        // Dropping empty units is what lets hasIDR read the first byte without a check.
        if (!unit.empty()) units.push_back(unit);
    }
    return units;
}

void normalize(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out) {
    for (auto unit : nalUnits(stream)) {
        out.insert(out.end(), startCode.begin(), startCode.end());
        out.insert(out.end(), unit.begin(), unit.end());
    }
}

bool appendLengthPrefixed(std::span<const std::uint8_t> units, int prefixLength,
                          std::vector<std::uint8_t>& out) {
    if (prefixLength < 1 || prefixLength > 4) return false;
    const auto p = static_cast<std::size_t>(prefixLength);
    std::size_t at = 0;
    while (at < units.size()) {
        if (units.size() - at < p) return false;
        std::size_t length = 0;
        // With a 2-byte prefix, 01 02 gives (1 << 8) | 2 = 258.
        for (std::size_t k = 0; k < p; ++k) length = (length << 8) | units[at + k];
        at += p;
        // Compares with the bytes left instead of adding to the position, so a huge length can't
        // overflow the sum.
        if (length == 0 || length > units.size() - at) return false;
        out.insert(out.end(), startCode.begin(), startCode.end());
        out.insert(out.end(), units.begin() + static_cast<std::ptrdiff_t>(at),
                   units.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return true;
}

bool hasIDR(std::span<const std::uint8_t> stream, protocol::VideoCodec codec) {
    for (auto unit : nalUnits(stream)) {
        const int type = NALUnits::type(unit[0], codec);
        // IDR pictures are type 5 in H.264 and types 19 and 20 in HEVC.
        if (codec == protocol::VideoCodec::h264 ? type == 5 : (type == 19 || type == 20)) return true;
    }
    return false;
}

}  // namespace AnnexB

namespace VideoCodecChoice {

std::vector<protocol::VideoCodec> order(std::optional<protocol::VideoCodecSet> announced) {
    using protocol::VideoCodec;
    // A device that announced nothing, or no HEVC, gets H.264, even if its set is empty. The list
    // thus has at least one entry, which codec() relies on.
    if (!announced || !announced->contains(VideoCodec::hevc)) return {VideoCodec::h264};
    if (!announced->contains(VideoCodec::h264)) return {VideoCodec::hevc};
    return {VideoCodec::hevc, VideoCodec::h264};
}

protocol::VideoCodec codec(std::optional<protocol::VideoCodecSet> announced) {
    return order(announced).front();
}

}  // namespace VideoCodecChoice

}  // namespace velmor::video
