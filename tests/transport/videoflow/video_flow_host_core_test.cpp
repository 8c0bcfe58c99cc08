/*
 * Drives the host end of a video flow with sealed datagrams and explicit times, so neither a
 * socket nor a real clock is involved. A source enters through accept as pending, and handle then
 * turns its datagrams into an Outcome: a challenge to send back, a new peer, or sources to close.
 * A hello from the trusted address makes its source the peer at once, while one from elsewhere
 * makes it the candidate until it answers a challenge. Counters come from the order in which the
 * device seals, not the order of delivery, and several tests depend on that difference.
 */
#include "kit/transport/videoflow/video_flow_host_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kit/protocol/video_packet_header.hpp"

namespace velmor::transport::videoflow {
namespace {

using namespace std::chrono_literals;
using protocol::VideoDatagramOpener;
using protocol::VideoDatagramSealer;
using protocol::VideoFlowDirection;
using protocol::VideoPathValidation;
using SourceID = VideoFlowHostCore::SourceID;

constexpr std::uint32_t flowID = 0x0A0B0C0D;
const IPAddress sessionAddress = IPAddress::v4(0xC0A80105);  // 192.168.1.5
const IPAddress otherAddress = IPAddress::v4(0xC0A80106);    // 192.168.1.6

// Gives the same bytes on each call (1, 8, 15 and so on up to 218), so a core and a device built
// separately can open each other's datagrams.
protocol::VideoFlowKey key() {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return *protocol::VideoFlowKey::fromBytes(bytes);
}

IPAddress v4(std::uint32_t value) { return IPAddress::v4(value); }
IPAddress mapped(const IPAddress& a) { return IPAddress::v6(0, 0x0000FFFF00000000ULL | a.v4Value()); }

// The device end of the flow as the core sees it: sealed hellos and answers to the core's challenges.
struct Device {
    // One sealer serves hellos and answers, so they share a single counter sequence that starts at
    // 0. Creating a datagram uses up its counter even if the test never delivers it.
    VideoDatagramSealer sealer{key(), flowID, VideoFlowDirection::clientToHost};
    VideoDatagramOpener challenges{key(), flowID, VideoFlowDirection::hostPathChallenge, 4096};

    std::vector<std::uint8_t> hello() { return sealer.seal(VideoPathValidation::helloPlaintext); }
    // The answer names the counter under which the host sealed its challenge, which is how the
    // core matches the two. It is sealed with the device's own next counter, so it is newer than
    // the hello that provoked the challenge.
    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& challenge) {
        const auto opened = challenges.open(challenge);
        return sealer.seal(VideoPathValidation::responsePlaintext(opened.counter));
    }
    // Makes a correctly sealed answer to a challenge that need not exist, so a test can reach the
    // matching step without failing authentication first.
    std::vector<std::uint8_t> answerCounter(std::uint64_t counter) {
        return sealer.seal(VideoPathValidation::responsePlaintext(counter));
    }
};

// GoogleTest builds a new fixture for each test, so the device's counters and the core's replay
// window both start afresh. Replacing only one of them within a test would put the two out of
// step.
struct CoreTest : ::testing::Test {
    FlowClock::time_point t0 = FlowClock::time_point(100s);
    VideoFlowHostCore core{VideoFlowHostLimits{}, key(), flowID};
    Device device;

    // By default the control connection's address is sessionAddress, which makes that source
    // trusted and others subject to a challenge. Pass std::nullopt for a flow with no known
    // control address; `at` is an offset from t0.
    VideoFlowHostCore::Outcome send(SourceID id, const IPAddress& from, const std::vector<std::uint8_t>& datagram,
                                    std::optional<IPAddress> trusted = sessionAddress,
                                    FlowClock::duration at = 0s) {
        return core.handle(id, from, datagram, trusted, t0 + at);
    }
};

TEST_F(CoreTest, HelloFromTheSessionAddressIsAdoptedWithoutChallenge) {
    EXPECT_TRUE(core.accept(1, sessionAddress, t0).empty());
    const auto outcome = send(1, sessionAddress, device.hello());
    EXPECT_TRUE(outcome.keepsSource);
    EXPECT_FALSE(outcome.reply);
    EXPECT_EQ(outcome.newPeer, sessionAddress);
    ASSERT_TRUE(core.peer());
    EXPECT_EQ(core.peer()->id, 1u);
    EXPECT_TRUE(core.pending().empty());
    // Adoption also has to release the slot the source held while pending, or adopted sources
    // would go on using up the limit for newcomers.
    EXPECT_TRUE(core.slots().slots().empty());
    // The whole struct is compared, so this fails if adoption touches any counter besides
    // hellosAccepted.
    VideoFlowHostStats expected;
    expected.hellosAccepted = 1;
    EXPECT_EQ(core.stats(), expected);
}

TEST_F(CoreTest, TrustedAddressComparesIPv4MappedFormsAsIPv4) {
    struct Case {
        const char* name;
        IPAddress source;
        std::optional<IPAddress> trusted;
        bool adoptedAtOnce;
    };
    const Case cases[] = {
        {"same IPv4", sessionAddress, sessionAddress, true},
        {"mapped source, IPv4 control", mapped(sessionAddress), sessionAddress, true},
        {"IPv4 source, mapped control", sessionAddress, mapped(sessionAddress), true},
        {"another address", otherAddress, sessionAddress, false},
        {"no control address", sessionAddress, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own core and device. With a shared core, the peer adopted in one row
        // would change what the next row's hello does.
        VideoFlowHostCore fresh{VideoFlowHostLimits{}, key(), flowID};
        Device d;
        fresh.accept(7, c.source, t0);
        const auto outcome = fresh.handle(7, c.source, d.hello(), c.trusted, t0);
        // A first hello leads to exactly one of two results: adoption without a reply, or a
        // challenge without adoption. The last row shows that even the session's address is
        // challenged when no control address is supplied.
        EXPECT_EQ(outcome.newPeer.has_value(), c.adoptedAtOnce);
        EXPECT_EQ(outcome.reply.has_value(), !c.adoptedAtOnce);
        EXPECT_EQ(fresh.stats().challengesSent, c.adoptedAtOnce ? 0 : 1);
    }
}

TEST_F(CoreTest, UntrustedSourceIsChallengedOnEveryHelloAndOnlyTheLastEightCountersAdopt) {
    core.accept(1, otherAddress, t0);
    std::vector<std::vector<std::uint8_t>> challenges;
    // Nine hellos are one more than the eight challenges a candidate keeps, so challenges[0] drops
    // out and challenges[1] to challenges[8] remain valid.
    for (int i = 0; i < 9; ++i) {
        const auto outcome = send(1, otherAddress, device.hello());
        EXPECT_TRUE(outcome.keepsSource);
        EXPECT_FALSE(outcome.newPeer);
        ASSERT_TRUE(outcome.reply);
        EXPECT_EQ(outcome.reply->size(), VideoPathValidation::challengeDatagramLength);
        challenges.push_back(*outcome.reply);
    }
    EXPECT_EQ(core.stats().challengesSent, 9);
    ASSERT_TRUE(core.candidate());
    EXPECT_EQ(core.candidate()->challenges.size(), 8u);

    // The first challenge has been pushed out: its answer is ignored.
    auto outcome = send(1, otherAddress, device.answer(challenges[0]));
    // A stale answer costs the source nothing: it stays open and remains the candidate, so a later
    // answer can still succeed.
    EXPECT_TRUE(outcome.keepsSource);
    EXPECT_FALSE(outcome.newPeer);
    EXPECT_TRUE(core.candidate());
    EXPECT_EQ(core.stats().pathsValidated, 0);

    // This is the oldest challenge still kept, so accepting it proves that exactly one was pushed
    // out and that the stale answer did not use up the others.
    outcome = send(1, otherAddress, device.answer(challenges[1]));
    EXPECT_EQ(outcome.newPeer, otherAddress);
    EXPECT_FALSE(core.candidate());
    ASSERT_TRUE(core.peer());
    EXPECT_EQ(core.peer()->id, 1u);
    EXPECT_EQ(core.stats().pathsValidated, 1);
}

TEST_F(CoreTest, AnswersThatMatchNothingAreIgnored) {
    core.accept(1, otherAddress, t0);
    core.accept(2, otherAddress, t0);
    const auto challenge = *send(1, otherAddress, device.hello()).reply;
    struct Case {
        const char* name;
        SourceID from;
        std::vector<std::uint8_t> datagram;
    };
    // Both answers are sealed with the right key and fresh counters, so they fail only at
    // matching. The second comes from the same address as the candidate but from another source,
    // which shows that a challenge belongs to the source id and not to the address.
    const Case cases[] = {
        {"counter never sent", 1, device.answerCounter(12345)},
        {"answer from another source", 2, device.answer(challenge)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = send(c.from, otherAddress, c.datagram);
        // An empty Outcome means no reply, no adoption and nothing to close; the candidate keeps
        // its place and may still answer.
        EXPECT_EQ(outcome, VideoFlowHostCore::Outcome{});
        ASSERT_TRUE(core.candidate());
        EXPECT_EQ(core.candidate()->id, 1u);
        EXPECT_FALSE(core.peer());
    }
    // Rejection counts are for datagrams that fail to open or have unknown contents. An authentic
    // answer that matches no challenge is not one of them.
    EXPECT_EQ(core.stats().datagramsRejected, 0);
}

TEST_F(CoreTest, AlternatingUntrustedSourcesEachCloseThePreviousCandidate) {
    core.accept(1, otherAddress, t0);
    core.accept(2, v4(0xC0A80107), t0);
    EXPECT_TRUE(send(1, otherAddress, device.hello()).closes.empty());
    // There is room for one candidate, so a challenged newcomer displaces the one before it, and
    // the caller learns through closes which source to drop.
    EXPECT_EQ(send(2, v4(0xC0A80107), device.hello()).closes, std::vector<SourceID>{1});
    // Source 1 speaks again without a second accept and still takes the candidate's place back
    // from source 2.
    EXPECT_EQ(send(1, otherAddress, device.hello()).closes, std::vector<SourceID>{2});
    EXPECT_EQ(core.candidate()->id, 1u);
}

TEST_F(CoreTest, AdoptionClosesTheOldPeerAndCandidate) {
    core.accept(1, sessionAddress, t0);
    send(1, sessionAddress, device.hello());
    core.accept(2, otherAddress, t0);
    const auto challenge = *send(2, otherAddress, device.hello()).reply;
    // The device moved: its new source answers, the old peer is closed.
    const auto outcome = send(2, otherAddress, device.answer(challenge));
    // Source 2 was the candidate and is now the peer, so it must not appear among the closed
    // sources; only the former peer does.
    EXPECT_EQ(outcome.closes, std::vector<SourceID>{1});
    EXPECT_EQ(outcome.newPeer, otherAddress);
    EXPECT_EQ(core.peer()->id, 2u);
}

TEST_F(CoreTest, UntilTheNewSourceIsAdoptedTheOldPeerStaysCurrent) {
    core.accept(1, sessionAddress, t0);
    send(1, sessionAddress, device.hello());
    core.accept(2, otherAddress, t0);
    // This hello only earns a challenge. If being a candidate were enough to redirect video, the
    // route at 1 s would be source 2; source 1 still holds it because its hello at t0 is less than
    // two seconds old.
    send(2, otherAddress, device.hello(), sessionAddress, 500ms);
    EXPECT_EQ(core.route(t0 + 1s), std::optional<SourceID>(1));
}

TEST_F(CoreTest, BadDatagramsClosePendingSourcesOnlyAfterThree) {
    core.accept(1, otherAddress, t0);
    const std::vector<std::uint8_t> junk(40, 0xEE);
    EXPECT_TRUE(send(1, otherAddress, junk).keepsSource);
    EXPECT_TRUE(send(1, otherAddress, junk).keepsSource);
    // The third bad datagram returns keepsSource false, which tells the caller to close the
    // source. The core has already dropped its own pending entry and slot by then, and the closing
    // datagram is counted like the first two.
    EXPECT_FALSE(send(1, otherAddress, junk).keepsSource);
    EXPECT_TRUE(core.pending().empty());
    EXPECT_TRUE(core.slots().slots().empty());
    EXPECT_EQ(core.stats().datagramsRejected, 3);
}

TEST_F(CoreTest, CandidateAndPeerAreNeverClosedForBadDatagrams) {
    core.accept(1, sessionAddress, t0);
    send(1, sessionAddress, device.hello());
    core.accept(2, otherAddress, t0);
    send(2, otherAddress, device.hello());
    const std::vector<std::uint8_t> junk(40, 0xEE);
    // Authentic but neither hello nor answer counts as rejected too.
    auto unknown = device.sealer.seal(std::vector<std::uint8_t>{0x09});
    // Five rounds go past the three that close a pending source, so surviving them shows that the
    // limit does not apply to the peer or the candidate.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(send(1, sessionAddress, junk).keepsSource);
        EXPECT_TRUE(send(2, otherAddress, junk).keepsSource);
    }
    EXPECT_TRUE(send(2, otherAddress, unknown).keepsSource);
    // Five rounds with two junk datagrams each make 10, and the authentic datagram with unknown
    // contents makes 11.
    EXPECT_EQ(core.stats().datagramsRejected, 11);
    EXPECT_EQ(core.peer()->id, 1u);
    EXPECT_EQ(core.candidate()->id, 2u);
}

TEST_F(CoreTest, ForgedAndReplayedDatagramsNeverMoveTheReplayWindow) {
    core.accept(1, sessionAddress, t0);
    const auto first = device.hello();
    send(1, sessionAddress, first);
    const auto highest = core.highestCounter();
    // The device's first seal has counter 0, so the window stands at 0, and any datagram below
    // that moved it would show up as a higher value.
    ASSERT_EQ(highest, std::optional<std::uint64_t>(0));

    auto forged = device.hello();  // counter 1, never delivered intact
    // One flipped bit breaks authentication while the datagram still claims counter 1, which is
    // above the window.
    forged.back() ^= 0x01;
    auto wrongKey = VideoDatagramSealer(*protocol::VideoFlowKey::fromBytes(std::vector<std::uint8_t>(32, 9)), flowID,
                                        VideoFlowDirection::clientToHost);
    // Uses up counters 0 to 4, so the datagram sealed below carries 5. Had the core moved its
    // window before checking the key, highestCounter would become 5 and the device's next hellos
    // would look old.
    for (int i = 0; i < 5; ++i) wrongKey.seal(VideoPathValidation::helloPlaintext);
    const std::vector<std::vector<std::uint8_t>> bad = {
        first, forged, wrongKey.seal(VideoPathValidation::helloPlaintext), {}, std::vector<std::uint8_t>(1201, 0)};
    for (const auto& datagram : bad) {
        const auto before = core.stats().datagramsRejected;
        // Sent one second after t0 so that a wrongly refreshed lastHello would differ from t0.
        send(1, sessionAddress, datagram, sessionAddress, 1s);
        EXPECT_EQ(core.stats().datagramsRejected, before + 1);
        EXPECT_EQ(core.highestCounter(), highest);
    }
    // The peer's freshness was not renewed by any of them.
    EXPECT_EQ(core.peer()->lastHello, t0);
}

TEST_F(CoreTest, AnOlderHelloNeitherAdoptsNorRefreshes) {
    core.accept(1, sessionAddress, t0);
    // Sealing order fixes the counters: early gets 0 and late gets 1. Delivering late first makes
    // early authentic and unseen, but out of date.
    const auto early = device.hello();
    const auto late = device.hello();
    send(1, sessionAddress, late);
    const auto outcome = send(1, sessionAddress, early, sessionAddress, 1500ms);
    EXPECT_EQ(outcome, VideoFlowHostCore::Outcome{});
    EXPECT_EQ(core.peer()->lastHello, t0);
    // The old hello still counts as accepted because it opened correctly. It is kept out only of
    // the decisions about freshness and adoption.
    EXPECT_EQ(core.stats().hellosAccepted, 2);

    // From another source an old hello is not adopted either.
    VideoFlowHostCore fresh{VideoFlowHostLimits{}, key(), flowID};
    Device d;
    const auto a = d.hello();
    const auto b = d.hello();
    fresh.accept(1, otherAddress, t0);
    fresh.accept(2, sessionAddress, t0);
    // The hello with counter 1 makes source 1 the candidate and moves the window to 1. The hello
    // with counter 0 then arrives from the trusted address, and even that does not adopt it,
    // because a late datagram says nothing about where the device is now.
    fresh.handle(1, otherAddress, b, sessionAddress, t0);
    EXPECT_EQ(fresh.handle(2, sessionAddress, a, sessionAddress, t0), VideoFlowHostCore::Outcome{});
    EXPECT_FALSE(fresh.peer());
}

TEST_F(CoreTest, PeerIsCurrentForTwoSecondsAfterItsLastHello) {
    core.accept(1, sessionAddress, t0);
    send(1, sessionAddress, device.hello());
    struct Case {
        FlowClock::duration at;
        bool current;
    };
    // The limit is inclusive: at exactly 2 s the peer is current, and one nanosecond later it is
    // not.
    for (const auto& c : {Case{0s, true}, Case{2s, true}, Case{2s + 1ns, false}, Case{10s, false}}) {
        EXPECT_EQ(core.currentPeer(t0 + c.at).has_value(), c.current);
    }
    EXPECT_EQ(core.route(t0 + 2s), std::optional<SourceID>(1));
    EXPECT_EQ(core.route(t0 + 3s), std::nullopt);
    // Only route changes these two counters: the call at 2 s counts as sent and the one at 3 s as
    // not sent. The currentPeer calls above add nothing, so asking about the peer does not distort
    // the statistics.
    EXPECT_EQ(core.stats().datagramsSent, 1);
    EXPECT_EQ(core.stats().datagramsNotSent, 1);

    // A new hello makes it current again without a challenge.
    const auto outcome = send(1, sessionAddress, device.hello(), std::nullopt, 3s);
    EXPECT_EQ(outcome, VideoFlowHostCore::Outcome{});
    EXPECT_EQ(core.route(t0 + 4s), std::optional<SourceID>(1));
    EXPECT_EQ(core.stats().challengesSent, 0);
}

TEST_F(CoreTest, SendsWithoutAPeerAreNotSent) {
    EXPECT_EQ(core.route(t0), std::nullopt);
    EXPECT_EQ(core.stats().datagramsNotSent, 1);
}

TEST_F(CoreTest, IdlePendingSourcesAndCandidatesCloseWhenTheNextSourceArrives) {
    struct Case {
        FlowClock::duration next;
        bool closed;
    };
    // Idle sources are closed inside accept rather than by a timer, so the time of the third
    // arrival decides the result. Sources last heard at t0 survive through exactly 5 s and are
    // closed one nanosecond later.
    for (const auto& c : {Case{4s, false}, Case{5s, false}, Case{5s + 1ns, true}}) {
        VideoFlowHostCore fresh{VideoFlowHostLimits{}, key(), flowID};
        Device d;
        fresh.accept(1, otherAddress, t0);                    // stays pending
        fresh.accept(2, v4(0xC0A80107), t0);                  // becomes the candidate
        fresh.handle(2, v4(0xC0A80107), d.hello(), std::nullopt, t0);
        const auto closes = fresh.accept(3, v4(0xC0A80108), t0 + c.next);
        if (c.closed) {
            // The order is part of the expectation: the idle pending source is listed before the
            // idle candidate.
            EXPECT_EQ(closes, (std::vector<SourceID>{1, 2}));
            EXPECT_FALSE(fresh.pending().contains(1));
            EXPECT_FALSE(fresh.candidate());
        } else {
            EXPECT_TRUE(closes.empty());
            EXPECT_TRUE(fresh.pending().contains(1));
        }
    }
}

// Two limits apply to pending sources, eight in total and four for one address. When either is
// reached, a newcomer gets in only if an earlier source is at least 100 ms old; at 99 ms or less
// the newcomer is refused instead.
TEST_F(CoreTest, PendingSourceLimitsRefuseOrEvict) {
    struct Case {
        const char* name;
        std::vector<IPAddress> earlier;
        IPAddress newcomer;
        FlowClock::duration age;  // of the earlier sources when the newcomer arrives
        bool admitted;
        std::optional<SourceID> evicted;
    };
    std::vector<IPAddress> eight;
    for (std::uint32_t i = 0; i < 8; ++i) eight.push_back(v4(0x0A000001 + i));
    const std::vector<IPAddress> four(4, otherAddress);
    const Case cases[] = {
        {"ninth source, all young", eight, v4(0x0A0000FF), 50ms, false, std::nullopt},
        {"ninth source, old enough to evict", eight, v4(0x0A0000FF), 100ms, true, 0},
        {"fifth from one address, all young", four, otherAddress, 99ms, false, std::nullopt},
        {"fifth from one address, evicts the oldest", four, otherAddress, 100ms, true, 0},
        {"fourth from one address", std::vector<IPAddress>(3, otherAddress), otherAddress, 0s, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFlowHostCore fresh{VideoFlowHostLimits{}, key(), flowID};
        for (SourceID id = 0; id < c.earlier.size(); ++id) EXPECT_TRUE(fresh.accept(id, c.earlier[id], t0).empty());
        const SourceID newcomer = 100;
        const auto closes = fresh.accept(newcomer, c.newcomer, t0 + c.age);
        EXPECT_EQ(fresh.pending().contains(newcomer), c.admitted);
        if (!c.admitted) {
            // A refusal is reported by listing the newcomer's own id in closes, so a caller must
            // check for it before treating the source as accepted.
            EXPECT_EQ(closes, std::vector<SourceID>{newcomer});
        } else if (c.evicted) {
            EXPECT_EQ(closes, std::vector<SourceID>{*c.evicted});
            EXPECT_FALSE(fresh.pending().contains(*c.evicted));
        } else {
            EXPECT_TRUE(closes.empty());
        }
        // A pending source and its slot must come and go together. A slot left behind would take
        // up room for good, and a missing one would let in more sources than the limits allow.
        EXPECT_EQ(fresh.pending().size(), fresh.slots().slots().size());
    }
}

TEST_F(CoreTest, ForgetClearsEveryRole) {
    // Sets up one source in each role: 1 is the peer, 2 the candidate and 3 still pending.
    // Forgetting must work for all three, since a source can go away in any of them.
    core.accept(1, sessionAddress, t0);
    send(1, sessionAddress, device.hello());
    core.accept(2, otherAddress, t0);
    send(2, otherAddress, device.hello());
    core.accept(3, otherAddress, t0);
    core.forget(1);
    core.forget(2);
    core.forget(3);
    EXPECT_FALSE(core.peer());
    EXPECT_FALSE(core.candidate());
    EXPECT_TRUE(core.pending().empty());
    EXPECT_TRUE(core.slots().slots().empty());
}

// Random datagrams from random sources never reach the peer's role, never move the window and never
// leave a slot without its pending source.
TEST_F(CoreTest, RandomTrafficKeepsTheInvariants) {
    // The fixed seed repeats the same traffic on each run, so a failure can be reproduced.
    std::mt19937_64 random(42);
    core.accept(0, sessionAddress, t0);
    send(0, sessionAddress, device.hello());
    const auto highest = core.highestCounter();
    for (int i = 0; i < 2000; ++i) {
        // Ids run from 1 to 20, which leaves 0 to the peer; a 0 in closes would mean that noise
        // had closed it.
        const SourceID id = 1 + random() % 20;
        // Six addresses shared by up to twenty sources let the traffic press on both the limit per
        // address and the total limit.
        const auto address = v4(0x0A000000 + static_cast<std::uint32_t>(random() % 6));
        const auto at = std::chrono::milliseconds(i);
        // A source that was refused or closed is offered again the next time its id comes up,
        // while one that is still known is not accepted twice.
        if (!core.pending().contains(id) && (!core.candidate() || core.candidate()->id != id)) {
            core.accept(id, address, t0 + at);
        }
        std::vector<std::uint8_t> datagram(random() % 64);
        for (auto& b : datagram) b = static_cast<std::uint8_t>(random());
        const auto outcome = core.handle(id, address, datagram, sessionAddress, t0 + at);
        // Without the key none of these bytes open as a hello or an answer, so they can earn
        // neither adoption nor a challenge.
        EXPECT_FALSE(outcome.newPeer);
        EXPECT_FALSE(outcome.reply);
        for (const auto closed : outcome.closes) EXPECT_NE(closed, 0u);
    }
    EXPECT_EQ(core.highestCounter(), highest);
    EXPECT_EQ(core.peer()->id, 0u);
    EXPECT_EQ(core.pending().size(), core.slots().slots().size());
}

// An attacker on the device's path holds back one hello and the answer to the challenge it provokes, and
// sends both from a spoofed address: that address is adopted and gets the video. The device's next hello
// from its session's own address takes the flow back, within one hello interval.
TEST_F(CoreTest, RelayedAdoptionIsTakenBackByTheDevicesNextHelloFromItsSessionAddress) {
    const auto victim = v4(0xCB007109);  // 203.0.113.9, spoofed by the relay
    const auto helloInterval = 250ms;
    // The socket makes a new source for an address it does not know (an adoption closes the previous one).
    SourceID nextID = 1;
    // Stands in for the socket's table of open sources. An entry disappears when handle closes its
    // id, so a later datagram from that address has to enter as a new source.
    std::vector<std::pair<IPAddress, SourceID>> sources;
    auto sourceOf = [&](const IPAddress& from) -> std::optional<SourceID> {
        for (const auto& [address, id] : sources) {
            if (address == from) return id;
        }
        return std::nullopt;
    };
    // Registers an unknown address first, then hands over the datagram, then drops what the core
    // closed. That order matters: handle needs an id, and the closed ids must be gone before the
    // next delivery looks up its address.
    auto deliver = [&](const IPAddress& from, const std::vector<std::uint8_t>& datagram, FlowClock::duration at) {
        if (!sourceOf(from)) {
            const auto id = nextID++;
            sources.emplace_back(from, id);
            const auto closes = core.accept(id, from, t0 + at, sessionAddress);
            EXPECT_EQ(std::ranges::count(closes, id), 0);
        }
        const auto outcome = core.handle(*sourceOf(from), from, datagram, sessionAddress, t0 + at);
        for (const auto closed : outcome.closes) {
            std::erase_if(sources, [&](const auto& entry) { return entry.second == closed; });
        }
        return outcome;
    };
    auto peerAt = [&](FlowClock::duration at) -> std::optional<IPAddress> {
        const auto peer = core.currentPeer(t0 + at);
        if (!peer) return std::nullopt;
        return peer->address;
    };

    EXPECT_EQ(deliver(sessionAddress, device.hello(), 0ms).newPeer, sessionAddress);

    // The relay keeps the device's next hello and sends it as the victim; the challenge for the victim
    // is carried to the device on the path, and the device's answer is kept and sent as the victim too.
    const auto heldHello = device.hello();
    // The held hello has counter 1 and the session's address has sent nothing newer, so it is
    // fresh enough to earn a challenge at 250 ms, though its address is not trusted.
    const auto challenged = deliver(victim, heldHello, helloInterval);
    ASSERT_TRUE(challenged.reply);
    const auto heldAnswer = device.answer(*challenged.reply);
    // Adopting the victim, source 2, closes source 1, so the session's address is no longer in the
    // table. The device's next hello at 500 ms enters as source 3, carries counter 3 after the
    // answer's 2, and is adopted without a challenge because its address is trusted.
    EXPECT_EQ(deliver(victim, heldAnswer, helloInterval + 10ms).newPeer, victim);
    EXPECT_EQ(peerAt(helloInterval + 10ms), victim);

    // The device's own next hello, one interval after the one the relay kept, takes the flow back.
    const auto back = deliver(sessionAddress, device.hello(), 2 * helloInterval);
    EXPECT_EQ(back.newPeer, sessionAddress);
    EXPECT_EQ(peerAt(2 * helloInterval), sessionAddress);
    EXPECT_FALSE(sourceOf(victim));  // the victim's source is closed: nothing more goes there
    EXPECT_EQ(core.route(t0 + 2 * helloInterval), sourceOf(sessionAddress));
}

// Eight fresh spoofed private sources every 0.1 s keep every pending place younger than the eviction age.
// A source at the session's own address is never refused for that: the youngest stranger makes room.
TEST_F(CoreTest, StrangerFloodDoesNotKeepTheSessionAddressOut) {
    SourceID nextID = 1;
    std::uint32_t nextStranger = 0;
    auto floodBatch = [&](FlowClock::duration at) {
        for (int i = 0; i < 8; ++i) {
            // The remainder keeps the last byte between 0 and 249, so the eight strangers in a
            // batch have different addresses and meet only the total limit.
            const auto stranger = v4(0xC0A80200 + (nextStranger++ % 250));  // 192.168.2.x
            core.accept(nextID++, stranger, t0 + at, sessionAddress);
        }
    };
    std::optional<FlowClock::duration> adoptedAt;
    // Device hellos at its usual 0.25 s steps, landing between two batches.
    for (auto at = 0ms; at < 2s && !adoptedAt; at += 10ms) {
        // Each batch arrives when the one before is exactly 100 ms old, just enough for its
        // sources to be evicted, so the places stay full throughout.
        if (at.count() % 100 == 0) floodBatch(at);
        // The first hello comes at 330 ms, when the strangers from the 300 ms batch are 30 ms old.
        // Eviction by age cannot help then, so getting in depends on the preference for the
        // session's address.
        if (at >= 330ms && (at - 330ms).count() % 250 == 0) {
            const auto id = nextID++;
            const auto closes = core.accept(id, sessionAddress, t0 + at, sessionAddress);
            if (std::ranges::find(closes, id) != closes.end()) continue;  // refused
            EXPECT_EQ(closes.size(), 1u);  // one stranger made room
            if (core.handle(id, sessionAddress, device.hello(), sessionAddress, t0 + at).newPeer) adoptedAt = at;
        }
        EXPECT_LE(core.pending().size(), 8u);
        EXPECT_EQ(core.pending().size(), core.slots().slots().size());
    }
    ASSERT_TRUE(adoptedAt);
    EXPECT_EQ(*adoptedAt, 330ms);  // its first hello
    EXPECT_EQ(core.peer()->address, sessionAddress);

    // Without a known session address the same source is one more stranger and may be refused.
    VideoFlowHostCore fresh{VideoFlowHostLimits{}, key(), flowID};
    for (SourceID id = 0; id < 8; ++id) fresh.accept(id, v4(0xC0A80200 + static_cast<std::uint32_t>(id)), t0);
    // Here accept is not told the session's address, so the ordinary rule applies: eight places
    // are taken by sources 50 ms old, and the newcomer is refused.
    EXPECT_EQ(fresh.accept(50, sessionAddress, t0 + 50ms), std::vector<SourceID>{50});
}

// The session's address makes room among strangers, youngest first, and only where that makes room: at
// its own address's limit it takes the place of its own youngest pending source.
TEST_F(CoreTest, SessionAddressEvictsTheYoungestStrangerThatMakesRoom) {
    struct Case {
        const char* name;
        std::vector<std::pair<IPAddress, FlowClock::duration>> earlier;  // address, arrival
        std::optional<SourceID> evicted;  // by index into earlier
    };
    std::vector<std::pair<IPAddress, FlowClock::duration>> eight;
    // Arrivals are 10 ms apart, from 0 to 70 ms. When the session's address arrives at 90 ms none
    // has reached the eviction age, and index 7 is the youngest.
    for (std::uint32_t i = 0; i < 8; ++i) eight.push_back({v4(0x0A000001 + i), std::chrono::milliseconds(10 * i)});
    // Five sources are below the total of eight, so only the limit of four for one address is in
    // the way. Evicting the stranger at index 4, the youngest of all, would not help; index 3 is
    // the youngest whose removal makes room.
    auto ownFour = std::vector<std::pair<IPAddress, FlowClock::duration>>{
        {sessionAddress, 0ms}, {sessionAddress, 10ms}, {sessionAddress, 20ms}, {sessionAddress, 30ms},
        {otherAddress, 40ms}};
    const Case cases[] = {
        {"eight strangers", eight, 7},
        {"own address full", ownFour, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFlowHostCore fresh{VideoFlowHostLimits{}, key(), flowID};
        for (SourceID id = 0; id < c.earlier.size(); ++id) {
            // The earlier sources are accepted without naming the session's address, so they enter
            // under the ordinary rules and none displaces another.
            EXPECT_TRUE(fresh.accept(id, c.earlier[id].first, t0 + c.earlier[id].second).empty());
        }
        const auto closes = fresh.accept(100, sessionAddress, t0 + 90ms, sessionAddress);
        EXPECT_EQ(closes, std::vector<SourceID>{*c.evicted});
        EXPECT_TRUE(fresh.pending().contains(100));
        EXPECT_EQ(fresh.pending().size(), fresh.slots().slots().size());
    }
}

}  // namespace
}  // namespace velmor::transport::videoflow
