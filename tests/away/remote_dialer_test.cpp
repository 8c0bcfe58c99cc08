/*
 * Drives RemoteDialer through whole dials in virtual time and checks its report, its timeline and
 * what it sent. A test fills a DialSetup, and dialWith() wires the dialer to ScriptedIO,
 * ScriptedPoster and ScriptedRelay, which share one VirtualClock and log their calls with its
 * time. The dialer's datagrams go into ScriptedIO::send, which schedules the STUN or knock answer
 * back into the dialer's receiver. Since time moves by the clock's sleeps, the tests compare exact
 * milliseconds. The DialTargetsTest cases at the end call the dialer's static functions directly,
 * with no clock or I/O.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "kit/away/remote_dialer.hpp"
#include "kit/protocol/punch.hpp"
#include "kit/protocol/stun.hpp"
#include "tests/away/away_test_support.hpp"

namespace velmor::away {
namespace {

using namespace testing;
using Kind = KnockCandidate::Kind;
using Origin = KnockReply::Origin;
using Outcome = RemoteOutcome::Kind;

// The public ports equal the local ports that ScriptedIO::localPort returns, as with a router that
// keeps port numbers.
const ReachEndpoint phonePublic = endpoint({81, 2, 3, 4}, 40001);
const ReachEndpoint phonePublicVideo = endpoint({81, 2, 3, 4}, 40002);
const ReachEndpoint storedEndpoint = endpoint({93, 1, 1, 1}, 47860);

// What the rendezvous service and the host do in one scripted dial.
struct Script {
    bool stunAnswers = true;
    bool symmetric = false;       // B sees another port than A
    bool hostReplies = true;      // the host answers the UDP knock through address A
    std::uint64_t replyDelay = 0;  // milliseconds after the knock
    // In milliseconds and signed: a negative value puts the host behind the phone.
    std::int64_t hostSkew = 0;    // the host's wall clock minus the phone's
    std::vector<KnockReply::Candidate> replyCandidates{{Origin::reflected, hostPublic}};
};

struct Sent {
    std::uint64_t at;
    Bytes bytes;
    Kind from;
    ReachEndpoint to;
};

// Answers as both the rendezvous service and the host. It keeps a raw reference to the io_context
// and its delivery tasks capture this, so both must outlive the tasks; dialWith() drains the
// context before it returns for that reason.
class ScriptedIO : public RemoteDatagramIO {
public:
    ScriptedIO(asio::io_context& context, std::shared_ptr<VirtualClock> clock, Script script, protocol::ReachKey key)
        : context_(context), clock_(std::move(clock)), script_(std::move(script)), key_(std::move(key)) {}

    std::uint16_t localPort(Kind kind) override { return kind == Kind::quic ? 40001 : 40002; }
    bool supportsIPv6() const override { return ipv6; }
    void setReceiver(Receiver receiver) override { receiver_ = std::move(receiver); }
    void send(Bytes bytes, Kind from, const ReachEndpoint& to) override {
        // Logged before any answer is chosen, so datagrams that the script leaves unanswered can
        // be checked too.
        sent.push_back({clock_->elapsed(), bytes, from, to});
        // Datagrams are told apart by length alone: the STUN request length here, the knock
        // envelope length below. Anything else, such as a punch, is logged and gets no answer.
        if (bytes.size() == protocol::Stun::requestLength && script_.stunAnswers) {
            ReachEndpoint mapped = from == Kind::quic ? phonePublic : phonePublicVideo;
            // Two different mappings for one socket are what marks a router as symmetric. Address
            // B reports the quic socket at 40101 where A reports 40001.
            if (script_.symmetric && to == voruB) mapped = *ReachEndpoint::make(mapped.address(), mapped.port() + 100);
            // Bytes 8 to 19 of a STUN header are the transaction ID, which the response has to
            // repeat to be matched with its request.
            const auto transaction = std::span<const std::uint8_t>(bytes).subspan(8, 12);
            deliverLater(0, RemoteDatagram{from, to, protocol::Stun::response(transaction, mapped)});
        }
        if (bytes.size() == protocol::KnockEnvelope::length && to == voruA && script_.hostReplies) {
            KnockReply reply;
            reply.routerKind = RouterKind::endpointIndependent;
            reply.candidates = script_.replyCandidates;
            // The sum is done in signed arithmetic because hostSkew may be negative, such as
            // -121,000, and is then turned back into the unsigned wall time that sealReply takes.
            const auto wall = static_cast<std::uint64_t>(static_cast<std::int64_t>(clock_->now().wallMillis) +
                                                         script_.hostSkew);
            deliverLater(script_.replyDelay, RemoteDatagram{Kind::quic, voruA, sealReply(key_, bytes, reply, wall)});
        }
    }
    void deliverLater(std::uint64_t millis, RemoteDatagram datagram) {
        // The lambda is handed over uncalled, so co_spawn keeps it and its captured datagram alive
        // until the coroutine ends.
        asio::co_spawn(context_, [this, millis, datagram]() -> asio::awaitable<void> {
            if (millis > 0) co_await clock_->sleep(std::chrono::milliseconds(millis));
            // The receiver is looked up at delivery time, so a datagram that falls due when none
            // is set is dropped.
            if (receiver_) receiver_(datagram);
        }, asio::detached);
    }
    std::vector<Sent> sentOf(std::size_t length) const {
        std::vector<Sent> found;
        for (const auto& s : sent) if (s.bytes.size() == length) found.push_back(s);
        return found;
    }

    // Read through supportsIPv6(); dialWith() sets it before the dialer is made.
    bool ipv6 = true;
    std::vector<Sent> sent;

private:
    asio::io_context& context_;
    std::shared_ptr<VirtualClock> clock_;
    Script script_;
    protocol::ReachKey key_;
    Receiver receiver_;
};

struct AttemptCall {
    std::uint64_t at;
    std::vector<RemoteTarget> targets;
    std::uint64_t millis;
};

// Gives the same answer to every post after a fixed delay. The start time is logged before the
// sleep, so a post that is cancelled or times out still shows in posts.
class ScriptedPoster : public KnockPoster {
public:
    ScriptedPoster(std::shared_ptr<VirtualClock> clock, KnockPostResult answer, std::uint64_t delay)
        : clock_(std::move(clock)), answer_(std::move(answer)), delay_(delay) {}
    asio::awaitable<KnockPostResult> post(Bytes knock, std::string region) override {
        posts.emplace_back(clock_->elapsed(), region);
        last = knock;
        co_await clock_->sleep(std::chrono::milliseconds(delay_));
        co_return answer_;
    }
    std::vector<std::pair<std::uint64_t, std::string>> posts;
    Bytes last;

private:
    std::shared_ptr<VirtualClock> clock_;
    KnockPostResult answer_;
    std::uint64_t delay_;
};

class ScriptedRelay : public RelayProvider {
public:
    ScriptedRelay(std::shared_ptr<VirtualClock> clock, bool gives, std::uint64_t delay = 0)
        : clock_(std::move(clock)), gives_(gives), delay_(delay) {}
    asio::awaitable<std::optional<RelayAllocation>> allocate() override {
        asked.push_back(clock_->elapsed());
        // With no delay the allocation completes without suspending, so the relay path takes no
        // virtual time of its own.
        if (delay_ > 0) co_await clock_->sleep(std::chrono::milliseconds(delay_));
        if (!gives_) co_return std::nullopt;
        protocol::KnockRelayBlock block;
        block.macQuicPort = 3000;
        block.macVideoPort = 3001;
        block.addresses = {address({100, 1, 1, 1})};
        co_return RelayAllocation{block, endpoint({100, 1, 1, 1}, 4000), endpoint({100, 1, 1, 1}, 4001)};
    }
    std::vector<std::uint64_t> asked;

private:
    std::shared_ptr<VirtualClock> clock_;
    bool gives_;
    std::uint64_t delay_;
};

struct Run {
    RemoteReport report;
    std::vector<AttemptCall> attempts;
    std::shared_ptr<ScriptedIO> io;
    // Set when dial() returned. Comparing it with stoppedAt shows whether stopping the dialer took
    // any virtual time.
    std::uint64_t endedAt = 0;
    std::uint64_t stoppedAt = 0;  // when the owner's stop of the dialer returned
    std::size_t leftSleeping = 0;  // sleeps still waiting then
};

// The defaults describe a dial where reflection works and the host replies at once but no attempt
// connects, which ends as "blocked". A test states just what differs from that.
struct DialSetup {
    Script script;
    std::set<RemotePath> connects;  // paths whose attempt succeeds
    bool withPoster = false;
    KnockPostResult postAnswer = KnockPostResult::noReply();
    std::uint64_t postDelay = 0;
    // Three cases: empty leaves request.relay unset, false gives a provider that returns no
    // allocation, and true gives one that allocates.
    std::optional<bool> relayGives;  // none: no relay provider
    std::uint64_t relayDelay = 0;
    bool relayAtOnce = false;
    bool stored = false;
    bool noRegions = false;
    bool phoneIPv6 = false;
    bool ioIPv6 = true;
    std::optional<std::uint64_t> cancelAt;  // the caller cancels the dial then (virtual milliseconds)
};

// Runs one dial to its end, stops the dialer and collects what happened. The coroutines capture
// this function's locals by reference, so it must not return while any of them is pending. The out
// pointers receive null when the setup asked for no poster or relay.
Run dialWith(const DialSetup& setup, std::shared_ptr<ScriptedPoster>* posterOut = nullptr,
             std::shared_ptr<ScriptedRelay>* relayOut = nullptr) {
    asio::io_context context;
    auto clock = std::make_shared<VirtualClock>();
    Run run;
    run.io = std::make_shared<ScriptedIO>(context, clock, setup.script, testKey());
    run.io->ipv6 = setup.ioIPv6;
    // The timings are the defaults, so the milliseconds the tests expect are the dialer's default
    // schedule.
    auto dialer = RemoteDialer::make(context.get_executor(), run.io, RemoteTimings{}, clock->reader(), clock->sleeper());

    std::vector<VoruRegion> meets;
    if (!setup.noRegions) meets.push_back(VoruRegion{"region1", voruA, voruB});
    std::vector<ReachAddress> phone{address({10, 88, 0, 2})};
    if (setup.phoneIPv6) phone.push_back(globalV6(5));
    RemoteRequest request(testKey(), ClientReachInfo{}, meets, phone);
    // The second endpoint is a private address, which a remote dial must leave out.
    if (setup.stored) request.stored = {storedEndpoint, endpoint({192, 168, 1, 9}, 47860)};
    std::shared_ptr<ScriptedPoster> poster;
    if (setup.withPoster) {
        poster = std::make_shared<ScriptedPoster>(clock, setup.postAnswer, setup.postDelay);
        request.poster = poster;
    }
    std::shared_ptr<ScriptedRelay> relay;
    if (setup.relayGives) {
        relay = std::make_shared<ScriptedRelay>(clock, *setup.relayGives, setup.relayDelay);
        request.relay = relay;
    }
    request.relayAtOnce = setup.relayAtOnce;

    // An attempt succeeds at once with the first target whose path is in connects. Otherwise it
    // sleeps for the whole limit it was given, so a failed attempt moves the virtual clock by
    // exactly that limit.
    RemoteDialer::Attempt attempt = [&](std::vector<RemoteTarget> targets,
                                        std::chrono::nanoseconds limit) -> asio::awaitable<std::optional<RemoteTarget>> {
        run.attempts.push_back({clock->elapsed(), targets, RemoteTimings::millis(limit)});
        for (const auto& t : targets) {
            if (setup.connects.contains(t.path)) co_return t;
        }
        co_await clock->sleep(limit);
        co_return std::nullopt;
    };
    // Bound to the dialing coroutine through its slot below, and declared first so that it
    // outlives that coroutine.
    asio::cancellation_signal cancel;
    if (setup.cancelAt) {
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
            co_await clock->sleep(std::chrono::milliseconds(*setup.cancelAt));
            cancel.emit(asio::cancellation_type::terminal);
        }, asio::detached);
    }
    bool done = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        // By default an Asio coroutine throws at its next co_await once it has been cancelled.
        // That would skip stop() and leave done false.
        co_await asio::this_coro::throw_if_cancelled(false);  // a cancelled owner still stops its dialer
        run.report = co_await dialer->dial(request, attempt);
        run.endedAt = clock->elapsed();
        co_await dialer->stop();  // as the dialer's owner does
        run.stoppedAt = clock->elapsed();
        done = true;
    }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    EXPECT_TRUE(clock->runUntil(context, [&] { return done; }));
    // Must be read before the drain below, which would let leftover sleeps run out and hide them.
    run.leftSleeping = clock->sleeping();
    // The condition stays false and the limit is the largest value, so this runs on past the end
    // of the dial. Work that outlived the dial shows up in the logs with its late time.
    clock->runUntil(context, [] { return false; }, ~std::uint64_t{0});  // let every started task finish
    if (posterOut) *posterOut = poster;
    if (relayOut) *relayOut = relay;
    return run;
}

// The timeline is: UDP knock at 0, HTTPS post at 1,000, stored endpoints from 1,500 to 3,000, then
// the relay at 3,000 with 5,000 ms for its attempt.
TEST(RemoteDialerTest, DefaultTimelineWhenTheHostAnswersNothing) {
    DialSetup setup;
    setup.script.hostReplies = false;
    setup.withPoster = true;
    setup.stored = true;
    setup.relayGives = true;
    std::shared_ptr<ScriptedPoster> poster;
    std::shared_ptr<ScriptedRelay> relay;
    const auto run = dialWith(setup, &poster, &relay);

    const auto knocks = run.io->sentOf(protocol::KnockEnvelope::length);
    ASSERT_EQ(knocks.size(), 2u);  // the UDP knock at once and the relay knock; the third went over HTTPS
    EXPECT_EQ(knocks[0].at, 0u);
    EXPECT_EQ(knocks[0].to, voruA);
    ASSERT_EQ(poster->posts.size(), 1u);
    EXPECT_EQ(poster->posts[0], std::make_pair(std::uint64_t{1000}, std::string("region1")));
    ASSERT_EQ(run.attempts.size(), 2u);
    EXPECT_EQ(run.attempts[0].at, 1500u);
    // The attempt fails by using up its limit, and 1,500 + 1,500 gives the 3,000 at which the
    // relay is asked.
    EXPECT_EQ(run.attempts[0].millis, 1500u);
    ASSERT_EQ(run.attempts[0].targets.size(), 1u);  // the private stored endpoint is ignored
    EXPECT_EQ(run.attempts[0].targets[0], RemoteTarget(RemotePath::stored, storedEndpoint));
    ASSERT_EQ(relay->asked.size(), 1u);
    EXPECT_EQ(relay->asked[0], 3000u);
    EXPECT_EQ(run.attempts[1].at, 3000u);
    EXPECT_EQ(run.attempts[1].millis, 5000u);
    EXPECT_EQ(run.attempts[1].targets[0].path, RemotePath::relay);
    EXPECT_EQ(knocks.back().at, 3000u);  // the relay knock
    // Counts the HTTPS post together with the two UDP knocks.
    EXPECT_EQ(run.report.knocksSent, 3);
    EXPECT_EQ(run.report.outcome.kind, Outcome::noReply);
    EXPECT_EQ(run.report.logLine(),
              "outcome=noReply knocks=3 reply=false phoneRouter=endpointIndependent macRouter=none skew=0 "
              "tried=[stored=no,relay=no]");
}

struct OutcomeRow {
    const char* name;
    DialSetup setup;
    const char* line;
};

// Builds a setup from the defaults plus one change, so that a table row can hold it as a single
// expression.
DialSetup with(auto change) {
    DialSetup s;
    change(s);
    return s;
}

// Compares the whole log line, so the outcome, the knock count, both router kinds, the skew flag
// and the paths tried are checked together for each row.
TEST(RemoteDialerTest, OutcomeTable) {
    // A symmetric phone router without IPv6 has nothing to offer, so no knock is sent. A relay
    // adds a second knock when it gives an allocation and none when it fails. A reply 121 seconds
    // off is reported as skew=1 with reply=false. The tried list is not in order of time: in the
    // last row punched stands before stored, although the stored attempt had already failed when
    // punching connected and ended the dial.
    const OutcomeRow rows[] = {
        {"no regions", with([](DialSetup& s) { s.noRegions = true; }),
         "outcome=voruUnreachable knocks=0 reply=false phoneRouter=unknown macRouter=none skew=0 tried=[]"},
        {"nothing answers reflection", with([](DialSetup& s) { s.script.stunAnswers = false; }),
         "outcome=voruUnreachable knocks=0 reply=false phoneRouter=unknown macRouter=none skew=0 tried=[]"},
        {"symmetric without IPv6", with([](DialSetup& s) { s.script.symmetric = true; }),
         "outcome=noCandidates knocks=0 reply=false phoneRouter=symmetric macRouter=none skew=0 tried=[]"},
        {"punched", with([](DialSetup& s) { s.connects = {RemotePath::punched}; }),
         "outcome=connected(punched) knocks=1 reply=true phoneRouter=endpointIndependent "
         "macRouter=endpointIndependent skew=0 tried=[punched=ok]"},
        {"blocked", with([](DialSetup&) {}),
         "outcome=blocked knocks=1 reply=true phoneRouter=endpointIndependent macRouter=endpointIndependent skew=0 "
         "tried=[punched=no]"},
        {"blocked then relay", with([](DialSetup& s) { s.relayGives = true; s.connects = {RemotePath::relay}; }),
         "outcome=connected(relay) knocks=2 reply=true phoneRouter=endpointIndependent "
         "macRouter=endpointIndependent skew=0 tried=[punched=no,relay=ok]"},
        {"blocked, relay fails", with([](DialSetup& s) { s.relayGives = false; }),
         "outcome=blocked knocks=1 reply=true phoneRouter=endpointIndependent macRouter=endpointIndependent skew=0 "
         "tried=[punched=no,relay=no]"},
        {"skewed reply", with([](DialSetup& s) { s.script.hostSkew = -121'000; }),
         "outcome=clockSkew knocks=1 reply=false phoneRouter=endpointIndependent macRouter=none skew=1 tried=[]"},
        {"no reply", with([](DialSetup& s) { s.script.hostReplies = false; }),
         "outcome=noReply knocks=1 reply=false phoneRouter=endpointIndependent macRouter=none skew=0 tried=[]"},
        {"stored connects", with([](DialSetup& s) { s.script.hostReplies = false; s.stored = true; s.connects = {RemotePath::stored}; }),
         "outcome=connected(stored) knocks=1 reply=false phoneRouter=endpointIndependent macRouter=none skew=0 "
         "tried=[stored=ok]"},
        {"relay at once", with([](DialSetup& s) { s.relayGives = true; s.relayAtOnce = true; s.connects = {RemotePath::relay}; }),
         "outcome=connected(relay) knocks=2 reply=true phoneRouter=endpointIndependent macRouter=none skew=0 "
         "tried=[relay=ok]"},
        {"relay at once fails, reply raced, relay not again",
         with([](DialSetup& s) { s.relayGives = false; s.relayAtOnce = true; }),
         "outcome=blocked knocks=1 reply=true phoneRouter=endpointIndependent macRouter=endpointIndependent skew=0 "
         "tried=[punched=no,relay=no]"},
        {"late reply still raced after stored",
         with([](DialSetup& s) { s.script.replyDelay = 2000; s.stored = true; s.connects = {RemotePath::punched}; }),
         "outcome=connected(punched) knocks=1 reply=true phoneRouter=endpointIndependent "
         "macRouter=endpointIndependent skew=0 tried=[punched=ok,stored=no]"},
    };
    for (const auto& row : rows) {
        const auto run = dialWith(row.setup);
        EXPECT_EQ(run.report.logLine(), row.line) << row.name;
    }
}

// Whatever phase a dial is in when its caller cancels it, it returns at that instant, and once the owner's
// stop of the dialer has returned nothing it started (STUN queries, the knock's wait, HTTPS posts, the
// attempt, punch bursts) still waits.
TEST(RemoteDialerTest, ACancelledDialEndsAtOnceWithNothingLeftWaiting) {
    // The post starts at 1,000 and would answer at 6,000, so the dial is still busy at each of the
    // three times used below: 1,200 is before the stored attempt, 2,000 is during it and 3,500 is
    // after it.
    const auto silentHost = [](std::uint64_t cancelAt) {
        return with([=](DialSetup& s) {
            s.script.hostReplies = false;
            s.withPoster = true;
            s.postDelay = 5000;
            s.stored = true;
            s.cancelAt = cancelAt;
        });
    };
    // One row for each kind of wait. The cancel at 60 ms falls between the punch bursts at 50 and
    // 150, so a burst is still due when the dial is cancelled.
    const struct {
        const char* phase;
        DialSetup setup;
    } rows[] = {
        {"reflecting, nothing answers", with([](DialSetup& s) {
             s.script.stunAnswers = false;
             s.cancelAt = 500;
         })},
        {"waiting for a reply, the HTTPS post under way", silentHost(1200)},
        {"trying the stored endpoints", silentHost(2000)},
        {"waiting for the HTTPS post's answer", silentHost(3500)},
        {"racing the reply's targets while punching", with([](DialSetup& s) { s.cancelAt = 60; })},
        {"asking the relay", with([](DialSetup& s) {
             s.script.hostReplies = false;
             s.relayGives = true;
             // An hour, so the dial is still waiting for the allocation when the cancel comes at
             // 4,000.
             s.relayDelay = 3'600'000;
             s.cancelAt = 4000;
         })},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.phase);
        const auto run = dialWith(row.setup);
        // Virtual time allows an exact comparison: a dial that waited for any further sleep would
        // end later.
        EXPECT_EQ(run.endedAt, *row.setup.cancelAt);
        EXPECT_EQ(run.stoppedAt, *row.setup.cancelAt);
        EXPECT_EQ(run.leftSleeping, 0u);
        // dialWith() has drained the context by now, so a punch burst or knock that survived the
        // cancel would appear here with a later time.
        for (const auto& sent : run.io->sent) EXPECT_LE(sent.at, *row.setup.cancelAt);
    }
}

TEST(RemoteDialerTest, ReplyCarriedBackOverHTTPS) {
    // The host answers only through the HTTPS knock: the poster returns the sealed reply at 4 s.
    asio::io_context context;
    auto clock = std::make_shared<VirtualClock>();
    Script script;
    script.hostReplies = false;
    auto io = std::make_shared<ScriptedIO>(context, clock, script, testKey());
    auto dialer = RemoteDialer::make(context.get_executor(), io, RemoteTimings{}, clock->reader(), clock->sleeper());
    // Seals its reply against the knock it was handed, since the dialer has to match the two. The
    // dialer posts at 1,000 and the sleep adds 3,000, which gives the 4,000 checked at the end.
    struct ReplyingPoster : KnockPoster {
        std::shared_ptr<VirtualClock> clock;
        asio::awaitable<KnockPostResult> post(Bytes knock, std::string) override {
            co_await clock->sleep(std::chrono::seconds(3));
            KnockReply reply;
            reply.candidates = {{Origin::reflected, hostPublic}};
            co_return KnockPostResult::reply(sealReply(testKey(), knock, reply, clock->now().wallMillis));
        }
    };
    auto poster = std::make_shared<ReplyingPoster>();
    poster->clock = clock;
    RemoteRequest request(testKey(), ClientReachInfo{}, {VoruRegion{"region1", voruA, voruB}}, {address({10, 88, 0, 2})});
    request.poster = poster;
    std::optional<RemoteReport> report;
    std::uint64_t raced = 0;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        report = co_await dialer->dial(request, [&](std::vector<RemoteTarget> t, std::chrono::nanoseconds)
                                                   -> asio::awaitable<std::optional<RemoteTarget>> {
            // Records when the reply's targets are tried. No stored endpoint or relay is
            // configured, so no other attempt can set this value.
            raced = clock->elapsed();
            co_return t.front();
        });
    }, asio::detached);
    ASSERT_TRUE(clock->runUntil(context, [&] { return report.has_value(); }));
    // The tasks hold references to locals of this test, so they have to finish before it returns.
    clock->runUntil(context, [] { return false; }, ~std::uint64_t{0});
    // A candidate that the host reports as reflected is dialed as a punched target.
    EXPECT_EQ(report->outcome, RemoteOutcome::connected(RemoteTarget(RemotePath::punched, hostPublic)));
    EXPECT_EQ(raced, 4000u);
}

// Both providers would take an hour, so the dial can end early just by the dialer's own limits.
TEST(RemoteDialerTest, ProvidersThatNeverAnswerAreBounded) {
    DialSetup setup;
    setup.script.hostReplies = false;
    setup.withPoster = true;
    setup.postDelay = 3'600'000;  // an hour
    setup.relayGives = true;
    setup.relayDelay = 3'600'000;
    const auto run = dialWith(setup);
    EXPECT_EQ(run.report.outcome.kind, Outcome::noReply);  // the time-outs count as no answer, reflection answered
    EXPECT_EQ(run.endedAt, 1000u + 6000u + 5000u);         // post limit from 1 s, then the relay's attempt time
    // A relay that gave no allocation in time still counts as tried and failed.
    EXPECT_EQ(run.report.tried.at(RemotePath::relay), false);
}

// The date of an HTTPS answer is used even when that answer carries no reply, so a wrong phone
// clock can be told from a silent host.
TEST(RemoteDialerTest, ClockSkewFromTheHTTPSAnswersDate) {
    DialSetup setup;
    setup.script.hostReplies = false;
    setup.withPoster = true;
    setup.postAnswer = KnockPostResult::noReply();
    setup.postAnswer.date = noon + 180'000;  // the phone is three minutes behind
    EXPECT_EQ(dialWith(setup).report.outcome.kind, Outcome::clockSkew);
    // A difference of 100 seconds is tolerated, so the outcome falls back to noReply.
    setup.postAnswer.date = noon + 100'000;
    EXPECT_EQ(dialWith(setup).report.outcome.kind, Outcome::noReply);
}

// Reflection, knock and reply take no virtual time here, so punching starts at 0. Nothing
// connects, which leaves time for the later bursts.
TEST(RemoteDialerTest, PunchesAtTheOffsets) {
    DialSetup setup;
    const auto run = dialWith(setup);
    std::vector<std::pair<std::uint64_t, Kind>> punches;
    for (const auto& s : run.io->sent) {
        if (protocol::Punch::isPunch(s.bytes)) {
            EXPECT_EQ(s.to, hostPublic);
            punches.emplace_back(s.at, s.from);
        }
    }
    // Three bursts of two datagrams each; the checks below read the first of each pair, at 0, 50
    // and 150 ms.
    ASSERT_EQ(punches.size(), 6u);
    EXPECT_EQ(punches[0].first, 0u);
    EXPECT_EQ(punches[2].first, 50u);
    EXPECT_EQ(punches[4].first, 150u);
}

// Phone and host both have a global IPv6 address here, so it is the missing IPv6 socket alone that
// must remove the IPv6 target.
TEST(RemoteDialerTest, DeviceWithoutIPv6SocketsOffersNoIPv6) {
    DialSetup setup;
    setup.phoneIPv6 = true;
    setup.ioIPv6 = false;
    setup.script.replyCandidates = {{Origin::ipv6, v6(1, 47860)}, {Origin::reflected, hostPublic}};
    const auto run = dialWith(setup);
    ASSERT_EQ(run.attempts.size(), 1u);
    ASSERT_EQ(run.attempts[0].targets.size(), 1u);
    EXPECT_EQ(run.attempts[0].targets[0].path, RemotePath::punched);
}

// --- Candidates and targets ----------------------------------------------------------------------------

RemoteDialer::Reflected reflected(std::optional<ReachEndpoint> quic, std::optional<ReachEndpoint> video,
                                  RouterKind kind = RouterKind::endpointIndependent) {
    // A socket without an endpoint gets no entry in mapped, the same as one whose reflection went
    // unanswered.
    RemoteDialer::Reflected r;
    if (quic) r.mapped.emplace(Kind::quic, *quic);
    if (video) r.mapped.emplace(Kind::video, *video);
    r.kind = kind;
    return r;
}

TEST(DialTargetsTest, CandidateTable) {
    // The local ports matter for IPv6, where a candidate is the phone's own address with the
    // socket's local port.
    const std::map<Kind, std::uint16_t> ports{{Kind::quic, 40001}, {Kind::video, 40002}};
    // One more than is used: at most three IPv6 addresses are offered, each for both sockets,
    // which gives 6 and not 8.
    const std::vector<ReachAddress> fourV6{globalV6(1), globalV6(2), globalV6(3), globalV6(4)};
    // The private IPv4 address adds nothing, so the count is 2 reflected plus 3 times 2 for IPv6,
    // which is 8.
    const std::vector<ReachAddress> threeV6{address({10, 0, 0, 2}), globalV6(1), globalV6(2), globalV6(3)};
    struct Case {
        const char* name;
        RemoteDialer::Reflected reflected;
        std::vector<ReachAddress> phone;
        std::map<Kind, std::uint16_t> ports;
        std::size_t count;
    };
    const Case cases[] = {
        {"symmetric: none reflected", reflected(phonePublic, phonePublicVideo, RouterKind::symmetric), {}, ports, 0},
        {"4 global IPv6 give 6", reflected(std::nullopt, std::nullopt), fourV6, ports, 6},
        {"2 reflected and 3 IPv6 give 8", reflected(phonePublic, phonePublicVideo), threeV6, ports, 8},
        {"one public endpoint for both sockets gives 1", reflected(phonePublic, phonePublic), {}, ports, 1},
        {"shared address not offered", reflected(endpoint({100, 64, 1, 1}, 4000), std::nullopt), {}, ports, 0},
        {"port 0 gives no IPv6 for that socket", reflected(std::nullopt, std::nullopt), fourV6,
         {{Kind::quic, 0}, {Kind::video, 40002}}, 3},
    };
    for (const auto& c : cases) {
        const auto made = RemoteDialer::candidates(c.reflected, c.phone, c.ports);
        EXPECT_EQ(made.size(), c.count) << c.name;
    }
    // The order is reflected endpoints first, then the IPv6 addresses for quic, then the same
    // addresses for video. That puts the first video IPv6 candidate at index 2 + 3 = 5.
    const auto eight = RemoteDialer::candidates(reflected(phonePublic, phonePublicVideo), threeV6, ports);
    EXPECT_EQ(eight[0], (KnockCandidate{Kind::quic, phonePublic}));
    EXPECT_EQ(eight[1], (KnockCandidate{Kind::video, phonePublicVideo}));
    EXPECT_EQ(eight[2], (KnockCandidate{Kind::quic, v6(1, 40001)}));
    EXPECT_EQ(eight[5], (KnockCandidate{Kind::video, v6(1, 40002)}));
    const auto one = RemoteDialer::candidates(reflected(phonePublic, phonePublic), {}, ports);
    // When both sockets map to one endpoint, the quic entry is the one kept.
    EXPECT_EQ(one[0].kind, Kind::quic);
}

// Stored endpoints can come from the request's own list and from the addresses in the host's reach
// info.
TEST(DialTargetsTest, StoredTargets) {
    protocol::ReachInfo info;
    info.isOn = true;
    info.port = 47860;
    const auto g = globalV6(9);
    protocol::ReachInfo::IPv6Address bytes{};
    std::copy(g.bytes().begin(), g.bytes().end(), bytes.begin());
    info.ipv6Addresses = {bytes};
    RemoteRequest request(testKey(), ClientReachInfo(info), {}, {address({10, 0, 0, 2})});
    // The last entry is the same endpoint as the reach info's IPv6 address with its port, so it
    // must not be listed twice.
    request.stored = {storedEndpoint, endpoint({192, 168, 1, 1}, 5), storedEndpoint, v6(9, 47860)};
    auto made = RemoteDialer::storedTargets(request);
    ASSERT_EQ(made.size(), 2u);  // private ignored, repeats dropped
    request.phoneAddresses.push_back(globalV6(1));
    request.stored.push_back(endpoint({93, 1, 1, 2}, 1));
    request.stored.push_back(endpoint({93, 1, 1, 3}, 1));
    made = RemoteDialer::storedTargets(request);
    // The two public endpoints just added join the earlier two. The reach info's IPv6 address adds
    // no fifth, as it repeats a stored one.
    ASSERT_EQ(made.size(), 4u);
    for (const auto& t : made) EXPECT_EQ(t.path, RemotePath::stored);
}

// A host's LAN address is tried when the phone has an address in the same /24, here 192.168.1.x.
// The last candidate claims to be reflected but is private, so it yields no target in any case.
TEST(DialTargetsTest, ReplyTargetsWithTheSlash24Rule) {
    KnockReply reply;
    reply.candidates = {{Origin::lan, endpoint({192, 168, 1, 20}, 47860)},
                        {Origin::reflected, hostPublic},
                        {Origin::ipv6, v6(1, 47860)},
                        {Origin::routerMapping, endpoint({198, 18, 0, 2}, 47861)},
                        {Origin::reflected, endpoint({10, 1, 1, 1}, 47860)}};
    struct Case {
        const char* name;
        std::vector<ReachAddress> phone;
        RouterKind kind;
        std::vector<RemotePath> paths;
    };
    // The paths are compared in order: ipv6, routerMapping, punched, lan, whatever the order in
    // the reply. IPv6 needs a global IPv6 address on the phone, and a symmetric phone router drops
    // the punched target but keeps the others.
    const Case cases[] = {
        {"same /24", {address({192, 168, 1, 7})}, RouterKind::none,
         {RemotePath::routerMapping, RemotePath::punched, RemotePath::lan}},
        {"other /24", {address({192, 168, 2, 7})}, RouterKind::none, {RemotePath::routerMapping, RemotePath::punched}},
        {"phone IPv6", {globalV6(3)}, RouterKind::none, {RemotePath::ipv6, RemotePath::routerMapping, RemotePath::punched}},
        {"symmetric", {address({192, 168, 1, 7})}, RouterKind::symmetric, {RemotePath::routerMapping, RemotePath::lan}},
    };
    for (const auto& c : cases) {
        std::vector<RemotePath> paths;
        for (const auto& t : RemoteDialer::targets(reply, c.phone, c.kind)) paths.push_back(t.path);
        EXPECT_EQ(paths, c.paths) << c.name;
    }
    // Without candidates there is nothing to dial, even for a phone on the host's own subnet.
    EXPECT_TRUE(RemoteDialer::targets(KnockReply{}, {address({192, 168, 1, 7})}, RouterKind::none).empty());
}

}  // namespace
}  // namespace velmor::away
