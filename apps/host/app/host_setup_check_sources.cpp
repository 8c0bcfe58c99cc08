/*
 * Supplies the facts a setup check reads about this host: network, public address, router, power
 * and account. Static functions read the live system and serve as defaults in SetupCheckHost;
 * HostSetupCheckSources calls the functions it was given and turns their results into the check's
 * own answer types. Reach facts and the rendezvous answer both come through reachState(). The
 * router probe opens a real mapping, gives it back, and then reports the result to the controller.
 */
#include "apps/host/app/host_setup_check_sources.hpp"

#include <array>
#include <cstring>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "apps/host/system/network/anywhere_network.hpp"
#include "apps/host/system/session/power_settings.hpp"
#include "kit/hostsupport/dns_service_port_mapper.hpp"
#include "kit/protocol/reach_endpoint.hpp"
#include "kit/support/unique_fd.hpp"

namespace velmor::hostapp {

using namespace std::chrono_literals;

bool SetupCheckHost::liveNetworkIsSatisfied() { return hostsystem::readAnywhereNetwork().isSatisfied; }

bool SetupCheckHost::liveHasPublicAddress() {
    support::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    // Any public destination picks the default route; a datagram socket's connect sends nothing.
    ::inet_pton(AF_INET, "192.88.99.1", &to.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&from), &length) != 0) return false;
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &from.sin_addr, 4);
    return protocol::isGlobalUnicastAddress(bytes);
}

asio::awaitable<std::optional<RouterProbe>> askRouter(
    std::optional<std::uint16_t> avoiding, std::function<std::shared_ptr<reach::PortMapping>()> makeMapper,
    std::function<std::uint16_t()> drawPort, std::function<asio::awaitable<void>()> settle) {
    // A draw equal to the port to avoid and a port that cannot be bound both use up an attempt, so
    // eight bad draws end in no answer rather than a refusal. A socket that cannot be made ends
    // the probe at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto port = drawPort();
        if (avoiding && port == *avoiding) continue;
        // Lives until the end of this attempt, so the port stays bound here through the mapping,
        // its release and the settling.
        support::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) co_return std::nullopt;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) continue;
        auto mapper = makeMapper();
        const auto mapped = co_await mapper->map(port, HostSetupCheckSources::probeLease);
        if (mapped) co_await mapper->release(mapped->lease);
        // Awaited after a refusal as well: mapper is a local, and returning earlier would drop
        // this function's hold on it.
        if (settle) co_await settle();
        if (!mapped) co_return RouterProbe::refused();
        co_return RouterProbe::accepted(mapped->endpoint.address().isGlobalUnicast());
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<RouterProbe>> SetupCheckHost::liveAskRouter(std::optional<std::uint16_t> avoiding) {
    // Its end runs on a thread of its own, never on the strand that runs Check Setup.
    std::function<std::shared_ptr<reach::PortMapping>()> makeMapper = [] {
        return hostsupport::DNSServicePortMapper::live(HostSetupCheckSources::routerWait);
    };
    std::function<std::uint16_t()> draw = [] {
        std::random_device random;
        // The distribution includes both ends: 0xC000 is 49152 and 0xFFFF is 65535, which gives
        // 16384 possible ports.
        return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0xC000, 0xFFFF)(random));
    };
    // The mapper asks every protocol at once and withdraws a later grant while it lives: it is kept for its
    // whole answer wait, so that no protocol's grant outlives the probe.
    const auto started = support::ContinuousClock::now();
    std::function<asio::awaitable<void>()> settle = [started]() -> asio::awaitable<void> {
        // Only the rest of the wait is slept: if mapping and release took 1.2 s of the 5 s, 3.8 s
        // are left, and if they took longer the difference is negative and nothing is slept.
        const auto left = started + HostSetupCheckSources::routerWait - support::ContinuousClock::now();
        if (left > std::chrono::nanoseconds(0)) {
            try {
                co_await support::sleepContinuous(left);
            } catch (const std::system_error&) {
            }
        }
    };
    co_return co_await hostapp::askRouter(avoiding, makeMapper, draw, settle);
}

asio::awaitable<std::optional<PowerFacts>> SetupCheckHost::livePowerFacts() {
    co_return co_await hostsystem::PowerSettings::read(3s);
}

asio::awaitable<SetupCheckReach> HostSetupCheckSources::reachState() {
    // Without a refresh function the default state is used: no choice made, which readAnywhere()
    // counts as switched off.
    if (host_.refreshAnywhere) co_return co_await host_.refreshAnywhere();
    co_return SetupCheckReach{};
}

asio::awaitable<bool> HostSetupCheckSources::networkIsSatisfied() {
    co_return host_.networkIsSatisfied && host_.networkIsSatisfied();
}

asio::awaitable<SetupCheckAnywhere> HostSetupCheckSources::readAnywhere() {
    const auto reach = co_await reachState();
    SetupCheckAnywhere anywhere;
    anywhere.isSwitchOn = reach.choice.value_or(false);
    anywhere.isOpen = reach.status.isOn && !reach.couldNotOpen;
    anywhere.isMapped = reach.status.isMapped;
    anywhere.isMappedPublic = reach.status.isMappedPublic;
    anywhere.routerKind = reach.status.routerKind;
    anywhere.hasPublicAddress = host_.hasPublicAddress && host_.hasPublicAddress();
    co_return anywhere;
}

asio::awaitable<void> HostSetupCheckSources::askVoru() {
    if (host_.probeVoru) (void)co_await host_.probeVoru();
}

asio::awaitable<VoruAnswer> HostSetupCheckSources::voruAnswer() {
    // Read from the controller each time: a stored copy would keep the age of its own reading.
    const auto reach = co_await reachState();
    const auto& voru = reach.status.voru;
    std::optional<std::chrono::nanoseconds> age;
    // The time stamp is preferred to the ready-made age because it is measured against the clock
    // now: with 10000 ms on the clock and an answer at 7500 ms the age is 2500 ms, and a stamp of
    // 10200 ms gives 0 instead of a negative age.
    if (voru.lastAnswerAt) {
        const auto nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(host_.now().time_since_epoch());
        const auto at = std::chrono::milliseconds(static_cast<std::int64_t>(*voru.lastAnswerAt));
        age = std::max(nowMillis - at, std::chrono::milliseconds(0));
    } else if (voru.answeredAgo) {
        age = *voru.answeredAgo;
    }
    using State = reach::VoruStatus::State;
    switch (voru.state) {
        case State::unknown: co_return VoruAnswer::notAsked();
        case State::checking: co_return VoruAnswer::waiting();
        case State::unreachable: co_return VoruAnswer::failed();
        // An answer needs an age, so a reachable service with no known time of answer counts as
        // still waiting.
        case State::reachable: co_return age ? VoruAnswer::answered(*age) : VoruAnswer::waiting();
    }
    co_return VoruAnswer::notAsked();
}

asio::awaitable<std::optional<RouterProbe>> HostSetupCheckSources::probeRouter() {
    const auto avoiding = host_.reachPort ? host_.reachPort() : std::nullopt;
    const auto answer = co_await host_.askRouter(avoiding);
    // A probe cut short by its time limit or a newer run says nothing about the router.
    if (co_await isCancelled()) co_return std::nullopt;
    // Only a definite answer is passed on. A mapping that was granted but is not public still
    // counts as accepted, and the refresh comes afterwards so that the published status can take
    // the answer in.
    if (answer && host_.routerAnswered) {
        co_await host_.routerAnswered(answer->kind != RouterProbe::Kind::refused);
        (void)co_await reachState();
    }
    co_return answer;
}

asio::awaitable<std::optional<PowerFacts>> HostSetupCheckSources::powerFacts() {
    if (!host_.powerFacts) co_return std::nullopt;
    co_return co_await host_.powerFacts();
}

asio::awaitable<ICloudAnswer> HostSetupCheckSources::iCloudAccount() {
    if (!host_.checkAccount) co_return ICloudAnswer::notUsed;
    const auto status = co_await host_.checkAccount();
    switch (status) {
        case reach::ReachableMacCloudStatus::available: co_return ICloudAnswer::signedIn;
        case reach::ReachableMacCloudStatus::noAccount: co_return ICloudAnswer::signedOut;
        case reach::ReachableMacCloudStatus::unavailable: co_return ICloudAnswer::unknown;
    }
    co_return ICloudAnswer::unknown;
}

}  // namespace velmor::hostapp
