#include "kit/video/picture_converter.hpp"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace velmor::video {

bool PixelBuffer::isValid() const {
    if (width < 1 || height < 1 || bytesPerRow < width * 4) return false;
    const auto needed = static_cast<std::size_t>(bytesPerRow) * static_cast<std::size_t>(height - 1) +
                        static_cast<std::size_t>(width) * 4;
    return pixels.size() >= needed;
}

namespace {

void releaseNothing(void*, std::uint8_t*) {}

// Lends `bytes` to a frame as a reference-counted buffer that frees nothing: swscale takes references to
// the frames it is given and would copy (or allocate) planes that have none.
bool lend(AVFrame& frame, int index, const std::uint8_t* bytes, std::size_t size) {
    frame.buf[index] = av_buffer_create(const_cast<std::uint8_t*>(bytes), size, &releaseNothing, nullptr, 0);
    return frame.buf[index] != nullptr;
}

}  // namespace

// One swscale context for the source size in use, made again only when that size changes. Its slice
// threads are started with it and kept, so a conversion starts no thread.
struct PictureConverter::Impl {
    int outputWidth, outputHeight;
    int threads;
    SwsContext* context = nullptr;
    int sourceWidth = 0, sourceHeight = 0;
    AVFrame* source = av_frame_alloc();
    AVFrame* destination = av_frame_alloc();

    ~Impl() {
        sws_freeContext(context);
        av_frame_free(&source);
        av_frame_free(&destination);
    }

    bool prepare(const PixelBuffer& src) {
        if (context && sourceWidth == src.width && sourceHeight == src.height) return true;
        sws_freeContext(context);
        context = sws_alloc_context();
        if (!context) return false;
        av_opt_set_int(context, "srcw", src.width, 0);
        av_opt_set_int(context, "srch", src.height, 0);
        av_opt_set_int(context, "src_format", AV_PIX_FMT_BGR0, 0);
        av_opt_set_int(context, "dstw", outputWidth, 0);
        av_opt_set_int(context, "dsth", outputHeight, 0);
        av_opt_set_int(context, "dst_format", AV_PIX_FMT_YUV420P, 0);
        av_opt_set_int(context, "sws_flags", SWS_FAST_BILINEAR, 0);
        av_opt_set_int(context, "threads", threads, 0);
        if (sws_init_context(context, nullptr, nullptr) < 0) {
            sws_freeContext(context);
            context = nullptr;
            return false;
        }
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Source full-range RGB, destination limited-range BT.709 (passed on to the slice threads).
        sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        sourceWidth = src.width;
        sourceHeight = src.height;
        return true;
    }

    bool run(const PixelBuffer& src, PlanarPicture& dst) {
        source->format = AV_PIX_FMT_BGR0;
        source->width = src.width;
        source->height = src.height;
        source->data[0] = const_cast<std::uint8_t*>(src.pixels.data());
        source->linesize[0] = src.bytesPerRow;
        destination->format = AV_PIX_FMT_YUV420P;
        destination->width = outputWidth;
        destination->height = outputHeight;
        std::vector<std::uint8_t>* planes[3] = {&dst.y, &dst.u, &dst.v};
        const int strides[3] = {dst.strideY, dst.strideUV, dst.strideUV};
        bool lent = lend(*source, 0, src.pixels.data(), src.pixels.size());
        for (int i = 0; i < 3; ++i) {
            destination->data[i] = planes[i]->data();
            destination->linesize[i] = strides[i];
            lent = lent && lend(*destination, i, planes[i]->data(), planes[i]->size());
        }
        const bool converted = lent && sws_scale_frame(context, destination, source) >= 0;
        av_frame_unref(source);
        av_frame_unref(destination);
        return converted;
    }
};

PictureConverter::PictureConverter(int outputWidth, int outputHeight, int threads)
    : impl_(std::make_unique<Impl>()) {
    impl_->outputWidth = outputWidth;
    impl_->outputHeight = outputHeight;
    impl_->threads = std::max(1, threads);
}

PictureConverter::~PictureConverter() = default;

bool PictureConverter::convert(const PixelBuffer& src, PlanarPicture& dst) {
    if (!src.isValid()) return false;
    if (dst.width != impl_->outputWidth || dst.height != impl_->outputHeight) {
        dst.allocate(impl_->outputWidth, impl_->outputHeight);
    }
    if (!impl_->source || !impl_->destination || !impl_->prepare(src)) return false;
    return impl_->run(src, dst);
}

}  // namespace velmor::video
