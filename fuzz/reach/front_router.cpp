// Drives one front router (a device's keys in the knock gate, a session bound to a lane) with a script of
// arbitrary datagrams, sealed knocks, signed moves, punches, pairing calls, binds and time steps, from the
// rendezvous endpoint, known endpoints and arbitrary sources. Whatever comes in: at most 16 admissions and
// 8 per device, at most 24 endpoints per pairing generation, lane numbers never reused, every closeLane
// names a lane that existed, and a source that is nobody's gets nothing but a move challenge.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "kit/protocol/knock_envelope.hpp"
#include "kit/protocol/move_message.hpp"
#include "kit/protocol/punch.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/protocol/reach_messages.hpp"
#include "kit/reach/front_router.hpp"

using namespace velmor;
using protocol::KnockCandidate;
using protocol::MoveMessage;
using protocol::ReachAddress;
using protocol::ReachEndpoint;
using reach::FrontAction;
using reach::FrontActions;
using reach::FrontRouter;
using reach::LaneNumber;
using reach::ReachNow;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A macro, because __LINE__ has to expand where the check is written; inside checkAt it would give
// the same line for every failure.
#define check(c) checkAt(c, __LINE__)
void checkAt(bool condition, int line) {
    if (!condition) fprintf(stderr, "invariant broken at line %d\n", line);
    if (!condition) std::abort();
}

// The input read as a stream of decisions. Past the end byte() gives 0 and bytes() gives only what
// is left, so an operation cut off in the middle still finishes and done() needs asking only
// between operations.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    Bytes bytes(std::size_t count) {
        count = std::min(count, size_ - std::min(at_, size_));
        Bytes out(data_ + at_, data_ + at_ + count);
        at_ += count;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

ReachEndpoint endpoint(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return *ReachEndpoint::make(*ReachAddress::fromBytes(Bytes{a, b, c, d}), port);
}

// Endpoints the script picks from: global IPv4 and IPv6, private, and one of the service's own.
std::vector<ReachEndpoint> makePool() {
    // Entry 0 carries the session set up at the start of each run. The last entry has the
    // rendezvous service's address but port 9999 instead of 443, so the checks treat it as any
    // other source.
    std::vector<ReachEndpoint> pool;
    for (std::uint8_t i = 0; i < 20; ++i) pool.push_back(endpoint(81, 2, i, 1, static_cast<std::uint16_t>(40000 + i % 3)));
    for (std::uint8_t i = 0; i < 6; ++i) {
        pool.push_back(*ReachEndpoint::make(
            *ReachAddress::fromBytes(Bytes{0x26, 0x06, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, i}), 5000));
    }
    pool.push_back(endpoint(192, 168, 1, 9, 4000));
    pool.push_back(endpoint(198, 18, 0, 10, 9999));
    return pool;
}

const ReachEndpoint voru = endpoint(198, 18, 0, 10, 443);
constexpr std::uint16_t quicPort = 47999;
// Day 20000 plus twelve hours, in milliseconds. Starting at midday keeps a knock's skew of about
// two minutes from crossing into another day at once.
constexpr std::uint64_t noon = 20000ULL * 86'400'000ULL + 43'200'000ULL;

struct Device {
    transport::DeviceID id = *transport::DeviceID::fromBytes(Bytes(16, 0x01));
    // Has to stay declared before derivation, which is initialised from it.
    protocol::ReachKey key = *protocol::ReachKey::fromBytes(Bytes(32, 0x41));
    protocol::ReachDerivation derivation{key};
};

const Device& device() {
    static const Device d;
    return d;
}

// Seals a knock with the keys of the given day. The tag is the leading part of the ID derived from
// that day's secret, and the nonce is the counter followed by zeros, so each fresh knock needs a
// new counter. Gives empty bytes when encoding or sealing throws.
Bytes sealKnock(std::vector<KnockCandidate> candidates, std::uint64_t sentAt, std::uint64_t nonceCounter,
                std::uint32_t day) {
    protocol::KnockPlaintext plaintext;
    plaintext.candidates = std::move(candidates);
    const auto secret = device().derivation.voruSecret(day);
    const auto id = protocol::ReachDerivation::voruID(secret);
    protocol::KnockEnvelope::Tag tag{};
    std::copy_n(id.begin(), tag.size(), tag.begin());
    protocol::KnockEnvelope::Nonce nonce{};
    const auto counter = protocol::ReachBytes::u64(nonceCounter);
    std::copy(counter.begin(), counter.end(), nonce.begin());
    try {
        const auto sealed = protocol::KnockEnvelope::seal(protocol::KnockEnvelope::magic, tag,
                                                          protocol::ReachDerivation::routeKey(secret),
                                                          device().derivation.knockKey(), sentAt, nonce, plaintext.encoded());
        return Bytes(sealed->begin(), sealed->end());
    } catch (const std::exception&) {
        return {};
    }
}

// Only four session IDs exist, filled with 0x20 to 0x23. As 0x20 is a multiple of 4, the first
// byte of an ID also works as its index: 0x22 % 4 is 2, which gives 0x22 again. The cookie lookup
// after each operation relies on this.
protocol::MoveToken tokenOf(std::uint8_t index) {
    return *protocol::MoveToken::make(Bytes(16, static_cast<std::uint8_t>(0x20 + index % 4)), Bytes(16, 0x77));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto pool = makePool();
    Script script(data, size);
    // A new router for each input, with a fixed gate secret and a constant fill in place of random
    // bytes, so an input that breaks an invariant does so again when replayed.
    FrontRouter router(quicPort, reach::MoveGate(Bytes(32, 0xC0)),
                       [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0x5A); });
    ReachNow now{noon, 1'000'000};
    router.setVoruEndpoints({voru});
    router.knocks().setDevices({{device().id, device().key}}, now);

    // A session bound to a lane, as after a first knock and connection.
    router.inbound(sealKnock({{KnockCandidate::Kind::quic, pool[0]}}, now.wallMillis, 1, now.day()), voru, now);
    router.inbound(Bytes{0xC3, 1, 2, 3}, pool[0], now);
    check(router.bind(1, tokenOf(0), device().id));

    // Raised before each use, so the script's knocks start at 101 and never repeat the counter 1
    // of the setup knock.
    std::uint64_t nonceCounter = 100;
    LaneNumber highestLane = 1;
    std::map<std::uint64_t, std::uint64_t> pairingAdmittedPerGeneration;
    std::optional<reach::PairingAdmissionID> lastPairing;
    Bytes lastKnock;
    MoveMessage::Cookie lastCookie{};

    while (!script.done()) {
        const std::uint8_t op = script.byte() % 12;
        const auto pick = [&] { return pool[script.byte() % pool.size()]; };
        // Copies, taken before the operation, since it may remove lanes and admissions that the
        // checks afterwards still look up.
        const auto lanesBefore = router.lanes();
        const auto admissionsBefore = router.admissions();
        FrontActions actions;
        std::optional<ReachEndpoint> source;
        const auto send = [&](const Bytes& datagram, const ReachEndpoint& from) {
            // Expiry first, so the routing's own actions can be judged on their own.
            const auto expired = router.expire(now);
            for (const auto& action : expired) check(std::holds_alternative<reach::CloseLaneAction>(action));
            actions = router.inbound(datagram, from, now);
            // Set only here, so the last check of the loop is skipped for operations that deliver
            // no datagram.
            source = from;
            // The closes from expiry rejoin the list to be checked against lanesBefore, which was
            // copied before expire ran.
            for (const auto& action : expired) actions.insert(actions.begin(), action);
        };
        const auto anySource = [&]() -> ReachEndpoint {
            const std::uint8_t how = script.byte() % 4;
            if (how == 0) return voru;
            if (how == 3) {
                const std::uint8_t last = script.byte();
                return endpoint(81, 9, last, last, static_cast<std::uint16_t>(1 + script.byte()));
            }
            return pick();
        };

        switch (op) {
            case 0: {  // arbitrary bytes
                const auto from = anySource();
                // The length is normally one byte, 0 to 255; a first draw divisible by 8 asks for
                // 600 instead, more than one byte can express.
                send(script.bytes(script.byte() % 8 == 0 ? 600 : script.byte()), from);
                break;
            }
            case 1: {  // a sealed knock, fresh or replayed, through the service
                std::vector<KnockCandidate> candidates;
                const std::size_t count = 1 + script.byte() % 8;
                for (std::size_t i = 0; i < count; ++i) {
                    const auto e = pick();
                    // Repeated picks are dropped, so a knock may carry fewer candidates than
                    // count, but never none.
                    if (std::none_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.endpoint == e; })) {
                        candidates.push_back({script.byte() % 4 ? KnockCandidate::Kind::quic : KnockCandidate::Kind::video, e});
                    }
                }
                // From 128 s in the past to 127 s in the future; byte 228 gives 100 s ahead.
                const std::int64_t skew = (static_cast<std::int64_t>(script.byte()) - 128) * 1'000;
                // A draw divisible by 5 resends the last knock unchanged, with its old time, nonce
                // and day even if the clock has moved. With nothing to repeat, or after a failed
                // seal left it empty, a new one is made.
                if (script.byte() % 5 != 0 || lastKnock.empty()) {
                    lastKnock = sealKnock(std::move(candidates), static_cast<std::uint64_t>(now.wallMillis + skew),
                                          ++nonceCounter, now.day());
                }
                send(lastKnock, voru);
                break;
            }
            case 2: {  // a signed move
                const auto token = tokenOf(script.byte());
                protocol::MoveMessage move;
                move.sessionID = reach::SessionID{};
                std::copy(token.sessionID().begin(), token.sessionID().end(), move.sessionID.begin());
                move.channel = script.byte() % 2 ? MoveMessage::Channel::quic : MoveMessage::Channel::video;
                move.counter = script.byte();
                // The cookie may come from a challenge to another session or source, or still be
                // the initial zeros, so fitting and unfitting cookies are both tried.
                if (script.byte() % 2) move.cookie = lastCookie;
                const auto bytes = move.signedBytes(token.token());
                send(Bytes(bytes.begin(), bytes.end()), anySource());
                break;
            }
            case 3: {
                const auto punch = protocol::Punch::make({});
                send(Bytes(punch.begin(), punch.end()), anySource());
                break;
            }
            case 4: {  // time passes; now and then the wall clock steps back
                // At most 255 * 250 = 63,750 ms. The step back moves only wallMillis, and the min
                // keeps the unsigned value from wrapping below zero.
                const std::uint64_t step = std::uint64_t{script.byte()} * 250;
                now = now.advanced(step);
                if (script.byte() % 16 == 0) now.wallMillis -= std::min<std::uint64_t>(now.wallMillis, 200'000);
                actions = router.expire(now);
                break;
            }
            case 5:
                // The result is ignored, since the number may name no lane and a refusal is as
                // acceptable as a success.
                router.bind(static_cast<LaneNumber>(script.byte() % 24), tokenOf(script.byte()), device().id);
                break;
            case 6: {
                const auto token = tokenOf(script.byte());
                reach::SessionID id{};
                std::copy(token.sessionID().begin(), token.sessionID().end(), id.begin());
                if (script.byte() % 2) {
                    router.setVideoTarget(id, static_cast<std::uint16_t>(50000 + script.byte()));
                } else {
                    actions = router.unbind(id);
                }
                break;
            }
            case 7:
                actions = router.forget(device().id);
                break;
            case 8: {  // pairing
                const std::uint8_t what = script.byte() % 7;
                // The argument of value_or is evaluated in either case, so one script byte is used
                // up whether or not a pairing is open. Without one, the calls below carry a
                // made-up generation from 0 to 3.
                const auto generation = router.pairingGeneration().value_or(script.byte() % 4);
                if (what == 0) {
                    router.beginPairing();
                } else if (what == 1) {
                    std::vector<protocol::TypedPairing::Candidate> candidates;
                    const std::size_t count = script.byte() % 9;
                    for (std::size_t i = 0; i < count; ++i) {
                        candidates.push_back({protocol::TypedPairing::CandidateKind::quic,
                                              protocol::TypedPairing::Endpoint(pick())});
                    }
                    if (auto admitted = router.admitPairing(candidates, now, generation)) {
                        // The total is never lowered, so endpoints released later still count.
                        // With a limit of 24, three calls that admit eight each use up the
                        // generation.
                        pairingAdmittedPerGeneration[generation] += admitted->endpoints.size();
                        check(pairingAdmittedPerGeneration[generation] <= FrontRouter::pairingEndpointsPerWindow);
                        lastPairing = admitted->admission;
                    }
                } else if (what == 2) {
                    actions = router.stopPairing(lastPairing, generation);
                } else if (what == 3 && lastPairing) {
                    router.bindPairing(*lastPairing, now, script.byte() % 2);
                } else if (what == 4) {
                    actions = router.endPairing(generation);
                } else if (what == 5) {
                    actions = router.closePairingLane(static_cast<LaneNumber>(script.byte() % 24));
                } else {
                    // Reached for 6, and also for 3 while no pairing has been admitted yet.
                    actions = router.keepOnlyPairing();
                }
                break;
            }
            case 9:
                if (script.byte() % 2) {
                    router.knocks().setDevices({}, now);
                } else {
                    router.knocks().setDevices({{device().id, device().key}}, now);
                }
                break;
            case 10:  // a knock for another day
                // The draw gives 0 to 4, less 2: on day 20000 the keys are those of days 19998 to
                // 20002, while the sent time stays the current one.
                send(sealKnock({{KnockCandidate::Kind::quic, pick()}}, now.wallMillis, ++nonceCounter,
                               now.day() + static_cast<std::uint32_t>(script.byte() % 5) - 2),
                     voru);
                break;
            default:
                // This is op 11. The number may name no lane, yet an action is recorded
                // regardless, which is why the check on closes below leaves this op out.
                actions.push_back(router.close(static_cast<LaneNumber>(script.byte() % 24)));
                break;
        }

        // Bounds of the admissions.
        check(router.admittedCount() <= FrontRouter::maxPeers);
        std::size_t ofDevice = 0;
        for (const auto& [e, admission] : router.admissions()) ofDevice += admission.device == device().id;
        check(ofDevice <= FrontRouter::maxPeersPerDevice);

        // Lane numbers only grow.
        for (const auto& [number, lane] : router.lanes()) {
            if (!lanesBefore.contains(number)) {
                // highestLane never falls, so the number of a closed lane cannot come back: with 5
                // as the highest, a new lane 3 fails. Several new lanes in one step pass only when
                // visited in ascending order.
                check(number > highestLane);
                highestLane = number;
            }
        }
        for (const auto& action : actions) {
            if (const auto* close = std::get_if<reach::CloseLaneAction>(&action); close && op != 11) {
                // A closed lane may already be gone from the router, so the earlier copy is asked.
                check(lanesBefore.contains(close->lane));
            }
            if (const auto* forward = std::get_if<reach::ForwardAction>(&action)) {
                // The datagram may have opened this lane itself, so here the current lanes are
                // asked.
                check(router.lanes().contains(forward->lane));
            }
            if (const auto* sent = std::get_if<reach::SendAction>(&action)) {
                if (const auto peeked = MoveMessage::peek(sent->bytes); peeked && peeked->first == MoveMessage::Kind::challenge) {
                    // The first byte of the session ID leads back to its token. Only a challenge
                    // that verifies supplies the cookie, which a later signed move can then
                    // present.
                    if (const auto opened = MoveMessage::verify(sent->bytes, tokenOf(peeked->second[0]).token())) {
                        lastCookie = opened->cookie;
                    }
                }
            }
        }

        // A source that is no rendezvous endpoint, feeds no lane and was not admitted gets nothing but a
        // move challenge.
        if (source && *source != voru && !admissionsBefore.contains(*source) &&
            std::none_of(lanesBefore.begin(), lanesBefore.end(),
                         [&](const auto& entry) { return entry.second.source == *source; })) {
            for (const auto& action : actions) {
                if (std::holds_alternative<reach::CloseLaneAction>(action)) continue;  // expiry
                const auto* sent = std::get_if<reach::SendAction>(&action);
                // The answer has to go back to the source itself, never to a third endpoint. A
                // ForwardAction leaves sent null and fails here, before sent is dereferenced
                // below.
                check(sent && sent->to == *source);
                const auto peeked = MoveMessage::peek(sent->bytes);
                check(peeked && peeked->first == MoveMessage::Kind::challenge);
            }
        }
    }
    return 0;
}
