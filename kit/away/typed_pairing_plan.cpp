/*
 * Carries one pairing knock to all regions in parallel and holds the rules around it. The carrier
 * starts one task per region on a common strand; they share a counter, a flag and a one-shot
 * answer, and the sender waits on that answer, then stops the rest before it returns. The rules
 * are pure functions: one builds the candidates that go into the knock, the others turn the host's
 * reply into dial targets, a list of addresses and a decision on where to pair.
 */
#include "kit/away/typed_pairing_plan.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "kit/away/remote_dialer.hpp"
#include "kit/support/error.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/owned_tasks.hpp"

namespace velmor::away {

namespace {

using transport::TypedPairingClient;
using transport::TypedPairingKnockAnswer;
using Kind = KnockCandidate::Kind;
// QUIC comes first, so it is the kind that survives when both share one address and port or when
// the list is cut.
constexpr Kind bothKinds[] = {Kind::quic, Kind::video};

// What the posts of one knock share.
struct Posts {
    // Guards the counter and the flag below; the answer and the running tasks are used without it.
    std::mutex mutex;
    std::size_t left = 0;
    bool anyNoReply = false;
    support::OneShot<TypedPairingKnockAnswer> answer;
    support::OwnedTasks running;
};

}  // namespace

asio::awaitable<TypedPairingKnockAnswer> TypedPairingHTTPSCarrier::send(TypedPairingClient::Knock knock) {
    if (regions_.empty() || !poster_) co_return TypedPairingKnockAnswer::unreachable();
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto posts = std::make_shared<Posts>();
    // Set to the full count before any task starts, so an early finisher cannot bring it to zero
    // while others are still to be spawned.
    posts->left = regions_.size();
    auto shared = std::make_shared<const TypedPairingClient::Knock>(std::move(knock));
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        // Takes everything as parameters and captures nothing. Parameters are moved into the
        // coroutine's own frame, while captures would live in this local lambda, which is gone at
        // the end of the loop pass.
        auto post = [](std::shared_ptr<KnockPoster> poster, std::string region, std::shared_ptr<Posts> posts,
                       std::shared_ptr<const TypedPairingClient::Knock> knock,
                       transport::WallClock now) -> asio::awaitable<void> {
            KnockPostResult result = KnockPostResult::failed();
            // A post that starts after the answer is settled is not made: its cancellation may have come
            // before it could be heard.
            if (!posts->answer.isSettled()) {
                try {
                    result = co_await poster->post(knock->datagram, std::move(region));
                } catch (const support::Error&) {
                } catch (const std::system_error&) {  // cancelled once another region answered
                }
            }
            // A reply that does not pass the knock's checks is treated like a failed post: it
            // neither wins nor sets the no-reply flag, and the other regions can still answer.
            if (result.kind == KnockPostResult::Kind::reply &&
                TypedPairingClient::accept(result.bytes, *knock, now())) {
                // The send, resumed by the answer, cancels the other posts.
                posts->answer.resolveValue(TypedPairingKnockAnswer::replied(std::move(result.bytes)));
                std::lock_guard lock(posts->mutex);
                --posts->left;
                co_return;
            }
            bool last = false;
            bool noReply = false;
            {
                std::lock_guard lock(posts->mutex);
                if (result.kind == KnockPostResult::Kind::noReply) posts->anyNoReply = true;
                // Counting down and reading the flag under one lock means just one post sees zero,
                // and it sees what all the others recorded. For three regions ending in failed, no
                // reply, failed, the result is no reply; three failures give unreachable.
                last = --posts->left == 0;
                noReply = posts->anyNoReply;
            }
            if (last) {
                posts->answer.resolveValue(noReply ? TypedPairingKnockAnswer::noReply()
                                                   : TypedPairingKnockAnswer::unreachable());
            }
        };
        posts->running.spawn(strand, post(poster_, regions_[i], posts, shared, now_));
    }
    std::optional<TypedPairingKnockAnswer> answer;
    std::exception_ptr failure;
    try {
        answer = co_await posts->answer.value();
    } catch (...) {
        // Kept for later because a coroutine cannot await inside a catch block, and the posts must
        // be stopped first.
        failure = std::current_exception();
    }
    // No post outlives the knock: those still under way are cancelled, and the answer waits for their end.
    co_await asio::this_coro::reset_cancellation_state();
    // The reset just before lets this wait run even when the send itself was cancelled; otherwise
    // it would throw at once and leave posts running.
    co_await posts->running.stop();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*answer);
}

// The order of entries is their priority, because the cut further down drops from the end. Two
// reflected endpoints plus three own addresses on two ports give 2 + 3 × 2 = 8 at most.
std::vector<protocol::TypedPairing::Candidate> TypedPairingPlan::candidates(
    const std::map<Kind, ReachEndpoint>& reflected, RouterKind routerKind, const std::vector<ReachAddress>& phone,
    const std::map<Kind, std::uint16_t>& ports) {
    struct Entry {
        Kind kind;
        ReachAddress address;
        std::uint16_t port;
    };
    std::vector<Entry> entries;
    // A symmetric router picks another public port for each destination, so the endpoint seen by
    // the rendezvous region would not work for the host.
    if (routerKind != RouterKind::symmetric) {
        for (const Kind kind : bothKinds) {
            const auto it = reflected.find(kind);
            if (it != reflected.end() && it->second.address().isGlobalUnicast()) {
                entries.push_back({kind, it->second.address(), it->second.port()});
            }
        }
    }
    std::vector<ReachAddress> own;
    // Only the first private IPv4 address in the device's order is taken; later ones are ignored.
    const auto privateV4 = std::find_if(phone.begin(), phone.end(),
                                        [](const ReachAddress& a) { return a.isV4() && a.isPrivate(); });
    if (privateV4 != phone.end()) own.push_back(*privateV4);
    std::size_t globals = 0;
    for (const auto& address : phone) {
        if (globals == 2) break;
        if (!address.isV4() && address.isGlobalUnicast()) {
            own.push_back(address);
            ++globals;
        }
    }
    for (const auto& address : own) {
        for (const Kind kind : bothKinds) {
            const auto port = ports.find(kind);
            // Port 0 stands for an unknown local port and gives no candidate.
            if (port != ports.end() && port->second != 0) entries.push_back({kind, address, port->second});
        }
    }

    std::vector<Entry> distinct;
    for (const auto& entry : entries) {
        // The kind is left out of the comparison on purpose of keeping each address and port once;
        // a device whose reflected endpoint equals its own address and port keeps the earlier,
        // reflected entry.
        const bool seen = std::any_of(distinct.begin(), distinct.end(), [&](const Entry& e) {
            return e.address == entry.address && e.port == entry.port;
        });
        if (!seen) distinct.push_back(entry);
    }
    if (distinct.size() > protocol::PairingKnock::maxCandidates) {
        distinct.erase(distinct.begin() + protocol::PairingKnock::maxCandidates, distinct.end());
    }

    std::vector<protocol::TypedPairing::Candidate> out;
    for (const auto& entry : distinct) {
        const auto endpoint = protocol::TypedPairing::Endpoint::make(entry.address.bytes(), entry.port);
        // An endpoint that cannot be formed is skipped after the cut, so the result may be shorter
        // than the limit and is not refilled.
        if (!endpoint) continue;
        out.push_back({entry.kind == Kind::quic ? protocol::TypedPairing::CandidateKind::quic
                                                : protocol::TypedPairing::CandidateKind::video,
                       *endpoint});
    }
    return out;
}

// Candidates keep their order. One whose origin has no counterpart or whose endpoint does not
// normalize is dropped alone, and the rest still count.
protocol::KnockReply TypedPairingPlan::knockReply(const protocol::PairingKnockReply& reply) {
    protocol::KnockReply out;
    out.mappingGranted = reply.fields().mappingGranted;
    // A pairing reply has no relay part here, so the field is set explicitly.
    out.relayBindsStarted = false;
    out.routerKind = reply.fields().routerKind;
    for (const auto& candidate : reply.fields().candidates) {
        const auto origin = protocol::KnockReply::originFromRaw(static_cast<std::uint8_t>(candidate.origin));
        const auto endpoint = ReachEndpoint::normalizing(candidate.endpoint.address(), candidate.endpoint.port());
        if (origin && endpoint) out.candidates.push_back({*origin, *endpoint});
    }
    return out;
}

std::vector<transport::IPAddress> TypedPairingPlan::addresses(const protocol::PairingKnockReply& reply) {
    constexpr std::size_t limit = 16;
    std::vector<std::vector<std::uint8_t>> seen;
    std::vector<transport::IPAddress> out;
    for (const auto& candidate : reply.fields().candidates) {
        const auto bytes = candidate.endpoint.address();
        std::vector<std::uint8_t> key(bytes.begin(), bytes.end());
        // Compares raw bytes without the port, so a host listed with one address on two ports
        // yields one entry. Bytes that do not form an address are remembered too, but add nothing
        // to the result.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        if (const auto address = transport::IPAddress::fromBytes(bytes)) out.push_back(*address);
    }
    if (out.size() > limit) out.erase(out.begin() + limit, out.end());
    return out;
}

// Makes the same choice between away, home and nowhere as the finder, but without input or output:
// the nearby hosts are passed in and no payload is built.
TypedPairingPlan::Step TypedPairingPlan::plan(const protocol::PairingKnockReply& reply,
                                              const std::vector<NearbyMac>& nearby,
                                              const std::vector<ReachAddress>& phone, RouterKind phoneKind) {
    auto local = TypedPairingClient::localTarget(reply, nearby);
    auto targets = RemoteDialer::targets(knockReply(reply), phone, phoneKind);
    // The local host is handed along and may be empty; it decides the step only when there are no
    // targets.
    if (!targets.empty()) return Step::fromAway(std::move(targets), std::move(local));
    if (local) return Step::atHome(std::move(*local));
    return Step::nowhere();
}

}  // namespace velmor::away
