// HEVC through x265's own API. libavcodec's wrapper of x265 ignores bitrate changes, and x265 3.5 accepts a
// reconfigured bitrate without acting on it, so this session runs its own frame-level rate control and
// hands x265 one QP per frame.
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <x265.h>

#include "kit/video/annex_b.hpp"
#include "kit/video/software_session_support.hpp"

namespace velmor::video::software {
namespace {

// Frame-level rate control: a leaky bucket of bits drained at the target rate, and a QP chosen per
// frame from the last frames' complexity (bits scale by 2^(-QP/6)) so that the bucket drains within
// about a quarter of a second. A cut shows from the next frame on.
class FrameQPControl {
  public:
    // The estimates and the bucket survive a rate change, so the new budget rules the next nextQP:
    // 6 Mbit/s at 60 fps is 100000 bits per frame. framesPerSecond must be above zero.
    void setBitrate(std::int64_t bitsPerSecond, int framesPerSecond) {
        bitsPerFrame_ = static_cast<double>(std::max<std::int64_t>(bitsPerSecond, 1)) / framesPerSecond;
        framesPerSecond_ = framesPerSecond;
        bucketLimit_ = static_cast<double>(bitsPerSecond) / static_cast<double>(vbvWindowDivisor);
    }

    // Inverts the model of frameDone. With an empty bucket and a budget of 100000 bits, a delta
    // estimate made from 200000 bits at QP 32 gives 32 + 6 * log2(2) = 38.
    int nextQP(bool keyframe) {
        const std::optional<double>& complexity = keyframe ? keyComplexity_ : deltaComplexity_;
        if (!complexity) return keyframe ? std::max(lastQP_, 30) : lastQP_;
        // At 60 fps a backlog of 150000 bits is spread over 15 frames, 10000 each; a negative
        // bucket raises the budget instead.
        const double drain = bucket_ / std::max(1.0, framesPerSecond_ * 0.25);
        // The lower bound keeps the budget above zero, which the logarithm needs however large the
        // backlog is.
        const double wanted = std::clamp(bitsPerFrame_ - drain, bitsPerFrame_ * 0.2, bitsPerFrame_ * 2.0) *
                              (keyframe ? 4.0 : 1.0);
        const int qp = static_cast<int>(std::lround(6.0 * std::log2(*complexity / wanted)));
        return std::clamp(qp, 12, 51);
    }

    // Turns the real size into the bits the frame would take at QP 0. The first sample counts
    // whole, each later one half.
    void frameDone(int qp, bool keyframe, double bits) {
        const double complexity = bits * std::exp2(qp / 6.0);
        std::optional<double>& estimate = keyframe ? keyComplexity_ : deltaComplexity_;
        estimate = estimate ? 0.5 * *estimate + 0.5 * complexity : complexity;
        // Matches the factor 4 in nextQP: a 400000-bit keyframe predicts 100000-bit deltas at the
        // same QP until real ones are averaged in.
        if (keyframe && !deltaComplexity_) deltaComplexity_ = complexity / 4.0;
        // Credit is capped at one bucketLimit_ and debt at four, so neither a still scene nor one
        // huge frame steers the QP for long.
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
    // Every failure leaves encoder_ null and a negative status; the destructor then frees whatever
    // was allocated.
    X265Session(const CompressionSettings& s, std::int32_t& status) : settings_(s) {
        api_ = x265_api_get(0);
        if (!api_) {
            status = -1;
            return;
        }
        param_ = api_->param_alloc();
        // The preset fills the whole parameter set, so the settings below have to come after it or
        // they would be overwritten.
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
        // The colour description is written only inside the video signal type, so both flags have
        // to be on.
        param_->vui.bEnableVideoSignalTypePresentFlag = 1;
        param_->vui.bEnableColorDescriptionPresentFlag = 1;
        param_->vui.colorPrimaries = planarColour.primaries;
        param_->vui.transferCharacteristics = planarColour.transfer;
        param_->vui.matrixCoeffs = planarColour.matrix;
        param_->vui.bEnableVideoFullRangeFlag = planarColour.fullRange ? 1 : 0;
        api_->param_parse(param_, "pools", std::to_string(defaultThreads(s.threads)).c_str());
        param_->rc.rateControlMode = X265_RC_CQP;
        param_->rc.qp = 32;
        // Adaptive quantisation would vary the QP inside a frame, and the size would no longer fit
        // the one QP that frameDone assumes.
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
        // x265 takes 0 as no request and otherwise uses the value minus one, so QP 32 goes in as
        // 33.
        picture_.forceqp = qp + 1;
        const std::size_t before = out.size();
        const std::int32_t rc = collect(&picture_, out);
        // Only pictures added by this call count, as out may already hold others. The type is read
        // from the output because the first picture is an IDR even when none was asked for.
        for (std::size_t i = before; i < out.size(); ++i) {
            control_.frameDone(qp, out[i].isKeyframe, static_cast<double>(out[i].annexB.size()) * 8.0);
        }
        return rc;
    }

    SessionRateStatus setBitrate(std::int64_t bps) override {
        control_.setBitrate(bps, std::max(1, settings_.framesPerSecond));
        return SessionRateStatus{0, 0, true};
    }

    // Flushes with null input until a call fails or yields no picture, for at most 16 rounds. The
    // flag makes a second finish do nothing.
    void finish(std::vector<CompressedPicture>& out) override {
        if (!encoder_ || finished_) return;
        finished_ = true;
        for (int i = 0; i < 16; ++i) {
            const std::size_t before = out.size();
            if (collect(nullptr, out) < 0 || out.size() == before) break;
        }
    }

  private:
    // One encoder call, giving at most one picture. A result of 0 means no error, not that a
    // picture was appended.
    std::int32_t collect(x265_picture* in, std::vector<CompressedPicture>& out) {
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        x265_picture pictureOut;
        api_->picture_init(param_, &pictureOut);
        const int rc = api_->encoder_encode(encoder_, &nals, &count, in, &pictureOut);
        if (rc < 0) {
            // A refused picture will not come out, so its stamp is withdrawn; a flush admitted
            // none.
            if (in) stamps_.refuseLast();
            return rc;
        }
        if (rc == 0 || count == 0) return 0;
        CompressedPicture picture;
        // The NAL memory belongs to x265 and is valid only until the next encoder call, so the
        // units are gathered into the picture now.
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

std::unique_ptr<CompressionSession> makeX265Session(const CompressionSettings& settings,
                                                    std::int32_t& status) {
    auto session = std::make_unique<X265Session>(settings, status);
    if (!session->isOpen()) return nullptr;
    return session;
}

}  // namespace velmor::video::software
