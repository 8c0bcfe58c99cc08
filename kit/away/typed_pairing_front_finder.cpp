/*
 * Runs one search for a typed code from start to end on a single front socket pair. The outer step
 * opens the front, turns the two expected exception types into a result and decides who keeps the
 * front. The inner step gathers addresses, reflects them, seals and posts the knock, and reads the
 * reply. The order matters because the ports and router kind learned early go into the knock and
 * later into the dial targets. A remote result takes the front with it; every other returned
 * result leaves it stopped.
 */
#include "kit/away/typed_pairing_front_finder.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "kit/away/remote_dialer.hpp"
#include "kit/away/typed_pairing_plan.hpp"
#include "kit/away/typed_pairing_remote.hpp"
#include "kit/support/error.hpp"
#include "kit/transport/core/display_name.hpp"

namespace velmor::away {

namespace {

using transport::TypedPairingClient;
using transport::TypedPairingFind;
using FindKind = TypedPairingFind::Kind;
using AnswerKind = transport::TypedPairingKnockAnswer::Kind;

asio::awaitable<bool> isCancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// An open that fails with one of these two types becomes a null front, which the search reports as
// unreachable.
std::shared_ptr<ClientFront> TypedPairingFrontFinder::defaultFront(const asio::any_io_executor& executor) {
    try {
        return ClientFront::open(executor, ClientFront::Configuration());
    } catch (const support::Error&) {
        return nullptr;
    } catch (const std::system_error&) {
        return nullptr;
    }
}

asio::awaitable<TypedPairingFind> TypedPairingFrontFinder::find(protocol::TypedPairingCode code) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<ClientFront> front;
    // An empty opener leaves the front null and ends the same way as a failed open.
    if (openFront) front = openFront(executor);
    if (!front) co_return TypedPairingFind::of(FindKind::unreachable);
    TypedPairingFind result = TypedPairingFind::of(FindKind::unreachable);
    try {
        result = co_await search(code, front);
    } catch (const support::Error&) {
        result = TypedPairingFind::of(FindKind::unreachable);
    } catch (const std::system_error&) {
        result = TypedPairingFind::of(FindKind::unreachable);
    }
    // With a remote host the front now belongs to the returned object, and stopping it would close
    // the paths just punched. For any other result nobody else uses it.
    if (result.kind != FindKind::foundAway) front->stop();
    co_return result;
}

asio::awaitable<TypedPairingFind> TypedPairingFrontFinder::search(const protocol::TypedPairingCode& code,
                                                                  std::shared_ptr<ClientFront> front) {
    auto addresses = phone ? phone() : std::vector<ReachAddress>{};
    // IPv6 addresses go before both later uses, so neither the knock nor the choice of targets
    // counts on a family the front cannot send on.
    if (!front->supportsIPv6()) std::erase_if(addresses, [](const ReachAddress& a) { return !a.isV4(); });

    std::vector<VoruRegion> resolved;
    if (resolve) resolved = co_await resolve(regions);
    if (co_await isCancelled()) co_return TypedPairingFind::of(FindKind::unreachable);

    std::unordered_set<ReachEndpoint> meets;
    for (const auto& region : resolved) {
        meets.insert(region.addressA);
        if (region.addressB) meets.insert(*region.addressB);
    }
    // Both addresses of every region are registered before reflecting, so the front knows these
    // endpoints when their answers arrive.
    front->setVoruEndpoints(std::move(meets));

    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto dialer = RemoteDialer::make(strand, front);
    RemoteDialer::Reflected reflected;
    // Only the first resolved region is used to reflect. With none resolved the knock still goes
    // out, carrying just the device's own addresses, since the posts use region labels and not
    // resolved endpoints.
    if (!resolved.empty()) reflected = co_await dialer->reflect(resolved.front(), addresses);

    const auto candidates = TypedPairingPlan::candidates(
        reflected.mapped, reflected.kind, addresses,
        {{KnockCandidate::Kind::quic, front->localPort(KnockCandidate::Kind::quic)},
         {KnockCandidate::Kind::video, front->localPort(KnockCandidate::Kind::video)}});
    TypedPairingHTTPSCarrier carrier(poster, regions, now);

    // Blames the service only when no region resolved and the search was not cancelled. With two
    // regions resolved and no knock built, the result is plain unreachable.
    const auto ending = [&](bool cancelled) {
        return TypedPairingFind::of(!resolved.empty() || cancelled ? FindKind::unreachable
                                                                   : FindKind::serviceUnreachable);
    };
    if (co_await isCancelled()) co_return ending(true);
    const auto knock = TypedPairingClient::knock(code, reflected.kind, candidates, now());
    if (!knock) co_return ending(false);

    const auto answer = co_await carrier.send(*knock);
    if (answer.kind == AnswerKind::noReply) co_return TypedPairingFind::of(FindKind::noMac);
    if (answer.kind == AnswerKind::unreachable) co_return TypedPairingFind::of(FindKind::serviceUnreachable);
    // The carrier has checked these bytes already but returns only the datagram, so they are
    // accepted again to get the parsed reply. The clock is read anew, and a refusal here ends as
    // no host found.
    const auto reply = TypedPairingClient::accept(answer.datagram, *knock, now());
    if (!reply) co_return TypedPairingFind::of(FindKind::noMac);
    std::vector<NearbyMac> seen;
    if (nearby) seen = co_await nearby(transport::DisplayName::sanitized(reply->fields().name));

    const auto local = TypedPairingClient::localTarget(*reply, seen);
    auto targets = RemoteDialer::targets(TypedPairingPlan::knockReply(*reply), addresses, reflected.kind);
    // Away wins whenever there is at least one target, even if the host was also seen nearby; the
    // local payload then rides along as an optional extra.
    if (!targets.empty()) {
        std::optional<transport::PairingPayload> away;
        try {
            away = TypedPairingClient::payload(*reply, knock->keys, TypedPairingPlan::addresses(*reply),
                                               reply->fields().port);
        } catch (const support::Error&) {
            // The away payload is required on this branch, so its failure ends the search without
            // falling back to a local find.
            co_return TypedPairingFind::of(FindKind::unreachable);
        }
        std::optional<transport::PairingPayload> home;
        if (local) {
            try {
                home = TypedPairingClient::payload(*reply, knock->keys, local->addresses, local->port);
            } catch (const support::Error&) {  // no way home; the away dial still stands
            }
        }
        // Checked before the bursts start, so a cancelled search does not begin to punch.
        if (co_await isCancelled()) co_return ending(true);
        // The bursts open the device's router towards the host; the found host is handed over once they
        // have run their course, so that nothing of the search runs on after it.
        dialer->punch(targets, reflected.kind);
        co_await dialer->settled();
        co_return TypedPairingFind::foundAway(
            std::make_shared<TypedPairingRemote>(std::move(*away), std::move(home), front, std::move(targets)));
    }
    // Reached only when the reply gave no dial targets, which leaves the local network as the one
    // way to pair.
    if (local) {
        try {
            co_return TypedPairingFind::found(
                TypedPairingClient::payload(*reply, knock->keys, local->addresses, local->port));
        } catch (const support::Error&) {
            co_return TypedPairingFind::of(FindKind::unreachable);
        }
    }
    co_return TypedPairingFind::of(FindKind::unreachable);
}

}  // namespace velmor::away
