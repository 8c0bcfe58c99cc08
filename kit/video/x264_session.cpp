// H.264 through libavcodec's libx264 encoder.
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "kit/video/annex_b.hpp"
#include "kit/video/software_session_support.hpp"

namespace velmor::video::software {
namespace {

// Owns the codec context and one reusable frame and packet. Each encode() lends the caller's
// planes to libavcodec, sends them and drains what is ready; finish() flushes the rest.
class X264Session final : public CompressionSession {
  public:
    // Failure is reported through `status` with open_ left false, not by throwing. The destructor
    // then frees whatever was allocated, as the libav free functions accept null pointers.
    X264Session(const CompressionSettings& s, std::int32_t& status) : settings_(s) {
        static std::once_flag quiet;
        // The log level is global to the process, so it is set once and not per session.
        std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) {
            status = AVERROR_ENCODER_NOT_FOUND;
            return;
        }
        ctx_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!ctx_ || !frame_ || !packet_) {
            status = AVERROR(ENOMEM);
            return;
        }
        ctx_->width = s.width;
        ctx_->height = s.height;
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx_->time_base = AVRational{1, 1'000'000};
        ctx_->framerate = AVRational{std::max(1, s.framesPerSecond), 1};
        ctx_->max_b_frames = 0;
        // A negative value leaves the keyframe interval to the x264-params below.
        ctx_->gop_size = -1;
        ctx_->thread_count = defaultThreads(s.threads);
        ctx_->colorspace = static_cast<AVColorSpace>(planarColour.matrix);
        ctx_->color_primaries = static_cast<AVColorPrimaries>(planarColour.primaries);
        ctx_->color_trc = static_cast<AVColorTransferCharacteristic>(planarColour.transfer);
        ctx_->color_range = planarColour.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        applyRate(s.bitrate);
        av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
        if (s.lowLatency) av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
        // A picture forced through pict_type becomes an IDR, which is what drain() looks for when
        // it marks keyframes.
        av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
        // After the first picture, keyframes come on request and not from an interval or a scene
        // cut. Repeated headers put the parameter sets before each keyframe, so a decoder can
        // start there.
        av_opt_set(ctx_->priv_data, "x264-params",
                   "keyint=infinite:min-keyint=1:scenecut=0:repeat-headers=1:bframes=0", 0);
        // Preset, tune and parameters are read while opening, so they have to be set before this
        // call.
        status = avcodec_open2(ctx_, codec, nullptr);
        if (status < 0) return;
        open_ = true;
        status = 0;
    }

    ~X264Session() override {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }

    bool isOpen() const { return open_; }

    std::int32_t encode(const PlanarPicture& p, std::uint64_t ts, bool forceKeyframe,
                        std::vector<CompressedPicture>& out) override {
        // The planes go in as borrowed reference-counted buffers: a frame without buffers would be copied
        // into fresh ones by libavcodec before x264 copies it again. libavcodec's libx264 encoder takes
        // the picture within avcodec_send_frame and lets go of it there, so the borrowed planes are
        // released before this returns; a reference still held then is refused as a failure.
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = settings_.width;
        frame_->height = settings_.height;
        const std::vector<std::uint8_t>* planes[3] = {&p.y, &p.u, &p.v};
        for (int i = 0; i < 3; ++i) {
            // av_buffer_create takes a mutable pointer; the read-only flag marks the buffer as not
            // writable, so the const planes are not to be changed in place.
            auto& plane = const_cast<std::vector<std::uint8_t>&>(*planes[i]);
            frame_->buf[i] = av_buffer_create(plane.data(), plane.size(), &releaseBorrowed, &borrowed_,
                                              AV_BUFFER_FLAG_READONLY);
            if (!frame_->buf[i]) {
                // Releases the planes attached so far: if the third fails, the two callbacks bring
                // borrowed_ from 2 back to 0.
                av_frame_unref(frame_);
                return AVERROR(ENOMEM);
            }
            // Counted only once the buffer exists, since each buffer runs releaseBorrowed exactly
            // once.
            ++borrowed_;
            frame_->data[i] = plane.data();
        }
        frame_->linesize[0] = p.strideY;
        frame_->linesize[1] = p.strideUV;
        frame_->linesize[2] = p.strideUV;
        // Admitted before sending so that drain() can match the packet's pts; if the encoder
        // refuses the picture, refuseLast() takes the stamp back.
        frame_->pts = stamps_.admit(ts);
        frame_->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const int rc = avcodec_send_frame(ctx_, frame_);
        // Drops the frame's own references. With none left in libavcodec, borrowed_ falls from 3
        // to 0 here.
        av_frame_unref(frame_);
        if (rc < 0) {
            stamps_.refuseLast();
            return rc;
        }
        const std::int32_t drained = drain(out);
        if (borrowed_ != 0) return AVERROR_BUG;  // the caller's picture would be read after its return
        return drained;
    }

    SessionRateStatus setBitrate(std::int64_t bps) override {
        applyRate(bps);  // libavcodec reconfigures x264 before the next frame
        return SessionRateStatus{0, 0, ctx_->rc_max_rate == bps};
    }

    void finish(std::vector<CompressedPicture>& out) override {
        if (!open_) return;
        // Cleared first, so a second finish() does nothing.
        open_ = false;
        // A null frame tells libavcodec that input has ended; drain() then collects the delayed
        // packets until end of file.
        if (avcodec_send_frame(ctx_, nullptr) >= 0) drain(out);
    }

  private:
    // Called by libavutil when the last reference to a plane goes. It frees nothing, because the
    // caller owns the memory.
    static void releaseBorrowed(void* opaque, std::uint8_t*) { --*static_cast<int*>(opaque); }

    void applyRate(std::int64_t bps) {
        ctx_->bit_rate = bps;
        // Equal average and peak rates, together with the buffer size, hold x264 near a constant
        // bitrate. The buffer shrinks with the rate but not below 1000 bits.
        ctx_->rc_max_rate = bps;
        ctx_->rc_buffer_size = static_cast<int>(std::max<std::int64_t>(bps / vbvWindowDivisor, 1000));
    }

    std::int32_t drain(std::vector<CompressedPicture>& out) {
        for (;;) {
            const int rc = avcodec_receive_packet(ctx_, packet_);
            // Both are normal ends: the encoder wants more input, or the flush is complete. `out`
            // may then have gained no picture.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
            if (rc < 0) return rc;
            CompressedPicture picture;
            AnnexB::normalize(
                std::span<const std::uint8_t>(packet_->data, static_cast<std::size_t>(packet_->size)),
                picture.annexB);
            picture.isKeyframe = AnnexB::hasIDR(picture.annexB, protocol::VideoCodec::h264);
            picture.captureTimestampMicros = stamps_.take(packet_->pts);
            // Must follow the reads above, because it drops the packet's data and resets its pts.
            av_packet_unref(packet_);
            out.push_back(std::move(picture));
        }
    }

    CompressionSettings settings_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool open_ = false;
    int borrowed_ = 0;  // planes of the caller's picture libavcodec still holds
    CaptureStamps stamps_;
};

}  // namespace

std::unique_ptr<CompressionSession> makeX264Session(const CompressionSettings& settings,
                                                    std::int32_t& status) {
    auto session = std::make_unique<X264Session>(settings, status);
    // Destroys the half-built session; `status` keeps the reason for the caller.
    if (!session->isOpen()) return nullptr;
    return session;
}

}  // namespace velmor::video::software
