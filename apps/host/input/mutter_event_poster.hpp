#pragma once
// Posts a device's input to GNOME on Wayland through the compositor's remote-desktop session that shows the
// device's display: absolute pointer motion on the display's stream, buttons by evdev code, wheel clicks and
// smooth scrolling, keys by evdev code (this computer's layout applies), keys that carry a character and
// text as key symbols (the compositor picks the key of its current keymap and the shift or third-level key
// it needs). The compositor types only symbols its current keymap holds and drops the others without a
// word: such characters cannot be typed this way and are left out. Its input carries no modifier flags, so
// modifier keys are pressed and let go of around a key as on X11.
//
// The calls leave in order from a thread of the poster's own, each awaited within the bus's bounded time, so a
// busy compositor never holds up the caller; motions waiting behind a slow one are merged. A new session
// drops its first key: a Shift press and release goes first.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "apps/host/input/input_event_posting.hpp"
#include "apps/host/input/mac_key_table.hpp"
#include "apps/host/input/posting_steps.hpp"
#include "apps/host/system/dbus/mutter_session_bus.hpp"
#include "kit/support/log.hpp"
#include "kit/support/owned_thread.hpp"

struct sd_bus_message;

namespace velmor::hostinput {

class MutterEventPoster : public InputEventPosting {
  public:
    static constexpr int pixelsPerWheelClick = 50;
    // Calls waiting to leave; past this the newest are dropped (the bus is not taking them).
    static constexpr std::size_t maxWaiting = 4096;

    // Where the display's stream lies in the injector's coordinates: a point `at` lands at
    // (at - origin) * pixelsPerUnit in the stream's pixels.
    struct Placement {
        Point origin;
        double pixelsPerUnit = 1;
    };

    explicit MutterEventPoster(MacKeyTable table = MacKeyTable());
    ~MutterEventPoster() override;

    // Input goes to this session and its stream from now on; nothing is posted before the first call.
    void attach(hostsystem::MutterRemoteSession session, Placement placement);
    // Input goes nowhere until the next attach.
    void detach();

    void postMouse(MouseEventType type, int button, Point at, int clickState, std::uint32_t flags) override;
    void postScroll(std::int32_t pixelsY, std::int32_t pixelsX, Point at, int scrollPhase, int momentumPhase,
                    std::uint32_t flags) override;
    void postKey(std::uint16_t keyCode, bool isDown, std::uint32_t flags, bool flagsChanged) override;
    void postText(const std::u16string& run) override;
    bool typesCharacters() const override { return true; }
    bool postCharacterKey(char32_t character, bool isDown, std::uint32_t flags) override;
    // The compositor does not tell where the pointer is: the last place the poster moved it to. Before its first
    // move a button is let go of where the pointer stands.
    std::optional<Point> cursorLocation() override;

    // Waits until every call posted so far has left (tests).
    void flush();
    // The same within a bound; the calls still waiting when it passes are dropped. False when the bound or
    // the end of calls cut a call short or dropped one since the last bounded flush.
    bool flush(std::chrono::milliseconds within) override;
    // No call leaves after `end`, and a call under way gives up by then: for a stop path whose time is
    // counted, where a busy compositor must not hold it up for the bus's whole time limit.
    void endCallsBy(std::chrono::steady_clock::time_point end);

  private:
    struct Call {
        hostsystem::MutterRemoteSession session;
        std::string member;
        std::function<int(sd_bus_message*)> append;
        bool isMotion = false;
    };
    void enqueue(std::string member, std::function<int(sd_bus_message*)> append, bool isMotion = false);
    void moveTo(Point at);
    void keycode(std::uint8_t xKeycode, bool down);
    // True when the call ran out `timeout` (the stop path's bound) unanswered.
    bool send(const Call& call, std::chrono::microseconds timeout);
    void run();

    ModifierKeys keys_;
    // The key symbols pressed as a device's keys and not let go of yet.
    std::set<std::uint32_t> symbolsDown_;
    int scrollRemainderX_ = 0;
    int scrollRemainderY_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<hostsystem::MutterRemoteSession> target_;
    Placement placement_;
    std::optional<Point> position_;
    std::deque<Call> waiting_;
    std::optional<std::chrono::steady_clock::time_point> callsEnd_;
    bool sending_ = false;
    // A call was cut short or dropped by the end of calls since the last bounded flush.
    bool cut_ = false;
    bool stopping_ = false;
    bool toldDropped_ = false;
    bool toldFailure_ = false;  // on the worker only
    // The compositor's name had nobody serving it (a log-out).
    std::atomic<bool> desktopGone_{false};
    support::OwnedThread worker_;
    support::Logger log_{"com.dalvon.velmor.host", "input"};
};

}  // namespace velmor::hostinput
