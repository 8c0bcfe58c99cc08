/*
 * Learns the public endpoint by asking two reflectors over STUN, and assembles knock replies from
 * the endpoints known so far. A reflection registers a numbered entry, sends its requests and
 * polls that entry, while received files the answers into it from the datagram side; the mutex
 * guards what the two share. Reply fields are kept apart under their own mutex, and nothing here
 * copies a reflection's result into them: the caller does that through update.
 */
#include "kit/reach/reach_reflector.hpp"

#include <algorithm>

#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/protocol/stun.hpp"
#include "kit/reach/reach_now.hpp"
#include "kit/reach/udp_front.hpp"

namespace velmor::reach {

using protocol::KnockReply;
using protocol::ReachEndpoint;

std::optional<ReachEndpoint> ReachReflector::Pending::answerOf(const ReachEndpoint& reflector) const {
    for (const auto& [from, mapped] : answers) {
        if (from == reflector) return mapped;
    }
    return std::nullopt;
}

// An absent clock is replaced here, because reflect calls clock_ without checking it.
ReachReflector::ReachReflector(int attempts, std::chrono::milliseconds wait, Send send, support::Sleep sleep,
                               Clock clock)
    : attempts_(attempts),
      wait_(wait),
      send_(std::move(send)),
      sleep_(std::move(sleep)),
      clock_(clock ? std::move(clock) : Clock(&ReachNow::continuousMillis)) {}

// Each side holds the other weakly, since strong references would form a cycle that keeps both
// alive. The caller must therefore keep the returned reflector; once it is gone, STUN datagrams
// are ignored.
std::shared_ptr<ReachReflector> ReachReflector::forFront(const std::shared_ptr<UDPFront>& front) {
    auto reflector = std::make_shared<ReachReflector>(
        2, std::chrono::milliseconds(800),
        [weak = std::weak_ptr<UDPFront>(front)](std::vector<std::uint8_t> bytes, const ReachEndpoint& to) {
            if (const auto front = weak.lock()) front->send(std::move(bytes), to);
        });
    front->onStun([weak = std::weak_ptr<ReachReflector>(reflector)](std::span<const std::uint8_t> bytes,
                                                                     const ReachEndpoint& from) {
        if (const auto reflector = weak.lock()) reflector->received(bytes, from);
    });
    return reflector;
}

// With the settings of forFront, silence from both reflectors ends it after about 1.6 s, two
// attempts of 800 ms.
asio::awaitable<ReachReflector::Result> ReachReflector::reflect(ReachEndpoint a, ReachEndpoint b,
                                                                std::optional<ReachEndpoint> local) {
    std::uint64_t number = 0;
    {
        std::lock_guard guard(lock_);
        // A number of its own keeps reflections that run at the same time from reading each
        // other's answers.
        number = next_++;
        pending_.emplace(number, Pending{});
    }
    const auto bothAnswered = [&] {
        // Takes the lock itself, so it must not be called with lock_ held. The entry is sure to
        // exist, as only the end of this reflection erases it.
        std::lock_guard guard(lock_);
        const auto& pending = pending_.at(number);
        return pending.answerOf(a) && pending.answerOf(b);
    };
    for (int attempt = 0; attempt < attempts_; ++attempt) {
        for (const auto& target : {a, b}) {
            TransactionID id{};
            {
                std::lock_guard guard(lock_);
                auto& pending = pending_.at(number);
                if (pending.answerOf(target)) continue;
                protocol::ReachRandom::fill(id);
                // Registered before the send, so even an immediate answer is recognised. IDs of
                // the first attempt stay registered, so a late answer to it still counts during
                // the second.
                pending.expected.insert_or_assign(id, target);
            }
            const auto request = protocol::Stun::request(id);
            // Sent after the lock is released, so a send that leads straight into received would
            // not deadlock.
            send_(std::vector<std::uint8_t>(request.begin(), request.end()), target);
        }
        const std::uint64_t deadline = clock_() + static_cast<std::uint64_t>(wait_.count());
        while (clock_() < deadline && !bothAnswered()) {
            try {
                co_await sleep_(lookEvery);
            } catch (const std::system_error&) {
                // Cancelled: the reflection still runs to its deadline.
            }
        }
        if (bothAnswered()) break;
    }
    std::optional<ReachEndpoint> fromA, fromB;
    {
        std::lock_guard guard(lock_);
        fromA = pending_.at(number).answerOf(a);
        fromB = pending_.at(number).answerOf(b);
        // Answers that arrive from now on match no entry and are dropped.
        pending_.erase(number);
    }
    co_return Result{fromA ? fromA : fromB, protocol::Stun::classify(local, fromA, fromB)};
}

void ReachReflector::received(std::span<const std::uint8_t> datagram, const ReachEndpoint& from) {
    // A STUN header is 20 bytes, with the transaction ID in bytes 8 to 19; anything shorter could
    // not be read below.
    if (datagram.size() < 20) return;
    TransactionID id{};
    std::copy_n(datagram.begin() + 8, id.size(), id.begin());
    std::lock_guard guard(lock_);
    for (auto& [number, pending] : pending_) {
        const auto expected = pending.expected.find(id);
        if (expected == pending.expected.end() || !(expected->second == from)) continue;
        const auto mapped = protocol::Stun::mappedEndpoint(datagram, id, from.address().isV4());
        // An answer that cannot be read leaves its request expected, so a good one with the same
        // ID can still count.
        if (!mapped) return;
        // With the ID used up, a repeat of the same datagram changes nothing.
        pending.expected.erase(expected);
        // Keeps one answer per reflector, the latest, because answerOf returns the first it finds.
        std::erase_if(pending.answers, [&](const auto& answer) { return answer.first == from; });
        pending.answers.emplace_back(from, *mapped);
        return;
    }
}

ReachReplyState::Fields ReachReplyState::current() const {
    std::lock_guard guard(lock_);
    return fields_;
}

// The change runs with the lock held, so it must not call current, update or fill on this object.
void ReachReplyState::update(const std::function<void(Fields&)>& change) {
    std::lock_guard guard(lock_);
    change(fields_);
}

KnockReply ReachReplyState::fill(const KnockReply&) const {
    // One snapshot for the whole reply, so its flags and candidates agree even if an update comes
    // in between.
    const Fields fields = current();
    std::vector<KnockReply::Candidate> offered;
    for (const auto& e : fields.ipv6) offered.push_back({KnockReply::Origin::ipv6, e});
    if (fields.mapping) offered.push_back({KnockReply::Origin::routerMapping, *fields.mapping});
    if (fields.reflected && fields.reflected->endpoint) {
        offered.push_back({KnockReply::Origin::reflected, *fields.reflected->endpoint});
    }
    for (const auto& e : fields.lan) offered.push_back({KnockReply::Origin::lan, e});

    KnockReply reply;
    reply.mappingGranted = fields.mapping.has_value();
    reply.relayBindsStarted = fields.relayBindsStarted;
    // A reflection can be recorded without an endpoint; its router kind is still reported.
    reply.routerKind = fields.reflected ? fields.reflected->kind : protocol::RouterKind::unknown;
    for (const auto& candidate : offered) {
        if (std::find(reply.candidates.begin(), reply.candidates.end(), candidate) != reply.candidates.end()) continue;
        reply.candidates.push_back(candidate);
        // Encoding the reply is the validity test. A candidate that makes it throw is taken out
        // again and the later ones are still tried: a fifth IPv6 endpoint is dropped, yet the LAN
        // endpoints after it get their turn.
        try {
            (void)reply.plaintext();
        } catch (const protocol::ProtocolError&) {
            reply.candidates.pop_back();
        }
    }
    return reply;
}

}  // namespace velmor::reach
