#pragma once
// The knocks one dial sent and the one reply it accepted: opens a sealed reply with the knock it answers,
// refuses replies whose clock is too far off (counting each knock once), and keeps the first good reply.
// Thread-safe; its lock is always taken after the inbox's.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "kit/away/remote_types.hpp"
#include "kit/protocol/knock_reply.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/reach/reach_now.hpp"

namespace velmor::away {

class RemoteKnocks {
public:
    static constexpr std::uint64_t skewLimitMillis = 120'000;

    struct Sent {
        protocol::KnockEnvelope::Nonce nonce{};
        protocol::KnockEnvelope::Tag voruID{};
        std::uint64_t uptimeMillis = 0;
        std::unordered_set<ReachEndpoint> endpoints;
        bool answered = false;
        bool skewed = false;
    };
    struct Accepted {
        protocol::KnockReply reply;
        std::uint64_t uptimeMillis = 0;
    };

    RemoteKnocks(const protocol::ReachKey& key, std::uint64_t lifetimeMillis, std::function<reach::ReachNow()> now);

    // True when the datagram is the accepted reply (it is then remembered).
    bool accept(const RemoteDatagram& datagram);

    // Seals one knock of the dial with a fresh nonce, records it for `endpoints` and gives its bytes;
    // nothing (and no record) when it cannot be sealed.
    std::optional<Bytes> seal(RouterKind kind, const std::vector<KnockCandidate>& candidates,
                              const std::optional<protocol::KnockRelayBlock>& relay,
                              std::unordered_set<ReachEndpoint> endpoints);

    void append(Sent sent);
    std::optional<Accepted> accepted() const;
    int clockSkew() const;
    int sentCount() const;
    reach::ReachNow now() const { return now_(); }
    const protocol::ReachDerivation& derivation() const noexcept { return derivation_; }

private:
    protocol::ReachDerivation derivation_;
    std::uint64_t lifetimeMillis_;
    std::function<reach::ReachNow()> now_;
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    int clockSkew_ = 0;
    std::optional<Accepted> accepted_;
};

}  // namespace velmor::away
