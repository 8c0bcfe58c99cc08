#include "kit/video/annex_b.hpp"

namespace velmor::video {

namespace AnnexB {

std::vector<std::span<const std::uint8_t>> nalUnits(std::span<const std::uint8_t> s) {
  std::vector<std::span<const std::uint8_t>> units;
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::optional<std::size_t> unitStart;
  auto close = [&](std::size_t end) {
    if (!unitStart) return;
    while (end > *unitStart && s[end - 1] == 0) --end;  // trailing zeros belong to the next start code
    if (end > *unitStart) units.push_back(s.subspan(*unitStart, end - *unitStart));
  };
  while (i + 2 < n) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      close(i);
      i += 3;
      unitStart = i;
      continue;
    }
    // No start code can begin before the next position that could hold its 01.
    i += (s[i + 2] > 1) ? 3 : 1;
  }
  close(n);
  return units;
}

void normalize(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out) {
  for (auto unit : nalUnits(stream)) {
    out.insert(out.end(), startCode.begin(), startCode.end());
    out.insert(out.end(), unit.begin(), unit.end());
  }
}

bool appendLengthPrefixed(std::span<const std::uint8_t> units, int prefixLength, std::vector<std::uint8_t>& out) {
  if (prefixLength < 1 || prefixLength > 4) return false;
  const auto p = static_cast<std::size_t>(prefixLength);
  std::size_t at = 0;
  while (at < units.size()) {
    if (units.size() - at < p) return false;
    std::size_t length = 0;
    for (std::size_t k = 0; k < p; ++k) length = (length << 8) | units[at + k];
    at += p;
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
    if (codec == protocol::VideoCodec::h264) {
      if ((unit[0] & 0x1f) == 5) return true;
    } else {
      const int type = (unit[0] >> 1) & 0x3f;
      if (type == 19 || type == 20) return true;
    }
  }
  return false;
}

}  // namespace AnnexB

namespace VideoCodecChoice {

std::vector<protocol::VideoCodec> order(std::optional<protocol::VideoCodecSet> announced) {
  using protocol::VideoCodec;
  if (!announced || !announced->contains(VideoCodec::hevc)) return {VideoCodec::h264};
  if (!announced->contains(VideoCodec::h264)) return {VideoCodec::hevc};
  return {VideoCodec::hevc, VideoCodec::h264};
}

protocol::VideoCodec codec(std::optional<protocol::VideoCodecSet> announced) { return order(announced).front(); }

}  // namespace VideoCodecChoice

}  // namespace velmor::video
