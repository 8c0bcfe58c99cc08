#pragma once
// What the host model publishes: its phase, the devices, the pairing offer, the owner's settings, reach
// from anywhere, Check Setup and the quit's progress, as one copyable value, with the names the change
// stream reports and the requests the model makes of the views. The views include this and nothing of the
// model's workings.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/host/app/anywhere_state.hpp"
#include "apps/host/app/setup_check_items.hpp"
#include "apps/host/app/setup_guide.hpp"
#include "apps/host/pairing/typed_pairing_state.hpp"
#include "apps/host/system/qr_matrix.hpp"
#include "apps/host/system/storage/display_layout_choice.hpp"
#include "apps/host/system/storage/start_failure.hpp"
#include "kit/hostsupport/host_key_storage.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/trust/paired_device.hpp"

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
    // The desktop this host runs on (fixed for the process): it decides what the permissions need.
    DesktopKind desktop = DesktopKind::x11;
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
    SetupCheckSnapshot setupCheck;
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

}  // namespace velmor::hostapp
