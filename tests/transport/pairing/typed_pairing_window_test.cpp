/*
 * Exercises the Mac's side of typed pairing, a window opened for one code, with hand-driven time,
 * a real token store and a front door that records its calls. A knock passes a row of checks, each
 * refusal is counted under its reason, and a good one gets a sealed reply that the client code can
 * open. A gate then ties one device session to the owner's question: confirm asks, answer decides,
 * and settled or peerLeft reports how the session went on. Configuration and token store are
 * handed over in the fixture's open(), so tests change them before calling it.
 */
#include "kit/transport/pairing/typed_pairing_window.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "kit/protocol/reach_crypto.hpp"
#include "kit/transport/pairing/typed_pairing_client.hpp"
#include "tests/transport/pairing/typed_pairing_test_support.hpp"

namespace velmor::transport {
namespace {

using namespace pairing_testing;
using protocol::PairingKnock;
using protocol::TypedPairingCode;
using Ending = TypedPairingWindow::Ending;
using Status = TypedPairingWindow::Status;
using Drop = TypedPairingWindow::DroppedKnocks;

// Puts n in every position: codeOf(7) is the fixture's own code, codeOf(9) a different one with
// different keys.
TypedPairingCode codeOf(std::uint8_t n) {
    TypedPairingCode::Bytes bytes{};
    bytes.fill(n);
    return TypedPairingCode(bytes);
}

class TypedPairingWindowTest : public ::testing::Test {
public:
    void SetUp() override {
        socket->macLAN = {endpoint({192, 168, 1, 5})};
        configuration.now = time.wallClock();
        configuration.monotonicMicros = time.micros();
        configuration.sleep = time.sleep();
    }
    // Ends the window so that its timers, its token and its question are all let go.
    void TearDown() override {
        // A test may never have opened a window or may have ended it itself; then there is nothing
        // to let go.
        if (!window || window->ending()) return;
        if (window->isAskingOwner()) loop.run(window->answer(false));
        loop.run(window->close(Ending::cancelled));
        // close() does not end a window that still waits for an accepted device to be stored. A
        // test that accepts a device must therefore also report it with settled(), or it fails
        // here.
        ASSERT_TRUE(window->ending()) << "a test left a pairing in progress";
    }

    std::shared_ptr<TypedPairingWindow> open() {
        // The line break in the name is there for the reply test, which expects it to be gone in
        // what the device reads.
        window = loop.run(TypedPairingWindow::open(loop.io.get_executor(), code, tokens, socket,
                                                   *CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 0xF1)),
                                                   "Studio\nMac", configuration));
        // Kept for the whole test, so each drain goes on where the last one stopped, and the first
        // begins with Status::open().
        statuses = window->status();
        return window;
    }

    // at is the send time written into the knock, which tests shift against time.wall to reach the
    // clock limits. With other left null the knock is made from the window's own code.
    TypedPairingClient::Knock knockAt(std::chrono::system_clock::time_point at,
                                      std::vector<protocol::TypedPairing::Candidate> candidates = {candidate({192, 168, 1, 20})},
                                      const TypedPairingCode* other = nullptr) {
        return *TypedPairingClient::knock(other ? *other : code, protocol::RouterKind::none, std::move(candidates), at);
    }
    TypedPairingClient::Knock knock() { return knockAt(time.wall); }

    // Waits for handleKnock to finish, and gives nothing when the knock was dropped. A knock that
    // the front door is to hold up has to go through loop.start instead.
    std::optional<std::vector<std::uint8_t>> send(const std::vector<std::uint8_t>& datagram) {
        return only(loop.run(knockReplies(window, datagram)));
    }

    // Every status delivered so far, and whether the stream has ended.
    std::vector<Status> drainStatuses(bool* ended = nullptr) {
        std::vector<Status> out;
        while (auto s = statuses.tryNext()) out.push_back(*s);
        // A finished stream can still hold statuses that were not read, so the end counts only
        // with an empty buffer.
        if (ended) *ended = statuses.isFinished() && statuses.bufferedCount() == 0;
        return out;
    }

    // Starts a confirm through a gate and returns where its answer will land.
    std::shared_ptr<std::optional<bool>> ask(const TypedPairingGate& gate, std::string name = "Ann's iPad") {
        // The slot stays empty while confirm() waits for the owner. In the tests *answer therefore
        // asks whether there is an answer, and **answer what it is.
        return loop.start(window->confirm(gate.key, gate.admission, gate.route, std::move(name)));
    }

    Loop loop;
    ManualTime time;
    std::shared_ptr<PairingTokenStore> tokens = std::make_shared<PairingTokenStore>(std::chrono::seconds(300), time.wallClock(), time.elapsedClock());
    std::shared_ptr<RecordingFrontSocket> socket = std::make_shared<RecordingFrontSocket>();
    TypedPairingWindow::Configuration configuration;
    TypedPairingCode code = codeOf(7);
    std::shared_ptr<TypedPairingWindow> window;
    support::EventStream<Status> statuses;
};

TEST_F(TypedPairingWindowTest, OpeningLendsTheTokenAndBeginsPairing) {
    open();
    const protocol::TypedPairingKeys keys(code);
    EXPECT_EQ(tokens->typedState(window->tokenSerial()), PairingTokenStore::TypedTokenState::usable);
    // The token lent to the store is the one derived from the code, so a device that types the
    // same code can present it.
    EXPECT_EQ(tokens->validate(keys.token), PairingTokenStore::Outcome::accepted);
    EXPECT_EQ(socket->began, 1);
    EXPECT_EQ(drainStatuses(), std::vector<Status>{Status::open()});
    EXPECT_FALSE(window->ending());
    EXPECT_FALSE(window->isAskingOwner());
}

TEST_F(TypedPairingWindowTest, AValidKnockGetsASealedReplyThatTheDeviceAccepts) {
    open();
    // The front door hands out its details when a knock is admitted, so they can still be set
    // after the window has opened.
    socket->details->candidates = {{protocol::TypedPairing::MacCandidateOrigin::lan,
                                    protocol::TypedPairing::Endpoint(endpoint({192, 168, 1, 5}, 47'000))}};
    const auto k = knock();
    const auto reply = send(k.datagram);
    ASSERT_TRUE(reply);
    const auto opened = TypedPairingClient::accept(*reply, k, time.wall);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->fields().name, "StudioMac");  // the Mac's name as the knock reply rules clean it
    EXPECT_EQ(opened->fields().port, 47'001);
    EXPECT_TRUE(opened->fields().mappingGranted);
    std::array<std::uint8_t, 32> fingerprint{};
    fingerprint.fill(0xF1);
    EXPECT_EQ(opened->fields().fingerprint, fingerprint);
    EXPECT_EQ(TypedPairingClient::lanAddresses(*opened), std::vector<IPAddress>{IPAddress::v4(0xC0A80105)});
    ASSERT_EQ(socket->admitted.size(), 1u);
    EXPECT_EQ(socket->admitted[0], (std::vector{candidate({192, 168, 1, 20})}));
    EXPECT_EQ(window->dropped(), Drop{});
}

TEST_F(TypedPairingWindowTest, EachDroppedKnockCountsItsReason) {
    open();
    const auto good = knock().datagram;
    auto routeTag = good;
    // One flipped bit in byte 45 is caught by the route tag check, and one in byte 100 by the
    // seal.
    routeTag[45] ^= 0x01;
    auto sealed = good;
    sealed[100] ^= 0x01;
    const auto otherCode = codeOf(9);
    // A knock sealed correctly around a body that is not a knock body.
    auto unparsable = knock().datagram;
    const PairingKnock::Plaintext zeros{};
    // The case depends on zeros not being a body; if they ever parsed, the row below would test
    // something else.
    ASSERT_FALSE(PairingKnock::Body::parse(zeros));
    const protocol::TypedPairingKeys keys(code);
    const std::span<const std::uint8_t> head(unparsable.data(), PairingKnock::aadLength);
    // Sealed with the code's own key over the knock's own head, so the seal opens and the body's
    // parsing is the first step that can fail.
    const auto box = protocol::ReachCrypto::seal(keys.seal, head.subspan(28, 12), zeros, head);
    // The box must fill the rest of the datagram exactly, or the copy below would run past its
    // end.
    ASSERT_TRUE(box && box->size() == PairingKnock::length - PairingKnock::aadLength);
    std::copy(box->begin(), box->end(), unparsable.begin() + PairingKnock::aadLength);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        // Points at the counter this knock should raise; null means the knock is answered.
        std::int64_t Drop::*counter;
    };
    // The rows share one window, so their order matters. The shortened and altered copies of good
    // come before good itself and must not put it in the replay memory; only the answered copy
    // turns the next one into a replay. The clock limit is inclusive: 120,000 ms off is answered,
    // 120,001 ms is not.
    const std::vector<Case> cases = {
        {"too short", std::vector<std::uint8_t>(good.begin(), good.end() - 1), &Drop::malformed},
        {"another code", knockAt(time.wall, {candidate({192, 168, 1, 20})}, &otherCode).datagram, &Drop::noLiveCode},
        {"bad route tag", routeTag, &Drop::routeTag},
        {"bad seal", sealed, &Drop::seal},
        {"sent 120,001 ms early", knockAt(time.wall - std::chrono::milliseconds(120'001)).datagram, &Drop::clock},
        {"sent 120,001 ms late", knockAt(time.wall + std::chrono::milliseconds(120'001)).datagram, &Drop::clock},
        {"body does not parse", unparsable, &Drop::parse},
        {"first copy answered", good, nullptr},
        {"replayed", good, &Drop::replay},
        {"sent 120,000 ms early", knockAt(time.wall - std::chrono::milliseconds(120'000)).datagram, nullptr},
    };
    // Adds up over the rows and is compared as a whole, so a knock counted under a second reason
    // fails as well.
    Drop expected;
    for (const auto& c : cases) {
        const auto reply = send(c.datagram);
        if (c.counter) {
            EXPECT_FALSE(reply) << c.what;
            ++(expected.*c.counter);
        } else {
            EXPECT_TRUE(reply) << c.what;
        }
        EXPECT_EQ(window->dropped(), expected) << c.what;
    }
}

TEST_F(TypedPairingWindowTest, OnlyCandidatesOnTheMacsLANOrTheInternetAreAdmitted) {
    open();
    // Three of the five are left out: another /24, the broadcast address and the Mac itself. The
    // other two reach the front door in the order of the knock, which is answered all the same.
    const auto k = knockAt(time.wall, {candidate({192, 168, 1, 20}), candidate({192, 168, 2, 20}),
                                       candidate({192, 168, 1, 255}), candidate({192, 168, 1, 5}),
                                       candidate({8, 8, 8, 8})});
    ASSERT_TRUE(send(k.datagram));
    ASSERT_EQ(socket->admitted.size(), 1u);
    EXPECT_EQ(socket->admitted[0], (std::vector{candidate({192, 168, 1, 20}), candidate({8, 8, 8, 8})}));
    EXPECT_EQ(window->dropped().ignoredCandidates, 3);
}

TEST(TypedPairingWindowAdmission, FollowsTheHomeLANRule) {
    // global is the window's default rule for internet addresses. never refuses them all, so in
    // the table below only the LAN rule can admit a device.
    const auto global = TypedPairingWindow::Configuration{}.admissible;
    const auto never = [](const protocol::TypedPairing::Endpoint&) { return false; };
    const std::vector<protocol::ReachEndpoint> home = {endpoint({192, 168, 1, 5})};
    const std::vector<protocol::ReachEndpoint> office = {endpoint({172, 20, 3, 1}), endpoint({10, 1, 2, 3})};
    std::vector<std::uint8_t> ula(16, 0);
    // This is fd00::1, a unique local IPv6 address, held against a Mac that lists only an IPv4
    // one.
    ula[0] = 0xFD, ula[15] = 1;
    struct Case {
        std::vector<std::uint8_t> device;
        const std::vector<protocol::ReachEndpoint>* mac;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {{192, 168, 1, 20}, &home, true},
        {{192, 168, 2, 20}, &home, false},   // another /24
        {{192, 168, 1, 255}, &home, false},  // broadcast
        {{192, 168, 1, 0}, &home, false},    // network
        {{192, 168, 1, 5}, &home, false},    // the Mac itself
        {{172, 20, 3, 9}, &office, true},
        {{10, 1, 2, 200}, &office, true},
        {{172, 32, 3, 9}, &office, false},   // outside 172.16/12
        {{100, 64, 1, 2}, &office, false},   // shared space is not a home LAN
        {ula, &home, false},
    };
    const std::vector<protocol::ReachEndpoint> none;
    for (const auto& c : cases) {
        const auto e = protocol::TypedPairing::Endpoint(endpoint(c.device));
        EXPECT_EQ(TypedPairingWindow::admits(e, *c.mac, never), c.admitted) << IPAddress::fromBytes(c.device)->description();
    }
    const auto admitted = [&](std::vector<std::uint8_t> device, const auto& mac, const auto& rule) {
        return TypedPairingWindow::admits(protocol::TypedPairing::Endpoint(endpoint(std::move(device))), mac, rule);
    };
    EXPECT_FALSE(admitted({192, 168, 1, 20}, none, global));  // the Mac knows no LAN address
    EXPECT_TRUE(admitted({8, 8, 8, 8}, none, global));
    // The table refused this address under never, and here it passes: just outside 172.16/12, it
    // is judged by the internet rule and not as a LAN address.
    EXPECT_TRUE(admitted({172, 32, 3, 9}, none, global));
    // No LAN rule helps a public address, so once the internet rule says no it is refused.
    EXPECT_FALSE(admitted({8, 8, 8, 8}, home, never));
}

TEST_F(TypedPairingWindowTest, NoReplyWhenTheFrontDoorAdmitsNothing) {
    open();
    // The knock itself is good and passes the earlier checks; only the front door's empty answer
    // keeps the reply back.
    socket->details.reset();
    EXPECT_FALSE(send(knock().datagram));
    EXPECT_EQ(window->dropped().notAdmitted, 1);
}

TEST_F(TypedPairingWindowTest, AWindowThatStopsWhileTheDoorAdmitsSendsNoReply) {
    open();
    socket->holdAdmissions = true;
    auto reply = loop.start(knockReplies(window, knock().datagram));
    // The slot is empty because the knock is suspended inside admitPairingPeers.
    EXPECT_FALSE(*reply);
    // The window ends while the knock is held up. When the front door answers after that, the
    // details it gives are good, so only another look at the window's state can stop the reply.
    loop.run(window->stopTakingCodes());
    socket->release();
    loop.settle();
    ASSERT_TRUE(*reply);
    // The outer value says that the coroutine finished, the empty list inside that it had no reply
    // to send.
    EXPECT_TRUE((**reply).empty());
    EXPECT_EQ(window->dropped().notAdmitted, 1);
    EXPECT_EQ(window->ending(), Ending::expired);
}

TEST_F(TypedPairingWindowTest, TheReplayMemoryHoldsTheNewest128Nonces) {
    // All knocks come at one instant, and the usual burst of 10 would refuse the eleventh long
    // before the replay memory is full.
    configuration.bucketBurst = 1000;
    open();
    std::vector<std::vector<std::uint8_t>> knocks;
    for (int i = 0; i < 129; ++i) knocks.push_back(knock().datagram);
    for (const auto& k : knocks) ASSERT_TRUE(send(k));
    EXPECT_FALSE(send(knocks[128]));  // still remembered
    EXPECT_EQ(window->dropped().replay, 1);
    EXPECT_TRUE(send(knocks[0]));  // the oldest was forgotten when the 129th came
}

TEST_F(TypedPairingWindowTest, TheTokenBucketLetsTenKnocksThroughThenOneEveryTwoSeconds) {
    open();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(send(knock().datagram)) << i;
    EXPECT_FALSE(send(knock().datagram));
    EXPECT_EQ(window->dropped().rate, 1);
    time.advance(std::chrono::seconds(2));
    EXPECT_TRUE(send(knock().datagram));
    EXPECT_FALSE(send(knock().datagram));
    // The 2 s above refilled one knock, which was used at once. 1.5 s is worth 0.75 of a knock and
    // is refused; the refusal costs nothing, so 0.5 s more completes it. That makes three refusals
    // in all.
    time.advance(std::chrono::milliseconds(1'500));
    EXPECT_FALSE(send(knock().datagram));
    time.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(send(knock().datagram));
    EXPECT_EQ(window->dropped().rate, 3);
}

TEST_F(TypedPairingWindowTest, ForgedAndReplayedKnocksDoNotUseUpTheBucket) {
    open();
    const auto first = knock().datagram;
    ASSERT_TRUE(send(first));
    auto forged = knock().datagram;
    forged[100] ^= 0x01;
    // Time stands still, so nothing is refilled. The first knock took one of ten, these forty take
    // none, and so exactly nine more are answered before the rate limit drops one.
    for (int i = 0; i < 20; ++i) {
        send(first);
        send(forged);
    }
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(send(knock().datagram)) << i;
    EXPECT_FALSE(send(knock().datagram));
    EXPECT_EQ(window->dropped().rate, 1);
}

TEST_F(TypedPairingWindowTest, TheOwnerAcceptsAndTheStoredDeviceEndsThePairing) {
    open();
    const auto gate = window->gate(PairingAdmissionID{4, 1});
    const auto answer = ask(gate);
    EXPECT_TRUE(window->isAskingOwner());
    EXPECT_FALSE(*answer);
    // Accepting lets confirm() return true and binds the admission, but does not end the window
    // yet.
    loop.run(window->answer(true));
    ASSERT_TRUE(*answer);
    EXPECT_TRUE(**answer);
    EXPECT_EQ(socket->bound, std::vector<PairingAdmissionID>{(PairingAdmissionID{4, 1})});
    EXPECT_FALSE(window->ending());  // open until the session has stored the device
    EXPECT_TRUE(send(knock().datagram));

    // The key tells the sessions apart: a report under any other key must not end the pairing.
    loop.run(window->settled(GateKey::random(), true));  // another gate's report is ignored
    EXPECT_FALSE(window->ending());
    loop.run(window->settled(gate.key, true));
    EXPECT_EQ(window->ending(), Ending::paired);
    bool ended = false;
    EXPECT_EQ(drainStatuses(&ended), (std::vector<Status>{Status::open(), Status::awaitingOwner("Ann's iPad", TypedPairingRoute::internet),
                                                          Status::closed(Ending::paired)}));
    EXPECT_TRUE(ended);
    // The front door is told once to stop, with no admission to keep, since the pairing is already
    // over at this point.
    EXPECT_EQ(socket->stopped, std::vector<std::optional<PairingAdmissionID>>{std::nullopt});
    EXPECT_EQ(socket->ended, 1);
    // Ending the window also takes its token out of the store.
    EXPECT_EQ(tokens->typedState(window->tokenSerial()), PairingTokenStore::TypedTokenState::gone);
}

// One way for a question to end without a yes. act is run 59 s after the question was put, while
// it is still open.
struct QuestionCase {
    const char* what;
    std::function<void(TypedPairingWindowTest&, const TypedPairingGate&)> act;
    Ending ending;
};

TEST_F(TypedPairingWindowTest, EveryOtherOutcomeOfTheQuestionRefusesTheDevice) {
    // The timeout row adds just one second because the loop below has already used 59 of the 60.
    // Owner's no, cancel() and cancelAll() all end as refused, whereas a device that goes away
    // ends as deviceLeft.
    const std::vector<QuestionCase> cases = {
        {"owner says no", [](auto& t, const auto&) { t.loop.run(t.window->answer(false)); }, Ending::refused},
        {"owner cancels", [](auto& t, const auto&) { t.loop.run(t.window->cancel()); }, Ending::refused},
        {"no answer in 60 s", [](auto& t, const auto&) { t.time.advance(std::chrono::seconds(1)); t.loop.settle(); },
         Ending::timedOut},
        {"device leaves", [](auto& t, const auto& g) { t.loop.run(t.window->peerLeft(g.key)); }, Ending::deviceLeft},
        {"all tokens cancelled", [](auto& t, const auto&) { t.loop.run(t.tokens->cancelAll()); }, Ending::refused},
    };
    for (const auto& c : cases) {
        // Each round has its own store and window. open() replaces the fixture's window, which has
        // ended by then, so TearDown has only the last one to look at.
        tokens = std::make_shared<PairingTokenStore>(std::chrono::seconds(300), time.wallClock(), time.elapsedClock());
        open();
        const auto gate = window->localGate();
        const auto answer = ask(gate);
        time.advance(std::chrono::seconds(59));
        loop.settle();
        ASSERT_FALSE(*answer) << c.what;
        c.act(*this, gate);
        ASSERT_TRUE(*answer) << c.what;
        EXPECT_FALSE(**answer) << c.what;
        EXPECT_EQ(window->ending(), c.ending) << c.what;
        EXPECT_FALSE(window->isAskingOwner());
        EXPECT_EQ(drainStatuses().back(), Status::closed(c.ending)) << c.what;
    }
}

TEST_F(TypedPairingWindowTest, OneQuestionAtATime) {
    open();
    const auto first = ask(window->localGate());
    // The second session is turned down at once instead of queued, and the question already before
    // the owner stays as it was.
    const auto second = ask(window->localGate());
    ASSERT_TRUE(*second);
    EXPECT_FALSE(**second);
    EXPECT_FALSE(*first);
    EXPECT_TRUE(window->isAskingOwner());
}

TEST_F(TypedPairingWindowTest, CancelWithoutAQuestionEndsCancelled) {
    open();
    // With a question open the same call ends the window as refused; here nobody was asked, so it
    // ends as cancelled.
    loop.run(window->cancel());
    EXPECT_EQ(window->ending(), Ending::cancelled);
    EXPECT_EQ(socket->ended, 1);
}

TEST_F(TypedPairingWindowTest, ASessionThatLeftBeforeAskingEndsTheWindowWhenItAsks) {
    open();
    const auto gate = window->localGate();
    // Leaving before the question does not end the window, but the key is remembered. When
    // confirm() comes with it afterwards, the answer is no without asking the owner.
    loop.run(window->peerLeft(gate.key));
    EXPECT_FALSE(window->ending());
    const auto answer = ask(gate);
    ASSERT_TRUE(*answer);
    EXPECT_FALSE(**answer);
    EXPECT_EQ(window->ending(), Ending::deviceLeft);
}

TEST_F(TypedPairingWindowTest, StoppingWhileTheOwnerDecidesLetsThatPairingFinish) {
    open();
    const auto gate = window->gate(PairingAdmissionID{8, 2});
    const auto answer = ask(gate);
    // With a question open this only stops new devices: the front door is told to keep the
    // admission {8, 2} the owner is deciding on, and knocks find no live code from now on.
    loop.run(window->stopTakingCodes());
    EXPECT_FALSE(window->ending());
    EXPECT_EQ(socket->stopped, (std::vector<std::optional<PairingAdmissionID>>{PairingAdmissionID{8, 2}}));
    EXPECT_FALSE(send(knock().datagram));
    EXPECT_EQ(window->dropped().noLiveCode, 1);

    loop.run(window->answer(true));
    ASSERT_TRUE(*answer);
    EXPECT_TRUE(**answer);
    EXPECT_FALSE(window->ending());
    loop.run(window->close(Ending::cancelled));  // still waiting for the device's outcome
    EXPECT_FALSE(window->ending());
    loop.run(window->settled(gate.key, true));
    EXPECT_EQ(window->ending(), Ending::paired);
    // stopTakingCodes() has already stopped the admissions, so neither the close nor the final
    // ending does it again.
    EXPECT_EQ(socket->stopped.size(), 1u);
    EXPECT_EQ(socket->ended, 1);
}

// A close that was waiting for the front door while the stored device ended the window as paired does
// not overwrite that ending when it resumes.
TEST_F(TypedPairingWindowTest, ACloseResumingAfterThePairingEndedLeavesItsEnding) {
    open();
    const auto gate = window->gate(PairingAdmissionID{8, 2});
    const auto answer = ask(gate);
    loop.run(window->answer(true));
    ASSERT_TRUE(*answer);
    // Set only now, so that the close below is the call that gets held up in
    // stopPairingAdmissions.
    socket->holdStops = true;
    // The coroutine returns a bool so that the slot from loop.start() fills when the close is
    // done. The window is a parameter and not a capture, because the lambda is gone before the
    // coroutine ends.
    const auto closing = loop.start([](std::shared_ptr<TypedPairingWindow> w) -> asio::awaitable<bool> {
        co_await w->close(Ending::expired);
        co_return true;
    }(window));
    ASSERT_EQ(socket->stopped.size(), 1u);  // waiting for the front door
    // The device's outcome arrives while the close is suspended, and ends the window without
    // waiting for the held stop.
    loop.run(window->settled(gate.key, true));
    EXPECT_EQ(window->ending(), Ending::paired);
    socket->releaseStop();
    loop.settle();
    EXPECT_TRUE(*closing);
    EXPECT_EQ(window->ending(), Ending::paired);
    bool ended = false;
    const auto all = drainStatuses(&ended);
    EXPECT_EQ(all.back(), Status::closed(Ending::paired));
    // Counts both endings together, so a second closed status of either kind would make the sum 2.
    EXPECT_EQ(std::count(all.begin(), all.end(), Status::closed(Ending::paired)) +
                  std::count(all.begin(), all.end(), Status::closed(Ending::expired)),
              1);
    EXPECT_TRUE(ended);
    EXPECT_EQ(socket->ended, 1);
}

// A close that comes while the question's timeout is still ending the window returns only once that
// timer has finished.
TEST_F(TypedPairingWindowTest, ACloseWaitsForTheTimerThatIsEndingTheWindow) {
    open();
    const auto answer = ask(window->localGate());
    socket->holdStops = true;
    // Wakes the question's timer exactly at its limit; the timer then begins to end the window and
    // is held at the front door.
    time.advance(configuration.confirmationTimeout);
    loop.settle();
    ASSERT_EQ(socket->stopped.size(), 1u);  // the timeout's end waits for the front door
    const auto closing = loop.start([](std::shared_ptr<TypedPairingWindow> w) -> asio::awaitable<bool> {
        co_await w->close(Ending::cancelled);
        co_return true;
    }(window));
    EXPECT_FALSE(*closing) << "the close returned while the timer still ran";
    socket->releaseStop();
    loop.settle();
    EXPECT_TRUE(*closing);
    // The window has ended by now; which of the two endings it has is not checked.
    EXPECT_TRUE(window->ending());
}

// While the device the owner accepted is being stored, no second question is asked: a second owner
// answer would take the place of the first device, which then could not end the window as paired.
TEST_F(TypedPairingWindowTest, NoSecondQuestionWhileTheAcceptedDeviceIsStored) {
    open();
    const auto first = window->localGate();
    const auto firstAnswer = ask(first);
    loop.run(window->answer(true));
    ASSERT_TRUE(*firstAnswer);
    EXPECT_TRUE(**firstAnswer);

    const auto second = window->localGate();
    const auto secondAnswer = ask(second, "Bob's phone");
    ASSERT_TRUE(*secondAnswer);
    EXPECT_FALSE(**secondAnswer);  // answered at once
    EXPECT_FALSE(window->isAskingOwner());
    // The second device was never accepted, so its leaving must not touch the pairing of the
    // first.
    loop.run(window->peerLeft(second.key));
    EXPECT_FALSE(window->ending());

    loop.run(window->settled(first.key, true));
    EXPECT_EQ(window->ending(), Ending::paired);
    // There is one question in the list: the second device's name was never put to the owner.
    EXPECT_EQ(drainStatuses(), (std::vector<Status>{Status::open(), Status::awaitingOwner("Ann's iPad", TypedPairingRoute::localNetwork),
                                                    Status::closed(Ending::paired)}));
}

TEST_F(TypedPairingWindowTest, ADeviceThatCouldNotBeStoredEndsTheWindow) {
    open();
    const auto gate = window->localGate();
    const auto answer = ask(gate);
    loop.run(window->answer(true));
    // After the owner's yes, a lost connection does not decide anything, as the device may still
    // be stored. Only settled() does, and with false the window ends as deviceLeft.
    loop.run(window->peerLeft(gate.key));  // the session reports with settled()
    EXPECT_FALSE(window->ending());
    loop.run(window->settled(gate.key, false));
    EXPECT_EQ(window->ending(), Ending::deviceLeft);
}

TEST_F(TypedPairingWindowTest, TenWrongCodesEndTheWindowAndLaterOnesAreNotCounted) {
    open();
    for (int i = 0; i < 9; ++i) loop.run(window->recordWrongCode());
    EXPECT_FALSE(window->ending());
    // The tenth wrong code is the one that ends the window; nine leave it open.
    loop.run(window->recordWrongCode());
    EXPECT_EQ(window->ending(), Ending::tooManyWrongCodes);
    loop.run(window->recordWrongCode());
    EXPECT_EQ(window->failures(), 10);
}

TEST_F(TypedPairingWindowTest, TheWindowExpiresAfterItsLifetime) {
    open();
    // The lifetime is 300 s: the window is still open at 299 s, and the next second ends it.
    time.advance(std::chrono::seconds(299));
    loop.settle();
    EXPECT_FALSE(window->ending());
    time.advance(std::chrono::seconds(1));
    loop.settle();
    EXPECT_EQ(window->ending(), Ending::expired);
    EXPECT_FALSE(send(knock().datagram));
    EXPECT_EQ(window->dropped().noLiveCode, 1);
    bool ended = false;
    EXPECT_EQ(drainStatuses(&ended).back(), Status::closed(Ending::expired));
    EXPECT_TRUE(ended);
}

TEST_F(TypedPairingWindowTest, ATokenThatRanOutBeforeTheTimerEndsTheWindowAsExpired) {
    // Has to come before open(), which hands the store to the window.
    tokens = std::make_shared<PairingTokenStore>(std::chrono::seconds(100), time.wallClock(), time.elapsedClock());
    open();
    time.advance(std::chrono::seconds(100));  // the token's 100 s are over; the window's 300 s are not
    // No timer of the window is due at 100 s. The knock itself finds that the token has run out,
    // and ends the window before it is dropped.
    EXPECT_FALSE(send(knock().datagram));
    EXPECT_EQ(window->ending(), Ending::expired);
    EXPECT_EQ(window->dropped().noLiveCode, 1);
}

TEST_F(TypedPairingWindowTest, ATokenReplacedElsewhereEndsTheWindow) {
    open();
    // An owner is needed to create a typed token, but nothing here depends on what its cancel()
    // does.
    struct Other : TypedTokenOwner {
        asio::awaitable<void> cancel() override { co_return; }
    };
    // The new typed token takes the place of the window's own, so the next knock finds that token
    // gone although its time is not over. This gets an ending of its own instead of expired.
    tokens->createTyped(std::vector<std::uint8_t>(16, 1), std::make_shared<Other>());
    EXPECT_FALSE(send(knock().datagram));
    EXPECT_EQ(window->ending(), Ending::tokenUsedElsewhere);
}

TEST_F(TypedPairingWindowTest, AKnockAfterTheTokenWasSpentFindsNoLiveCode) {
    open();
    const protocol::TypedPairingKeys keys(code);
    // Spending is what a session does with the right code. Further knocks are then refused, but
    // the window stays open, because that session still has to ask the owner and report.
    ASSERT_EQ(tokens->spend(keys.token).outcome, PairingTokenStore::Outcome::accepted);
    EXPECT_FALSE(send(knock().datagram));
    EXPECT_EQ(window->dropped().noLiveCode, 1);
    EXPECT_FALSE(window->ending());
}

TEST_F(TypedPairingWindowTest, GatesAndDeclines) {
    // Only versions that contain "reach1" are told that the owner declined; the others get
    // pairingNotActive, as the two declineStatus checks show.
    configuration.peerTakesDecline = [](const std::string& version) { return version.find("reach1") != std::string::npos; };
    open();
    const auto a = window->localGate();
    const auto b = window->localGate();
    const auto c = window->gate(PairingAdmissionID{1, 2});
    // Two gates of the same route still have different keys, since settled() and peerLeft() tell
    // the sessions apart by key alone.
    EXPECT_FALSE(a.key == b.key);
    EXPECT_EQ(a.route, TypedPairingRoute::localNetwork);
    EXPECT_FALSE(a.admission);
    EXPECT_EQ(c.route, TypedPairingRoute::internet);
    EXPECT_EQ(c.admission, (PairingAdmissionID{1, 2}));
    EXPECT_EQ(c.window.get(), window.get());
    EXPECT_EQ(window->declineStatus("2.0 reach1"), protocol::PairResponse::Status::declinedByOwner);
    EXPECT_EQ(window->declineStatus("1.0"), protocol::PairResponse::Status::pairingNotActive);
    // The default takes no version, so a window without this setting answers a refusal with
    // pairingNotActive.
    EXPECT_EQ(TypedPairingWindow::Configuration{}.peerTakesDecline("2.0 reach1"), false);
}

}  // namespace
}  // namespace velmor::transport
