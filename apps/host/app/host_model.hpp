#pragma once
// The host program's one model: it starts the host (storage, server, control socket), follows the server,
// keeps the owner's settings and publishes everything the tray popover, the setup guide and the terminal
// show. It is an actor: every operation runs on its strand. Views read a snapshot of its state from any
// thread and learn of changes through its change stream, which names each published value that changed
// (an equatable value only when it really changed).

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "apps/host/app/anywhere_controller.hpp"
#include "apps/host/app/anywhere_state.hpp"
#include "apps/host/app/host_setup_check_sources.hpp"
#include "apps/host/app/new_device_ledger.hpp"
#include "apps/host/app/put_back_steps.hpp"
#include "apps/host/app/setup_check_state.hpp"
#include "apps/host/app/setup_guide.hpp"
#include "apps/host/pairing/notification_server.hpp"
#include "apps/host/pairing/pairing_notifier.hpp"
#include "apps/host/pairing/typed_pairing_front.hpp"
#include "apps/host/pairing/typed_pairing_state.hpp"
#include "apps/host/pairing/typed_question_reask.hpp"
#include "apps/host/app/stream_session_handle.hpp"
#include "apps/host/system/host_addresses.hpp"
#include "apps/host/system/host_system.hpp"
#include "apps/host/system/qr_matrix.hpp"
#include "apps/host/system/settings_store.hpp"
#include "apps/host/system/start_failure.hpp"
#include "kit/hostsupport/host_control.hpp"
#include "kit/hostsupport/host_key_storage.hpp"
#include "kit/hostsupport/host_vault.hpp"
#include "kit/hostsupport/reachable_mac_publisher.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/sleep.hpp"
#include "kit/support/log.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/wiring/host_server.hpp"

namespace velmor::hostsupport {
class HostControlServer;
}

namespace velmor::hostapp {

enum class Phase : std::uint8_t { starting, ready, alreadyRunning, failed };
enum class Screen : std::uint8_t { main, pairing, devices, display };
std::string_view name(Phase phase);

// Where a connected device reaches the host from.
enum class ConnectionRoute : std::uint8_t { local, tailscale, away };

struct ConnectedInfo {
    transport::DeviceID id;
    std::string name;
    bool isOverTailscale = false;
    ConnectionRoute route = ConnectionRoute::local;
    friend bool operator==(const ConnectedInfo&, const ConnectedInfo&) = default;
};

struct PairingOffer {
    std::string link;
    std::optional<hostsystem::QRMatrix> qrCode;
    std::chrono::system_clock::time_point expiresAt;
    std::uint64_t serial = 0;
    friend bool operator==(const PairingOffer&, const PairingOffer&) = default;
};

// How far the quit has come. It moves one way; nothing resets it.
struct QuitProgress {
    bool hasStarted = false;            // every later quit is ignored
    bool hasFinished = false;           // the next terminate request is granted at once
    bool isTerminationPending = false;  // a terminate request waits for the quit's answer
    bool isOpeningNewCopy = false;      // quit and reopen is starting the new copy
    friend bool operator==(const QuitProgress&, const QuitProgress&) = default;
};

struct CommandLinePairing {
    std::chrono::system_clock::time_point expiresAt;
    std::uint64_t serial = 0;
    friend bool operator==(const CommandLinePairing&, const CommandLinePairing&) = default;
};

// The published values, named as the change stream reports them.
enum class Property : std::uint8_t {
    phase,
    port,
    localAddress,
    tailscaleAddress,
    connected,
    paired,
    startFailure,
    tailscaleName,
    canCaptureScreen,
    isScreenRecordingRefused,
    isAccessibilityGranted,
    hasAskedForScreenRecording,
    couldNotReopen,
    isWaitingForTheCopyThatOpenedThis,
    pairing,
    pairingIsFromGuide,
    commandLinePairing,
    newDevices,
    keepsReachable,
    opensAtLogin,
    sharesClipboard,
    displayLayout,
    setupStep,
    anywhereChoice,
    anywhere,
    keyStorage,
    now,
    screen,
    server,
    control,
    store,
    typedPairing,
    session,
    quitting,
    hasReportedUnsavedDevices,
    setupCheck,
    hasUnsavedRemoval,
    isRecordStoreOff,
    cannotKeepAwake,
};
std::string_view name(Property property);

// A copy of every published value.
struct HostModelState {
    Phase phase = Phase::starting;
    std::optional<std::uint16_t> port;
    std::optional<std::string> localAddress;
    std::optional<std::string> tailscaleAddress;
    std::vector<ConnectedInfo> connected;
    std::vector<transport::PairedDevice> paired;
    std::optional<hostsystem::StartFailure> startFailure;
    // What failed, in the error's own words (a path and the system's reason); set with startFailure.
    std::string startFailureText;
    std::optional<std::string> tailscaleName;
    bool canCaptureScreen = false;
    bool isScreenRecordingRefused = false;
    bool isAccessibilityGranted = false;
    bool hasAskedForScreenRecording = false;
    bool couldNotReopen = false;
    bool isWaitingForTheCopyThatOpenedThis = false;
    std::optional<PairingOffer> pairing;
    bool pairingIsFromGuide = false;
    std::optional<CommandLinePairing> commandLinePairing;
    std::set<std::string> newDevices;
    bool keepsReachable = true;
    bool opensAtLogin = false;
    bool sharesClipboard = true;
    hostsystem::DisplayLayoutChoice displayLayout = hostsystem::DisplayLayoutChoice::mirrored;
    SetupStep setupStep = SetupStep::screenRecording;
    std::optional<bool> anywhereChoice;
    // Reach from anywhere as the model drives it (its `choice` is `anywhereChoice`).
    AnywhereState anywhere;
    std::optional<hostsupport::HostKeyStorage> keyStorage;
    std::chrono::system_clock::time_point now;
    Screen screen = Screen::main;
    bool hasServer = false;
    bool hasControl = false;
    bool hasStore = false;
    // The typed code beside the offer: `code`, the owner `question` and the last `ending` are for the views
    // (the line under the code is TypedCodeEnding::line of the ending, the offer's and the command-line
    // link's expiry, and `now`).
    hostpairing::TypedPairingState typedPairing;
    bool hasSession = false;
    QuitProgress quitting;
    bool hasReportedUnsavedDevices = false;
    // What is not saved includes a removed device, which would come back after a restart; false while only
    // the re-sealing of a file opened with the earlier key waits to be written.
    bool hasUnsavedRemoval = false;
    // Check Setup's rows and whether a run is under way.
    SetupCheckState::Snapshot setupCheck;
    // The record store told the last record update that it has no account for the record it wanted.
    bool isRecordStoreOff = false;
    // The last request to keep this computer awake failed (no system bus, or logind refused).
    bool cannotKeepAwake = false;

    SetupFacts setupFacts() const;
};

// What the model asks of the views: a window to show or close, a sound to make; and, once the quit has
// finished, to end the program: `terminate` when nobody asked yet, `replyToTerminate` to grant a terminate
// request that was told to wait. Either way the program runs willTerminate() and exits with status 0.
enum class UIRequest : std::uint8_t {
    showSetupGuide,
    openPopover,
    beep,
    terminate,
    replyToTerminate,
    closeSetupGuide,
};

// The answer to a terminate request (the tray's Quit, the session manager).
enum class TerminateReply : std::uint8_t { now, later };

struct HostPermissions {
    bool screenRecording = false;
    bool accessibility = false;
};

// The model's clock: the continuous clock and sleeping on it; tests move time by hand.
struct HostModelClock {
    std::function<support::ContinuousClock::time_point()> now = support::ContinuousClock::now;
    support::Sleep sleep = support::sleepContinuous;
};

// What the stop paths put back, and the process's stop deadline. Blocking steps run off the model's strand.
struct HostStopServices : PutBackSteps {
    // Starts the sound service, which also puts back what an earlier run left quiet.
    std::function<void()> startSound;
    // Puts back a display arrangement a crashed earlier run left behind.
    std::function<asio::awaitable<void>()> putBackDisplays;
    // Arms the process's stop deadline: when it passes, the process ends with status 1.
    std::function<void(std::chrono::nanoseconds after, std::string why)> armDeadline;
};

// Reach from anywhere: making the reach keys and the controller, and what the model tells Check Setup.
struct HostAnywhereServices {
    // The reach keys over the keyring place the secrets live in; absent or none: no reach from anywhere.
    std::function<asio::awaitable<std::shared_ptr<reach::HostReachController>>(
        std::optional<hostsupport::HostKeyStorage>)>
        makeReach;
    // The controller over the reach keys and the host server, still off.
    std::function<std::shared_ptr<AnywhereController>(std::shared_ptr<reach::HostReachController>,
                                                      std::shared_ptr<transport::wiring::HostServer>)>
        makeController;
    // How often the controller's status is read again, and how long one call into it may take before it
    // counts as failed.
    std::chrono::nanoseconds refreshInterval = std::chrono::seconds(5);
    std::chrono::nanoseconds callLimit = std::chrono::seconds(10);
    // Starts watching for wakes and network changes (the functions are called on any thread); the watch
    // lasts as long as the handle. Absent: neither is watched.
    std::function<std::shared_ptr<void>(std::function<void()> onWake, std::function<void(AnywhereNetwork)> onNetwork)>
        watchWakeAndNetwork;
    // The store of the reachable-computer record; none: no record is published.
    std::function<std::shared_ptr<reach::ReachableMacCloudStore>()> reachableMacStore;
    hostsupport::ReachableMacPublisher::Surroundings reachableMacSurroundings;
};

// The platform pieces the model works with. An absent one takes the road of a host without it.
struct HostModelServices {
    std::shared_ptr<hostsystem::HostSystem> system = std::make_shared<hostsystem::NoHostSystem>();
    std::shared_ptr<hostsystem::LoginItem> loginItem;
    // The computer's name as the owner gave it.
    std::function<asio::awaitable<std::string>()> computerName;
    std::function<HostPermissions()> permissions;
    // Opens the host's secrets and the paired-devices file; tells where the secrets live as soon as that is
    // known, then answers or throws the error the start failure is made from.
    std::function<asio::awaitable<hostsupport::HostVault::Opened>(
        std::function<void(hostsupport::HostKeyStorage)> keyStorage)>
        openStorage;
    std::filesystem::path devicesFile;
    // The storage half of starting over: opens once more and, when the file or the identity fails again,
    // sets the paired-devices file aside (and logs whether it did).
    std::function<asio::awaitable<void>()> startOverStorage;
    // The control socket's path; none: the host runs without one.
    std::function<std::optional<std::string>()> controlSocketPath;
    // Makes the streaming session for its first device; absent: connections are left to the server.
    MakeStreamSessionHandle makeSession;
    HostStopServices stopping;
    HostModelClock clock;
    // Runs in the quit once reach from anywhere is off.
    std::function<asio::awaitable<void>()> stopAnywhere;
    HostAnywhereServices anywhere;
    // Takes a pairing link the owner copied back from the clipboard: when the offer is closed, has expired or
    // was used, and at quit.
    std::function<asio::awaitable<void>()> endPairing;
    // Starts following this computer's keyboard layout, so that a device's keys type their characters
    // (blocking; run off the strand once the server listens).
    std::function<void()> startKeyLayout;
    // The secrets file when the secrets are kept there (no keyring answered), for the control status.
    std::function<std::optional<std::filesystem::path>()> secretsFile;
    // The sound part of the control status (what the streaming session reports); absent: none.
    std::function<std::optional<hostsupport::HostSoundStatus>()> soundStatus;
    // Whether the setup guide's window is open now (quit and reopen brings it back).
    std::function<bool()> isSetupGuideOpen;
    // Whether a process is a running copy of this program.
    std::function<bool(pid_t)> isCopyRunning;
    // Test only: a step of the quit that never ends, to show the stop deadline.
    std::function<asio::awaitable<void>()> quitStall;
    // Removes a kept virtual display (of one device, or every one).
    std::function<asio::awaitable<void>(std::optional<std::string> device)> removeKeptDisplay;
    // Whether the UDP port can be bound now (the listener's preferred port).
    std::function<bool(std::uint16_t)> isFree;
    transport::wiring::InterfaceList interfaces = transport::wiring::LocalAddresses::system;
    std::string versionText = "0";
    std::function<std::chrono::system_clock::time_point()> wallClock = std::chrono::system_clock::now;
    // How often the server's status is read again.
    std::chrono::nanoseconds refreshInterval = std::chrono::seconds(1);
    // Where owner notifications go; none: they are dropped.
    std::shared_ptr<hostpairing::NotificationServer> notifications;
    // Where the id of a question notification on screen is kept (closed by the next run when left behind);
    // none: not kept.
    std::optional<std::filesystem::path> questionRecord = hostpairing::PairingNotifier::defaultQuestionRecord();
    // The typed code's front door (the reach controller's pairing socket); none: offers show no typed code.
    hostpairing::TypedPairingFrontSource typedPairingFront = hostpairing::noTypedPairingFront();
    // Whether the screen is locked now; absent: never locked.
    std::function<asio::awaitable<bool>()> screenIsLocked;
    // Starts watching for the owner unlocking the screen (calls the function on any thread); the watch lasts
    // as long as the handle. Absent: unlocks are not watched.
    std::function<asio::awaitable<std::shared_ptr<void>>(std::function<void()>)> watchUnlock;
    // The typed pairing window's settings; the model decides which devices are told of a refusal.
    transport::TypedPairingWindowConfiguration typedWindow;
    // The pairing flow's own waits (after a held answer, between re-checks of the question).
    support::Sleep sleep = support::sleepContinuous;
    // How long a pairing link lives, and the clock it is timed on.
    std::chrono::seconds pairingLinkLifetime{300};
    transport::PairingTokenStore::ElapsedClock tokenClock = support::ContinuousClock::now;
    // What Check Setup asks of the host beyond the model's own state (reach, the shared folder, the
    // platform readings), and the clock its time limits run on.
    SetupCheckHost setupCheck;
    SetupCheckClock setupCheckClock;
};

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
    // What the waits of a quit leave for the steps after them before the stop deadline passes.
    static constexpr auto deadlineReserve = std::chrono::milliseconds(300);

    static std::shared_ptr<HostModel> make(asio::any_io_executor executor, HostModelServices services,
                                           hostsystem::HostSettings settings, bool startsServer,
                                           std::vector<std::string> arguments = {});
    ~HostModel();

    // Any thread.
    HostModelState state() const;
    // One event per published value that changed; keeps the newest 256 unread.
    support::EventStream<Property> changes() const { return changes_; }
    support::EventStream<UIRequest> uiRequests() const { return uiRequests_; }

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
    // The owner's reach-from-anywhere choice, stored under "reachFromAnywhere".
    void setReachesFromAnywhere(bool on);
    // Reach from anywhere. `startAnywhere` keeps the controller (none: nothing), applies the choice and
    // reads its status every 5 s; `applyAnywhere` brings the controller to the switch one pass at a time.
    void startAnywhere(std::shared_ptr<AnywhereController> controller);
    asio::awaitable<void> applyAnywhere();
    asio::awaitable<void> refreshAnywhereStatus();
    // A network reading of the watch.
    asio::awaitable<void> anywhereNetworkChanged(AnywhereNetwork network);
    // The computer woke.
    asio::awaitable<void> anywhereWoke();
    // Turns the controller off and lets it go (the quit).
    asio::awaitable<void> stopAnywhere();
    // The controller's status as it is now (the stored one ages); the stored one without a controller.
    asio::awaitable<AnywhereController::Status> currentAnywhereStatus();
    std::shared_ptr<AnywhereController> anywhereController() const;
    // Starts a Check Setup run (superseding one under way) and returns at once; nothing in a model that
    // serves nothing. Its rows show in the published `setupCheck`.
    void runSetupCheck();
    // The Check Setup window came on screen (true) or closed (false). While it is open, switching reach from
    // anywhere on runs Check Setup again once the controller has answered.
    void setCheckSetupOpen(bool open);
    // The reachable-computer record's publisher; none without a record store.
    std::shared_ptr<hostsupport::ReachableMacPublisher> reachableMac() const;
    // The owner chose the folder the reachable-computer record is kept in (an absolute path): it is stored
    // in the settings, the record is kept there from now on, and an open Check Setup checks again.
    void setRecordFolder(std::filesystem::path folder);
    // Moves the setup guide to a step (the popover's "Setup guide" row starts it at the first).
    void goTo(SetupStep step);
    void perform(SetupAction action);
    void setupGuideClosed();
    void request(HostPermission permission);
    // Reads the clock, the permissions and the login item again (the setup guide asks every second).
    void refreshSystemState();
    // Pairing, for the popover, the setup guide and the devices screen. Each returns at once; what it does
    // shows in the published values (`pairing`, `typedPairing`, `screen`, `commandLinePairing`,
    // `newDevices`).
    // Makes a one-time link with its QR code and opens a typed code beside it; replaces a shown offer.
    void startPairing(bool fromGuide = false);
    // Closes the offer: its link and typed code stop working. With a serial, only the offer of that serial
    // closes (a newer one stays); the screen returns to main either way.
    void stopPairing(std::optional<std::uint64_t> serial = std::nullopt);
    // Ends the link the command line made (with a serial: only while it is that link).
    void cancelCommandLinePairing(std::optional<std::uint64_t> serial = std::nullopt);
    // The owner has seen the new devices.
    void markDevicesSeen();
    // The owner's answer in the popover to the typed-code question; with the question's id, an answer to a
    // question that has since been replaced is dropped.
    void answerTypedPairing(bool pair, std::optional<hostpairing::WindowID> question = std::nullopt);
    // The popover came on screen (true) or went away (false); a click on the question notification opens
    // it through the UIRequest::openPopover request.
    void setPopoverShown(bool shown);
    // Any thread: another copy of the program, started while this one runs, asks it to come forward; the
    // popover opens.
    void showYourself();

    // Called by the control service when the command line made a pairing link: the link's expiry and the
    // serial of its token.
    void commandLineLinkCreated(std::chrono::system_clock::time_point expiresAt, std::uint64_t serial);
    // The owner's answer as a notification gives it, with the lock test to apply to a yes.
    asio::awaitable<void> answerTypedPairing(bool pair, std::optional<hostpairing::TypedQuestionNotice> notice,
                                             std::function<asio::awaitable<bool>()> screenIsLocked);
    // Looks whether the typed-code question must be put on screen again.
    asio::awaitable<void> askTypedQuestionAgain(hostpairing::TypedQuestionReask::Trigger trigger,
                                                std::function<asio::awaitable<bool>()> screenIsLocked);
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
    void write(Property property, Field HostModelState::*field, T value);
    template <typename F>
    void onStrand(F work);

    void create();
    void readSystemState();
    asio::awaitable<void> startBody();
    asio::awaitable<hostsupport::HostVault::Opened> openStorage();
    bool openControl(const std::shared_ptr<transport::wiring::HostServer>& server);
    void watch(std::shared_ptr<transport::wiring::HostServer> server);
    asio::awaitable<void> refreshBody();
    void lookUpTailscaleName();
    void go(SetupStep step);
    void openSetupGuideIfNeeded();
    void devicePaired(const transport::DeviceID& device);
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
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration);
    // How much of `limit` the stop deadline leaves for a bounded wait.
    std::chrono::milliseconds left(std::chrono::milliseconds limit) const;
    TimePoint budgetEnd() const;
    asio::awaitable<void> saveBody();
    asio::awaitable<bool> keepAwake(bool on);
    std::shared_ptr<SetupCheckSources> setupCheckSources();

    // Reach from anywhere (host_model_anywhere.cpp).
    void changeAnywhere(const std::function<void(AnywhereState&)>& change);
    void chooseAnywhere(bool on);
    asio::awaitable<void> applyAnywhereBody();
    asio::awaitable<void> refreshAnywhereStatusBody();
    asio::awaitable<void> anywhereNetworkChangedBody(AnywhereNetwork network);
    asio::awaitable<void> anywhereWokeBody();
    asio::awaitable<void> stopAnywhereBody();
    std::shared_ptr<hostsupport::ReachableMacPublisher> makeReachableMac(const transport::quic::HostIdentity& identity,
                                                                         bool isNewIdentity);
    void updateReachableMac(const transport::wiring::HostStatus& status, bool force);
    void watchForWakeAndNetworkChanges();
    asio::awaitable<void> afterWakeOrNetwork();
    // The typed code's front door through the controller's pairing socket; none without a controller.
    std::optional<hostpairing::TypedPairingFront> anywherePairingFront();
    // Runs one controller call within the call limit; none when the limit passed first, and the call's
    // error is rethrown.
    template <typename T>
    asio::awaitable<std::optional<T>> withinLimit(std::function<asio::awaitable<T>()> call);

    // Pairing (host_model_pairing.cpp).
    asio::awaitable<void> startPairingBody(bool fromGuide, std::uint64_t request);
    asio::awaitable<void> commandLineLinkCreatedBody(std::chrono::system_clock::time_point expiresAt,
                                                     std::uint64_t serial);
    void pairingStateChanged(std::optional<std::uint64_t> activeSerial, std::uint64_t publishedBefore);
    asio::awaitable<void> prepareTypedPairingNotice();
    asio::awaitable<void> openTypedPairing();
    void typedPairingChanged(const transport::TypedPairingWindow::Status& status,
                             const std::shared_ptr<transport::TypedPairingWindow>& window);
    asio::awaitable<void> answerTypedPairingBody(bool pair, std::optional<hostpairing::TypedQuestionNotice> notice,
                                                 std::optional<hostpairing::WindowID> question,
                                                 std::function<asio::awaitable<bool>()> screenIsLocked);
    asio::awaitable<void> askTypedQuestionAgainBody(hostpairing::TypedQuestionReask::Trigger trigger,
                                                    std::function<asio::awaitable<bool>()> screenIsLocked);
    void endTypedPairing();
    void stopTypedCodeKeepingQuestion();
    void typedCodePaired();
    asio::awaitable<void> watchForUnlock();
    template <typename F>
    void changeTyped(F change);
    void setScreenOnStrand(Screen screen);
    void closeQuestionNotification();
    std::function<asio::awaitable<bool>()> lockTest() const;
    // Runs the work on the strand after `delay`, while the model still exists.
    void later(std::chrono::nanoseconds delay, std::function<asio::awaitable<void>(HostModel&)> work);
    void spawn(std::function<asio::awaitable<void>(std::shared_ptr<HostModel>)> work);
    // The offer has ended: a link of it the owner copied leaves the clipboard.
    void takePairingLinkBack();

    asio::strand<asio::any_io_executor> strand_;
    HostModelServices services_;
    hostsystem::HostSettings settings_;
    const bool startsServer_;
    const std::vector<std::string> arguments_;
    support::Logger log_{"com.dalvon.velmor.host", "connections"};
    support::Logger storageLog_{"com.dalvon.velmor.host", "storage"};

    mutable std::mutex stateMutex_;  // guards state_ for readers off the strand; written on the strand only
    HostModelState state_;
    support::EventStream<Property> changes_{support::Buffering::newest(256)};
    support::EventStream<UIRequest> uiRequests_{support::Buffering::newest(16)};

    NewDeviceLedger ledger_;
    std::shared_ptr<transport::PairedDeviceStore> store_;
    std::shared_ptr<transport::wiring::HostServer> server_;
    std::shared_ptr<hostsupport::HostControlServer> control_;
    std::shared_ptr<AnywhereController> anywhere_;  // read off the strand under stateMutex_
    std::uint64_t switchChanges_ = 0;
    std::shared_ptr<hostsupport::ReachableMacPublisher> reachableMac_;  // under stateMutex_
    // The identity the record is signed with, once the storage is open; on the strand.
    std::optional<transport::quic::HostIdentity> recordIdentity_;
    std::shared_ptr<void> wakeAndNetworkWatch_;
    std::string computerName_;
    std::optional<std::string> tailscaleNameAddress_;
    bool isStopping_ = false;

    std::shared_ptr<transport::PairingTokenStore> tokens_;
    std::shared_ptr<hostpairing::PairingNotifier> notifier_;
    std::uint64_t pairingRequest_ = 0;    // moves on with every start and stop of pairing
    std::uint64_t pairingPublished_ = 0;  // moves on whenever an offer or command-line link is published
    std::uint64_t offerPublished_ = 0;    // its value when the shown offer was published
    std::uint64_t commandLinePublished_ = 0;
    bool popoverIsShown_ = false;
    std::shared_ptr<void> unlockWatch_;
    std::shared_ptr<StreamSessionHandle> session_;  // read off the strand by session() under stateMutex_
    std::optional<TimePoint> deadline_;           // the earliest armed stop deadline; under stateMutex_
    std::vector<std::shared_ptr<support::OneShot<bool>>> quitWaiters_;
    std::deque<std::shared_ptr<support::OneShot<bool>>> keepAwakeTurns_;
    bool holdsKeepAwake_ = false;  // the keep-awake hold is taken
    std::shared_ptr<SetupCheckState> setupCheck_;
    bool checkSetupIsOpen_ = false;
};

template <typename T, typename Field>
void HostModel::write(Property property, Field HostModelState::*field, T value) {
    {
        std::lock_guard lock(stateMutex_);
        if (state_.*field == value) return;
        state_.*field = std::move(value);
    }
    changes_.push(property);
}

template <typename F>
void HostModel::onStrand(F work) {
    asio::post(strand_, [weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

}  // namespace velmor::hostapp
