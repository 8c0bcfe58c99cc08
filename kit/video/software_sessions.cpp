// Software compression sessions: x264 through libavcodec for H.264 (x264_session.cpp), x265 through its
// own API for HEVC (x265_session.cpp).
#include "kit/video/compression_session.hpp"
#include "kit/video/software_session_support.hpp"

namespace velmor::video {

void PlanarPicture::allocate(int w, int h) {
    width = w;
    height = h;
    strideY = (w + 63) & ~63;
    strideUV = ((w + 1) / 2 + 63) & ~63;
    y.assign(static_cast<std::size_t>(strideY) * static_cast<std::size_t>(h), 16);
    const auto chroma = static_cast<std::size_t>(strideUV) * static_cast<std::size_t>((h + 1) / 2);
    u.assign(chroma, 128);
    v.assign(chroma, 128);
}

std::unique_ptr<CompressionSession> makeSoftwareSession(const CompressionSettings& settings,
                                                        std::int32_t& status) {
    status = 0;
    if (settings.codec == protocol::VideoCodec::hevc) return software::makeX265Session(settings, status);
    return software::makeX264Session(settings, status);
}

}  // namespace velmor::video
