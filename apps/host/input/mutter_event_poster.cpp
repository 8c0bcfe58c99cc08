#include "apps/host/input/mutter_event_poster.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <systemd/sd-bus.h>
#include <xkbcommon/xkbcommon.h>

namespace velmor::hostinput {

namespace {

using hostsystem::mutter::remoteDesktopName;
using hostsystem::mutter::remoteSessionInterface;

// evdev codes (linux/input-event-codes.h).
constexpr std::uint32_t buttonLeft = 0x110, buttonRight = 0x111, buttonMiddle = 0x112;
constexpr std::uint32_t keyLeftShift = 42;
// X key codes are evdev codes + 8.
constexpr int xKeycodeOffset = 8;

// Flags of NotifyPointerAxis.
constexpr std::uint32_t axisFinish = 1, axisFinger = 4;
// The compositor counts 10 axis units as one wheel click.
constexpr double axisUnitsPerClick = 10;
constexpr std::uint32_t axisVertical = 0, axisHorizontal = 1;

bool sameSession(const hostsystem::MutterRemoteSession& a, const hostsystem::MutterRemoteSession& b) {
    return a.bus == b.bus && a.session == b.session && a.stream == b.stream;
}

std::uint32_t evdevButton(int button) {
    return button == 0 ? buttonLeft : button == 1 ? buttonRight : buttonMiddle;
}

}  // namespace

MutterEventPoster::MutterEventPoster(MacKeyTable table)
    : keys_(table, [this](std::uint8_t xKeycode, bool down) { keycode(xKeycode, down); }) {
    worker_ = support::OwnedThread("velmor-input", [this] { run(); });
}

MutterEventPoster::~MutterEventPoster() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void MutterEventPoster::attach(hostsystem::MutterRemoteSession session, Placement placement) {
    bool isNew = false;
    {
        std::lock_guard lock(mutex_);
        isNew = !target_ || !sameSession(*target_, session);
        target_ = std::move(session);
        placement_ = placement;
    }
    if (isNew) {
        // The compositor loses a new session's first key and takes its first motion for an entry: a Shift
        // press and release types nothing, a motion by nothing moves nothing.
        keycode(keyLeftShift + xKeycodeOffset, true);
        keycode(keyLeftShift + xKeycodeOffset, false);
        enqueue("NotifyPointerMotionRelative", [](sd_bus_message* m) { return sd_bus_message_append(m, "dd", 0.0, 0.0); });
    }
}

void MutterEventPoster::detach() {
    std::lock_guard lock(mutex_);
    target_.reset();
}

void MutterEventPoster::enqueue(std::string member, std::function<int(sd_bus_message*)> append, bool isMotion) {
    {
        std::lock_guard lock(mutex_);
        if (!target_) {
            return;
        }
        Call call{*target_, std::move(member), std::move(append), isMotion};
        // A motion still waiting behind the bus is overtaken by the newer one.
        if (isMotion && !waiting_.empty() && waiting_.back().isMotion &&
            sameSession(waiting_.back().session, call.session)) {
            waiting_.back() = std::move(call);
            return;
        }
        if (waiting_.size() >= maxWaiting) {
            if (!std::exchange(toldDropped_, true)) {
                log_.error("the desktop is not taking input: a device's events are dropped");
            }
            return;
        }
        toldDropped_ = false;
        waiting_.push_back(std::move(call));
    }
    changed_.notify_all();
}

void MutterEventPoster::moveTo(Point at) {
    std::string stream;
    Point inStream;
    {
        std::lock_guard lock(mutex_);
        if (!target_) {
            return;
        }
        position_ = at;
        stream = target_->stream;
        inStream = {(at.x - placement_.origin.x) * placement_.pixelsPerUnit,
                    (at.y - placement_.origin.y) * placement_.pixelsPerUnit};
    }
    if (stream.empty()) {
        return;
    }
    enqueue(
        "NotifyPointerMotionAbsolute",
        [stream, inStream](sd_bus_message* m) {
            return sd_bus_message_append(m, "sdd", stream.c_str(), inStream.x, inStream.y);
        },
        true);
}

void MutterEventPoster::keycode(std::uint8_t xKeycode, bool down) {
    const std::uint32_t evdev = xKeycode - xKeycodeOffset;
    enqueue("NotifyKeyboardKeycode",
            [evdev, down](sd_bus_message* m) { return sd_bus_message_append(m, "ub", evdev, down ? 1 : 0); });
}

void MutterEventPoster::postMouse(MouseEventType type, int button, Point at, int, std::uint32_t) {
    bool press = false;
    bool release = false;
    switch (type) {
        case MouseEventType::leftDown:
        case MouseEventType::rightDown:
        case MouseEventType::otherDown:
            press = true;
            break;
        case MouseEventType::leftUp:
        case MouseEventType::rightUp:
        case MouseEventType::otherUp:
            release = true;
            break;
        default:
            break;
    }
    // A poster that has not moved the pointer (a stop path's own) does not know where it is: it lets go of a
    // button where the pointer stands.
    if (!release || cursorLocation()) moveTo(at);
    if (!press && !release) return;
    const auto code = evdevButton(button);
    enqueue("NotifyPointerButton",
            [code, press](sd_bus_message* m) { return sd_bus_message_append(m, "ib", code, press ? 1 : 0); });
}

void MutterEventPoster::postScroll(std::int32_t pixelsY, std::int32_t pixelsX, Point at, int scrollPhase,
                                   int momentumPhase, std::uint32_t) {
    moveTo(at);
    // Positive pixels scroll the content down: the wheel turned up, or to the left.
    if (scrollPhase == 0 && momentumPhase == 0) {
        // A scroll without gesture phases is a wheel's: whole clicks.
        const auto y = wheelClicks(scrollRemainderY_, pixelsY, pixelsPerWheelClick);
        const auto x = wheelClicks(scrollRemainderX_, pixelsX, pixelsPerWheelClick);
        for (const auto& [axis, clicks] : {std::pair{axisVertical, y}, std::pair{axisHorizontal, x}}) {
            if (clicks == 0) {
                continue;
            }
            const auto steps = static_cast<std::int32_t>(-std::clamp<std::int64_t>(clicks, -100, 100));
            enqueue("NotifyPointerAxisDiscrete",
                    [axis, steps](sd_bus_message* m) { return sd_bus_message_append(m, "ui", axis, steps); });
        }
        return;
    }
    // A finger's scroll, smooth, ended with the gesture or its momentum (phases ended and cancelled).
    const bool finished = scrollPhase == 4 || scrollPhase == 8 || momentumPhase == 3;
    if (pixelsX == 0 && pixelsY == 0 && !finished) {
        return;
    }
    const double units = axisUnitsPerClick / pixelsPerWheelClick;
    const double dx = -pixelsX * units;
    const double dy = -pixelsY * units;
    const std::uint32_t axisFlags = axisFinger | (finished ? axisFinish : 0);
    enqueue("NotifyPointerAxis",
            [dx, dy, axisFlags](sd_bus_message* m) { return sd_bus_message_append(m, "ddu", dx, dy, axisFlags); });
}

void MutterEventPoster::postKey(std::uint16_t keyCode, bool isDown, std::uint32_t flags, bool flagsChanged) {
    keys_.key(keyCode, isDown, flags, flagsChanged);
}

void MutterEventPoster::postText(const std::u16string& run) {
    for (char32_t c : codePoints(run)) {
        const std::uint32_t keysym = xkb_utf32_to_keysym(c);
        if (keysym == XKB_KEY_NoSymbol) {
            continue;
        }
        for (const bool down : {true, false}) {
            enqueue("NotifyKeyboardKeysym",
                    [keysym, down](sd_bus_message* m) { return sd_bus_message_append(m, "ub", keysym, down ? 1 : 0); });
        }
    }
}

bool MutterEventPoster::postCharacterKey(char32_t character, bool isDown, std::uint32_t flags) {
    const std::uint32_t keysym = xkb_utf32_to_keysym(character);
    if (keysym == XKB_KEY_NoSymbol) {
        return false;
    }
    // A key held down repeats on the desktop's own: a second press is not posted (the compositor would count
    // it and drop it), nor a release of a key that is not down.
    if (isDown ? !symbolsDown_.insert(keysym).second : symbolsDown_.erase(keysym) == 0) {
        return true;
    }
    keys_.character(isDown, flags, [&] {
        enqueue("NotifyKeyboardKeysym",
                [keysym, isDown](sd_bus_message* m) { return sd_bus_message_append(m, "ub", keysym, isDown ? 1 : 0); });
    });
    return true;
}

std::optional<Point> MutterEventPoster::cursorLocation() {
    std::lock_guard lock(mutex_);
    return position_;
}

void MutterEventPoster::flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.empty() && !sending_; });
}

bool MutterEventPoster::flush(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    auto until = std::chrono::steady_clock::now() + within;
    if (callsEnd_) until = std::min(until, *callsEnd_);
    // The end of calls and this bound can be the same moment: the queue found empty then may have been
    // emptied by the end, which took the calls out unanswered.
    const bool drained = changed_.wait_until(lock, until, [&] { return waiting_.empty() && !sending_; });
    if (!drained) waiting_.clear();
    const bool cut = std::exchange(cut_, false);
    // A desktop that has gone holds nothing that is left to release.
    return (drained && !cut) || desktopGone_;
}

void MutterEventPoster::endCallsBy(std::chrono::steady_clock::time_point end) {
    std::lock_guard lock(mutex_);
    callsEnd_ = end;
}

// Makes one call and waits for its answer within the bus's bounded time (or `timeout`, when not zero): the
// next event leaves only once the compositor has handled this one (a new session's input devices come up in
// between).
bool MutterEventPoster::send(const Call& call, std::chrono::microseconds timeout) {
    if (!call.session.bus) {
        return false;
    }
    bool cut = false;
    call.session.bus->with([&](sd_bus* bus) {
        if (!bus) {
            return;
        }
        sd_bus_message* message = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_message_new_method_call(bus, &message, remoteDesktopName, call.session.session.c_str(),
                                               remoteSessionInterface, call.member.c_str());
        if (r >= 0) r = call.append(message);
        if (r >= 0) r = sd_bus_call(bus, message, static_cast<std::uint64_t>(timeout.count()), &error, nullptr);
        // A call that ran out the stop path's own bound was not refused: the bound's owner tells of the cut.
        cut = timeout.count() > 0 && r == -ETIMEDOUT;
        // Nobody serves the compositor's name (or the bus went): the desktop session has gone, and what was
        // pressed on it with it.
        const bool gone = r < 0 && (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                                    sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
                                    r == -ECONNRESET || r == -ENOTCONN);
        if (gone) {
            desktopGone_ = true;
            hostsystem::noteDesktopSessionGone();
        } else if (r < 0 && !cut && !std::exchange(toldFailure_, true)) {
            log_.notice("the desktop refused a device's input ({}: {})", call.member,
                        error.message ? error.message : std::strerror(-r));
        }
        if (r >= 0) toldFailure_ = false;
        sd_bus_error_free(&error);
        sd_bus_message_unref(message);
    });
    return cut;
}

void MutterEventPoster::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) {
            return;
        }
        Call call = std::move(waiting_.front());
        waiting_.pop_front();
        // Zero: the bus's own time limit.
        std::chrono::microseconds timeout{0};
        if (callsEnd_) {
            const auto left = std::chrono::ceil<std::chrono::microseconds>(*callsEnd_ - std::chrono::steady_clock::now());
            if (left <= std::chrono::microseconds::zero()) {
                waiting_.clear();
                cut_ = true;
                changed_.notify_all();
                continue;
            }
            timeout = call.session.bus ? std::min<std::chrono::microseconds>(left, call.session.bus->timeout()) : left;
        }
        sending_ = true;
        lock.unlock();
        const bool cut = send(call, timeout);
        lock.lock();
        if (cut) cut_ = true;
        sending_ = false;
        changed_.notify_all();
    }
}

}  // namespace velmor::hostinput
