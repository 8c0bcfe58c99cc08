#pragma once
// The one streaming session of this computer, shared by every connected device. It chooses the display a device
// should see (the device-shaped display when one can be made, else the owner's pick or the main display),
// configures the capture pipeline in serialised turns, restarts a failed capture with back-off, follows display
// changes and sleep, and tells devices `DisplayConfigured` and `DisplayList`. Everything runs on the session's
// strand; call every operation there. Its work sits in files by job: the core (members, ownership, message
// routing, its life), _displays (display selection and what members are told of it) and _capture (capture
// control); the video feed (SessionVideoFeed), the sound (SessionSoundFeed) and the pointer and clipboard
// relay (SessionRelay) are objects of their own that read the session's members through narrow rosters.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "apps/host/streaming/display_choice.hpp"
#include "apps/host/streaming/latest_only.hpp"
#include "apps/host/streaming/member_connection.hpp"
#include "apps/host/streaming/capture_pipeline.hpp"
#include "apps/host/streaming/session_helpers.hpp"
#include "apps/host/streaming/session_member.hpp"
#include "apps/host/streaming/session_relay.hpp"
#include "apps/host/streaming/session_video_feed.hpp"
#include "apps/host/streaming/session_sound_feed.hpp"
#include "apps/host/streaming/session_sound_services.hpp"
#include "apps/host/streaming/session_virtual_displays.hpp"
#include "apps/host/input/input_injector.hpp"
#include "apps/host/input/key_layout_map.hpp"
#include "apps/host/input/password_guard.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/log.hpp"
#include "kit/support/off_strand.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/video/capture_recovery.hpp"
#include "kit/video/display_fit.hpp"
#include "kit/video/sound/session_quiet_policy.hpp"

namespace velmor::hoststreaming {

class StreamSession : public std::enable_shared_from_this<StreamSession> {
  public:
    struct DisplayTarget {
        DisplayID displayID = 0;
        int width = 0;
        int height = 0;
        std::uint8_t scale = 1;
        int framesPerSecond = 60;
        protocol::DisplayStatus status;
        bool mustRebuild = false;
        bool isMadeForSession = false;
        bool operator==(const DisplayTarget&) const = default;
    };

    // What the session needs of this computer. Instants are uptime microseconds.
    struct Platform {
        std::shared_ptr<DisplayInventory> inventory;
        std::shared_ptr<SessionVirtualDisplays> virtualDisplay;
        std::shared_ptr<CapturePipeline> pipeline;
        transport::MonotonicMicros now;
        // Sleeps on the continuous clock; throws when the waiting task is cancelled.
        support::Sleep sleep;
        // Screen capture is allowed (the X display opens with MIT-SHM and the session is not Wayland).
        std::function<bool()> captureAllowed;
        // The desktop itself has ended (a log-out took the X server): a capture that stopped was not refused.
        // None: it never ends under the session.
        std::function<bool()> desktopHasGone;
        std::function<void()> declareUserActivity;
        // The "shareClipboard" setting; true when unset.
        std::function<bool()> sharesClipboard;
        // The character-to-key lookup of this computer's layout, for devices that send characters.
        hostinput::KeyLookup characterKeys;
        // Told on the session's strand whenever the shown display or its place changes, for a desktop whose
        // input goes to one display (GNOME on Wayland: the poster attaches to that display's session); none:
        // input goes to the whole desktop.
        std::function<void(DisplayID display, const Rect& bounds)> inputFollows;
        // Keeps the displays from sleeping while the session runs; the returned hold lets go when dropped.
        std::function<std::shared_ptr<void>()> keepDisplayAwake;
        // The pointer reader and the clipboard bridge; none: no pointer or clipboard relay.
        std::shared_ptr<SessionHelpers> helpers;
        // This computer's sound; none: no sound.
        std::shared_ptr<SessionSoundServices> sound;
        // Where the inventory's reads run, as they may ask the X server; none: the shared blocking pool.
        support::RunBlocking runBlocking;
    };

    // Members whose held keys and buttons are not yet released; read from any thread.
    class HeldCount {
      public:
        void add() { value_.fetch_add(1); }
        void release() {
            int v = value_.load();
            while (v > 0 && !value_.compare_exchange_weak(v, v - 1)) {
            }
        }
        int value() const { return value_.load(); }

      private:
        std::atomic<int> value_{0};
    };

    static std::shared_ptr<StreamSession> make(asio::any_io_executor executor, Platform platform);
    StreamSession(asio::any_io_executor executor, Platform platform);
    ~StreamSession();
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    // Members. `addMember` appends a member over the session's mapping (joining with its ownership rules
    // comes with the session's message loop); `memberLeft` removes one, releasing its held input.
    std::shared_ptr<SessionMember> addMember(std::shared_ptr<MemberConnection> connection,
                                             std::shared_ptr<hostinput::InputInjector> injector,
                                             std::optional<transport::DeviceID> device);
    void memberLeft(const std::shared_ptr<SessionMember>& member);
    std::shared_ptr<SessionMember> member(const MemberConnection* connection) const;
    // How the capture went: this computer refused it, and it started at least once.
    bool captureWasRefused() const { return state_.captureWasRefused; }
    bool captureHasStarted() const { return state_.captureHasStarted; }
    const std::shared_ptr<HeldCount>& unreleased() const { return unreleased_; }

    // The session's life: joining (false once the session is ending), running until the last member has
    // left, each member's message loop, and leaving.
    asio::awaitable<bool> join(std::shared_ptr<MemberConnection> connection,
                               std::shared_ptr<hostinput::InputInjector> injector,
                               std::optional<transport::DeviceID> device);
    asio::awaitable<void> run();
    asio::awaitable<void> handle(protocol::Message message, std::shared_ptr<SessionMember> from);
    asio::awaitable<void> leave(std::shared_ptr<MemberConnection> connection);

    // The display target and input.
    asio::awaitable<void> letGoOfVirtualDisplay();
    void dropDisplay(transport::DeviceID device);
    asio::awaitable<void> learnPeer(std::shared_ptr<SessionMember> member);
    bool admitsInput(const protocol::Message& message, const SessionMember& member);

    // The capture lifecycle and the display's sleep.
    asio::awaitable<void> configureInTurn(bool force);
    asio::awaitable<void> watchCapture();
    asio::awaitable<void> watchDisplay();
    asio::awaitable<void> waitForDisplayToWake();

    // Display changes and the display list.
    asio::awaitable<void> displayDidChange();
    asio::awaitable<void> checkShownDisplay();
    asio::awaitable<void> showDisplay(DisplayID id, std::shared_ptr<SessionMember> from);

    // Tells the members what is shown.
    asio::awaitable<void> sendConfigured(std::vector<std::shared_ptr<SessionMember>> to);
    // The video feed, the sound and the pointer and clipboard relay, whose workers the session runs.
    SessionVideoFeed& video() const { return *video_; }
    SessionSoundFeed& sound() const { return *sound_; }
    SessionRelay& relay() const { return *relay_; }

  private:
    bool isOver() const;
    bool hasLiveMember() const;
    void startLoop(std::shared_ptr<SessionMember> member);

    // Ownership.
    asio::awaitable<void> welcome(std::shared_ptr<SessionMember> member);
    asio::awaitable<void> ownerLeft(std::shared_ptr<SessionMember> member);
    asio::awaitable<void> ownerChanged();

    // The display target, and the owner's display request.
    asio::awaitable<DisplayTarget> displayTarget(int frameRateLimit, protocol::VideoCodecSet codecs);
    asio::awaitable<DisplayTarget> macDisplayTarget(DisplayID display, int frameRateLimit, bool mustRebuild);
    asio::awaitable<video::DisplayPixelSize> basisPixels(DisplayID display);
    asio::awaitable<void> apply(protocol::ConfigureDisplay request);

    // Steps of the capture lifecycle.
    asio::awaitable<void> configureUntilCapturing(bool force);
    asio::awaitable<bool> configureOnce(bool rebuild);
    asio::awaitable<CaptureSettings> captureSettings(const DisplayTarget& target, protocol::VideoCodecSet codecs);
    asio::awaitable<bool> capturesSound();
    asio::awaitable<bool> waitBeforeRestart();
    asio::awaitable<bool> pause(std::chrono::microseconds span);
    // When the desktop itself has ended (a log-out): ends every device's connection as the host stopping.
    asio::awaitable<bool> endedWithTheDesktop();
    // Whether the display whose sleep the session follows is asleep: the main display, or, while the main
    // display is the device's own, a built-in display or else another one.
    asio::awaitable<bool> isWatchedDisplayAsleep();

    // Steps of display changes and the display list.
    asio::awaitable<void> displayWasConfigured();
    asio::awaitable<bool> hasChangedSize(DisplayID display);
    asio::awaitable<void> sendDisplayList(std::optional<std::vector<MacDisplay>> displays,
                                          std::shared_ptr<MemberConnection> answering);
    void modeWillChange(protocol::DisplayMode from, protocol::DisplayMode to);
    std::optional<DisplayMenu::Size> deviceDesktopToMake() const;

    struct HeldPlace {
        transport::DeviceID device;
        std::optional<protocol::ConfigureDisplay> request;
        std::uint64_t token = 0;
    };

    // The session's state; read and written only on the strand.
    struct State {
        std::vector<std::shared_ptr<SessionMember>> members;
        hostinput::DisplayMapping mapping;
        DisplayID display = 0;
        std::optional<DisplayID> wantedDisplay;
        std::optional<protocol::ConfigureDisplay> request;
        std::optional<CaptureSettings> applied;
        std::optional<DisplayTarget> lastTarget;
        bool isShowingVirtualDisplay = false;
        bool hasVirtualDisplay = false;
        bool madeDisplayIsSetAside = false;
        DisplayPick displayPick;
        std::shared_ptr<MemberConnection> switchedBy;
        std::optional<HeldPlace> heldPlace;
        hostinput::PasswordGuard passwordGuard;
        std::optional<DisplayID> basisDisplay;
        bool movesPointerOnto = false;
        int virtualDisplayFailures = 0;
        video::DisplayChangeGate changeGate{std::chrono::milliseconds(300), std::chrono::seconds(1)};
        bool isEnding = false;
        bool dropsDisplayAtEnd = false;
        std::set<transport::DeviceID> servedDevices;
        bool captureWasRefused = false;
        bool captureHasStarted = false;
        bool isConfiguring = false;
        std::optional<bool> waitingConfigure;
        bool isCaptureDown = false;
        video::CaptureRestartPolicy restarts{5, std::chrono::milliseconds(250), std::chrono::seconds(4),
                                             std::chrono::seconds(10)};
        bool sawDisplayAsleep = false;
        video::DisplaySizeBasis displayBasis{std::chrono::seconds(10)};
        bool isFirstConfigureQueued = false;
        bool capturesSound = false;
    };

    std::optional<std::size_t> removeMember(const std::shared_ptr<SessionMember>& member);
    // After a member of a device left: the device's password guard stays only while the device reconnects.
    asio::awaitable<void> keepPasswordGuardIfReconnecting(std::shared_ptr<SessionMember> member);
    asio::awaitable<void> asked(protocol::ConfigureDisplay request, std::shared_ptr<SessionMember> member);
    asio::awaitable<void> joined(std::shared_ptr<SessionMember> member, bool startsAfresh);
    asio::awaitable<void> placeWasNotTaken(std::uint64_t token);
    // A configuration in turn once the display-change gate's delay is over; a newer one takes its place.
    void configureAfterChangeGate();
    void startWorkers();
    void spawnWorker(std::function<asio::awaitable<void>()> body);
    void every(std::chrono::microseconds interval, std::function<asio::awaitable<void>()> work);
    void sleepThen(std::chrono::microseconds delay, std::function<asio::awaitable<void>()> then);
    std::optional<DisplayID> deviceDesktop();
    asio::awaitable<DisplayID> standardDisplay();
    asio::awaitable<void> refreshMapping(DisplayID display, DisplayTarget target);
    asio::awaitable<std::vector<MacDisplay>> onlineDisplays();
    // Reads this computer's displays off the strand; the caller resumes on the strand with the answer.
    template <class Read>
    asio::awaitable<std::invoke_result_t<Read&, DisplayInventory&>> readInventory(Read read) {
        std::optional<std::invoke_result_t<Read&, DisplayInventory&>> answer;
        // Named before it is awaited: g++ 12 destroys a temporary that owns heap memory twice when it stands
        // inside a co_await expression.
        std::function<void()> work = [&answer, &read, inventory = platform_.inventory] { answer = read(*inventory); };
        auto reading = platform_.runBlocking(std::move(work));
        co_await std::move(reading);
        co_return std::move(*answer);
    }
    asio::awaitable<void> closeAll(protocol::Disconnect::Reason reason);

    asio::strand<asio::any_io_executor> strand_;
    Platform platform_;
    State state_;
    Owner owner_;
    std::unique_ptr<LatestOnly> debounce_;
    std::shared_ptr<SessionVideoFeed> video_;
    std::shared_ptr<SessionSoundFeed> sound_;
    std::shared_ptr<SessionRelay> relay_;
    std::uint64_t nextMemberNumber_ = 1;
    std::uint64_t nextToken_ = 1;
    std::shared_ptr<HeldCount> unreleased_ = std::make_shared<HeldCount>();
    support::EventStream<bool> ended_;
    std::vector<std::shared_ptr<asio::cancellation_signal>> workers_;
    // The session's own timed steps (a held place, a late welcome) still waiting; they end with the run.
    std::set<std::shared_ptr<asio::cancellation_signal>> waits_;
    // Set when the session ends: the first configuration, queued by the owner's first request, then does not
    // start. One that runs already stops at its next look at the session's end.
    std::shared_ptr<bool> firstConfigureCancelled_;
    std::shared_ptr<void> awake_;
    support::Logger log_{"com.dalvon.velmor.host", "session"};
};

}  // namespace velmor::hoststreaming
