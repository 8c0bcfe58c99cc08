// Software compression sessions: x264 through libavcodec, x265 through its own API. libavcodec's
// wrapper of x265 ignores bitrate changes, and x265 3.5 accepts a reconfigured bitrate without acting
// on it, so the HEVC session runs its own frame-level rate control and hands x265 one QP per frame.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#include <x265.h>

#include "kit/video/annex_b.hpp"
#include "kit/video/compression_session.hpp"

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

namespace {

// VBV window of the peak cap: half a second keeps a cut visible within a second.
constexpr std::int64_t vbvWindowDivisor = 2;

// Up to eight worker threads, fewer on smaller machines.
int defaultThreads(int requested) {
    if (requested > 0) return requested;
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
}

// Stamps of the pictures inside an engine: engines want strictly rising stamps and hand each
// picture's stamp back with its output, from which its capture time is found again.
class CaptureStamps {
  public:
    // The engine stamp for a picture captured at `ts` (microseconds, its two highest bits cleared).
    std::int64_t admit(std::uint64_t ts) {
        std::int64_t pts = static_cast<std::int64_t>(ts & 0x3fffffffffffffffULL);
        if (last_ && pts <= *last_) pts = *last_ + 1;
        last_ = pts;
        inFlight_.push_back({pts, ts});
        return pts;
    }
    // The engine refused the picture just admitted.
    void refuseLast() { inFlight_.pop_back(); }
    // The capture time of the picture the engine returned with `pts`; pictures before it were dropped.
    std::uint64_t take(std::int64_t pts) {
        for (std::size_t i = 0; i < inFlight_.size(); ++i) {
            if (inFlight_[i].first == pts) {
                const std::uint64_t ts = inFlight_[i].second;
                inFlight_.erase(inFlight_.begin(), inFlight_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                return ts;
            }
        }
        return static_cast<std::uint64_t>(std::max<std::int64_t>(pts, 0));
    }

  private:
    std::optional<std::int64_t> last_;
    std::vector<std::pair<std::int64_t, std::uint64_t>> inFlight_;
};

class X264Session final : public CompressionSession {
  public:
    X264Session(const CompressionSettings& s, std::int32_t& status) : settings_(s) {
        static std::once_flag quiet;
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
        ctx_->gop_size = -1;
        ctx_->thread_count = defaultThreads(s.threads);
        ctx_->colorspace = AVCOL_SPC_BT709;
        ctx_->color_primaries = AVCOL_PRI_BT709;
        ctx_->color_trc = AVCOL_TRC_BT709;
        ctx_->color_range = AVCOL_RANGE_MPEG;
        applyRate(s.bitrate);
        av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
        if (s.lowLatency) av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
        av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
        av_opt_set(ctx_->priv_data, "x264-params",
                   "keyint=infinite:min-keyint=1:scenecut=0:repeat-headers=1:bframes=0", 0);
        status = avcodec_open2(ctx_, codec, nullptr);
        if (status < 0) return;
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = s.width;
        frame_->height = s.height;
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
        frame_->data[0] = const_cast<std::uint8_t*>(p.y.data());
        frame_->data[1] = const_cast<std::uint8_t*>(p.u.data());
        frame_->data[2] = const_cast<std::uint8_t*>(p.v.data());
        frame_->linesize[0] = p.strideY;
        frame_->linesize[1] = p.strideUV;
        frame_->linesize[2] = p.strideUV;
        frame_->pts = stamps_.admit(ts);
        frame_->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const int rc = avcodec_send_frame(ctx_, frame_);
        if (rc < 0) {
            stamps_.refuseLast();
            return rc;
        }
        return drain(out);
    }

    SessionRateStatus setBitrate(std::int64_t bps) override {
        applyRate(bps);  // libavcodec reconfigures x264 before the next frame
        return SessionRateStatus{0, 0, ctx_->rc_max_rate == bps};
    }

    void finish(std::vector<CompressedPicture>& out) override {
        if (!open_) return;
        open_ = false;
        if (avcodec_send_frame(ctx_, nullptr) >= 0) drain(out);
    }

  private:
    void applyRate(std::int64_t bps) {
        ctx_->bit_rate = bps;
        ctx_->rc_max_rate = bps;
        ctx_->rc_buffer_size = static_cast<int>(std::max<std::int64_t>(bps / vbvWindowDivisor, 1000));
    }

    std::int32_t drain(std::vector<CompressedPicture>& out) {
        for (;;) {
            const int rc = avcodec_receive_packet(ctx_, packet_);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
            if (rc < 0) return rc;
            CompressedPicture picture;
            AnnexB::normalize(
                std::span<const std::uint8_t>(packet_->data, static_cast<std::size_t>(packet_->size)),
                picture.annexB);
            picture.isKeyframe = AnnexB::hasIDR(picture.annexB, protocol::VideoCodec::h264);
            picture.captureTimestampMicros = stamps_.take(packet_->pts);
            av_packet_unref(packet_);
            out.push_back(std::move(picture));
        }
    }

    CompressionSettings settings_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool open_ = false;
    CaptureStamps stamps_;
};

// Frame-level rate control: a leaky bucket of bits drained at the target rate, and a QP chosen per
// frame from the last frames' complexity (bits scale by 2^(-QP/6)) so that the bucket drains within
// about a quarter of a second. A cut shows from the next frame on.
class FrameQPControl {
  public:
    void setBitrate(std::int64_t bitsPerSecond, int framesPerSecond) {
        bitsPerFrame_ = static_cast<double>(std::max<std::int64_t>(bitsPerSecond, 1)) / framesPerSecond;
        framesPerSecond_ = framesPerSecond;
        bucketLimit_ = static_cast<double>(bitsPerSecond) / static_cast<double>(vbvWindowDivisor);
    }

    int nextQP(bool keyframe) {
        const std::optional<double>& complexity = keyframe ? keyComplexity_ : deltaComplexity_;
        if (!complexity) return keyframe ? std::max(lastQP_, 30) : lastQP_;
        const double drain = bucket_ / std::max(1.0, framesPerSecond_ * 0.25);
        const double wanted = std::clamp(bitsPerFrame_ - drain, bitsPerFrame_ * 0.2, bitsPerFrame_ * 2.0) *
                              (keyframe ? 4.0 : 1.0);
        const int qp = static_cast<int>(std::lround(6.0 * std::log2(*complexity / wanted)));
        return std::clamp(qp, 12, 51);
    }

    void frameDone(int qp, bool keyframe, double bits) {
        const double complexity = bits * std::exp2(qp / 6.0);
        std::optional<double>& estimate = keyframe ? keyComplexity_ : deltaComplexity_;
        estimate = estimate ? 0.5 * *estimate + 0.5 * complexity : complexity;
        if (keyframe && !deltaComplexity_) deltaComplexity_ = complexity / 4.0;
        bucket_ = std::clamp(bucket_ + bits - bitsPerFrame_, -bucketLimit_, bucketLimit_ * 4.0);
        if (!keyframe) lastQP_ = qp;
    }

  private:
    double bitsPerFrame_ = 1;
    double framesPerSecond_ = 60;
    double bucketLimit_ = 1;
    double bucket_ = 0;
    int lastQP_ = 32;
    std::optional<double> keyComplexity_, deltaComplexity_;
};

class X265Session final : public CompressionSession {
  public:
    X265Session(const CompressionSettings& s, std::int32_t& status) : settings_(s) {
        api_ = x265_api_get(0);
        if (!api_) {
            status = -1;
            return;
        }
        param_ = api_->param_alloc();
        if (!param_ ||
            api_->param_default_preset(param_, "ultrafast", s.lowLatency ? "zerolatency" : nullptr) < 0) {
            status = -2;
            return;
        }
        param_->sourceWidth = s.width;
        param_->sourceHeight = s.height;
        param_->internalCsp = X265_CSP_I420;
        param_->fpsNum = static_cast<std::uint32_t>(std::max(1, s.framesPerSecond));
        param_->fpsDenom = 1;
        param_->bRepeatHeaders = 1;
        param_->bAnnexB = 1;
        param_->keyframeMax = -1;       // no periodic keyframes
        param_->scenecutThreshold = 0;  // none on scene cuts
        param_->bOpenGOP = 0;           // a forced keyframe is an IDR, not a CRA
        param_->bframes = 0;
        param_->frameNumThreads = 1;  // otherwise output trails input by frames
        param_->logLevel = X265_LOG_ERROR;
        param_->vui.bEnableVideoSignalTypePresentFlag = 1;
        param_->vui.bEnableColorDescriptionPresentFlag = 1;
        param_->vui.colorPrimaries = 1;
        param_->vui.transferCharacteristics = 1;
        param_->vui.matrixCoeffs = 1;
        param_->vui.bEnableVideoFullRangeFlag = 0;
        api_->param_parse(param_, "pools", std::to_string(defaultThreads(s.threads)).c_str());
        param_->rc.rateControlMode = X265_RC_CQP;
        param_->rc.qp = 32;
        param_->rc.aqMode = X265_AQ_NONE;
        control_.setBitrate(s.bitrate, std::max(1, s.framesPerSecond));
        encoder_ = api_->encoder_open(param_);
        if (!encoder_) {
            status = -3;
            return;
        }
        api_->picture_init(param_, &picture_);
        status = 0;
    }

    ~X265Session() override {
        if (encoder_) api_->encoder_close(encoder_);
        if (param_) api_->param_free(param_);
    }

    bool isOpen() const { return encoder_ != nullptr; }

    std::int32_t encode(const PlanarPicture& p, std::uint64_t ts, bool forceKeyframe,
                        std::vector<CompressedPicture>& out) override {
        picture_.planes[0] = const_cast<std::uint8_t*>(p.y.data());
        picture_.planes[1] = const_cast<std::uint8_t*>(p.u.data());
        picture_.planes[2] = const_cast<std::uint8_t*>(p.v.data());
        picture_.stride[0] = p.strideY;
        picture_.stride[1] = p.strideUV;
        picture_.stride[2] = p.strideUV;
        picture_.pts = stamps_.admit(ts);
        picture_.sliceType = forceKeyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
        const int qp = control_.nextQP(forceKeyframe);
        picture_.forceqp = qp + 1;
        const std::size_t before = out.size();
        const std::int32_t rc = collect(&picture_, out);
        for (std::size_t i = before; i < out.size(); ++i) {
            control_.frameDone(qp, out[i].isKeyframe, static_cast<double>(out[i].annexB.size()) * 8.0);
        }
        return rc;
    }

    SessionRateStatus setBitrate(std::int64_t bps) override {
        control_.setBitrate(bps, std::max(1, settings_.framesPerSecond));
        return SessionRateStatus{0, 0, true};
    }

    void finish(std::vector<CompressedPicture>& out) override {
        if (!encoder_ || finished_) return;
        finished_ = true;
        for (int i = 0; i < 16; ++i) {
            const std::size_t before = out.size();
            if (collect(nullptr, out) < 0 || out.size() == before) break;
        }
    }

  private:
    std::int32_t collect(x265_picture* in, std::vector<CompressedPicture>& out) {
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        x265_picture pictureOut;
        api_->picture_init(param_, &pictureOut);
        const int rc = api_->encoder_encode(encoder_, &nals, &count, in, &pictureOut);
        if (rc < 0) {
            if (in) stamps_.refuseLast();
            return rc;
        }
        if (rc == 0 || count == 0) return 0;
        CompressedPicture picture;
        for (std::uint32_t i = 0; i < count; ++i)
            AnnexB::normalize({nals[i].payload, nals[i].sizeBytes}, picture.annexB);
        picture.isKeyframe = AnnexB::hasIDR(picture.annexB, protocol::VideoCodec::hevc);
        picture.captureTimestampMicros = stamps_.take(pictureOut.pts);
        out.push_back(std::move(picture));
        return 0;
    }

    CompressionSettings settings_;
    FrameQPControl control_;
    const x265_api* api_ = nullptr;
    x265_param* param_ = nullptr;
    x265_encoder* encoder_ = nullptr;
    x265_picture picture_{};
    bool finished_ = false;
    CaptureStamps stamps_;
};

}  // namespace

std::unique_ptr<CompressionSession> makeSoftwareSession(const CompressionSettings& settings,
                                                        std::int32_t& status) {
    status = 0;
    if (settings.codec == protocol::VideoCodec::hevc) {
        auto session = std::make_unique<X265Session>(settings, status);
        if (!session->isOpen()) return nullptr;
        return session;
    }
    auto session = std::make_unique<X264Session>(settings, status);
    if (!session->isOpen()) return nullptr;
    return session;
}

}  // namespace velmor::video
