#pragma once
// The platform pieces the host model works with, its clock, what its stop paths put back and what reach
// from anywhere needs: the program's composition root fills them with the live ones, tests with fakes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include "apps/host/app/anywhere_flow.hpp"
#include "apps/host/app/host_model_state.hpp"
#include "apps/host/app/host_setup_check_sources.hpp"
#include "apps/host/app/pairing_flow.hpp"
#include "apps/host/app/quit_sequence.hpp"
#include "apps/host/app/setup_check_state.hpp"
#include "apps/host/app/stream_session_handle.hpp"
#include "apps/host/system/network/host_addresses.hpp"
#include "apps/host/system/session/host_system.hpp"
#include "kit/hostsupport/host_control.hpp"
#include "kit/hostsupport/host_key_storage.hpp"
#include "kit/hostsupport/host_vault.hpp"
#include "kit/hostsupport/reachable_mac_publisher.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/sleep.hpp"
#include "kit/wiring/host_server.hpp"

namespace velmor::hostapp {

// The platform pieces the model works with. An absent one takes the road of a host without it.
struct HostModelServices {
    std::shared_ptr<hostsystem::HostSystem> system = std::make_shared<hostsystem::NoHostSystem>();
    std::shared_ptr<hostsystem::LoginItem> loginItem;
    // The computer's name as the owner gave it.
    std::function<asio::awaitable<std::string>()> computerName;
    std::function<HostPermissions()> permissions;
    // What `permissions` reads: an X display, or GNOME's interfaces.
    DesktopKind desktop = DesktopKind::x11;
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
    HostPairingServices pairing;
    // Starts following this computer's keyboard layout, so that a device's keys type their characters
    // (blocking; run off the strand once the server listens).
    std::function<void()> startKeyLayout;
    // The secrets file when the secrets are kept there (no keyring answered), for the control status.
    std::function<std::optional<std::filesystem::path>()> secretsFile;
    // The sound part of the control status (what the streaming session reports); absent: none.
    std::function<std::optional<hostsupport::HostSoundStatus>()> soundStatus;
    // Whether a process is a running copy of this program; asked every 0.1 s for the opener (the default
    // holds on to the opener's process, so that its process id used again later does not count).
    std::function<bool(pid_t)> isCopyRunning;
    // Removes a kept virtual display (of one device, or every one).
    std::function<asio::awaitable<void>(std::optional<std::string> device)> removeKeptDisplay;
    // Whether the UDP port can be bound now (the listener's preferred port).
    std::function<bool(std::uint16_t)> isFree;
    transport::wiring::InterfaceList interfaces = transport::wiring::LocalAddresses::system;
    std::string versionText = "0";
    std::function<std::chrono::system_clock::time_point()> wallClock = std::chrono::system_clock::now;
    // How often the server's status is read again.
    std::chrono::nanoseconds refreshInterval = std::chrono::seconds(1);
    // What Check Setup asks of the host beyond the model's own state (reach, the shared folder, the
    // platform readings), and the clock its time limits run on.
    SetupCheckHost setupCheck;
    SetupCheckClock setupCheckClock;
};

}  // namespace velmor::hostapp
