#pragma once
// What the software compression sessions share: the stamps of pictures inside an engine, the thread and
// rate-window defaults, and the two engines' factories (x264 through libavcodec, x265 through its API).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>

#include "kit/video/compression_session.hpp"

namespace velmor::video::software {

// VBV window of the peak cap: half a second keeps a cut visible within a second.
constexpr std::int64_t vbvWindowDivisor = 2;

// Up to eight worker threads, fewer on smaller machines.
inline int defaultThreads(int requested) {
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

// Each returns nothing when its engine cannot be opened with the settings (status says why).
std::unique_ptr<CompressionSession> makeX264Session(const CompressionSettings& settings,
                                                    std::int32_t& status);
std::unique_ptr<CompressionSession> makeX265Session(const CompressionSettings& settings,
                                                    std::int32_t& status);

}  // namespace velmor::video::software
