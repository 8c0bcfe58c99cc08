#pragma once
// Typed pairing from another network, device side: the carrier that posts one sealed pairing knock to
// every rendezvous region over HTTPS and keeps the first answer that really answers it, and the pure
// rules that choose the knock's candidates, read the host's answer as dial targets and decide between
// pairing at home, from away, or not at all.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/away/remote_types.hpp"
#include "kit/protocol/knock_reply.hpp"
#include "kit/protocol/pairing_knock.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/transport/pairing/typed_pairing_client.hpp"

namespace velmor::away {

// Posts a pairing knock to all regions at once; the first reply that passes the knock's checks wins and
// the other posts are cancelled.
class TypedPairingHTTPSCarrier final : public transport::TypedPairingKnockCarrier {
public:
    TypedPairingHTTPSCarrier(std::shared_ptr<KnockPoster> poster, std::vector<std::string> regions,
                             transport::WallClock now = transport::TransportClock::wall)
        : poster_(std::move(poster)), regions_(std::move(regions)), now_(std::move(now)) {}

    // `reply` with the accepted bytes; else `noReply` when a region said so, else `unreachable` (also
    // with no regions, when nothing is posted).
    asio::awaitable<transport::TypedPairingKnockAnswer> send(transport::TypedPairingClient::Knock knock) override;

    const std::vector<std::string>& regions() const noexcept { return regions_; }

private:
    std::shared_ptr<KnockPoster> poster_;
    std::vector<std::string> regions_;
    transport::WallClock now_;
};

struct TypedPairingPlan {
    using NearbyMac = transport::TypedPairingClient::NearbyMac;

    // Where to pair: with the host on the local network, from away over targets (with the same host seen
    // nearby riding along, tried first), or nowhere.
    struct Step {
        enum class Kind : std::uint8_t { home, away, none };
        Kind kind = Kind::none;
        std::vector<RemoteTarget> targets;  // away
        std::optional<NearbyMac> home;      // home; away when the host is also nearby

        static Step atHome(NearbyMac mac) { return {Kind::home, {}, std::move(mac)}; }
        static Step fromAway(std::vector<RemoteTarget> targets, std::optional<NearbyMac> home) {
            return {Kind::away, std::move(targets), std::move(home)};
        }
        static Step nowhere() { return {}; }
        friend bool operator==(const Step&, const Step&) = default;
    };

    // The knock's candidates, at most 8: the reflected endpoints (not behind a symmetric router, global
    // addresses only), then the first private IPv4 and the first two global IPv6 addresses on both local
    // ports; each address and port once.
    static std::vector<protocol::TypedPairing::Candidate> candidates(
        const std::map<KnockCandidate::Kind, ReachEndpoint>& reflected, RouterKind routerKind,
        const std::vector<ReachAddress>& phone, const std::map<KnockCandidate::Kind, std::uint16_t>& ports);
    // The host's answer in the shape of a knock reply, so the dial's target rules apply to it.
    static protocol::KnockReply knockReply(const protocol::PairingKnockReply& reply);
    // The answer's candidate addresses, each once, at most 16.
    static std::vector<transport::IPAddress> addresses(const protocol::PairingKnockReply& reply);
    static Step plan(const protocol::PairingKnockReply& reply, const std::vector<NearbyMac>& nearby,
                     const std::vector<ReachAddress>& phone, RouterKind phoneKind);
};

}  // namespace velmor::away
