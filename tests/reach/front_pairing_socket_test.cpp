/*
 * Drives pairing by typed code over a real front door on loopback. A Pairing couples a
 * FrontPairingSocket with a TypedPairingWindow: opening the window takes a hold on the door in
 * HostAnywhere, knocks reach the window through the door, and closing the window gives the hold
 * back. The assertions run on the test thread while the rig's loop thread runs the coroutines, so
 * results are fetched with loop.await or polled with waitUntil. A rig has to be declared before
 * its pairings, because closing a pairing still needs the loop.
 */
#include "kit/reach/front_pairing_socket.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "kit/transport/pairing/typed_pairing_client.hpp"
#include "tests/reach/anywhere_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::TypedPairing;
using velmor::protocol::TypedPairingCode;
using velmor::transport::PairingAdmissionID;
using velmor::transport::PairingReplyDetails;
using velmor::transport::TypedPairingWindow;

namespace {

using Origin = TypedPairing::MacCandidateOrigin;

TypedPairing::MacCandidate mac(Origin origin, const ReachEndpoint& endpoint) {
    return {origin, TypedPairing::Endpoint(endpoint)};
}
TypedPairing::Candidate quic(const ReachEndpoint& endpoint) {
    return {TypedPairing::CandidateKind::quic, TypedPairing::Endpoint(endpoint)};
}

TypedPairingCode codeOf(std::uint8_t n) {
    TypedPairingCode::Bytes bytes{};
    bytes.fill(n);
    return TypedPairingCode(bytes);
}

// A router that holds every mapping request until the test lets it go, then refuses it.
struct SteppedRouter final : PortMapping {
    // Guards waiting and open: map runs on the loop thread while the test thread calls held,
    // answerOne and answerAll.
    std::mutex lock;
    std::deque<std::shared_ptr<velmor::support::OneShot<bool>>> waiting;
    bool open = false;

    // Parks the request by queueing a OneShot and awaiting it. The inner block gives the lock back
    // before the co_await; held across the wait, it would keep the test thread from taking the
    // lock to resolve the very turn that is awaited.
    asio::awaitable<std::optional<Mapped>> map(std::uint16_t, std::uint32_t) override {
        auto turn = std::make_shared<velmor::support::OneShot<bool>>();
        {
            std::lock_guard guard(lock);
            // A request that comes after answerAll must not be queued, as the test has stopped
            // answering and the coroutine would stay parked.
            if (open) co_return std::nullopt;
            waiting.push_back(turn);
        }
        co_await turn->value();
        co_return std::nullopt;
    }
    asio::awaitable<void> release(std::uint64_t) override { co_return; }

    std::size_t held() {
        std::lock_guard guard(lock);
        return waiting.size();
    }
    // Refuses the oldest parked request and does nothing when none is parked, so a test that needs
    // the answer to land waits for held() first.
    void answerOne() {
        std::shared_ptr<velmor::support::OneShot<bool>> turn;
        {
            std::lock_guard guard(lock);
            if (waiting.empty()) return;
            turn = waiting.front();
            waiting.pop_front();
        }
        turn->resolveValue(false);
    }
    void answerAll() {
        std::deque<std::shared_ptr<velmor::support::OneShot<bool>>> all;
        {
            std::lock_guard guard(lock);
            // Setting open and taking the queue under one lock leaves no gap: a request is either
            // in the queue swapped out here or sees open and is refused at once.
            open = true;
            all.swap(waiting);
        }
        for (auto& turn : all) turn->resolveValue(false);
    }
};

// A typed pairing window served by a front pairing socket of the rig's controller.
struct Pairing {
    // Borrowed, not owned: the rig must outlive the pairing, whose destructor still runs work on
    // the rig's loop.
    AnywhereRig& rig;
    std::shared_ptr<velmor::transport::PairingTokenStore> tokens = std::make_shared<velmor::transport::PairingTokenStore>();
    std::shared_ptr<FrontPairingSocket> socket;
    std::shared_ptr<TypedPairingWindow> window;
    TypedPairingCode code;

    // The window is opened over the socket, and the socket then serves that window. When the
    // constructor returns, the door is open with one more pairing hold on it, which is what the
    // tests count from.
    explicit Pairing(AnywhereRig& r, std::uint8_t codeByte = 7,
                     std::shared_ptr<velmor::transport::TypedPairingVoruRegistering> voru = nullptr)
        : rig(r), code(codeOf(codeByte)) {
        socket = FrontPairingSocket::make(rig.loop.io.get_executor(), rig.anywhere, std::move(voru));
        TypedPairingWindow::Configuration configuration;
        configuration.bucketBurst = 100;
        window = rig.loop.await(TypedPairingWindow::open(
            rig.loop.io.get_executor(), code, tokens, socket,
            *velmor::transport::CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 0xF1)), "Studio",
            configuration));
        // With a registrar given, this step registers the code, and it needs the door to be open
        // by now.
        rig.loop.await(socket->serve(window));
    }
    ~Pairing() { close(); }
    // Skips a window that has ended, so an explicit close followed by the destructor closes only
    // once. The window shows its ending before the work of ending is done, so a skipped close does
    // not wait for that work either.
    void close() {
        if (!window->ending()) rig.loop.await(window->close(TypedPairingWindow::Ending::cancelled));
    }
    std::shared_ptr<UDPFront> front() { return rig.loop.await(socket->current()).first; }
    std::uint64_t generation() { return rig.loop.await(socket->current()).second.value(); }
    std::vector<std::uint8_t> knock(std::vector<TypedPairing::Candidate> candidates, const TypedPairingCode* other = nullptr) {
        return velmor::transport::TypedPairingClient::knock(other ? *other : code, velmor::protocol::RouterKind::none,
                                                          std::move(candidates), std::chrono::system_clock::now())
            ->datagram;
    }
};

// Records the codes registered with the rendezvous service and through which front door.
struct RecordingVoru final : velmor::transport::TypedPairingVoruRegistering {
    std::mutex lock;
    std::vector<std::shared_ptr<UDPFront>> registered;
    int unregistered = 0;
    asio::awaitable<void> registerKeys(const velmor::protocol::TypedPairingKeys&, std::shared_ptr<UDPFront> front) override {
        std::lock_guard guard(lock);
        registered.push_back(std::move(front));
        co_return;
    }
    // Takes a moment, as a call to the service does.
    asio::awaitable<void> unregisterKeys(const velmor::protocol::TypedPairingKeys&) override {
        // The count goes up only after these 50 ms, so a window end that did not wait for the
        // withdrawal would still find it at 0.
        asio::steady_timer call(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await call.async_wait(asio::use_awaitable);
        std::lock_guard guard(lock);
        ++unregistered;
    }
};

// Adds the window's drop counters whatever the reason: 0 means the window turned no knock away,
// and a rise of 1 means one more knock got as far as the window and was refused there.
std::int64_t droppedTotal(const TypedPairingWindow& window) {
    const auto d = window.dropped();
    return d.malformed + d.noLiveCode + d.routeTag + d.replay + d.rate + d.seal + d.clock + d.parse + d.notAdmitted;
}

}  // namespace

TEST(PairingReplyDetails, CandidatesInOriginOrderEachOnceAtMostTwelve) {
    std::vector<ReachEndpoint> tenIPv6;
    for (std::uint8_t i = 1; i <= 10; ++i) tenIPv6.push_back(v6(i, 4000));
    const std::vector<ReachEndpoint> fourLAN{v4(192, 168, 1, 2, 4000), v4(192, 168, 1, 3, 4000),
                                             v4(10, 0, 0, 2, 4000), v4(10, 0, 0, 3, 4000)};
    const auto mapped = globalV4(9, 40000);
    const auto reflected = globalV4(8, 41000);
    using Reflected = ReachReplyState::ReflectedState;
    const auto kind = velmor::protocol::RouterKind::endpointIndependent;

    struct Case {
        const char* name;
        // The rows below fill this in order: IPv6 endpoints, mapping, reflection, LAN endpoints
        // and a flag.
        ReachReplyState::Fields fields;
        std::vector<TypedPairing::MacCandidate> candidates;
        velmor::protocol::RouterKind kind;
    };
    std::vector<TypedPairing::MacCandidate> nine;
    for (int i = 0; i < 3; ++i) nine.push_back(mac(Origin::ipv6, tenIPv6[i]));
    nine.push_back(mac(Origin::routerMapping, mapped));
    nine.push_back(mac(Origin::reflected, reflected));
    for (const auto& e : fourLAN) nine.push_back(mac(Origin::lan, e));
    // Expected when the limit bites: 10 IPv6 + 1 mapping + 1 reflection = 12, so the LAN
    // endpoints, last in the order, drop out. The list above has 3 + 1 + 1 + 4 = 9 and loses
    // nothing.
    std::vector<TypedPairing::MacCandidate> twelve;
    for (const auto& e : tenIPv6) twelve.push_back(mac(Origin::ipv6, e));
    twelve.push_back(mac(Origin::routerMapping, mapped));
    twelve.push_back(mac(Origin::reflected, reflected));

    const std::vector<Case> cases{
        {"three IPv6, a mapping, a reflection and four LAN",
         {{tenIPv6.begin(), tenIPv6.begin() + 3}, mapped, Reflected{reflected, kind}, fourLAN, false}, nine, kind},
        {"ten IPv6 leave no room for LAN", {tenIPv6, mapped, Reflected{reflected, kind}, fourLAN, false}, twelve, kind},
        {"a reflection without an endpoint gives only its kind",
         {{}, std::nullopt, Reflected{std::nullopt, velmor::protocol::RouterKind::none}, {fourLAN[0]}, false},
         {mac(Origin::lan, fourLAN[0])},
         velmor::protocol::RouterKind::none},
        {"the same endpoint twice under one origin counts once; under another origin it stays",
         {{tenIPv6[0], tenIPv6[0]}, mapped, Reflected{mapped, kind}, {fourLAN[0], fourLAN[0]}, false},
         {mac(Origin::ipv6, tenIPv6[0]), mac(Origin::routerMapping, mapped), mac(Origin::reflected, mapped),
          mac(Origin::lan, fourLAN[0])},
         kind},
        {"nothing known", {}, {}, velmor::protocol::RouterKind::unknown},
    };
    for (const auto& c : cases) {
        const auto details = HostAnywhere::pairingReplyDetails(4000, c.fields);
        EXPECT_EQ(details.port, 4000) << c.name;
        EXPECT_EQ(details.mappingGranted, c.fields.mapping.has_value()) << c.name;
        EXPECT_EQ(details.routerKind, c.kind) << c.name;
        EXPECT_EQ(details.candidates, c.candidates) << c.name;
    }
}

// Reach is not turned on here, so the door's life hangs on the pairing holds alone: the first
// window opens it, two windows make the count 2, and the fall from 1 to 0 closes it.
TEST(FrontPairingSocket, WithReachOffTheDoorOpensForPairingAndTheLastHolderClosesIt) {
    AnywhereRig rig;
    Pairing first(rig, 1);
    auto front = first.front();
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), front);
    EXPECT_EQ(rig.loop.await(rig.anywhere->pairingHolds()), 1);
    EXPECT_TRUE(rig.loop.await(rig.server->frontQUICPort()));

    // A second window shares the door; a second begin of a socket changes nothing.
    Pairing second(rig, 2);
    EXPECT_EQ(second.front(), front);
    rig.loop.await(second.socket->beginPairing());
    EXPECT_EQ(rig.loop.await(rig.anywhere->pairingHolds()), 2);
    EXPECT_NE(first.generation(), second.generation());

    first.close();
    EXPECT_EQ(rig.loop.await(rig.anywhere->pairingHolds()), 1);
    EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), front);
    second.close();
    EXPECT_EQ(rig.loop.await(rig.anywhere->pairingHolds()), 0);
    EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), nullptr);
    EXPECT_EQ(rig.loop.await(rig.server->frontQUICPort()), std::nullopt);
    // Ended sockets give nothing back twice and never begin again; the count never goes below 0.
    rig.loop.await(first.socket->endPairing());
    rig.loop.await(first.socket->beginPairing());
    rig.loop.await(rig.anywhere->givePairingHoldBack());
    EXPECT_EQ(rig.loop.await(rig.anywhere->pairingHolds()), 0);
    EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), nullptr);
}

// With reach on, the door has a reason to stay besides the pairing holds, so the fall from 1 hold
// to 0 does not close it.
TEST(FrontPairingSocket, WithReachOnTheDoorStaysWhenPairingEnds) {
    AnywhereRig rig;
    const auto port = rig.loop.await(rig.anywhere->turnOn(std::nullopt));
    {
        Pairing pairing(rig);
        EXPECT_EQ(pairing.front()->port(), port);
        EXPECT_EQ(rig.loop.await(rig.anywhere->pairingHolds()), 1);
    }
    EXPECT_EQ(rig.loop.await(rig.anywhere->pairingHolds()), 0);
    ASSERT_NE(rig.loop.await(rig.anywhere->currentFront()), nullptr);
    EXPECT_TRUE(rig.status().isOn);
}

// Holding the transition lock from the test pins down one order of events: begin is called, end
// runs to completion, and only then can begin go on. The late begin has to notice the end and
// leave neither a hold nor an open door.
TEST(FrontPairingSocket, AnEndWhileTheDoorOpensGivesTheHoldBackAndClosesTheDoor) {
    AnywhereRig rig;
    auto socket = FrontPairingSocket::make(rig.loop.io.get_executor(), rig.anywhere, nullptr);
    // The controller is busy switching: the beginning waits for the lock while the end runs.
    rig.loop.await(rig.anywhere->beginTransition());
    auto begun = asio::co_spawn(rig.loop.io, socket->beginPairing(), asio::use_future);
    // Has to return while the test still holds the transition lock; an end that waited for that
    // lock would hang here, before endTransition is reached.
    rig.loop.await(socket->endPairing());
    rig.loop.await(rig.anywhere->endTransition());
    begun.get();
    EXPECT_EQ(rig.loop.await(rig.anywhere->pairingHolds()), 0);
    EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), nullptr);
    EXPECT_EQ(rig.loop.await(socket->current()).first, nullptr);
}

TEST(FrontPairingSocket, BeginAndEndTogetherLeaveNothingBehind) {
    AnywhereRig rig;
    for (int round = 0; round < 20; ++round) {
        // A new socket for each round, since one that has ended never begins again.
        auto socket = FrontPairingSocket::make(rig.loop.io.get_executor(), rig.anywhere, nullptr);
        auto begun = asio::co_spawn(rig.loop.io, socket->beginPairing(), asio::use_future);
        // The empty handlers put 0 to 19 extra entries in the loop's queue ahead of the end, so
        // that over the rounds it meets the begin at different points.
        for (int i = 0; i < round; ++i) asio::post(rig.loop.io, [] {});
        auto ended = asio::co_spawn(rig.loop.io, socket->endPairing(), asio::use_future);
        begun.get();
        ended.get();
        EXPECT_EQ(rig.loop.await(rig.anywhere->pairingHolds()), 0) << round;
        EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), nullptr) << round;
        EXPECT_EQ(rig.loop.await(rig.anywhere->pairingSocketCount()), 0u) << round;
    }
}

// A gate is given only when both the number and the generation of the admission match and the
// window is still open.
TEST(FrontPairingSocket, GatesOnlyForItsOwnAdmissionsWhileTheWindowLasts) {
    AnywhereRig rig;
    Pairing pairing(rig);
    const auto generation = pairing.generation();
    const auto details = rig.loop.await(pairing.socket->admitPairingPeers({quic(v6(9, 5000))}));
    ASSERT_TRUE(details);
    const PairingAdmissionID own{1, generation};
    EXPECT_EQ(details->port, pairing.front()->port());
    EXPECT_EQ(details->candidates.front(), mac(Origin::ipv6, v6(1, details->port)));

    const auto gate = rig.loop.await(pairing.socket->gate(own));
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->admission, own);
    EXPECT_EQ(gate->route, velmor::transport::TypedPairingRoute::internet);
    EXPECT_EQ(gate->window, pairing.window);
    EXPECT_NE(rig.loop.await(pairing.socket->gate(own))->key, gate->key);  // a fresh key each time

    struct Case {
        const char* name;
        PairingAdmissionID admission;
    };
    // Each ID differs from the admitted one in a single part: the first in the generation, the
    // second in the number.
    for (const Case& c : {Case{"another generation", {1, generation + 1}}, Case{"never admitted", {2, generation}}}) {
        EXPECT_FALSE(rig.loop.await(pairing.socket->gate(c.admission))) << c.name;
    }
    pairing.close();
    EXPECT_FALSE(rig.loop.await(pairing.socket->gate(own)));
    EXPECT_FALSE(rig.loop.await(pairing.socket->admitPairingPeers({quic(v6(9, 5001))})));
}

// The admission returns with the mapping already in its details. No mapper is passed to the rig,
// so its scripted router grants the request.
TEST(FrontPairingSocket, APublicIPv4PeerWaitsForTheRouterMappingBeforeTheDetails) {
    AnywhereRig rig;
    Pairing pairing(rig);
    const auto details = rig.loop.await(pairing.socket->admitPairingPeers({quic(globalV4(3, 5000))}));
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->mappingGranted);
    EXPECT_NE(std::find(details->candidates.begin(), details->candidates.end(),
                        mac(Origin::routerMapping, rig.router->external)),
              details->candidates.end());
    EXPECT_EQ(rig.loop.await(pairing.socket->macLANEndpoints()), (std::vector{v4(192, 168, 1, 2, details->port)}));
}

// A router that does not answer keeps sixteen handlers busy. The seventeenth knock carries a wrong
// code on purpose: had it reached the window it would count as dropped, so a total of 0 shows that
// it was discarded before.
TEST(FrontPairingSocket, TheSeventeenthKnockIsIgnoredWhileSixteenRun) {
    auto router = std::make_shared<SteppedRouter>();
    AnywhereRig rig(true, router);
    Pairing pairing(rig);
    auto front = pairing.front();
    Peer service;  // the rendezvous service relaying the phones' knocks
    front->setVoruEndpoints({service.endpoint()});

    // Sixteen knocks, each with a public IPv4 candidate: each handler waits for the router mapping.
    for (std::uint8_t i = 1; i <= 16; ++i) service.sendTo(pairing.knock({quic(globalV4(i, 5000))}), "127.0.0.1", front->port());
    ASSERT_TRUE(waitUntil([&] { return pairing.socket->knocksInFlight().count() == 16; }));

    // A seventeenth (with a wrong code) arrives while they run: it never reaches the window.
    const auto wrong = codeOf(99);
    service.sendTo(pairing.knock({quic(globalV4(17, 5000))}, &wrong), "127.0.0.1", front->port());
    // Waits for the door's own count, 16 + 1, since an ignored knock leaves no trace in the window
    // to wait for.
    ASSERT_TRUE(waitUntil([&] { return front->counters().received == 17; }));
    EXPECT_EQ(pairing.socket->knocksInFlight().count(), 16);

    // One handler ends (its mapping refused): its reply goes back through the service, and the next
    // knock is handled again.
    ASSERT_TRUE(waitUntil([&] { return router->held() >= 1; }));
    router->answerOne();
    ASSERT_TRUE(waitUntil([&] { return pairing.socket->knocksInFlight().count() == 15; }));
    const auto reply = service.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second.port(), front->port());
    EXPECT_EQ(droppedTotal(*pairing.window), 0);
    // A place is free again, so a knock with the same wrong code now gets to the window and raises
    // the total from 0 to 1.
    service.sendTo(pairing.knock({quic(globalV4(18, 5000))}, &wrong), "127.0.0.1", front->port());
    ASSERT_TRUE(waitUntil([&] { return droppedTotal(*pairing.window) == 1; }));

    // Must come before the close: the end of pairing waits for the knocks in flight, and handlers
    // are still waiting for the router.
    router->answerAll();
    ASSERT_TRUE(waitUntil([&] { return pairing.socket->knocksInFlight().count() == 0; }));
    pairing.close();
}

// A window that closes while a knock waits for the router mapping: the close returns only once that knock
// has been answered, so nothing of the pairing runs on after it.
TEST(FrontPairingSocket, TheEndOfPairingWaitsForTheKnocksBeingAnswered) {
    auto router = std::make_shared<SteppedRouter>();
    AnywhereRig rig(true, router);
    rig.loop.await(rig.anywhere->turnOn(std::nullopt));  // the door stays when pairing ends
    Pairing pairing(rig);
    auto front = pairing.front();
    Peer service;
    front->setVoruEndpoints({service.endpoint()});
    service.sendTo(pairing.knock({quic(globalV4(1, 5000))}), "127.0.0.1", front->port());
    ASSERT_TRUE(waitUntil([&] { return router->held() == 1; }));

    // Starts at -1, so a 0 at the end can only have been written after the close returned.
    std::atomic<int> inFlightWhenClosed{-1};
    // The count is read in the same coroutine, directly after the close returns. Read from the
    // test thread after closed.get(), it could be 0 because the knock had finished in between, and
    // the check would prove nothing.
    auto closed = asio::co_spawn(
        rig.loop.io,
        [](Pairing& p, std::atomic<int>& inFlight) -> asio::awaitable<void> {
            co_await p.window->close(TypedPairingWindow::Ending::cancelled);
            inFlight = p.socket->knocksInFlight().count();
        }(pairing, inFlightWhenClosed),
        asio::use_future);
    // Once the ending shows, the close is under way with the knock still parked. Answering the
    // router earlier could let the knock finish first and leave the close nothing to wait for.
    ASSERT_TRUE(waitUntil([&] { return pairing.window->ending().has_value(); }));
    router->answerAll();
    closed.get();
    EXPECT_EQ(inFlightWhenClosed, 0);
}

// A knock that finds the window's code replaced elsewhere ends the window; the end of pairing, which waits
// for the knocks being answered, does not wait for the very knock that ended it.
TEST(FrontPairingSocket, AKnockThatFindsTheCodeReplacedEndsThePairing) {
    AnywhereRig rig;
    Pairing pairing(rig);
    struct Other : velmor::transport::TypedTokenOwner {
        asio::awaitable<void> cancel() override { co_return; }
    };
    // The window was opened on this same token store, so this puts another owner's token in place
    // of its code.
    pairing.tokens->createTyped(std::vector<std::uint8_t>(16, 1), std::make_shared<Other>());
    auto front = pairing.front();
    Peer service;
    front->setVoruEndpoints({service.endpoint()});
    service.sendTo(pairing.knock({quic(v4(192, 168, 1, 20, 5000))}), "127.0.0.1", front->port());
    // Both have to hold: an end that waited for its own knock would keep the count at 1, and this
    // wait would run out.
    ASSERT_TRUE(waitUntil([&] {
        return pairing.window->ending() == TypedPairingWindow::Ending::tokenUsedElsewhere &&
               pairing.socket->knocksInFlight().count() == 0;
    }));
    // The window's ending is shown before its end gives the door's pairing hold back.
    EXPECT_TRUE(waitUntil([&] { return rig.loop.await(rig.anywhere->pairingHolds()) == 0; }));
}

TEST(FrontPairingSocket, TheCodeIsRegisteredOnceOnTheOpenDoorAndUnregisteredAtTheEnd) {
    AnywhereRig rig;
    auto voru = std::make_shared<RecordingVoru>();
    Pairing pairing(rig, 7, voru);
    // The constructor has served the window once already, so this second call must not add a
    // registration.
    rig.loop.await(pairing.socket->serve(pairing.window));
    ASSERT_EQ(voru->registered.size(), 1u);
    EXPECT_EQ(voru->registered[0], pairing.front());
    // The window's end returns once the code is withdrawn.
    pairing.close();
    {
        std::lock_guard guard(voru->lock);
        EXPECT_EQ(voru->unregistered, 1);
    }

    // Served before its door is open (the window never began on it): nothing to register.
    auto early = FrontPairingSocket::make(rig.loop.io.get_executor(), rig.anywhere, voru);
    rig.loop.await(early->serve(pairing.window));
    EXPECT_EQ(voru->registered.size(), 1u);
    rig.loop.await(early->endPairing());
    EXPECT_EQ(voru->unregistered, 1);
}

TEST(FrontPairingSocket, SwitchingOffDuringPairingKeepsTheDoorAndTheMappingOnlyAnIPv4PeerNeeds) {
    struct Case {
        const char* name;
        ReachEndpoint peer;
        bool mappingStays;
    };
    for (const Case& c : {Case{"an IPv6 peer", v6(9, 5000), false}, Case{"a public IPv4 peer", globalV4(3, 5000), true}}) {
        AnywhereRig rig;
        rig.loop.await(rig.anywhere->turnOn(std::nullopt));
        Pairing pairing(rig);
        ASSERT_TRUE(rig.loop.await(pairing.socket->admitPairingPeers({quic(c.peer)}))) << c.name;
        // Kept to compare by identity: after the switch the IPv4 peer must still have this same
        // mapping object, while the IPv6 peer must have a different one, though not null.
        const auto mapping = rig.loop.await(rig.anywhere->currentMapping());
        const auto front = pairing.front();

        // Reach goes off, but the window's hold keeps the same door open.
        rig.loop.await(rig.anywhere->turnOff());
        EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), front) << c.name;
        EXPECT_EQ(rig.loop.await(rig.anywhere->currentMapping()) == mapping, c.mappingStays) << c.name;
        EXPECT_NE(rig.loop.await(rig.anywhere->currentMapping()), nullptr) << c.name;
        EXPECT_TRUE(rig.router->released.empty()) << c.name;  // the IPv4 peer's mapping is still held

        // The window ends: the last hold closes the door now that reach is off.
        pairing.close();
        EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), nullptr) << c.name;
        EXPECT_EQ(rig.loop.await(rig.server->frontQUICPort()), std::nullopt) << c.name;
        // The release comes with the closing of the door and not with turnOff, as the list was
        // still empty after that.
        if (c.mappingStays) {
            EXPECT_EQ(rig.router->released.size(), 1u) << c.name;  // released with the door
        }
    }
}
