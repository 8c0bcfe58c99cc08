/*
 * Decodes H.264 or HEVC samples into planar 4:2:0 pictures with libavcodec. Each sample's
 * length-prefixed units are rewritten with start codes into one reused buffer and sent to the
 * decoder, which is then drained of all the pictures it has ready. Planes are copied or converted
 * into the result, so pictures don't depend on decoder memory. The decoder, packet, frame and
 * buffer are shared between calls, so calls on one object must not overlap.
 */
#include <cstring>
#include <string>

#include "kit/video/picture_decompressor.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace velmor::video {
namespace {

std::string avError(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return text;
}

// The FFmpeg free functions below take the address of a pointer and null it. Here that is the
// deleter's own parameter, which is why it can be passed by address.
struct ContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScaleFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Rows in decoder memory may be padded, so source and target advance differently: with a width of
// 1,366 and a stride of 1,408, row 1 is read at offset 1,408 and written at 1,366. The signed
// offset also allows a negative stride.
void copyPlane(std::vector<std::uint8_t>& out, const std::uint8_t* source, int stride, int width,
               int height) {
    out.resize(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
        std::memcpy(out.data() + static_cast<std::size_t>(row) * width,
                    source + static_cast<std::ptrdiff_t>(row) * stride, static_cast<std::size_t>(width));
    }
}

class LivePictureDecompressor final : public PictureDecompressor {
  public:
    LivePictureDecompressor() : packet_(av_packet_alloc()), frame_(av_frame_alloc()) {
        // Members already constructed are released when a constructor throws, so one failed
        // allocation doesn't leak the other.
        if (!packet_ || !frame_) {
            throw PictureDecompressionError("out of memory", AVERROR(ENOMEM));
        }
    }

    std::vector<DecodedPicture> decompress(const SampleBuffer& sample) override {
        if (!sample.format) {
            throw PictureDecompressionError("sample without a format", AVERROR(EINVAL));
        }
        // Compares the pointers, not the contents: an equal description in another object counts
        // as new and has its parameter sets sent again. This must be worked out before `format_`
        // is overwritten below.
        const bool newFormat = sample.format != format_;
        if (!context_ || sample.format->codec != codec_) {
            open(sample.format->codec);
        }
        format_ = sample.format;

        // The decoder reads Annex B; parameter sets go in front whenever the format changed.
        annexB_.clear();
        const auto appendUnit = [&](const std::uint8_t* data, std::size_t size) {
            static constexpr std::uint8_t startCode[] = {0, 0, 0, 1};
            annexB_.insert(annexB_.end(), startCode, startCode + 4);
            annexB_.insert(annexB_.end(), data, data + size);
        };
        if (newFormat) {
            for (const auto& set : sample.format->parameterSets) {
                appendUnit(set.data(), set.size());
            }
        }
        std::size_t at = 0;
        const auto& data = sample.data;
        while (at + 4 <= data.size()) {
            // The length is four bytes, highest first: 0, 0, 1, 2 means 258 bytes follow.
            const std::size_t length = (std::size_t{data[at]} << 24) | (std::size_t{data[at + 1]} << 16) |
                                       (std::size_t{data[at + 2]} << 8) | std::size_t{data[at + 3]};
            at += 4;
            // `at` is not beyond the end here, so the subtraction can't wrap, whereas adding a
            // huge length to `at` might on a narrow `size_t`.
            if (length > data.size() - at) {
                throw PictureDecompressionError("unit longer than the sample", AVERROR_INVALIDDATA);
            }
            appendUnit(data.data() + at, length);
            at += length;
        }
        // libavcodec may read past the end of its input and requires zeroed padding there. It is
        // added after the last unit, since growing the vector can move it, and is left out of the
        // packet size.
        annexB_.resize(annexB_.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);

        // Resets the fields from the previous call; otherwise a key flag set once would stick to
        // later packets.
        av_packet_unref(packet_.get());
        packet_->data = annexB_.data();
        packet_->size = static_cast<int>(annexB_.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        packet_->pts = sample.presentationTimeMicros;
        if (!sample.notSync) {
            packet_->flags |= AV_PKT_FLAG_KEY;
        }
        const int sent = avcodec_send_packet(context_.get(), packet_.get());
        // The packet only borrowed the vector's memory. Dropping the pointer keeps it from
        // dangling once the next call refills the buffer.
        packet_->data = nullptr;
        packet_->size = 0;
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            throw PictureDecompressionError("decoding failed: " + avError(sent), sent);
        }

        std::vector<DecodedPicture> pictures;
        // One packet may yield no picture or several. `EAGAIN` means the decoder wants more input,
        // so an empty result is not an error.
        for (;;) {
            const int received = avcodec_receive_frame(context_.get(), frame_.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
                break;
            }
            if (received < 0) {
                throw PictureDecompressionError("decoding failed: " + avError(received), received);
            }
            pictures.push_back(picture(*frame_));
            // Gives the frame's buffers back to the decoder; the planes have already been copied
            // out.
            av_frame_unref(frame_.get());
        }
        return pictures;
    }

  private:
    // The new decoder is set up in a local and moved in only once open, so a failure leaves the
    // previous decoder and its codec in place. Any codec other than H.264 is opened as HEVC.
    void open(protocol::VideoCodec codec) {
        const AVCodec* decoder =
            avcodec_find_decoder(codec == protocol::VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        if (decoder == nullptr) {
            throw PictureDecompressionError("no decoder for the codec", AVERROR_DECODER_NOT_FOUND);
        }
        std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(decoder));
        if (!context) {
            throw PictureDecompressionError("out of memory", AVERROR(ENOMEM));
        }
        // One picture in, one picture out: no frame threading, which would hold pictures back.
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context->thread_type = FF_THREAD_SLICE;
        // Zero lets libavcodec choose the number of threads, which share the slices of a single
        // picture.
        context->thread_count = 0;
        const int opened = avcodec_open2(context.get(), decoder, nullptr);
        if (opened < 0) {
            throw PictureDecompressionError("cannot open the decoder: " + avError(opened), opened);
        }
        context_ = std::move(context);
        codec_ = codec;
        // A fresh decoder has seen no parameter sets, so no format counts as delivered.
        format_.reset();
    }

    DecodedPicture picture(const AVFrame& frame) {
        DecodedPicture out;
        out.width = frame.width;
        out.height = frame.height;
        out.presentationTimeMicros = frame.pts;
        out.colour = ColourDescription{frame.color_primaries, frame.color_trc, frame.colorspace,
                                       frame.color_range == AVCOL_RANGE_JPEG};
        // Chroma has half the size, rounded up so that odd edges keep their samples: a width of
        // 1,365 gives 683.
        const int chromaWidth = (frame.width + 1) / 2;
        const int chromaHeight = (frame.height + 1) / 2;
        const auto format = static_cast<AVPixelFormat>(frame.format);
        // Both formats have the same plane layout and differ in value range, which `colour`
        // already records, so a plain copy serves both.
        if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
            copyPlane(out.luma, frame.data[0], frame.linesize[0], frame.width, frame.height);
            copyPlane(out.chromaBlue, frame.data[1], frame.linesize[1], chromaWidth, chromaHeight);
            copyPlane(out.chromaRed, frame.data[2], frame.linesize[2], chromaWidth, chromaHeight);
            return out;
        }
        // `sws_getCachedContext` returns the context it was given or frees it and makes another.
        // Ownership is therefore released first; otherwise `reset` could free a context that is
        // already gone or still in use.
        scale_.reset(sws_getCachedContext(scale_.release(), frame.width, frame.height, format, frame.width,
                                          frame.height, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr,
                                          nullptr));
        if (!scale_) {
            throw PictureDecompressionError("cannot convert the picture format", AVERROR(EINVAL));
        }
        out.luma.resize(static_cast<std::size_t>(frame.width) * frame.height);
        out.chromaBlue.resize(static_cast<std::size_t>(chromaWidth) * chromaHeight);
        out.chromaRed.resize(out.chromaBlue.size());
        std::uint8_t* planes[4] = {out.luma.data(), out.chromaBlue.data(), out.chromaRed.data(), nullptr};
        // Strides equal the plane widths, so converted planes are as tightly packed as those from
        // `copyPlane`.
        int strides[4] = {frame.width, chromaWidth, chromaWidth, 0};
        sws_scale(scale_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
        return out;
    }

    std::unique_ptr<AVCodecContext, ContextFree> context_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<SwsContext, ScaleFree> scale_;
    protocol::VideoCodec codec_ = protocol::VideoCodec::h264;
    std::shared_ptr<const VideoFormatDescription> format_;
    std::vector<std::uint8_t> annexB_;
};

}  // namespace

std::unique_ptr<PictureDecompressor> makeLivePictureDecompressor() {
    return std::make_unique<LivePictureDecompressor>();
}

}  // namespace velmor::video
