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

// A host server on loopback with the keeper and the controller over it; the router is scripted and the
// candidates fixed.
struct AnywhereRig {
    Loop loop;
    velmor::transport::quic::HostIdentity identity = velmor::hostsupport::HostIdentityGenerator::make("Anywhere Host");
    std::shared_ptr<velmor::transport::InMemoryPairedDeviceStore> devices =
        std::make_shared<velmor::transport::InMemoryPairedDeviceStore>();
    std::shared_ptr<BlobReachKeyStore> keys = inMemoryReachKeyStore(loop.io.get_executor());
    std::shared_ptr<HostReach> reach = HostReach::make(loop.io.get_executor(), keys);
    std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
    std::shared_ptr<HostServer> server;
    std::shared_ptr<HostAnywhere> anywhere;

    // Without a mapper the scripted router answers mapping requests.
    // `adjust` changes the controller's parts before it is made (a rendezvous service, for example).
    explicit AnywhereRig(bool listening = true, std::shared_ptr<PortMapping> mapper = nullptr,
                         const std::function<void(HostAnywhereParts&)>& adjust = {}) {
        velmor::transport::wiring::HostConnectionConfiguration connection(velmor::transport::wiring::testing::hostConfiguration());
        connection.videoLocalAddress = velmor::transport::IPAddress::loopback;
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
};


}  // namespace velmor::reach::testing
