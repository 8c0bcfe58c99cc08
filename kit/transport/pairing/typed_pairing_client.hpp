#pragma once
// The device end of typed-code pairing: from the code the user typed, a sealed knock that finds the Mac,
// the checks on the Mac's sealed reply, and the pairing payload the reply gives, the same credentials a
// scanned pairing link gives. The device application supplies the carrier, its own candidate endpoints
// and the dialing step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/protocol/pairing_knock.hpp"
#include "kit/protocol/typed_pairing.hpp"
#include "kit/protocol/typed_pairing_code.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/transport/pairing/pairing_payload.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::away {
// A typed pairing from away, which the away-dialing code completes.
class TypedPairingRemote;
}  // namespace velmor::away

namespace velmor::transport {

struct TypedPairingClient {
    // The longest time from sending a knock to its reply (a reply up to 1 s "early" is clock jitter).
    static constexpr std::chrono::seconds replyWindow{10};
    static constexpr std::chrono::seconds replyJitter{1};
    // The largest distance between the reply's send time and the device's clock.
    static constexpr std::chrono::seconds clockWindow{120};

    struct Knock {
        std::vector<std::uint8_t> datagram;
        protocol::TypedPairingKeys keys;
        protocol::PairingKnock::Nonce nonce;  // as carried in the datagram's header
        std::chrono::system_clock::time_point sentAt;
    };

    // A Mac the device saw on its local network.
    struct NearbyMac {
        std::string name;
        std::vector<IPAddress> addresses;
        std::uint16_t port = 0;
        friend bool operator==(const NearbyMac&, const NearbyMac&) = default;
    };

    // Nothing when the candidates break the knock's limits (none, more than 8, or two equal endpoints).
    static std::optional<Knock> knock(const protocol::TypedPairingCode& code,
                                      protocol::TypedPairing::RouterKind routerKind,
                                      std::vector<protocol::TypedPairing::Candidate> candidates,
                                      std::chrono::system_clock::time_point now,
                                      std::optional<protocol::PairingKnock::Nonce> nonce = std::nullopt);
    // The opened reply when it answers this knock, in time and with a plausible clock; nothing otherwise.
    static std::optional<protocol::PairingKnockReply> accept(std::span<const std::uint8_t> reply, const Knock& knock,
                                                             std::chrono::system_clock::time_point receivedAt);
    // The Mac's local-network candidates, in reply order.
    static std::vector<IPAddress> lanAddresses(const protocol::PairingKnockReply& reply);
    // Pairing credentials from the reply and where the Mac was reached. Throws PairingPayloadError.
    static PairingPayload payload(const protocol::PairingKnockReply& reply, const protocol::TypedPairingKeys& keys,
                                  std::vector<IPAddress> addresses, std::uint16_t port);
    // The one nearby Mac whose name matches the reply's, ignoring case; nothing when none, several, or it
    // has no address or port.
    static std::optional<NearbyMac> localTarget(const protocol::PairingKnockReply& reply,
                                                const std::vector<NearbyMac>& nearby);
};

// What a carrier got for a knock.
struct TypedPairingKnockAnswer {
    enum class Kind : std::uint8_t {
        reply,        // the reply datagram
        noReply,      // delivered, but no Mac answered
        unreachable,  // could not be delivered
    };
    Kind kind = Kind::noReply;
    std::vector<std::uint8_t> datagram;  // reply only

    static TypedPairingKnockAnswer replied(std::vector<std::uint8_t> datagram) { return {Kind::reply, std::move(datagram)}; }
    static TypedPairingKnockAnswer noReply() { return {Kind::noReply, {}}; }
    static TypedPairingKnockAnswer unreachable() { return {Kind::unreachable, {}}; }
    friend bool operator==(const TypedPairingKnockAnswer&, const TypedPairingKnockAnswer&) = default;
};

// Sends one knock, for example through the rendezvous service.
class TypedPairingKnockCarrier {
public:
    virtual ~TypedPairingKnockCarrier() = default;
    virtual asio::awaitable<TypedPairingKnockAnswer> send(TypedPairingClient::Knock knock) = 0;
};

// The result of looking for the Mac of a code.
struct TypedPairingFind {
    enum class Kind : std::uint8_t { found, foundAway, unreachable, serviceUnreachable, noMac };
    Kind kind = Kind::unreachable;
    std::optional<PairingPayload> payload;       // found
    std::shared_ptr<away::TypedPairingRemote> remote;  // foundAway

    static TypedPairingFind found(PairingPayload payload) { return {Kind::found, std::move(payload), nullptr}; }
    static TypedPairingFind foundAway(std::shared_ptr<away::TypedPairingRemote> remote) {
        return {Kind::foundAway, std::nullopt, std::move(remote)};
    }
    static TypedPairingFind of(Kind kind) { return {kind, std::nullopt, nullptr}; }
};

class TypedPairingFinder {
public:
    virtual ~TypedPairingFinder() = default;
    virtual asio::awaitable<TypedPairingFind> find(protocol::TypedPairingCode code) = 0;
};

// Finds the Mac by knocking through a carrier and dialing the addresses the reply names.
class TypedPairingKnockFinder final : public TypedPairingFinder {
public:
    struct Candidates {
        protocol::TypedPairing::RouterKind routerKind = protocol::TypedPairing::RouterKind::unknown;
        std::vector<protocol::TypedPairing::Candidate> candidates;
    };
    struct Dialed {
        std::vector<IPAddress> addresses;
        std::uint16_t port = 0;
    };
    using CandidatesSource = std::function<asio::awaitable<Candidates>()>;
    // Reaches the Mac the reply names; nothing when it cannot.
    using Dial = std::function<asio::awaitable<std::optional<Dialed>>(protocol::PairingKnockReply)>;

    TypedPairingKnockFinder(std::shared_ptr<TypedPairingKnockCarrier> carrier, CandidatesSource candidates, Dial dial,
                            WallClock now = TransportClock::wall)
        : carrier_(std::move(carrier)), candidates_(std::move(candidates)), dial_(std::move(dial)), now_(std::move(now)) {}

    asio::awaitable<TypedPairingFind> find(protocol::TypedPairingCode code) override;

private:
    std::shared_ptr<TypedPairingKnockCarrier> carrier_;
    CandidatesSource candidates_;
    Dial dial_;
    WallClock now_;
};

// For a device without typed pairing: every code is unreachable.
class NoTypedPairingFinder final : public TypedPairingFinder {
public:
    asio::awaitable<TypedPairingFind> find(protocol::TypedPairingCode) override {
        co_return TypedPairingFind::of(TypedPairingFind::Kind::unreachable);
    }
};

struct TypedPairingCapability {
    static constexpr bool isWired = true;
};

}  // namespace velmor::transport
