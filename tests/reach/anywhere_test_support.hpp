#pragma once
// A reach controller over a real host server on loopback, for the tests of the controller and of what
// runs on it: the router is scripted and the candidates fixed.

#include <functional>
#include <memory>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/reach/host_anywhere.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "tests/reach/front_door_support.hpp"
#include "tests/reach/reach_actor_support.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::reach::testing {

using transport::wiring::HostServer;
using transport::wiring::ReachCandidates;

// A host server on loopback with the keeper and the controller over it, whose sessions get their reach
// material from the keeper; the router is scripted and the candidates fixed.
struct AnywhereRig {
    Loop loop;
    velmor::transport::quic::HostIdentity identity =
        velmor::hostsupport::HostIdentityGenerator::make("Anywhere Host");
    std::shared_ptr<velmor::transport::InMemoryPairedDeviceStore> devices =
        std::make_shared<velmor::transport::InMemoryPairedDeviceStore>();
    std::shared_ptr<BlobReachKeyStore> keys = inMemoryReachKeyStore(loop.io.get_executor());
    std::shared_ptr<HostReachController> reach = HostReachController::make(loop.io.get_executor(), keys);
    std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
    std::shared_ptr<HostServer> server;
    std::shared_ptr<HostAnywhere> anywhere;

    // Without a mapper the scripted router answers mapping requests.
    // `adjust` changes the controller's parts before it is made (a rendezvous service, for example).
    explicit AnywhereRig(bool listening = true, std::shared_ptr<PortMapping> mapper = nullptr,
                         const std::function<void(HostAnywhereParts&)>& adjust = {}) {
        velmor::transport::wiring::HostConnectionConfiguration connection(
            velmor::transport::wiring::testing::hostConfiguration(identity.fingerprint()));
        connection.videoLocalAddress = velmor::transport::IPAddress::loopback;
        // Sessions that came through the front door are handed their reach material by the keeper.
        connection.session.reach = reach;
        HostServer::Configuration c("Anywhere Host", connection);
        c.listener.localAddress = velmor::transport::IPAddress::loopback;
        c.reach = reach;
        server = HostServer::make(loop.io.get_executor(), c, devices,
                                  std::make_shared<velmor::transport::PairingTokenStore>());
        if (listening) loop.await(server->listen(identity));
        HostAnywhereParts parts;
        parts.reach = reach;
        parts.server = server;
        parts.mapper = mapper ? mapper : router;
        parts.loopbackOnly = true;
        parts.candidates = [](std::uint16_t port) {
            return ReachCandidates{{v6(1, port)}, {v4(192, 168, 1, 2, port)}};
        };
        if (adjust) adjust(parts);
        anywhere = HostAnywhere::make(loop.io.get_executor(), parts);
    }
    ~AnywhereRig() {
        loop.await(anywhere->turnOff());
        loop.await(server->stop());
    }
    HostAnywhere::Status status() { return loop.await(anywhere->status()); }
    // Opens the front door and takes a pairing hold on it under the transition lock, as a pairing does.
    std::shared_ptr<UDPFront> openForPairing() {
        loop.await(anywhere->beginTransition());
        auto front = loop.await(anywhere->openFront(std::nullopt));
        loop.await(anywhere->takePairingHold());
        loop.await(anywhere->endTransition());
        return front;
    }
};

// A continuous clock only the test moves, for the actors on a rig's loop thread: every reading, sleep and
// move happens on that thread.
struct LoopHandClock {
    HandClock clock;

    // Moves the clock forward in steps; each step ends, on the loop's thread, the sleeps due by then.
    void advance(Loop& loop, std::chrono::nanoseconds by,
                 std::chrono::nanoseconds step = std::chrono::seconds(1)) {
        for (std::chrono::nanoseconds moved{0}; moved < by; moved += step) {
            loop.await([](HandClock& c, std::chrono::nanoseconds s) -> asio::awaitable<void> {
                const auto target = c.now + s;
                for (;;) {
                    auto next = std::min_element(c.sleepers.begin(), c.sleepers.end(),
                                                 [](const auto& a, const auto& b) { return a.due < b.due; });
                    if (next == c.sleepers.end() || next->due > target) break;
                    c.now = next->due;
                    auto wake = next->wake;
                    c.sleepers.erase(next);
                    wake->resolveValue(true);
                }
                c.now = target;
                co_return;
            }(clock, std::min(step, by - moved)));
        }
    }
    // Ends every sleep with a cancellation.
    void cancelAll(Loop& loop) {
        loop.await([](HandClock& c) -> asio::awaitable<void> {
            auto all = std::move(c.sleepers);
            c.sleepers.clear();
            for (auto& s : all) {
                s.wake->resolveError(
                    std::make_exception_ptr(std::system_error(asio::error::operation_aborted)));
            }
            co_return;
        }(clock));
    }
};

}  // namespace velmor::reach::testing
