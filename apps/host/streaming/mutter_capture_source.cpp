/*
 * Lists GNOME's monitors and turns the compositor's pictures of one of them into captured pictures
 * for the session's pipeline. `makeStream` only builds a stream; its `start` opens the watch,
 * whose callbacks lead to `deliver` for a picture and to `gone` when the monitor goes. `update`
 * sends the last picture again under new settings, and `stop` ends the callbacks. Deliveries run
 * one at a time under `deliveryMutex_`, while `watchMutex_` guards only the handles to the
 * compositor.
 */
#include "apps/host/streaming/mutter_capture_source.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "apps/host/display/mutter_display_config.hpp"
#include "apps/host/display/mutter_virtual_monitor.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::hoststreaming {

namespace {

using hostdisplay::MutterPicture;

// Runs once: `stopped_` is never cleared, so a stopped stream delivers nothing more. `stop` lets
// go of `watchMutex_` before it takes `deliveryMutex_`.
class MutterCaptureStream : public CaptureStream {
  public:
    MutterCaptureStream(DisplayID display, CaptureStreamConfiguration configuration,
                        std::weak_ptr<CaptureStreamOutput> output, std::chrono::milliseconds callTimeout)
        : display_(display),
          callTimeout_(callTimeout),
          configuration_(configuration),
          output_(std::move(output)) {}

    // The watch's callbacks hold a bare `this`, so the watch has to go before the members do. A
    // second `stop` finds both handles empty and does no harm.
    ~MutterCaptureStream() override { stop(); }

    void start() override {
        auto picture = [this](const MutterPicture& picture) { deliver(picture); };
        auto watch = hostdisplay::watchMutterMonitor(display_, picture, [this] { gone(); });
        std::unique_ptr<hostdisplay::MutterMonitorRecording> recording;
        if (!watch) {
            recording = hostdisplay::recordMutterMonitor(display_, {callTimeout_, callTimeout_});
            if (recording) watch = recording->watch(picture, [this] { gone(); });
        }
        // Reached when the recording could not be made or gave no watch; a recording already made
        // is released as the exception leaves.
        if (!watch) {
            throw CaptureError(gnomeCaptureDomain, MutterCaptureSource::monitorGone, "the display is gone");
        }
        std::lock_guard lock(watchMutex_);
        watch_ = std::move(watch);
        recording_ = std::move(recording);
    }

    // The newest picture again, under the new configuration.
    void update(const CaptureStreamConfiguration& configuration) override {
        // The picture is copied out under the lock and delivered after it is released, because
        // `deliver` takes the same non-recursive mutex. Without this a desktop at rest would show
        // the new configuration only at its next change.
        std::optional<MutterPicture> latest;
        {
            std::lock_guard lock(deliveryMutex_);
            configuration_ = configuration;
            latest = latest_;
        }
        if (latest) deliver(*latest);
    }

    void stop() override {
        std::unique_ptr<hostdisplay::MutterPictureWatch> watch;
        std::unique_ptr<hostdisplay::MutterMonitorRecording> recording;
        {
            std::lock_guard lock(watchMutex_);
            watch = std::move(watch_);
            recording = std::move(recording_);
        }
        // Set before the handles go, so a callback arriving during the teardown returns early.
        stopped_ = true;
        // The watch may have been made from the recording, so it goes first; plain member
        // destruction would take them the other way round.
        watch.reset();
        recording.reset();
        // A delivery that still runs (from update()) ends before stop returns, unless stop runs inside it.
        if (delivering_.load() != std::this_thread::get_id()) {
            // `deliver` holds this mutex throughout the output's call, so taking it waits for that
            // call to end. On the delivering thread itself it would deadlock; there `latest_`
            // stays until the stream is destroyed.
            std::lock_guard lock(deliveryMutex_);
            latest_.reset();
        }
    }

  private:
    void deliver(const MutterPicture& from) {
        if (stopped_) return;
        std::lock_guard lock(deliveryMutex_);
        // Checked again because `stop` may have run while this thread waited for the lock.
        if (stopped_) return;
        latest_ = from;
        auto picture = std::make_shared<CapturedPicture>();
        // The buffer points into the compositor's picture without copying it. The cast comes
        // before the product, so that is computed in `size_t`: 7680 bytes per row by 1080 rows
        // gives 8,294,400 bytes.
        picture->buffer = video::PixelBuffer{
            from.width, from.height, from.bytesPerRow,
            std::span<const std::uint8_t>(from.pixels, static_cast<std::size_t>(from.bytesPerRow) * from.height)};
        picture->configuredWidth = configuration_.width;
        picture->configuredHeight = configuration_.height;
        picture->presentationMicros = transport::TransportClock::monotonicMicros();
        // Shares ownership of the memory the span points into, so the pixels stay valid as long as
        // the captured picture is held.
        picture->keep = std::const_pointer_cast<void>(from.keep);
        if (auto output = output_.lock()) {
            delivering_ = std::this_thread::get_id();
            output->picture(*this, std::move(picture));
            delivering_ = std::thread::id();
        }
    }

    // Only reports the loss; the watch and the recording stay until `stop`.
    void gone() {
        if (stopped_) return;
        if (auto output = output_.lock()) {
            output->stopped(*this, CaptureError(gnomeCaptureDomain, MutterCaptureSource::monitorGone,
                                                "the display is gone"));
        }
    }

    DisplayID display_;
    std::chrono::milliseconds callTimeout_;
    std::mutex watchMutex_;
    std::unique_ptr<hostdisplay::MutterPictureWatch> watch_;
    // When the display is one of GNOME's own; it goes after the watch.
    std::unique_ptr<hostdisplay::MutterMonitorRecording> recording_;
    std::mutex deliveryMutex_;
    CaptureStreamConfiguration configuration_;
    std::optional<MutterPicture> latest_;
    std::weak_ptr<CaptureStreamOutput> output_;
    std::atomic<bool> stopped_{false};
    // The default id matches no running thread, so it means that no delivery is inside the output.
    std::atomic<std::thread::id> delivering_;
};

}  // namespace

std::vector<DisplayID> MutterCaptureSource::displays() {
    std::vector<DisplayID> ids;
    if (auto state = hostdisplay::MutterDisplayConfig(callTimeout_).read()) {
        for (const auto& connector : state->lit()) ids.push_back(hostdisplay::mutterDisplayID(connector));
    }
    // A virtual monitor that GNOME already lists is not added twice: lit ids 1 and 2 with own ids
    // 2 and 3 give 1, 2, 3. When the state cannot be read, only the own monitors remain.
    for (const auto id : hostdisplay::mutterMonitors()) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

// Does not check the id; an unknown display fails later, in `start`.
std::unique_ptr<CaptureStream> MutterCaptureSource::makeStream(DisplayID display,
                                                               const CaptureStreamConfiguration& configuration,
                                                               std::weak_ptr<CaptureStreamOutput> output) {
    return std::make_unique<MutterCaptureStream>(display, configuration, std::move(output), callTimeout_);
}

}  // namespace velmor::hoststreaming
