#pragma once
// The host's answers to Check Setup's questions: the reach state the model publishes (after asking the
// controller to refresh), the rendezvous client's answer and its age, one port-mapping request for a spare
// port, one reading of the network, the power facts, the shared folder's account, and whether the host
// keeps this computer awake. Runs on the model's strand; what blocks runs on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "apps/host/app/setup_check_state.hpp"
#include "kit/reach/host_anywhere.hpp"
#include "kit/reach/port_mapping.hpp"
#include "kit/reach/reachable_mac_cloud_store.hpp"

namespace velmor::hostapp {

// What Check Setup reads of reach from anywhere.
struct SetupCheckReach {
    std::optional<bool> choice;  // the owner's answer; none: never answered (counts as off)
    reach::HostAnywhere::Status status;
    bool couldNotOpen = false;   // the last attempt to open the public port failed
};

struct SetupCheckHost {
    // Asks the reach controller to refresh its candidates and status, then gives the published reach state.
    std::function<asio::awaitable<SetupCheckReach>()> refreshAnywhere;
    // The controller's rendezvous probe (waits at most 3 s); absent while there is no controller.
    std::function<asio::awaitable<bool>()> probeVoru;
    // Tells the controller's router mapping whether the router accepted the probe's request; absent while
    // there is no controller.
    std::function<asio::awaitable<void>(bool accepted)> routerAnswered;
    // The stored public reach port, never probed.
    std::function<std::optional<std::uint16_t>()> reachPort;
    // The shared folder store's account check; absent when no folder is set (nothing is published). The
    // model asks its record publisher when none is given.
    std::function<asio::awaitable<reach::ReachableMacCloudStatus>()> checkAccount;
    std::function<bool()> keepsAwake;
    // The last record update was told the store has no account: the shared-folder row's answer when the
    // account check gives nothing. The model's `isRecordStoreOff` when none is given.
    std::function<bool()> wasSignedOut;
    std::function<support::ContinuousClock::time_point()> now = support::ContinuousClock::now;

    // The platform readings; the live ones by default.
    std::function<bool()> networkIsSatisfied = liveNetworkIsSatisfied;
    std::function<bool()> hasPublicAddress = liveHasPublicAddress;
    std::function<asio::awaitable<std::optional<RouterProbe>>(std::optional<std::uint16_t> avoiding)> askRouter =
        liveAskRouter;
    std::function<asio::awaitable<std::optional<PowerFacts>>()> powerFacts = livePowerFacts;

    // One rtnetlink reading of the calling thread's network: a default route through an up interface.
    static bool liveNetworkIsSatisfied();
    // The IPv4 address the kernel would send from towards the internet (found by connecting a UDP socket,
    // which sends nothing) is a public one: no router stands in the way.
    static bool liveHasPublicAddress();
    // One real mapping request for a random port from 49152 to 65535 (never the one to avoid), with the
    // live port mapper's answer wait and a 120 s lease, released at once; none when no port could be bound.
    static asio::awaitable<std::optional<RouterProbe>> liveAskRouter(std::optional<std::uint16_t> avoiding);
    static asio::awaitable<std::optional<PowerFacts>> livePowerFacts();
};

// The probe's request with a given mapper maker: at most 8 draws of a port, each bound on 0.0.0.0 before
// it is asked for; the mapping is released and the socket closed on every path. `settle` runs after the
// release while the mapper is still held.
asio::awaitable<std::optional<RouterProbe>> askRouter(
    std::optional<std::uint16_t> avoiding, std::function<std::shared_ptr<reach::PortMapping>()> makeMapper,
    std::function<std::uint16_t()> drawPort, std::function<asio::awaitable<void>()> settle = {});

class HostSetupCheckSources final : public SetupCheckSources {
  public:
    // How long the probe's port mapper waits for the router (within the runner's 6 s probe limit).
    static constexpr auto routerWait = std::chrono::seconds(5);
    static constexpr std::uint32_t probeLease = 120;

    explicit HostSetupCheckSources(SetupCheckHost host) : host_(std::move(host)) {}

    asio::awaitable<bool> networkIsSatisfied() override;
    asio::awaitable<SetupCheckAnywhere> readAnywhere() override;
    asio::awaitable<void> askVoru() override;
    asio::awaitable<VoruAnswer> voruAnswer() override;
    asio::awaitable<std::optional<RouterProbe>> probeRouter() override;
    asio::awaitable<std::optional<PowerFacts>> powerFacts() override;
    bool keepsAwake() override { return host_.keepsAwake && host_.keepsAwake(); }
    asio::awaitable<ICloudAnswer> iCloudAccount() override;
    bool wasSignedOut() override { return host_.wasSignedOut && host_.wasSignedOut(); }

  private:
    asio::awaitable<SetupCheckReach> reachState();
    SetupCheckHost host_;
};

}  // namespace velmor::hostapp
