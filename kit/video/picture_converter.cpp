#include "kit/video/picture_converter.hpp"

#include <algorithm>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace velmor::video {

bool PixelBuffer::isValid() const {
    if (width < 1 || height < 1 || bytesPerRow < width * 4) return false;
    const auto needed = static_cast<std::size_t>(bytesPerRow) * static_cast<std::size_t>(height - 1) +
                        static_cast<std::size_t>(width) * 4;
    return pixels.size() >= needed;
}

struct PictureConverter::Impl {
    struct Band {
        SwsContext* context = nullptr;
        int sourceWidth = 0, sourceHeight = 0;
    };
    int outputWidth, outputHeight;
    int bandCount;
    std::vector<Band> bands;

    ~Impl() {
        for (auto& b : bands) sws_freeContext(b.context);
    }

    // A same-size conversion is split into bands of even height, each with its own context; a scaling
    // conversion runs in one context.
    bool prepare(const PixelBuffer& src) {
        const bool sameSize = src.width == outputWidth && src.height == outputHeight;
        const int wanted = sameSize ? bandCount : 1;
        if (static_cast<int>(bands.size()) == wanted && !bands.empty() && bands[0].sourceWidth == src.width &&
            bands[0].sourceHeight == src.height) {
            return true;
        }
        for (auto& b : bands) sws_freeContext(b.context);
        bands.assign(static_cast<std::size_t>(wanted), Band{});
        const int bandHeight = ((outputHeight + wanted - 1) / wanted + 1) & ~1;
        for (int i = 0; i < wanted; ++i) {
            const int top = i * bandHeight;
            const int h = sameSize ? std::max(0, std::min(bandHeight, outputHeight - top)) : src.height;
            const int oh = sameSize ? h : outputHeight;
            Band& band = bands[static_cast<std::size_t>(i)];
            band.sourceWidth = src.width;
            band.sourceHeight = src.height;
            if (h == 0) continue;
            band.context = sws_getContext(src.width, h, AV_PIX_FMT_BGR0, outputWidth, oh, AV_PIX_FMT_YUV420P,
                                          SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
            if (!band.context) return false;
            const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
            // Source full-range RGB, destination limited-range BT.709.
            sws_setColorspaceDetails(band.context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        }
        return true;
    }
};

PictureConverter::PictureConverter(int outputWidth, int outputHeight, int bands)
    : impl_(std::make_unique<Impl>()) {
    impl_->outputWidth = outputWidth;
    impl_->outputHeight = outputHeight;
    impl_->bandCount = std::max(1, bands);
}

PictureConverter::~PictureConverter() = default;

bool PictureConverter::convert(const PixelBuffer& src, PlanarPicture& dst) {
    if (!src.isValid()) return false;
    if (dst.width != impl_->outputWidth || dst.height != impl_->outputHeight) {
        dst.allocate(impl_->outputWidth, impl_->outputHeight);
    }
    if (!impl_->prepare(src)) return false;
    const bool sameSize = src.width == impl_->outputWidth && src.height == impl_->outputHeight;
    const int count = static_cast<int>(impl_->bands.size());
    const int bandHeight = ((impl_->outputHeight + count - 1) / count + 1) & ~1;

    auto run = [&](int i) {
        auto& band = impl_->bands[static_cast<std::size_t>(i)];
        if (!band.context) return;
        const int top = sameSize ? i * bandHeight : 0;
        const int h = sameSize ? std::min(bandHeight, impl_->outputHeight - top) : src.height;
        const std::uint8_t* in[4] = {src.pixels.data() + static_cast<std::size_t>(top) * src.bytesPerRow,
                                     nullptr, nullptr, nullptr};
        const int inStride[4] = {src.bytesPerRow, 0, 0, 0};
        std::uint8_t* out[4] = {dst.y.data() + static_cast<std::size_t>(top) * dst.strideY,
                                dst.u.data() + static_cast<std::size_t>(top / 2) * dst.strideUV,
                                dst.v.data() + static_cast<std::size_t>(top / 2) * dst.strideUV, nullptr};
        const int outStride[4] = {dst.strideY, dst.strideUV, dst.strideUV, 0};
        sws_scale(band.context, in, inStride, 0, h, out, outStride);
    };
    if (count == 1) {
        run(0);
        return true;
    }
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(count - 1));
    for (int i = 1; i < count; ++i) workers.emplace_back(run, i);
    run(0);
    return true;
}

}  // namespace velmor::video
