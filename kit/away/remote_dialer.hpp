#pragma once
// The device-side engine that finds a way to a paired host from away. One dial reflects the device's
// public endpoints off a rendezvous region, knocks through the rendezvous service over UDP (and over
// HTTPS after a delay), waits for the host's sealed reply, punches, and hands lists of targets to the
// caller's attempt function; without a reply it tries stored endpoints, and finally a relay. It never
// opens a session itself and never logs: the caller logs the report.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/away/remote_inbox.hpp"
#include "kit/away/remote_knocks.hpp"
#include "kit/away/remote_types.hpp"
#include "kit/protocol/knock_reply.hpp"
#include "kit/reach/reach_now.hpp"
#include "kit/support/owned_tasks.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::away {

class RemoteDialer : public std::enable_shared_from_this<RemoteDialer> {
public:
    // Tries a list of targets, best first, for at most the given time; gives the target whose session
    // came up. Callable from any coroutine.
    using Attempt =
        std::function<asio::awaitable<std::optional<RemoteTarget>>(std::vector<RemoteTarget>, std::chrono::nanoseconds)>;
    using Clock = std::function<reach::ReachNow()>;

    struct Reflected {
        std::map<KnockCandidate::Kind, ReachEndpoint> mapped;  // what address A saw, per socket
        RouterKind kind = RouterKind::unknown;
    };

    // Installs the inbox as the io's receiver. Every task of the dialer runs on `executor` (a strand
    // when the context has several threads).
    static std::shared_ptr<RemoteDialer> make(asio::any_io_executor executor, std::shared_ptr<RemoteDatagramIO> io,
                                              RemoteTimings timings = {}, Clock now = &reach::ReachNow::current,
                                              support::Sleep sleep = support::sleepContinuous);

    // Never throws. A cancelled dial ends at once: its waits end, it starts nothing new, and it returns
    // (with what the report holds then) once the tasks it started have ended.
    asio::awaitable<RemoteReport> dial(RemoteRequest request, Attempt attempt);

    asio::awaitable<Reflected> reflect(VoruRegion region, std::vector<ReachAddress> phone);
    asio::awaitable<std::optional<ReachEndpoint>> stun(KnockCandidate::Kind socket, std::optional<ReachEndpoint> to);
    // The same; a failed query counts as no answer.
    asio::awaitable<std::optional<ReachEndpoint>> stunQuietly(KnockCandidate::Kind socket,
                                                              std::optional<ReachEndpoint> to);
    // Starts the bursts and returns at once; they run on after a dial that started them has ended.
    void punch(const std::vector<RemoteTarget>& targets, RouterKind phoneKind);
    // Ends the punch bursts still under way at once and returns once they have ended. The dialer's owner
    // stops it, or awaits settled(), before letting it go.
    asio::awaitable<void> stop();
    // Returns once the punch bursts have run their course; a cancelled waiter ends them at once.
    asio::awaitable<void> settled();

    static std::vector<KnockCandidate> candidates(const Reflected& reflected, const std::vector<ReachAddress>& phone,
                                                  const std::map<KnockCandidate::Kind, std::uint16_t>& ports);
    static std::vector<RemoteTarget> storedTargets(const RemoteRequest& request);
    static std::vector<RemoteTarget> targets(const protocol::KnockReply& reply, const std::vector<ReachAddress>& phone,
                                             RouterKind phoneKind);

    const std::shared_ptr<RemoteInbox>& inbox() const noexcept { return inbox_; }
    const RemoteTimings& timings() const noexcept { return timings_; }

    RemoteDialer(asio::any_io_executor executor, std::shared_ptr<RemoteDatagramIO> io, RemoteTimings timings,
                 Clock now, support::Sleep sleep);

private:
    struct Dial;
    struct Shared;
    asio::awaitable<void> dialPhases(RemoteRequest request, const Attempt& attempt, RemoteReport& report);
    asio::awaitable<void> run(Dial& dial, const Attempt& attempt, RemoteReport& report);
    asio::awaitable<std::optional<RemoteKnocks::Accepted>> waitForReply(Dial& dial, std::uint64_t untilMillis);
    asio::awaitable<bool> raceReply(const RemoteKnocks::Accepted& accepted, Dial& dial, const Attempt& attempt,
                                    RemoteReport& report);
    asio::awaitable<std::optional<RemoteTarget>> relayPath(Dial& dial, const Attempt& attempt);
    void startKnockTask(Dial& dial);
    void startFallback(Dial& dial);

    asio::any_io_executor executor_;
    std::shared_ptr<RemoteDatagramIO> io_;
    RemoteTimings timings_;
    Clock now_;
    support::Sleep sleep_;
    std::shared_ptr<RemoteInbox> inbox_;
    support::OwnedTasks tasks_;  // the punch bursts
};

}  // namespace velmor::away
