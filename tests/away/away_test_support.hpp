#pragma once
// Fixtures of the away dialing tests: endpoints and addresses, a host's sealed reply to a recorded knock,
// and a virtual clock whose sleepers wake only when the test loop finds nothing else to run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <system_error>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/away/remote_types.hpp"
#include "kit/protocol/knock_envelope.hpp"
#include "kit/protocol/knock_reply.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/reach/reach_now.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::away::testing {

using protocol::KnockReply;

inline ReachAddress address(std::initializer_list<std::uint8_t> bytes) {
    return *ReachAddress::fromBytes(std::vector<std::uint8_t>(bytes));
}
inline ReachEndpoint endpoint(std::initializer_list<std::uint8_t> bytes, std::uint16_t port) {
    return *ReachEndpoint::make(address(bytes), port);
}
// A global IPv6 address 2606:4700::<last>, and one of another /64, 2a00:1450:<n>::1.
inline ReachAddress globalV6(std::uint8_t last) {
    return address({0x26, 0x06, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
}
inline ReachEndpoint v6(std::uint8_t last, std::uint16_t port) { return *ReachEndpoint::make(globalV6(last), port); }
// The two rendezvous services and the host's public address, the same in every test network.
inline const ReachEndpoint voruA = endpoint({198, 18, 0, 10}, 443);
inline const ReachEndpoint voruB = endpoint({198, 18, 0, 11}, 443);
inline const ReachEndpoint hostPublic = endpoint({198, 18, 0, 2}, 47860);

inline protocol::ReachKey testKey(std::uint8_t seed = 7) {
    return *protocol::ReachKey::fromBytes(std::vector<std::uint8_t>(32, seed));
}

constexpr std::uint64_t noon = 20000ULL * 86'400'000ULL + 43'200'000ULL;

// The host's sealed answer to a knock datagram, sent at `sentAt` (Unix milliseconds).
inline Bytes sealReply(const protocol::ReachKey& key, std::span<const std::uint8_t> knock, const KnockReply& reply,
                       std::uint64_t sentAt) {
    const auto envelope = protocol::KnockEnvelope::parse(knock);
    const protocol::ReachDerivation derivation(key);
    KnockReply::Nonce nonce{};
    protocol::ReachRandom::fill(nonce);
    return reply.sealed(derivation.replyKey(), envelope->tag(), envelope->nonce(), sentAt, nonce);
}

// Virtual time: a clock read by the code under test and a sleep that parks the coroutine until the test
// loop advances the clock to its deadline. The loop advances only when no handler is ready, so every
// reaction to a datagram or a time-out happens at the virtual instant it was due.
class VirtualClock : public std::enable_shared_from_this<VirtualClock> {
public:
    explicit VirtualClock(std::uint64_t wall = noon, std::uint64_t uptime = 1'000'000) : wall_(wall), uptime_(uptime) {}

    reach::ReachNow now() const { return {wall_ + elapsed_, uptime_ + elapsed_}; }
    std::uint64_t elapsed() const { return elapsed_; }
    std::function<reach::ReachNow()> reader() {
        return [self = shared_from_this()] { return self->now(); };
    }
    support::Sleep sleeper() {
        return [self = shared_from_this()](std::chrono::nanoseconds d) { return self->sleep(d); };
    }

    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) {
        const std::uint64_t due = elapsed_ + RemoteTimings::millis(duration);
        const std::uint64_t id = ++serial_;
        const auto executor = co_await asio::this_coro::executor;
        const bool aborted = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
            [&](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto wake = [shared, executor, slot](bool aborted) mutable {
                    asio::post(executor, [shared, slot, aborted]() mutable {
                        if (slot.is_connected()) slot.clear();
                        std::move (*shared)(aborted);
                    });
                };
                if (slot.is_connected()) {
                    slot.assign([self = shared_from_this(), id](asio::cancellation_type) { self->abort(id); });
                }
                sleepers_.emplace(std::make_pair(due, id), wake);
            },
            asio::use_awaitable);
        if (aborted) throw std::system_error(asio::error::operation_aborted);
    }

    // Runs the context until `done`, advancing the clock whenever nothing is ready; false when it would
    // pass `limitMillis` of virtual time.
    bool runUntil(asio::io_context& context, const std::function<bool()>& done, std::uint64_t limitMillis = 600'000) {
        for (;;) {
            context.restart();
            while (context.poll() > 0) {
            }
            if (done()) return true;
            if (sleepers_.empty()) return done();
            const auto first = sleepers_.begin();
            if (first->first.first > limitMillis) return false;
            elapsed_ = std::max(elapsed_, first->first.first);
            auto wake = std::move(first->second);
            sleepers_.erase(first);
            wake(false);
        }
    }
    // How many sleeps are waiting for their time.
    std::size_t sleeping() const { return sleepers_.size(); }
    void shift(std::int64_t wallMillis) { wall_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(wall_) + wallMillis); }

private:
    void abort(std::uint64_t id) {
        for (auto it = sleepers_.begin(); it != sleepers_.end(); ++it) {
            if (it->first.second == id) {
                auto wake = std::move(it->second);
                sleepers_.erase(it);
                wake(true);
                return;
            }
        }
    }
    std::uint64_t wall_;
    std::uint64_t uptime_;
    std::uint64_t elapsed_ = 0;
    std::uint64_t serial_ = 0;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::function<void(bool)>> sleepers_;
};

}  // namespace velmor::away::testing
