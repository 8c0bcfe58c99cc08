#pragma once
// The host program's one model: it starts the host (storage, server, control socket), follows the server,
// keeps the owner's settings and publishes everything the tray popover, the setup guide and the terminal
// show. It is an actor: every operation runs on its strand. Views read a snapshot of its state from any
// thread and learn of changes through its change stream, which names each published value that changed
// (an equatable value only when it really changed).
//
// What it publishes is in host_model_state.hpp (all a view needs); the platform pieces it is given are in
// host_model_services.hpp. Its parts share one strand, the published state and the model's waits
// (model_core.hpp). Pairing is an object of its own (pairing_flow.hpp), which the views reach through
// pairing(); the life cycle is in host_model.cpp, the owner's settings and the setup guide in
// host_model_settings.cpp, reach from anywhere in host_model_anywhere.cpp, and the quit sequence in
// host_model_quit.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "apps/host/app/host_model_services.hpp"
#include "apps/host/app/host_model_state.hpp"
#include "apps/host/app/model_core.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/log.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/owned_tasks.hpp"
#include "kit/support/thread_safety.hpp"

namespace velmor::hostsupport {
class HostControlServer;
}

namespace velmor::hostapp {

class AnywhereFlow;
class PairingFlow;

class HostModel : public std::enable_shared_from_this<HostModel> {
  public:
    using TimePoint = support::ContinuousClock::time_point;
    static constexpr std::uint16_t preferredPort = 47860;
    // Input release limits of the quit: a stop signal's, and every other one's.
    static constexpr auto signalInputLimit = std::chrono::seconds(1);
    static constexpr auto quitInputLimit = std::chrono::seconds(2);
    static constexpr auto sessionEndLimit = std::chrono::seconds(1);
    static constexpr auto pollInterval = std::chrono::milliseconds(10);
    static constexpr auto signalSoundLimit = std::chrono::milliseconds(500);
    static constexpr auto quitSoundLimit = std::chrono::seconds(1);
    static constexpr auto terminateSoundLimit = std::chrono::seconds(1);
    // How long letting go of held input through the desktop may take (a busy compositor answers late): a
    // stop signal's, which comes first, and every later one's. Each is cut to what the stop deadline's
    // budget leaves, but never below the deadline thread's own bound, which fits inside the reserve.
    static constexpr auto signalReleaseLimit = std::chrono::milliseconds(500);
    static constexpr auto quitReleaseLimit = std::chrono::seconds(1);
    // What the waits of a quit leave for the steps after them before the stop deadline passes, and what those
    // steps leave for the program's own end (the Qt loop's end, the last put-back), which must also come
    // before the deadline.
    static constexpr auto deadlineReserve = std::chrono::milliseconds(500);
    static constexpr auto endReserve = std::chrono::milliseconds(300);

    static std::shared_ptr<HostModel> make(asio::any_io_executor executor, HostModelServices services,
                                           hostsystem::HostSettings settings, bool startsServer,
                                           std::vector<std::string> arguments = {});
    ~HostModel();

    // Any thread.
    HostModelState state() const;
    // One event per published value that changed; keeps the newest 256 unread.
    support::EventStream<Property> changes() const { return core_.published().changes(); }
    support::EventStream<UIRequest> uiRequests() const { return core_.published().uiRequests(); }
    // Pairing: the offer, the command-line link, the typed-code question and the new devices.
    PairingFlow& pairing() const { return *pairing_; }
    // Reach from anywhere: the owner's switch, the controller and the reachable-computer record.
    AnywhereFlow& anywhere() const { return *anywhere_; }

    // The version text of the host's hello and the capabilities it offers.
    std::string appVersion() const;
    static protocol::Capabilities capabilities();

    // Whether a UDP port can be bound on the wildcard address now.
    static bool isFree(std::uint16_t udpPort);

    // The start entry of the program: waits for a copy that opened this one to be gone, then starts.
    asio::awaitable<void> startAfterTheCopyThatOpenedThis();
    // Start-up: storage, server, control socket, listening.
    asio::awaitable<void> start();
    asio::awaitable<void> refresh();
    // Quits (2 s for input) unless a quit runs, and returns once it has finished; safe to call twice.
    asio::awaitable<void> stop();

    // Hands an authenticated connection to the shared streaming session, making one when there is none or
    // the current one is ending.
    asio::awaitable<void> serve(std::shared_ptr<transport::wiring::HostConnection> connection,
                                std::optional<transport::DeviceID> device);
    // The ordered quit; returns at once, ignored once a quit has started.
    void quit(std::chrono::nanoseconds inputReleaseLimit);
    // Any thread: the answer to a terminate request.
    TerminateReply shouldTerminate();
    asio::awaitable<void> saveDevicesIfNeeded();
    // Any thread: a stop signal arrived and armed the deadline it names; releases input, puts the sound
    // back and quits with the signal's input limit.
    void stopSignal(int signal, TimePoint deadline);
    // Any thread, blocking: the last put-back as the program ends (input, sound, the device display).
    void willTerminate();
    // Any thread but the model's, blocking: until every streaming session has ended, or `limit` has passed
    // (false then). The quit waits for a session's end only as long as its budget leaves; the program's end
    // waits for the rest, so that no session is left half-ended when the loops stop.
    bool waitForSessionsToEnd(std::chrono::milliseconds limit);
    // Quit and reopen.
    void relaunch();
    // The quit's waits: until the session holds no input, and until the model has no session, or the deadline.
    asio::awaitable<void> waitForInputRelease(std::shared_ptr<StreamSessionHandle> session, TimePoint deadline);
    asio::awaitable<void> waitForSessionEnd(TimePoint deadline);

    void disconnect(transport::DeviceID device);
    void revoke(transport::DeviceID device);
    void startOver();
    // The same, returning once the new start-up has ended (the command line's --start-over).
    asio::awaitable<void> startOverNow();
    void setKeepsReachable(bool on);
    void setOpensAtLogin(bool on);
    void setSharesClipboard(bool on);
    void setDisplayLayout(hostsystem::DisplayLayoutChoice layout);
    void setScreen(Screen screen);
    // Starts a Check Setup run (superseding one under way) and returns at once; nothing in a model that
    // serves nothing. Its rows show in the published `setupCheck`.
    void runSetupCheck();
    // The Check Setup window came on screen (true) or closed (false). While it is open, switching reach from
    // anywhere on runs Check Setup again once the controller has answered.
    void setCheckSetupOpen(bool open);
    // Moves the setup guide to a step (the popover's "Setup guide" row starts it at the first).
    void goTo(SetupStep step);
    void perform(SetupAction action);
    void setupGuideClosed();
    void request(HostPermission permission);
    // Reads the clock, the permissions and the login item again (the setup guide asks every second).
    void refreshSystemState();
    // Any thread: another copy of the program, started while this one runs, asks it to come forward; the
    // popover opens.
    void showYourself();

    // A pairing link as the control tool would print it; throws HostServerError without a server.
    asio::awaitable<std::string> makePairingLink();

    // Test access.
    std::shared_ptr<transport::wiring::HostServer> server() const;
    std::shared_ptr<StreamSessionHandle> session() const;

  private:
    struct Private {};

  public:
    HostModel(Private, asio::any_io_executor executor, HostModelServices services,
              hostsystem::HostSettings settings, bool startsServer, std::vector<std::string> arguments);

  private:
    template <typename T, typename Field>
    void write(Property property, Field HostModelState::*field, T value) {
        core_.published().write(property, field, std::move(value));
    }
    template <typename F>
    void onStrand(F work);

    void create();
    void readSystemState();
    asio::awaitable<void> startBody();
    asio::awaitable<hostsupport::HostVault::Opened> openStorage();
    bool openControl(const std::shared_ptr<transport::wiring::HostServer>& server);
    void watch(std::shared_ptr<transport::wiring::HostServer> server);
    asio::awaitable<void> refreshBody();
    // The refresh as the model's parts call it, on the strand: nothing once the model has gone.
    static asio::awaitable<void> refreshOf(std::weak_ptr<HostModel> weak);
    void lookUpTailscaleName();
    void go(SetupStep step);
    void openSetupGuideIfNeeded();
    asio::awaitable<void> serveBody(std::shared_ptr<transport::wiring::HostConnection> connection,
                                    std::optional<transport::DeviceID> device);
    asio::awaitable<void> runSession(std::shared_ptr<StreamSessionHandle> session);
    void setSession(std::shared_ptr<StreamSessionHandle> session);
    void setQuitting(const std::function<void(QuitProgress&)>& change);
    bool hasQuitStarted() const;
    void startQuit(std::chrono::nanoseconds inputReleaseLimit);
    asio::awaitable<void> quitBody(std::chrono::nanoseconds inputReleaseLimit);
    asio::awaitable<void> stopSignalBody();
    asio::awaitable<void> startOverBody();
    // Start-up ends in the phase failed, with the failure and what failed in the error's own words.
    void failStart(hostsystem::StartFailure failure, std::string text);
    asio::awaitable<void> relaunchBody();
    asio::awaitable<void> startAfterBody();
    asio::awaitable<std::shared_ptr<support::OneShot<bool>>> stopBody();
    void releaseInputWhenTheAppStops();
    // Lets go of held input within what the deadline leaves of `releaseLimit`, then puts the sound back within
    // what it leaves of `soundLimit`; both off the strand.
    // Closes the device display off the strand, waiting for it at most the limit.
    asio::awaitable<void> closeDisplayWithin(std::chrono::milliseconds limit);
    asio::awaitable<void> releaseInputAndRestoreSound(std::chrono::milliseconds releaseLimit,
                                                      std::chrono::milliseconds soundLimit);
    // The bound of one release of held input.
    std::chrono::milliseconds releaseBound(std::chrono::milliseconds limit) const;
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration);
    // How much of `limit` the stop deadline leaves for a bounded step, keeping the program's end its reserve.
    std::chrono::milliseconds left(std::chrono::milliseconds limit) const;
    // Where the quit's waits end, and where its steps after them end; none without a deadline.
    TimePoint budgetEnd(std::chrono::milliseconds reserve = deadlineReserve) const;
    asio::awaitable<void> saveBody();
    asio::awaitable<bool> keepAwake(bool on);
    std::shared_ptr<SetupCheckSources> setupCheckSources();

    // Runs a one-off step as one of the model's waits (the quit ends it and waits for it). From any thread.
    void spawn(std::function<asio::awaitable<void>(std::shared_ptr<HostModel>)> work);
    // The model's own waits (the refresh timer, the anywhere status loop, a one-off step): each is
    // cancelled through a signal of its own and ends at once, a step under way finishing first. The quit
    // cancels them all and waits until each has ended; after it, none starts. On the strand.
    void spawnWait(asio::awaitable<void> work) { core_.spawnWait(std::move(work)); }

    ModelCore core_;
    const asio::strand<asio::any_io_executor> strand_;
    HostModelServices services_;
    hostsystem::HostSettings settings_;
    const bool startsServer_;
    const std::vector<std::string> arguments_;
    support::Logger log_{"com.dalvon.velmor.host", "connections"};
    support::Logger storageLog_{"com.dalvon.velmor.host", "storage"};

    // What other threads ask for: written on the strand, read anywhere under the mutex.
    mutable support::Mutex handlesMutex_;
    std::unique_ptr<PairingFlow> pairing_;
    std::unique_ptr<AnywhereFlow> anywhere_;
    std::shared_ptr<transport::PairedDeviceStore> store_;
    std::shared_ptr<transport::wiring::HostServer> server_;
    std::shared_ptr<hostsupport::HostControlServer> control_;
    // The loops following the server's streams; they end with the streams, which the server's stop ends.
    support::OwnedTasks followers_;
    // The streaming sessions' runs; each ends once its last device has left.
    support::OwnedTasks sessions_;
    std::optional<std::string> tailscaleNameAddress_;
    std::shared_ptr<StreamSessionHandle> session_ VELMOR_GUARDED_BY(handlesMutex_);
    std::optional<TimePoint> deadline_ VELMOR_GUARDED_BY(handlesMutex_);  // the earliest armed stop deadline
    std::atomic<bool> displayClosing_ = false;    // the device display's close has been started
    std::vector<std::shared_ptr<support::OneShot<bool>>> quitWaiters_;
    std::deque<std::shared_ptr<support::OneShot<bool>>> keepAwakeTurns_;
    bool holdsKeepAwake_ = false;  // the keep-awake hold is taken
    std::shared_ptr<SetupCheckState> setupCheck_;
    bool checkSetupIsOpen_ = false;
};

template <typename F>
void HostModel::onStrand(F work) {
    asio::post(strand_, [weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

}  // namespace velmor::hostapp
