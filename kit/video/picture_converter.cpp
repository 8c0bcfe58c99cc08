/*
 * Turns a captured picture into planar 4:2:0 by checking the buffer, scaling it if its size
 * differs from the output, and converting it in horizontal bands. The calling thread converts band
 * 0 while waiting worker threads take the others, and the call returns only when every band is
 * done. The scaling buffer and the workers' round state belong to the converter and are reused for
 * each picture, so calls on one converter must not overlap.
 */
#include "kit/video/picture_converter.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include <libyuv/convert_from_argb.h>
#include <libyuv/cpu_id.h>
#include <libyuv/scale_argb.h>

#include "kit/support/owned_thread.hpp"

namespace velmor::video {

bool PixelBuffer::isValid() const {
    if (width < 1 || height < 1 || bytesPerRow < width * 4) return false;
    // The last row needs only its pixels, not the full stride: at width 100, height 3 and stride
    // 512, 2 * 512 + 400 = 1424 bytes are enough.
    const auto needed = static_cast<std::size_t>(bytesPerRow) * static_cast<std::size_t>(height - 1) +
                        static_cast<std::size_t>(width) * 4;
    return pixels.size() >= needed;
}

namespace {

// Threads made once that each take one band of a picture while the caller takes the first.
class BandWorkers {
  public:
    explicit BandWorkers(int bands) : bands_(std::max(1, bands)) {
        for (int band = 1; band < bands_; ++band)
            threads_.emplace_back("velmor-convert", [this, band] { serve(band); });
    }
    ~BandWorkers() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so that a worker between testing its condition and going to
            // sleep cannot miss the wake-up.
            stopping_ = true;
        }
        start_.notify_all();
        for (auto& thread : threads_) thread.join();
    }
    BandWorkers(const BandWorkers&) = delete;
    BandWorkers& operator=(const BandWorkers&) = delete;

    int bands() const { return bands_; }

    // Calls work(band) for every band and returns once all are done.
    void run(const std::function<void(int)>& work) {
        if (threads_.empty()) {
            work(0);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // The pointer refers to the caller's function, which stays alive because run() waits
            // for all workers before returning.
            work_ = &work;
            // A new round number tells each worker that there is work it has not yet done; busy_
            // counts the workers still to finish, without the caller.
            ++round_;
            busy_ = static_cast<int>(threads_.size());
        }
        start_.notify_all();
        work(0);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        work_ = nullptr;
    }

  private:
    void serve(int band) {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        while (true) {
            // Comparing rounds ignores spurious wake-ups, keeps a worker from repeating a band,
            // and lets one that starts late still pick up the current round.
            start_.wait(lock, [&] { return stopping_ || round_ != seen; });
            if (stopping_) return;
            seen = round_;
            const auto* work = work_;
            // The lock is released during the work, or the bands would run one after another.
            lock.unlock();
            (*work)(band);
            lock.lock();
            if (--busy_ == 0) done_.notify_one();
        }
    }

    const int bands_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    const std::function<void(int)>* work_ = nullptr;
    std::uint64_t round_ = 0;
    int busy_ = 0;
    bool stopping_ = false;
    std::vector<support::OwnedThread> threads_;
};

}  // namespace

struct PictureConverter::Impl {
    int outputWidth, outputHeight;
    BandWorkers workers;
    std::vector<std::uint8_t> scaled;  // the source at the output size, when the sizes differ

    Impl(int width, int height, int threads) : outputWidth(width), outputHeight(height), workers(threads) {}

    // Limited-range BT.601 4:2:0 of `pixels` (already at the output size), in bands of even rows so that
    // every band's chroma rows are its own.
    void convert(const std::uint8_t* pixels, int bytesPerRow, PlanarPicture& dst) {
        // A chroma row covers two picture rows, so bands are cut in row pairs, with an odd last
        // row forming its own pair. Limiting the bands to the number of pairs gives each at least
        // one.
        const int pairs = (outputHeight + 1) / 2;
        const int bands = std::min(workers.bands(), pairs);
        workers.run([&](int band) {
            if (band >= bands) return;
            // With 1080 rows and 4 bands, band 1 covers rows 270 to 539. With 5 rows and 2 bands
            // the split is 0 to 1 and 2 to 4, the end being cut to the real height.
            const int first = 2 * (pairs * band / bands);
            const int end = std::min(outputHeight, 2 * (pairs * (band + 1) / bands));
            const auto row = static_cast<std::size_t>(first);
            // In libyuv's naming ARGB means B, G, R, A in memory, which matches PixelBuffer; the
            // fourth byte plays no part in the conversion.
            libyuv::ARGBToI420(pixels + row * static_cast<std::size_t>(bytesPerRow), bytesPerRow,
                               dst.y.data() + row * static_cast<std::size_t>(dst.strideY), dst.strideY,
                               dst.u.data() + row / 2 * static_cast<std::size_t>(dst.strideUV), dst.strideUV,
                               dst.v.data() + row / 2 * static_cast<std::size_t>(dst.strideUV), dst.strideUV,
                               outputWidth, end - first);
        });
    }
};

PictureConverter::PictureConverter(int outputWidth, int outputHeight, int threads)
    : impl_(std::make_unique<Impl>(outputWidth, outputHeight, threads)) {
    // libyuv finds the processor's features on first use; done here, before bands run at once.
    libyuv::InitCpuFlags();
}

PictureConverter::~PictureConverter() = default;

bool PictureConverter::convert(const PixelBuffer& src, PlanarPicture& dst) {
    if (!src.isValid()) return false;
    auto& impl = *impl_;
    // A destination already of the output size keeps its planes, so a caller can pass the same
    // picture again without a new allocation.
    if (dst.width != impl.outputWidth || dst.height != impl.outputHeight) {
        dst.allocate(impl.outputWidth, impl.outputHeight);
    }
    if (src.width == impl.outputWidth && src.height == impl.outputHeight) {
        impl.convert(src.pixels.data(), src.bytesPerRow, dst);
        return true;
    }
    const int rowBytes = impl.outputWidth * 4;
    // Scaled rows are packed without padding; after the first scaled picture the size stays the
    // same and the storage is reused.
    impl.scaled.resize(static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(impl.outputHeight));
    if (libyuv::ARGBScale(src.pixels.data(), src.bytesPerRow, src.width, src.height, impl.scaled.data(), rowBytes,
                          impl.outputWidth, impl.outputHeight, libyuv::kFilterBilinear) != 0) {
        return false;
    }
    impl.convert(impl.scaled.data(), rowBytes, dst);
    return true;
}

}  // namespace velmor::video
