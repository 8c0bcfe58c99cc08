#pragma once
// Decides whether a move datagram may repoint a front-bound session to a new address. Only moves signed
// with the session's move token and carrying a fresh counter are charged (per session and against a global
// budget), so forged moves cannot spend a session's budget; a new address is proven by being admitted for
// the device, by being the QUIC peer's address (for the first video move) or by a cookie challenge. A move
// is challenged once, wherever copies of it come from, and charged once; the two lanes of a session never
// share an endpoint, since the front door tells them apart by source.
// A value inside the front router, mutated only on the front door's queue.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kit/protocol/move_message.hpp"
#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/reach_messages.hpp"
#include "kit/reach/drop_table.hpp"
#include "kit/reach/reach_now.hpp"
#include "kit/transport/core/identity.hpp"

namespace velmor::reach {

using SessionID = protocol::MoveMessage::SessionID;

class MoveGate {
public:
    using Channel = protocol::MoveMessage::Channel;

    struct Session {
        transport::DeviceID device;
        std::vector<std::uint8_t> token;
        std::optional<protocol::ReachEndpoint> quicPeer;
        std::optional<protocol::ReachEndpoint> videoPeer;
        std::array<std::optional<std::uint64_t>, 2> counters{};  // highest accepted counter: quic, video
        ReachBucket bucket = ReachBucket::full(20, 40);
    };

    // The source is the channel's current peer: only the counter advanced.
    struct Live {
        SessionID sessionID{};
        Channel channel = Channel::quic;
        friend bool operator==(const Live&, const Live&) = default;
    };
    // The channel now points at `peer`.
    struct Moved {
        SessionID sessionID{};
        Channel channel = Channel::quic;
        protocol::ReachEndpoint peer;
        friend bool operator==(const Moved&, const Moved&) = default;
    };
    // A signed challenge to send back to the source.
    struct Challenge {
        std::vector<std::uint8_t> bytes;
        friend bool operator==(const Challenge&, const Challenge&) = default;
    };
    using Outcome = std::variant<Live, Moved, Challenge>;

    enum class Drop : std::uint8_t {
        unknownSession,
        malformed,
        badHMAC,
        overBudget,
        staleCounter,
        challengeLimited,
        otherLanesEndpoint,  // the source is where the session's other lane points
    };
    using Drops = DropTable<Drop, 7>;
    using Result = std::variant<Outcome, Drop>;

    static constexpr int globalBudgetPerSecond = 2000;

    explicit MoveGate(std::vector<std::uint8_t> cookieKey);

    // Registers (or replaces) the session of a token with its QUIC peer, no video peer and a full bucket.
    void add(const protocol::MoveToken& token, const transport::DeviceID& device, const protocol::ReachEndpoint& quicPeer);
    void remove(const SessionID& sessionID);
    bool knows(const SessionID& sessionID) const { return sessions_.contains(sessionID); }
    const Session* session(const SessionID& sessionID) const;
    std::size_t sessionCount() const noexcept { return sessions_.size(); }

    // `knownSource` tells whether the source is an endpoint currently admitted for the given device.
    Result check(std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& source, const ReachNow& now,
                 const std::function<bool(const transport::DeviceID&)>& knownSource);

    const Drops& drops() const noexcept { return drops_; }
    std::uint64_t accepted() const noexcept { return accepted_; }
    const std::vector<std::uint8_t>& cookieKey() const noexcept { return cookieKey_; }

private:
    struct ChallengeKey {
        SessionID sessionID;
        Channel channel;
        protocol::ReachAddress address;
        friend bool operator==(const ChallengeKey&, const ChallengeKey&) = default;
    };
    // A move that was answered with a challenge, whichever source it came from.
    struct AnsweredKey {
        SessionID sessionID;
        Channel channel;
        std::uint64_t counter;
        friend bool operator==(const AnsweredKey&, const AnsweredKey&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const ChallengeKey& k) const noexcept;
        std::size_t operator()(const AnsweredKey& k) const noexcept;
    };

    Drop refuse(Drop drop) noexcept {
        drops_.add(drop);
        return drop;
    }
    bool charge(const SessionID& id, Session& session, const ReachNow& now);
    Result challenge(const protocol::MoveMessage& move, const Session& session, const protocol::ReachEndpoint& source,
                     const ReachNow& now);

    std::unordered_map<SessionID, Session, ByteArrayHash> sessions_;
    std::vector<std::uint8_t> cookieKey_;
    std::uint64_t windowStart_ = 0;
    std::unordered_map<SessionID, int, ByteArrayHash> windowUse_;
    int windowTotal_ = 0;
    std::unordered_map<ChallengeKey, std::uint64_t, KeyHash> lastChallenge_;
    std::unordered_map<AnsweredKey, std::uint64_t, KeyHash> answered_;
    Drops drops_;
    std::uint64_t accepted_ = 0;
};

constexpr std::string_view name(MoveGate::Drop drop) noexcept {
    switch (drop) {
        case MoveGate::Drop::unknownSession: return "unknownSession";
        case MoveGate::Drop::malformed: return "malformed";
        case MoveGate::Drop::badHMAC: return "badHMAC";
        case MoveGate::Drop::overBudget: return "overBudget";
        case MoveGate::Drop::staleCounter: return "staleCounter";
        case MoveGate::Drop::challengeLimited: return "challengeLimited";
        case MoveGate::Drop::otherLanesEndpoint: return "otherLanesEndpoint";
    }
    return "unknown";
}

}  // namespace velmor::reach
