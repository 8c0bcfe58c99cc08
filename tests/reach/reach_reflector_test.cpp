/*
 * Runs a ReachReflector against two pretend reflectors, with sending, sleeping and the time all
 * supplied by a rig. A request goes out through the send callback, which passes the scripted
 * answers straight back into received, and reflect then judges the router by comparing the
 * endpoints the two reflectors saw. Equal endpoints mean an endpoint-independent router, different
 * ones a symmetric router, and a single answer leaves the kind unknown. The last test covers
 * ReachReplyState, which turns such results and other fields into the candidates of a knock reply.
 */
#include "kit/reach/reach_reflector.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kit/protocol/stun.hpp"
#include "tests/reach/reach_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::KnockReply;
using velmor::protocol::RouterKind;
using velmor::protocol::Stun;

namespace {

const auto reflectorA = globalV4(200, 3478);
const auto reflectorB = globalV4(201, 3478);

// A reflector on a hand-moved clock: every sleep advances it, so waits cost no time.
struct ReflectorRig {
    std::uint64_t nowMillis = 1'000'000;
    struct Sent {
        Bytes request;
        ReachEndpoint to;
        int attempt;
    };
    std::vector<Sent> sent;
    // Answers a request (attempt numbered from 0, known by the time it was sent) with datagrams from
    // senders; none by default.
    std::function<std::vector<std::pair<Bytes, ReachEndpoint>>(const Sent&)> answer = [](const Sent&) {
        return std::vector<std::pair<Bytes, ReachEndpoint>>{};
    };
    std::shared_ptr<ReachReflector> reflector;
    // Takes the initial nowMillis, so it must stay declared after it.
    std::uint64_t started = nowMillis;

    explicit ReflectorRig(int attempts = 2) {
        reflector = std::make_shared<ReachReflector>(
            attempts, std::chrono::milliseconds(800),
            [this](Bytes bytes, const ReachEndpoint& to) {
                // The attempt follows from the time passed: 0 ms gives 0 and 800 ms gives 1. It
                // relies on the 800 ms wait given to the reflector above.
                const int attempt = static_cast<int>((nowMillis - started) / 800);
                sent.push_back({bytes, to, attempt});
                // Answers arrive before the send returns, so the reflector has to know a request's
                // ID by the time it sends it.
                for (const auto& [datagram, from] : answer(sent.back())) reflector->received(datagram, from);
            },
            [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
                // Moves the time and returns without suspending; no timer is ever involved.
                nowMillis += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
                co_return;
            },
            [this] { return nowMillis; });
    }
    ReachReflector::Result reflect(std::optional<ReachEndpoint> local = std::nullopt) {
        asio::io_context io;
        auto result = asio::co_spawn(io, reflector->reflect(reflectorA, reflectorB, local), asio::use_future);
        io.run();
        return result.get();
    }
};

// A STUN header is 20 bytes: type, length and magic cookie fill the first 8, the transaction ID
// the other 12. The span points into the request, which must outlive it.
std::span<const std::uint8_t> idOf(const Bytes& request) { return std::span(request).subspan(8, 12); }

}  // namespace

TEST(ReachReflector, BothAnsweringAtOnceEndsTheReflectionWithoutASecondRequest) {
    struct Case {
        ReachEndpoint fromA, fromB;
        RouterKind kind;
    };
    // The second case differs by one port, 50000 against 50001, which is enough for symmetric. The
    // endpoint reported is the one reflector A saw.
    for (const auto& c : {Case{globalV4(7, 50000), globalV4(7, 50000), RouterKind::endpointIndependent},
                          Case{globalV4(7, 50000), globalV4(7, 50001), RouterKind::symmetric}}) {
        ReflectorRig rig;
        rig.answer = [&](const ReflectorRig::Sent& s) {
            const auto mapped = s.to == reflectorA ? c.fromA : c.fromB;
            return std::vector{std::pair{Stun::response(idOf(s.request), mapped), s.to}};
        };
        EXPECT_EQ(rig.reflect(), (ReachReflector::Result{c.fromA, c.kind}));
        EXPECT_EQ(rig.sent.size(), 2u);
        // Less than one full wait has passed, so the answers ended it early.
        EXPECT_LT(rig.nowMillis - rig.started, 800u);
    }
}

TEST(ReachReflector, ASecondAttemptAsksOnlyTheSilentReflector) {
    ReflectorRig rig;
    rig.answer = [](const ReflectorRig::Sent& s) {
        std::vector<std::pair<Bytes, ReachEndpoint>> answers;
        if (s.to == reflectorB) answers.push_back({Stun::response(idOf(s.request), globalV4(7, 2)), s.to});
        if (s.to == reflectorA && s.attempt == 1) answers.push_back({Stun::response(idOf(s.request), globalV4(7, 1)), s.to});
        return answers;
    };
    // Reflector B answered first, yet the result carries A's endpoint, port 1. Ports 1 and 2
    // differ, hence symmetric.
    EXPECT_EQ(rig.reflect(), (ReachReflector::Result{globalV4(7, 1), RouterKind::symmetric}));
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.sent[2].to, reflectorA);
}

TEST(ReachReflector, OneAnswerGivesItsEndpointAndNoKind) {
    ReflectorRig rig;
    rig.answer = [](const ReflectorRig::Sent& s) {
        std::vector<std::pair<Bytes, ReachEndpoint>> answers;
        if (s.to == reflectorB) answers.push_back({Stun::response(idOf(s.request), globalV4(7, 2)), s.to});
        return answers;
    };
    EXPECT_EQ(rig.reflect(), (ReachReflector::Result{globalV4(7, 2), RouterKind::unknown}));
    // Two requests in the first attempt and one in the second, to the silent reflector A. Both
    // waits of 800 ms run out, which gives the 1'600 ms below.
    EXPECT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.nowMillis - rig.started, 1'600u);
}

TEST(ReachReflector, IgnoresShortForeignAndRepeatedAnswers) {
    ReflectorRig rig;
    rig.answer = [](const ReflectorRig::Sent& s) {
        const auto id = idOf(s.request);
        // 19 bytes are one short of a STUN header. The foreign answer comes before the real one
        // and the repeated one after it, so taking either would put the endpoint globalV4(9, 9)
        // into the result.
        return std::vector<std::pair<Bytes, ReachEndpoint>>{
            {Bytes(19, 0), s.to},
            {Stun::response(id, globalV4(9, 9)), globalV4(99, 3478)},  // a known ID from a third address
            {Stun::response(id, globalV4(7, 1)), s.to},
            {Stun::response(id, globalV4(9, 9)), s.to},  // repeated
        };
    };
    EXPECT_EQ(rig.reflect(), (ReachReflector::Result{globalV4(7, 1), RouterKind::endpointIndependent}));
}

TEST(ReachReflector, NoAttemptsSendNothing) {
    ReflectorRig rig(0);
    // With no attempt made the result stays at its default values.
    EXPECT_EQ(rig.reflect(), ReachReflector::Result{});
    EXPECT_TRUE(rig.sent.empty());
}

TEST(ReachReplyState, FillsTheReplyFromItsFieldsAlone) {
    struct Case {
        const char* what;
        ReachReplyState::Fields fields;
        std::vector<KnockReply::Candidate> candidates;
        bool mappingGranted;
        RouterKind kind;
    };
    std::vector<ReachEndpoint> sixV6, sixLAN;
    // Six of each kind go two past the four that a reply takes.
    for (std::uint8_t i = 1; i <= 6; ++i) {
        sixV6.push_back(v6(i, 47860));
        sixLAN.push_back(v4(192, 168, 1, i, 47860));
    }
    const auto mapping = globalV4(7, 47860);
    const auto reflected = globalV4(7, 40000);
    // The expected order is IPv6, router mapping, reflected, LAN, with the first four of each
    // list: 4 + 1 + 1 + 4 = 10 candidates.
    std::vector<KnockReply::Candidate> full;
    for (int i = 0; i < 4; ++i) full.push_back({KnockReply::Origin::ipv6, sixV6[i]});
    full.push_back({KnockReply::Origin::routerMapping, mapping});
    full.push_back({KnockReply::Origin::reflected, reflected});
    for (int i = 0; i < 4; ++i) full.push_back({KnockReply::Origin::lan, sixLAN[i]});

    // In the second case the reflected endpoint equals the mapping and is listed once, as the
    // mapping. The router kind is still taken from the reflection; without one it is unknown.
    const std::vector<Case> cases = {
        {"six of each", {sixV6, mapping, ReachReplyState::ReflectedState{reflected, RouterKind::symmetric}, sixLAN, true},
         full, true, RouterKind::symmetric},
        {"reflected equal to the mapping",
         {{}, mapping, ReachReplyState::ReflectedState{mapping, RouterKind::endpointIndependent}, {}, false},
         {{KnockReply::Origin::routerMapping, mapping}}, true, RouterKind::endpointIndependent},
        {"no mapping, nothing reflected", {{}, std::nullopt, std::nullopt, {sixLAN[0]}, false},
         {{KnockReply::Origin::lan, sixLAN[0]}}, false, RouterKind::unknown},
    };
    for (const auto& c : cases) {
        ReachReplyState state;
        state.update([&](ReachReplyState::Fields& fields) { fields = c.fields; });
        KnockReply given;
        given.routerKind = RouterKind::none;
        // This candidate and the router kind above must not survive fill, which replaces them.
        given.candidates.push_back({KnockReply::Origin::lan, globalV4(55)});
        const auto reply = state.fill(given);
        EXPECT_EQ(reply.candidates, c.candidates) << c.what;
        EXPECT_EQ(reply.mappingGranted, c.mappingGranted) << c.what;
        EXPECT_EQ(reply.routerKind, c.kind) << c.what;
        EXPECT_EQ(reply.relayBindsStarted, c.fields.relayBindsStarted) << c.what;
        // The filled reply must still fit its wire form, even with ten candidates.
        EXPECT_NO_THROW(reply.plaintext()) << c.what;
    }
}
