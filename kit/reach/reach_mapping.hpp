#pragma once
// The router mapping of one opening of the front door: asked for only when something needs it (a knock
// admitting a device reachable over IPv4 only, a typed-pairing peer that needs it, a session relayed
// through the front door), renewed while that need is recent or a relayed session is live, retried
// quickly after a refusal, released once nothing has needed it for a while, and published into the knock
// reply state. Every request asks a 120 s lease; a grant is released by its own lease handle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/reach/port_mapping.hpp"
#include "kit/reach/reach_reflector.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/owned_tasks.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::reach {

struct ReachMappingTiming {
    std::chrono::nanoseconds renewEvery = std::chrono::seconds(60);
    std::chrono::nanoseconds retryEvery = std::chrono::seconds(5);
    std::chrono::nanoseconds releaseAfter = std::chrono::seconds(60);
    // Continuous clock and sleep, injectable for tests.
    std::function<support::ContinuousClock::time_point()> now = &support::ContinuousClock::now;
    support::Sleep sleep = &support::sleepContinuous;
};

class ReachMapping : public std::enable_shared_from_this<ReachMapping> {
public:
    using Now = std::function<support::ContinuousClock::time_point()>;

    static constexpr std::uint32_t ttlSeconds = 120;
    static constexpr std::chrono::seconds standardReleaseAfter{60};

    using Timing = ReachMappingTiming;

    // What the status report reads.
    struct State {
        std::optional<protocol::ReachEndpoint> mapped;
        int refusals = 0;
        bool lastRequestRefused = false;
        int liveSessions = 0;
        bool isMapped() const noexcept { return mapped.has_value(); }
        friend bool operator==(const State&, const State&) = default;
    };

    // Nothing is asked of the router yet.
    static std::shared_ptr<ReachMapping> make(asio::any_io_executor executor, std::shared_ptr<PortMapping> mapper,
                                              std::uint16_t port, std::shared_ptr<ReachReplyState> reply,
                                              Timing timing = {});

    // The mapping is needed now: unless off, notes the need, asks the router when nothing is mapped (and
    // waits for its answer), then keeps the mapping renewed.
    asio::awaitable<void> demand();
    // A session relayed through the front door (or a typed-pairing peer) began: one more live session, the
    // need noted now; when nothing is mapped a request starts (not awaited) and the renewal runs.
    asio::awaitable<void> sessionStarted();
    // One live session fewer (never below 0); the need is noted now.
    asio::awaitable<void> sessionEnded();
    // An outside observation of the router: only the last-refused flag changes.
    asio::awaitable<void> routerAnswered(bool accepted);
    // Ends this mapping for good: renewal stops at once (its wait is cancelled), a mapping held at the router
    // is released, and it returns once the renewal and a request a session started have ended.
    asio::awaitable<void> turnOff();
    asio::awaitable<State> state();
    std::uint16_t port() const noexcept { return port_; }

private:
    struct Private {};

public:
    ReachMapping(Private, asio::any_io_executor executor, std::shared_ptr<PortMapping> mapper, std::uint16_t port,
                 std::shared_ptr<ReachReplyState> reply, Timing timing);

private:
    // One run of the renewal: cancelled through `cancel`, `ended` once its coroutine is done.
    struct RenewLoop {
        asio::cancellation_signal cancel;
        support::OneShot<bool> ended;
    };

    asio::awaitable<void> request();
    std::chrono::nanoseconds nextWait() const;
    void startRenewing();
    asio::awaitable<void> renewLoop(std::shared_ptr<RenewLoop> loop, std::chrono::nanoseconds firstWait);
    asio::awaitable<void> drop();
    void publish(std::optional<protocol::ReachEndpoint> endpoint);

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<PortMapping> mapper_;
    std::uint16_t port_;
    std::shared_ptr<ReachReplyState> reply_;
    Timing timing_;
    int sessions_ = 0;
    support::ContinuousClock::time_point lastNeed_;
    std::shared_ptr<RenewLoop> renewing_;  // the running loop
    support::OwnedTasks requests_;          // requests a session started without waiting for them
    bool isOff_ = false;
    std::optional<PortMapping::Mapped> mapped_;
    int refusals_ = 0;
    bool lastRequestRefused_ = false;
    int refusalStreak_ = 0;
};

}  // namespace velmor::reach
