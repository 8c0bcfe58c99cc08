#pragma once
// Finds the host of a typed pairing code when the device may be on another network: opens a client
// front, reflects the device's public endpoints off a rendezvous region, seals them into a pairing knock,
// posts it to every region over HTTPS, checks the host's answer, and either hands back the host on the
// local network or a remote host to pair with from away, its front already punching.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/away/client_front.hpp"
#include "kit/away/remote_types.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/transport/pairing/typed_pairing_client.hpp"

namespace velmor::away {

class TypedPairingFrontFinder final : public transport::TypedPairingFinder {
public:
    using NearbyMac = transport::TypedPairingClient::NearbyMac;
    // The hosts seen on the local network under a (sanitised) name.
    using Nearby = std::function<asio::awaitable<std::vector<NearbyMac>>(std::string name)>;
    using Phone = std::function<std::vector<ReachAddress>()>;
    using Resolve = std::function<asio::awaitable<std::vector<VoruRegion>>(std::vector<std::string> labels)>;
    // Opens a client front on the executor; nothing when it cannot.
    using OpenFront = std::function<std::shared_ptr<ClientFront>(const asio::any_io_executor&)>;

    TypedPairingFrontFinder(std::vector<std::string> regions, std::shared_ptr<KnockPoster> poster, Nearby nearby,
                            Phone phone, Resolve resolve, transport::WallClock now = transport::TransportClock::wall)
        : regions(std::move(regions)), poster(std::move(poster)), nearby(std::move(nearby)), phone(std::move(phone)),
          resolve(std::move(resolve)), now(std::move(now)) {}

    // Never throws.
    asio::awaitable<transport::TypedPairingFind> find(protocol::TypedPairingCode code) override;

    // A front with the default configuration.
    static std::shared_ptr<ClientFront> defaultFront(const asio::any_io_executor& executor);

    std::vector<std::string> regions;
    std::shared_ptr<KnockPoster> poster;
    Nearby nearby;
    Phone phone;
    Resolve resolve;
    transport::WallClock now;
    OpenFront openFront = defaultFront;

private:
    asio::awaitable<transport::TypedPairingFind> search(const protocol::TypedPairingCode& code,
                                                        std::shared_ptr<ClientFront> front);
};

}  // namespace velmor::away
