#pragma once
// Address reflection and the knock reply's candidates. ReachReflector sends STUN binding requests from the
// front door's port to a region's two rendezvous addresses and reads their answers, which give this
// computer's public endpoint and how its router maps ports. ReachReplyState holds what a knock reply tells
// a device (IPv6, router mapping, reflected and LAN endpoints) and builds each reply from it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/protocol/knock_reply.hpp"
#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/router_kind.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::reach {

class UDPFront;

class ReachReflector {
public:
    struct Result {
        std::optional<protocol::ReachEndpoint> mapped;
        protocol::RouterKind kind = protocol::RouterKind::unknown;
        friend bool operator==(const Result&, const Result&) = default;
    };
    using Send = std::function<void(std::vector<std::uint8_t>, const protocol::ReachEndpoint&)>;
    using Clock = std::function<std::uint64_t()>;  // continuous milliseconds

    static constexpr std::chrono::milliseconds lookEvery{20};

    ReachReflector(int attempts, std::chrono::milliseconds wait, Send send, support::Sleep sleep = support::sleepContinuous,
                   Clock clock = nullptr);
    // Two attempts of 0.8 s through the front door (held weakly), installed as its STUN handler.
    static std::shared_ptr<ReachReflector> forFront(const std::shared_ptr<UDPFront>& front);

    // Binding requests to `a` and `b` (the second attempt only to one that has not answered); the mapped
    // endpoint is a's answer, else b's; the kind is classified from both answers and `local`.
    asio::awaitable<Result> reflect(protocol::ReachEndpoint a, protocol::ReachEndpoint b,
                                    std::optional<protocol::ReachEndpoint> local);
    // One datagram from a rendezvous endpoint; matched against the requests in flight by transaction ID
    // and sender.
    void received(std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& from);

private:
    using TransactionID = std::array<std::uint8_t, 12>;
    struct Pending {
        std::map<TransactionID, protocol::ReachEndpoint> expected;
        std::vector<std::pair<protocol::ReachEndpoint, protocol::ReachEndpoint>> answers;  // reflector, mapped
        std::optional<protocol::ReachEndpoint> answerOf(const protocol::ReachEndpoint& reflector) const;
    };

    int attempts_;
    std::chrono::milliseconds wait_;
    Send send_;
    support::Sleep sleep_;
    Clock clock_;
    std::mutex lock_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_ = 0;
};

class ReachReplyState {
public:
    struct ReflectedState {
        std::optional<protocol::ReachEndpoint> endpoint;
        protocol::RouterKind kind = protocol::RouterKind::unknown;
        friend bool operator==(const ReflectedState&, const ReflectedState&) = default;
    };
    struct Fields {
        std::vector<protocol::ReachEndpoint> ipv6;
        std::optional<protocol::ReachEndpoint> mapping;
        std::optional<ReflectedState> reflected;
        std::vector<protocol::ReachEndpoint> lan;
        bool relayBindsStarted = false;
        friend bool operator==(const Fields&, const Fields&) = default;
    };

    Fields current() const;
    void update(const std::function<void(Fields&)>& change);
    // The reply to send, built from the fields alone: IPv6, mapping, reflected, LAN candidates in that
    // order, each kept only while the reply stays valid (at most 4 IPv6 and 4 LAN, no endpoint twice).
    protocol::KnockReply fill(const protocol::KnockReply& ignored) const;

private:
    mutable std::mutex lock_;
    Fields fields_;
};

}  // namespace velmor::reach
