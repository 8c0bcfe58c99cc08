#pragma once
// What the capture pipeline needs of the platform's screen capture: the capturable displays, and streams of one
// display that deliver refcounted pictures with their capture stamps and report an unexpected stop. The live
// source is XCB (XDamage + XShm); tests use a synthetic one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/host/display/virtual_display_provider.hpp"
#include "kit/video/picture_converter.hpp"
#include "kit/support/error.hpp"

namespace velmor::hoststreaming {

using hostdisplay::DisplayID;

// A failure of the capture source, with a domain and a code as it reports them.
class CaptureError : public support::Error {
  public:
    CaptureError(std::string domain, long code, const std::string& what)
        : support::Error(what), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }

  private:
    std::string domain_;
    long code_;
};

struct CaptureStreamConfiguration {
    // The picture size the session asked for; pictures are tagged with the size they were taken under.
    int width = 0;
    int height = 0;
    int framesPerSecond = 60;
    bool showsCursor = true;
    int queueDepth = 6;
    bool operator==(const CaptureStreamConfiguration&) const = default;
};

// One captured picture: BGR0 pixels (the buffer stays valid while the picture lives), the configured size it
// was taken under, and its capture stamp in uptime microseconds.
struct CapturedPicture {
    video::PixelBuffer buffer;
    int configuredWidth = 0;
    int configuredHeight = 0;
    std::uint64_t presentationMicros = 0;
    bool isValid = true;
    // Keeps the pixel memory (a pool slot) until the last reference goes.
    std::shared_ptr<void> keep;
};
using PictureRef = std::shared_ptr<const CapturedPicture>;

class CaptureStream;

// Where a stream delivers. Called on the stream's own thread.
class CaptureStreamOutput {
  public:
    virtual ~CaptureStreamOutput() = default;
    virtual void picture(const CaptureStream& stream, PictureRef picture) = 0;
    virtual void stopped(const CaptureStream& stream, const CaptureError& error) = 0;
};

class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    // Blocking; throw CaptureError.
    virtual void start() = 0;
    virtual void update(const CaptureStreamConfiguration& configuration) = 0;
    // Ends delivery; no output call runs after it returns. Never throws.
    virtual void stop() = 0;
};

class CaptureSource {
  public:
    virtual ~CaptureSource() = default;
    // The capturable displays, in order. Blocking; throws CaptureError.
    virtual std::vector<DisplayID> displays() = 0;
    virtual std::unique_ptr<CaptureStream> makeStream(DisplayID display, const CaptureStreamConfiguration& configuration,
                                                      std::weak_ptr<CaptureStreamOutput> output) = 0;
    // Screen capture is allowed here (the display opens, the capture extension is there, not Wayland).
    virtual bool isAllowed() = 0;
};

// The serial queue on which held pictures and idle re-encodes run.
class CaptureQueue {
  public:
    virtual ~CaptureQueue() = default;
    virtual void post(std::function<void()> job) = 0;
    virtual void postAfter(std::chrono::microseconds delay, std::function<void()> job) = 0;
};

// One thread of its own with timers ("com.dalvon.velmor.host.capture").
std::shared_ptr<CaptureQueue> makeThreadCaptureQueue();

}  // namespace velmor::hoststreaming
