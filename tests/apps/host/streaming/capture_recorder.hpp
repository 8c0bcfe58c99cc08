#pragma once
// What a capture stream delivers, kept for a test: the pictures (or only their count and one pixel) and a stop,
// with a bounded wait for a condition on them; and a stream configuration of a size.
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/host/streaming/capture_source.hpp"

namespace velmor::hoststreaming::testing {

using namespace std::chrono_literals;

// Keeps what a stream delivers: the pictures (or only their count and one pixel) and a stop.
class Recorder : public CaptureStreamOutput {
  public:
    void picture(const CaptureStream&, PictureRef picture) override {
        std::lock_guard lock(mutex);
        ++count;
        const auto& b = picture->buffer;
        if (probe && probe->first < b.width && probe->second < b.height) {
            const auto* p = b.pixels.data() + probe->second * b.bytesPerRow + probe->first * 4;
            lastProbe = {p[0], p[1], p[2]};
        }
        lastSize = {b.width, b.height};
        if (keeps) kept.push_back(std::move(picture));
        changed.notify_all();
    }
    void stopped(const CaptureStream&, const CaptureError& error) override {
        std::lock_guard lock(mutex);
        stop = std::pair{error.domain(), error.code()};
        changed.notify_all();
    }
    template <class Condition>
    bool waitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return condition(); });
    }

    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    bool keeps = false;
    std::vector<PictureRef> kept;
    std::optional<std::pair<int, int>> probe;
    std::array<std::uint8_t, 3> lastProbe{};
    std::pair<int, int> lastSize;
    std::optional<std::pair<std::string, long>> stop;
};

inline CaptureStreamConfiguration configuration(int w, int h, int fps = 30) {
    CaptureStreamConfiguration c;
    c.width = w;
    c.height = h;
    c.framesPerSecond = fps;
    c.showsCursor = false;
    return c;
}

}  // namespace velmor::hoststreaming::testing
