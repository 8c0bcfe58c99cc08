// Arbitrary payloads through the decoder's unit splitting and parameter-set reading: every outcome
// is a sample buffer or a typed error.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/video/video_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor;
    static video::VideoDecoder decoder;
    if (size < 1) return 0;
    video::EncodedFrame frame;
    frame.codec = (data[0] & 1) ? protocol::VideoCodec::hevc : protocol::VideoCodec::h264;
    frame.isKeyframe = (data[0] & 2) != 0;
    frame.payload.assign(data + 1, data + size);
    try {
        const auto sample = decoder.sampleBuffer(frame);
        if (!sample.format || sample.data.empty()) std::abort();
        const auto d = sample.format->dimensions;
        if (d.width < 1 || d.height < 1 || d.width > 8192 || d.height > 8192) std::abort();
    } catch (const video::VideoDecoderError&) {
    }
    if ((data[0] & 0x80) != 0) decoder.reset();
    return 0;
}
