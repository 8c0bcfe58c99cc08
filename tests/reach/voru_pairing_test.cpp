/*
 * Drives VoruPairing through its public calls while the service, the controller's hooks, the
 * regions' sockets and the time are all supplied by the test. make() wires these into one pairing;
 * registerCode() then leads to an attached handler, a recorded registration and keepalives
 * arriving at the region's loopback socket, and answer() plays datagrams back into the handler.
 * The parts share one hand-moved clock, so timed work waits until a test advances it. make() has
 * to come first in each test, since the pairing and the regions do not exist before it.
 */
#include "kit/reach/voru_pairing.hpp"

#include <gtest/gtest.h>

#include "tests/reach/front_door_support.hpp"
#include "tests/reach/reach_actor_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::TypedPairingCode;
using velmor::protocol::TypedPairingKeys;
using velmor::protocol::VoruKeepalive;

namespace {

TypedPairingKeys keysOf(std::uint8_t n) {
    TypedPairingCode::Bytes bytes{};
    bytes.fill(n);
    return TypedPairingKeys(TypedPairingCode(bytes));
}

std::uint64_t millis(TimePoint t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// The rendezvous service as scripted per region: its addresses, and its answers to registrations (a
// 5-minute grant by default). Records every registration with its time.
struct ScriptedService final : VoruService {
    HandClock* clock = nullptr;
    std::int64_t hostFastBy = 0;  // how far this computer's wall clock is ahead of the service's
    std::map<std::string, VoruAddresses> addresses;
    std::map<std::string, std::deque<VoruReply>> replies;
    std::uint64_t leaseSeconds = 300;
    struct Registration {
        std::string label;
        Bytes key;
        std::uint64_t at;
    };
    std::vector<Registration> registrations;
    std::shared_ptr<velmor::support::OneShot<bool>> hold;  // set: the next answer waits until it is resolved

    // Ties the service's wall time to the hand clock: ten hours on that clock is noon, so a clock
    // at 10 h and 5 s reads noon plus 5000 ms.
    std::uint64_t serverMillis() const { return noon + millis(clock->now) - millis(TimePoint{std::chrono::hours(10)}); }

    asio::awaitable<std::optional<VoruAddresses>> resolve(VoruServiceRegion region) override {
        const auto found = addresses.find(region.label);
        if (found == addresses.end()) co_return std::nullopt;
        co_return found->second;
    }
    asio::awaitable<VoruReply> registerDay(VoruServiceRegion, std::uint32_t, std::vector<Bytes>, Bytes) override {
        co_return VoruReply{VoruFailure::badRequest, std::nullopt};
    }
    asio::awaitable<VoruReply> registerPairing(VoruServiceRegion region, TypedPairingKeys, Bytes key) override {
        // Recorded before the wait below, so a test can count a registration whose answer is still
        // held back.
        registrations.push_back({region.label, key, millis(clock->now)});
        // Taking `hold` out while testing it makes only this one registration wait; later ones are
        // answered at once unless a test sets it again.
        if (auto h = std::exchange(hold, nullptr)) co_await h->value();
        auto& script = replies[region.label];
        if (!script.empty()) {
            auto reply = script.front();
            script.pop_front();
            co_return reply;
        }
        // Read after the wait, so a delayed grant still carries a full lease from the moment it is
        // answered. The expiry is in whole seconds and the handle repeats the label's last
        // character, which means that eu1 and us1 get the same handle.
        const auto server = serverMillis();
        co_return VoruReply{VoruHandle{Bytes(16, static_cast<std::uint8_t>(region.label.back())), server / 1000 + leaseSeconds},
                            server};
    }
};

// The controller's side: routes each region's datagrams to the registration's handler.
struct Hooks final : PairingVoruHooks {
    bool refuse = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, VoruListeners::Handler> handlers;
    std::vector<std::uint64_t> detached;

    asio::awaitable<std::optional<std::uint64_t>> attachPairingVoru(std::shared_ptr<UDPFront>, VoruAddresses,
                                                                    VoruListeners::Handler handler) override {
        if (refuse) co_return std::nullopt;
        handlers[next] = std::move(handler);
        co_return next++;
    }
    asio::awaitable<void> detachPairingVoru(std::uint64_t listener, std::shared_ptr<UDPFront>) override {
        detached.push_back(listener);
        handlers.erase(listener);
        co_return;
    }
};

// A region's address A: a loopback socket that collects the keepalives the front door sends it.
struct RegionA {
    Peer peer;
    std::vector<std::pair<std::uint64_t, Bytes>> received;  // time, datagram
    void collect(std::uint64_t now) {
        while (peer.socket.available() > 0) {
            // The time is that of the collection, not of the arrival, so it is exact only if
            // collect() runs after each small step of the clock.
            if (auto got = peer.receive()) received.emplace_back(now, got->first);
        }
    }
    std::vector<std::uint64_t> times(std::uint64_t since = 0) const {
        std::vector<std::uint64_t> out;
        for (const auto& r : received) out.push_back(r.first - since);
        return out;
    }
};

class VoruPairingTest : public ::testing::Test {
public:
    asio::io_context io;
    HandClock clock;
    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
    std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
    std::shared_ptr<UDPFront> front = UDPFront::open(io.get_executor(), loopbackConfiguration());
    std::map<std::string, RegionA> regions;
    // Fills the keys handed out: the first registration of a test gets 32 bytes of 1, which the
    // tests rely on to build matching answers.
    std::uint8_t keys = 0;
    std::shared_ptr<VoruPairing> pairing;
    // Has to stay below `clock`, because members are initialised in the order of their
    // declaration.
    const std::uint64_t start = millis(clock.now);

    void make(std::vector<std::string> labels) {
        service->clock = &clock;
        VoruPairing::Parts parts;
        parts.service = service;
        parts.hooks = hooks;
        for (const auto& label : labels) {
            VoruServiceRegion region;
            region.label = label;
            parts.regions.push_back(region);
            auto& a = regions[label];
            service->addresses.insert_or_assign(label, VoruAddresses{a.peer.endpoint(), globalV4(2, 443)});
        }
        parts.now = [this] {
            const auto t = millis(clock.now);
            return ReachNow{static_cast<std::uint64_t>(static_cast<std::int64_t>(service->serverMillis()) + service->hostFastBy), t};
        };
        // The middle of the random range leaves delays at their nominal value, so tests can expect
        // exactly 5000 ms for a 5 s back-off.
        parts.random = [] { return 0.5; };
        parts.makeKey = [this] { return Bytes(32, ++keys); };
        parts.sleep = clock.sleep();
        pairing = VoruPairing::make(io.get_executor(), parts);
    }
    void TearDown() override {
        if (pairing) {
            // Ends the codes before the front stops. The range covers the codes 1 to 9 used below
            // with some to spare, so the call is also made for codes that were never registered or
            // have ended already.
            for (std::uint8_t n = 1; n <= 12; ++n) unregister(n);
        }
        settle(io, front->stop());
        pollAll(io);
    }
    std::uint64_t now() const { return millis(clock.now); }
    void collect() {
        for (auto& [label, a] : regions) a.collect(now());
    }
    // Steps the clock one second at a time.
    void run(std::chrono::seconds duration) {
        for (auto s = 0; s < duration.count(); ++s) {
            clock.advance(io, std::chrono::seconds(1));
            collect();
        }
    }
    void registerCode(std::uint8_t n) {
        settle(io, pairing->registerKeys(keysOf(n), front));
        pollAll(io);
        collect();
    }
    void unregister(std::uint8_t n) {
        auto done = asio::co_spawn(io, pairing->unregisterKeys(keysOf(n)), asio::use_future);
        // The spawned coroutine runs only while the loop does, and here it is the clock steps that
        // run it, so an unregister usually moves the time by a second. Ten steps are the limit.
        for (int i = 0; i < 10 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
            clock.advance(io, std::chrono::seconds(1));
        }
        done.get();
    }
    // The service's answer to keepalive `counter` of a region's registration.
    void answer(const std::string& label, const Bytes& datagram) {
        const auto a = regions.at(label).peer.endpoint();
        for (auto& [number, handler] : hooks->handlers) handler(datagram, a);
        pollAll(io);
        collect();
    }
    VoruKeepalive::Handle handleOf(const std::string& label) {
        // Has to repeat the bytes ScriptedService puts into its grants, or the answers built from
        // it would not match the registration.
        VoruKeepalive::Handle h{};
        h.fill(static_cast<std::uint8_t>(label.back()));
        return h;
    }
};

TEST_F(VoruPairingTest, OneRegistrationPerCodeAndTheNinthEndedCodeFreesTheFirst) {
    make({"eu1"});
    registerCode(1);
    registerCode(1);
    EXPECT_EQ(service->registrations.size(), 1u);
    unregister(1);
    EXPECT_EQ(hooks->detached.size(), 1u);
    registerCode(1);
    EXPECT_EQ(service->registrations.size(), 1u);  // ended: never again
    // Code 1 has ended already, so codes 2 to 8 fill the eight places and ending code 9 pushes
    // code 1 out. With one registration for each of the nine codes the count is 9.
    for (std::uint8_t n = 2; n <= 9; ++n) {
        registerCode(n);
        unregister(n);
    }
    EXPECT_EQ(service->registrations.size(), 9u);
    registerCode(1);  // pushed out of the eight last ended codes
    EXPECT_EQ(service->registrations.size(), 10u);
}

// Unregistering does not wait for the regions' next tick: their waits end at once and nothing of the
// code's registration is left waiting once unregisterKeys returns, without the clock moving.
TEST_F(VoruPairingTest, UnregisteringEndsEveryRegionAtOnce) {
    make({"eu1", "us1"});
    registerCode(1);
    ASSERT_EQ(settle(io, pairing->registeredCount()), 2);
    // Spawned by hand because unregister() moves the clock, which would hide a wait for a tick.
    auto done = asio::co_spawn(io, pairing->unregisterKeys(keysOf(1)), asio::use_future);
    pollAll(io);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    done.get();
    EXPECT_EQ(hooks->detached.size(), 2u);
    EXPECT_TRUE(clock.sleepers.empty());
}

TEST_F(VoruPairingTest, AFrontThatIsNoLongerOpenRegistersNothing) {
    make({"eu1"});
    hooks->refuse = true;
    registerCode(1);
    run(std::chrono::seconds(3));
    EXPECT_TRUE(service->registrations.empty());
}

TEST_F(VoruPairingTest, KeepalivesAtOnceThenDoublingAndEvery25SecondsOnceAcknowledged) {
    make({"eu1"});
    registerCode(1);
    run(std::chrono::seconds(31));
    auto& a = regions.at("eu1");
    // The gaps double from 1 s: 1, 2, 4, 8 and 16 s add up to 31 s.
    EXPECT_EQ(a.times(start), (std::vector<std::uint64_t>{0, 1000, 3000, 7000, 15000, 31000}));
    // Six keepalives have gone out, so counter 6 names the latest, and the key is the first one
    // from makeKey.
    const auto ack = VoruKeepalive::ack(Bytes(32, 1), handleOf("eu1"), 6, true);
    answer("eu1", Bytes(ack.begin(), ack.end()));
    EXPECT_EQ(settle(io, pairing->routedCount()), 1);
    run(std::chrono::seconds(50));
    // From the acknowledgement at 31 s on, the gap is a steady 25 s: 56 s, then 81 s, the last
    // second of the run.
    EXPECT_EQ(a.times(start), (std::vector<std::uint64_t>{0, 1000, 3000, 7000, 15000, 31000, 56000, 81000}));
    EXPECT_EQ(service->registrations.size(), 1u);
}

TEST_F(VoruPairingTest, BadRequestEndsOneRegionWhileTheOtherGoesOn) {
    make({"eu1", "us1"});
    service->replies["eu1"].push_back(VoruReply{VoruFailure::badRequest, std::nullopt});
    service->replies["us1"].push_back(VoruReply{VoruFailure::serverError, std::nullopt});
    registerCode(1);
    run(std::chrono::seconds(10));
    EXPECT_EQ(hooks->detached.size(), 1u);
    EXPECT_TRUE(regions.at("eu1").received.empty());
    // us1 backs off 5 s (jittered) after its failure, then registers and keeps its registration alive.
    ASSERT_EQ(service->registrations.size(), 3u);
    EXPECT_EQ(service->registrations[2].label, "us1");
    EXPECT_EQ(service->registrations[2].at - start, 5000u);
    EXPECT_FALSE(regions.at("us1").received.empty());
    EXPECT_EQ(settle(io, pairing->registeredCount()), 1);
}

TEST_F(VoruPairingTest, AnUnansweredRegistrationIsMadeAgainAndNothingIsSentAfterFiveMinutes) {
    make({"eu1"});
    registerCode(1);
    run(std::chrono::seconds(320));
    auto& registrations = service->registrations;
    ASSERT_GE(registrations.size(), 2u);
    // Lost 55 s after its first keepalive, registered again 5 s later with a new key.
    EXPECT_EQ(registrations[1].at - registrations[0].at, 60'000u);
    EXPECT_NE(registrations[1].key, registrations[0].key);
    for (const auto& r : registrations) EXPECT_LT(r.at - start, 300'000u);
    for (const auto t : regions.at("eu1").times(start)) EXPECT_LT(t, 300'000u);
    // One detach after several registrations: the listener stays attached across them and goes
    // once the code's five minutes are over.
    EXPECT_EQ(hooks->detached.size(), 1u);
    EXPECT_EQ(settle(io, pairing->registeredCount()), 0);
}

TEST_F(VoruPairingTest, AFastClockKeepsTheRegistrationAndAnEndedLeaseIsRegisteredAgain) {
    make({"eu1"});
    // Ten minutes ahead against a lease of 40 s: measured on the host's own wall clock the lease
    // would look ended on arrival, and the keepalives up to 15 s would be missing.
    service->hostFastBy = 600'000;
    service->leaseSeconds = 40;
    registerCode(1);
    run(std::chrono::seconds(20));
    EXPECT_EQ(regions.at("eu1").times(start), (std::vector<std::uint64_t>{0, 1000, 3000, 7000, 15000}));
    // Answered, so that only the lease's end can end it.
    const auto challenge = VoruKeepalive::challenge(Bytes(32, 1), handleOf("eu1"), 5, VoruKeepalive::Cookie{});
    answer("eu1", Bytes(challenge.begin(), challenge.end()));
    run(std::chrono::seconds(25));
    ASSERT_EQ(service->registrations.size(), 2u);
    // The lease runs out 40 s after the start and the next registration follows a second later.
    EXPECT_EQ(service->registrations[1].at - start, 41'000u);
}

TEST_F(VoruPairingTest, AGrantThatArrivesAfterTheFiveMinutesSendsNothing) {
    make({"eu1"});
    auto answer = std::make_shared<velmor::support::OneShot<bool>>();
    service->hold = answer;
    registerCode(1);
    ASSERT_EQ(service->registrations.size(), 1u);
    // The held reply gets a lease of its own 300 s from now, so it is the code's five minutes, not
    // the lease, that forbid sending.
    clock.advance(io, std::chrono::seconds(300));
    answer->resolveValue(true);
    run(std::chrono::seconds(3));
    EXPECT_TRUE(regions.at("eu1").received.empty());
    EXPECT_EQ(hooks->detached.size(), 1u);
    EXPECT_EQ(service->registrations.size(), 1u);
}

}  // namespace
