// Typed pairing from away on the device: the carrier over scripted rendezvous posts, the plan's rules,
// and the finder over a real client front on loopback whose public sends are recorded instead of sent.

#include <gtest/gtest.h>

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/away/typed_pairing_front_finder.hpp"
#include "kit/away/typed_pairing_plan.hpp"
#include "kit/away/typed_pairing_remote.hpp"
#include "kit/protocol/punch.hpp"
#include "tests/away/away_test_support.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::away {
namespace {

using namespace std::chrono_literals;
using testing::address;
using testing::endpoint;
using transport::TypedPairingClient;
using transport::TypedPairingFind;
using transport::TypedPairingKnockAnswer;
using Runner = transport::wiring::testing::Runner;
using Kind = KnockCandidate::Kind;
using CandidateKind = protocol::TypedPairing::CandidateKind;
using MacOrigin = protocol::TypedPairing::MacCandidateOrigin;
using protocol::PairingKnock;
using protocol::PairingKnockReply;
using protocol::TypedPairingCode;
using protocol::TypedPairingKeys;

// The fake host and the finder both derive their keys from this one code, which is why a reply
// sealed in hostReply can be opened on the device side.
const auto code = *TypedPairingCode::fromBytes(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
// A fixed wall clock, so the time stamps in knocks and replies compare the same on each run. In
// milliseconds, as hostReply writes it, this is 1'800'000'000'000.
const auto wallNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

protocol::TypedPairing::Endpoint pairingEndpoint(const ReachEndpoint& e) { return protocol::TypedPairing::Endpoint(e); }

// The host's sealed answer to a knock datagram, answering the nonce given (the knock's own when none).
std::vector<std::uint8_t> hostReply(std::span<const std::uint8_t> knock, std::vector<protocol::TypedPairing::MacCandidate> candidates,
                                    std::chrono::system_clock::time_point sentAt,
                                    std::optional<PairingKnock::Nonce> answering = std::nullopt) {
    // The keys come from the shared code and not from the datagram, so a knock made for another
    // code would still get a reply sealed for this one.
    const TypedPairingKeys keys(code);
    // The header is readable without the keys, and only its nonce is used here. The knock must
    // parse even when another nonce is given, because value_or evaluates header->nonce in both
    // cases.
    const auto header = PairingKnock::Header::parse(knock);
    PairingKnockReply::Fields fields;
    fields.lookup = keys.lookup;
    fields.inReplyTo = answering.value_or(header->nonce);
    fields.sentAt = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sentAt.time_since_epoch()).count());
    // Each reply gets a fresh random nonce of its own, separate from inReplyTo, which ties the
    // reply to one knock.
    const auto nonce = protocol::TypedPairingCrypto::randomBytes(12);
    std::copy(nonce.begin(), nonce.end(), fields.nonce.begin());
    fields.fingerprint.fill(0x2B);
    fields.name = "Studio";
    fields.port = 47'000;
    fields.routerKind = RouterKind::endpointIndependent;
    fields.candidates = std::move(candidates);
    // Both make and the header parse are dereferenced unchecked, so callers must pass a real knock
    // and candidates that make accepts.
    return *PairingKnockReply::make(fields)->sealed(keys);
}

// What one region does with a post.
enum class Post { fails, noReply, replies, repliesToAnother, hangs };

// Stands in for the rendezvous service: it answers each post by region from the script and records
// what was posted, so tests can check the order, the number and the contents of the posts.
class ScriptedPairingPoster : public KnockPoster {
public:
    // Each region a test posts to needs an entry, because post looks it up with at(), which throws
    // for an unknown label.
    std::map<std::string, Post> script;
    // One public reflected endpoint by default, enough for the finder to see a target away from
    // home. Tests replace or extend the list to steer the plan.
    std::vector<protocol::TypedPairing::MacCandidate> replyCandidates{
        {MacOrigin::reflected, pairingEndpoint(endpoint({93, 184, 216, 34}, 47'000))}};
    std::chrono::system_clock::time_point replySentAt = wallNow;

    // Regions and knocks are recorded as a post begins, cancelled regions only once a hanging post
    // has finished giving up.
    std::vector<std::string> posted;
    std::vector<Bytes> knocks;
    std::vector<std::string> cancelled;

    asio::awaitable<KnockPostResult> post(Bytes knock, std::string region) override {
        // Recorded before the script is consulted, so posts that fail or hang count too, and a
        // region missing here was never tried.
        posted.push_back(region);
        knocks.push_back(knock);
        switch (script.at(region)) {
            case Post::fails: co_return KnockPostResult::failed();
            case Post::noReply: co_return KnockPostResult::noReply();
            case Post::replies: co_return KnockPostResult::reply(hostReply(knock, replyCandidates, replySentAt));
            case Post::repliesToAnother: {
                // This reply is sealed with the right keys and dated like a good one. Just the
                // nonce it answers differs, so it tests that a reply is matched to its own knock.
                PairingKnock::Nonce other{};
                other.fill(0xEE);
                co_return KnockPostResult::reply(hostReply(knock, replyCandidates, replySentAt, other));
            }
            case Post::hangs: {
                // An hour is far longer than a test runs, so in practice this wait ends only by
                // cancellation.
                asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
                // With as_tuple the cancellation arrives as an error code instead of an exception,
                // which lets the coroutine go on and act out a slow ending.
                const auto [ended] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                // Cancelled: like a request under way, it takes a moment to give up.
                co_await asio::this_coro::reset_cancellation_state();
                // Without the reset above, the coroutine would still count as cancelled and the
                // next co_await would throw at once, losing both this delay and the entry in
                // cancelled.
                timer.expires_after(50ms);
                co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                // Written only after the 50 ms delay. A carrier that answered without waiting for
                // its cancelled posts would leave this list empty when the test reads it.
                cancelled.push_back(region);
                // A cancelled wait passes its own error on. If the hour did run out there would be
                // no error to pass, so operation_aborted is used and the post still ends by
                // throwing.
                throw std::system_error(ended ? ended : asio::error::operation_aborted);
            }
        }
        // Each case above returns or throws, so this is reached only by a value outside the enum.
        co_return KnockPostResult::failed();
    }

    // The candidates of the last knock, opened with the code's keys.
    std::vector<protocol::TypedPairing::Candidate> lastCandidates() const {
        // At least one post must have been made, since back() on an empty list is undefined.
        // Opening the knock with the code's keys also shows that it was sealed for this code.
        const auto plaintext = PairingKnock::open(knocks.back(), TypedPairingKeys(code));
        return PairingKnock::Body::parse(*plaintext)->candidates();
    }
};

// A minimal valid knock: one private quic candidate, no router, dated at the fixed clock. Its
// nonce is what hostReply echoes and what accept later checks against.
TypedPairingClient::Knock makeKnock() {
    return *TypedPairingClient::knock(code, RouterKind::none,
                                      {{CandidateKind::quic, pairingEndpoint(endpoint({192, 168, 1, 20}, 40'001))}},
                                      wallNow);
}

// Each case scripts the regions and checks the kind of answer, the number of posts and which posts
// were cut short.
TEST(TypedPairingHTTPSCarrier, AnswersByWhatTheRegionsSaid) {
    struct Case {
        const char* name;
        std::map<std::string, Post> script;
        TypedPairingKnockAnswer::Kind answer;
        // Regions expected to have been cancelled and to have finished ending before send returns.
        std::vector<std::string> cancelled;
    };
    // A single region that was reached is enough to turn unreachable into noReply, and a reply to
    // another knock counts as no reply. In the last case the map sorts the regions as ap, eu, us:
    // ap fails, eu is already hanging when us replies, so three posts are made and eu alone is
    // cancelled.
    const std::vector<Case> cases = {
        {"no regions", {}, TypedPairingKnockAnswer::Kind::unreachable, {}},
        {"every post fails", {{"eu", Post::fails}, {"us", Post::fails}}, TypedPairingKnockAnswer::Kind::unreachable, {}},
        {"a failed acceptance and no reply",
         {{"eu", Post::repliesToAnother}, {"us", Post::noReply}},
         TypedPairingKnockAnswer::Kind::noReply,
         {}},
        {"one accepted reply cuts the others short",
         {{"eu", Post::hangs}, {"us", Post::replies}, {"ap", Post::fails}},
         TypedPairingKnockAnswer::Kind::reply,
         {"eu"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new runner and poster for each case keep the records and any leftover work of one case
        // out of the next.
        Runner runner;
        auto poster = std::make_shared<ScriptedPairingPoster>();
        poster->script = c.script;
        std::vector<std::string> regions;
        for (const auto& [label, _] : c.script) regions.push_back(label);
        // The carrier's clock runs 300 ms ahead of the reply's time stamp, so acceptance has to
        // allow for a reply that is slightly old.
        TypedPairingHTTPSCarrier carrier(poster, regions, [] { return wallNow + 300ms; });
        // Kept by name because the same knock, with its nonce, is needed again to accept the
        // answer below.
        const auto knock = makeKnock();
        const auto answer = runner.await(carrier.send(knock));
        EXPECT_EQ(answer.kind, c.answer);
        // Holds for the early reply as well: all regions had been posted to before the winning
        // answer came in.
        EXPECT_EQ(poster->posted.size(), regions.size());
        // Only this kind carries a datagram to open. The carrier passes the sealed bytes on, so
        // the test accepts them once more, as a client would.
        if (answer.kind == TypedPairingKnockAnswer::Kind::reply) {
            EXPECT_TRUE(TypedPairingClient::accept(answer.datagram, knock, wallNow + 300ms));
        }
        // The posts cut short have ended by the time the answer is given.
        EXPECT_EQ(poster->cancelled, c.cancelled);
    }
}

// Checks which endpoints the device offers and in what order, given reflected endpoints, router
// kind, own addresses and local ports.
TEST(TypedPairingPlan, CandidatesTakeReflectedThenLocalAddressesOnce) {
    // Local ports of the two sockets. They differ from the reflected 50'001 and 50'002, so a
    // mix-up between the two sources shows in the result.
    const std::map<Kind, std::uint16_t> ports{{Kind::quic, 40'001}, {Kind::video, 40'002}};
    const std::map<Kind, ReachEndpoint> reflected{{Kind::quic, endpoint({81, 2, 3, 4}, 50'001)},
                                                  {Kind::video, endpoint({81, 2, 3, 4}, 50'002)}};
    const auto lan = address({192, 168, 1, 20});
    const auto otherLan = address({10, 0, 0, 9});
    struct Case {
        const char* name;
        std::map<Kind, ReachEndpoint> reflected;
        RouterKind kind;
        std::vector<ReachAddress> phone;
        std::map<Kind, std::uint16_t> ports;
        std::vector<std::pair<CandidateKind, ReachEndpoint>> expected;
    };
    const std::vector<Case> cases = {
        {"reflected first, then the first private IPv4 and two global IPv6",
         reflected,
         RouterKind::endpointIndependent,
         {otherLan, testing::globalV6(1), lan, testing::globalV6(2), testing::globalV6(3)},
         ports,
         {{CandidateKind::quic, endpoint({81, 2, 3, 4}, 50'001)},
          {CandidateKind::video, endpoint({81, 2, 3, 4}, 50'002)},
          {CandidateKind::quic, *ReachEndpoint::make(otherLan, 40'001)},
          {CandidateKind::video, *ReachEndpoint::make(otherLan, 40'002)},
          {CandidateKind::quic, testing::v6(1, 40'001)},
          {CandidateKind::video, testing::v6(1, 40'002)},
          {CandidateKind::quic, testing::v6(2, 40'001)},
          {CandidateKind::video, testing::v6(2, 40'002)}}},
        {"a symmetric router's reflected endpoints are never offered",
         reflected,
         RouterKind::symmetric,
         {lan},
         ports,
         {{CandidateKind::quic, *ReachEndpoint::make(lan, 40'001)},
          {CandidateKind::video, *ReachEndpoint::make(lan, 40'002)}}},
        {"both ports equal on one address keep the quic candidate",
         {{Kind::quic, endpoint({81, 2, 3, 4}, 50'001)}, {Kind::video, endpoint({81, 2, 3, 4}, 50'001)}},
         RouterKind::none,
         {lan},
         {{Kind::quic, 40'001}, {Kind::video, 0}},
         {{CandidateKind::quic, endpoint({81, 2, 3, 4}, 50'001)}, {CandidateKind::quic, *ReachEndpoint::make(lan, 40'001)}}},
        {"a private reflected address is no candidate", {{Kind::quic, endpoint({10, 1, 1, 1}, 5)}}, RouterKind::none, {}, ports, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<protocol::TypedPairing::Candidate> expected;
        for (const auto& [kind, e] : c.expected) expected.push_back({kind, pairingEndpoint(e)});
        // Vectors compare element by element, so the order of the candidates is checked along with
        // their content.
        EXPECT_EQ(TypedPairingPlan::candidates(c.reflected, c.kind, c.phone, c.ports), expected);
    }
}

// Follows one host answer through the three conversions, then checks the plan's steps with and
// without a nearby host and for two router kinds.
TEST(TypedPairingPlan, TheAnswerBecomesTargetsAndAPlace) {
    const TypedPairingKeys keys(code);
    // Lookup, nonces and time stamp stay at their defaults, because this reply is never sealed or
    // accepted: the plan works on the opened fields alone.
    const auto reply = [&](std::vector<protocol::TypedPairing::MacCandidate> candidates) {
        PairingKnockReply::Fields fields;
        fields.name = "Studio";
        fields.port = 47'000;
        fields.mappingGranted = true;
        fields.routerKind = RouterKind::endpointIndependent;
        fields.candidates = std::move(candidates);
        return *PairingKnockReply::make(fields);
    };
    const auto publicHost = endpoint({93, 184, 216, 34}, 47'000);
    const auto farLan = endpoint({10, 9, 9, 9}, 47'000);
    // The two lan candidates share an address and differ only in port, which separates a list of
    // endpoints from a list of distinct addresses.
    const auto answered = reply({{MacOrigin::reflected, pairingEndpoint(publicHost)},
                                 {MacOrigin::lan, pairingEndpoint(farLan)},
                                 {MacOrigin::lan, pairingEndpoint(endpoint({10, 9, 9, 9}, 47'001))}});
    // All three candidates carry over in order, repeated address included. The reply says nothing
    // about a relay, so relayBindsStarted comes out false.
    const auto asKnockReply = TypedPairingPlan::knockReply(answered);
    EXPECT_TRUE(asKnockReply.mappingGranted);
    EXPECT_FALSE(asKnockReply.relayBindsStarted);
    EXPECT_EQ(asKnockReply.candidates,
              (std::vector<protocol::KnockReply::Candidate>{{protocol::KnockReply::Origin::reflected, publicHost},
                                                            {protocol::KnockReply::Origin::lan, farLan},
                                                            {protocol::KnockReply::Origin::lan, endpoint({10, 9, 9, 9}, 47'001)}}));
    EXPECT_EQ(TypedPairingPlan::addresses(answered),
              (std::vector<transport::IPAddress>{*transport::IPAddress::fromBytes(publicHost.address().bytes()),
                                                 *transport::IPAddress::fromBytes(farLan.address().bytes())}));

    // The nearby name is in lower case while the answer says "Studio". The plan is still expected
    // to pick this host, and to return it unchanged.
    const TypedPairingPlan::NearbyMac studio{"studio", {*transport::IPAddress::fromBytes(farLan.address().bytes())}, 47'000};
    const std::vector<ReachAddress> phone{address({192, 168, 1, 20})};
    const std::vector<RemoteTarget> away{RemoteTarget(RemotePath::punched, publicHost)};
    // A nearby host does not replace the away targets: both are returned, so that home can be
    // dialled first and away kept in reserve.
    EXPECT_EQ(TypedPairingPlan::plan(answered, {studio}, phone, RouterKind::none),
              TypedPairingPlan::Step::fromAway(away, studio));
    EXPECT_EQ(TypedPairingPlan::plan(answered, {}, phone, RouterKind::none), TypedPairingPlan::Step::fromAway(away, std::nullopt));
    // Behind a symmetric router the reflected address is no target: only the nearby host is left.
    EXPECT_EQ(TypedPairingPlan::plan(answered, {studio}, phone, RouterKind::symmetric), TypedPairingPlan::Step::atHome(studio));
    EXPECT_EQ(TypedPairingPlan::plan(answered, {}, phone, RouterKind::symmetric), TypedPairingPlan::Step::nowhere());
}

// The finder over a loopback front whose public sends are recorded.
struct FinderRun {
    // Only the destination and the size are kept, which is enough to tell punches from other
    // datagrams.
    struct Sent {
        ReachEndpoint to;
        std::size_t length;
    };
    // Declared first and so destroyed last: the front and the other members are released while the
    // runner they work on still exists.
    Runner runner;
    std::shared_ptr<ScriptedPairingPoster> poster = std::make_shared<ScriptedPairingPoster>();
    // The mutex and the list are shared pointers because the front's send function holds copies of
    // them, so they stay valid even if the front outlives this struct.
    std::shared_ptr<std::mutex> sentMutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Sent>> sent = std::make_shared<std::vector<Sent>>();
    // Set when the finder opens its front, and null until then or when frontOpens is false. The
    // test keeps its own reference to look at the front after the find.
    std::shared_ptr<ClientFront> front;
    // Host names the finder looked for nearby, in order. The name comes from the opened reply, so
    // an entry also shows that the reply was read.
    std::vector<std::string> nearbyAsked;
    std::vector<TypedPairingPlan::NearbyMac> nearby;
    std::vector<ReachAddress> phone{address({192, 168, 1, 20}), testing::globalV6(20)};
    bool frontOpens = true;
    // Local quic port first, then video. Both are 0 until a front has opened.
    std::pair<std::uint16_t, std::uint16_t> ports;

    // Runs one whole find. The finder is a local whose callbacks use this object, which works
    // because await returns only after the find has ended. The region lookup returns nothing, so
    // no reflected endpoint is learned and the knock can offer only the phone's own addresses.
    TypedPairingFind find() {
        TypedPairingFrontFinder finder(
            {"eu", "us"}, poster,
            [this](std::string name) -> asio::awaitable<std::vector<TypedPairingPlan::NearbyMac>> {
                nearbyAsked.push_back(name);
                co_return nearby;
            },
            [this] { return phone; },
            [](std::vector<std::string>) -> asio::awaitable<std::vector<VoruRegion>> { co_return std::vector<VoruRegion>{}; },
            [] { return wallNow; });
        // Replaces the way the finder gets its front, with null standing for a front that cannot
        // be opened.
        finder.openFront = [this](const asio::any_io_executor& executor) -> std::shared_ptr<ClientFront> {
            if (!frontOpens) return nullptr;
            ClientFront::Configuration configuration;
            configuration.loopbackOnly = true;
            // Takes the place of the real public send. Returning true reports the datagram as
            // sent, so the front carries on as if the network had taken it.
            configuration.send = [m = sentMutex, s = sent](int, std::span<const std::uint8_t> bytes, const ReachEndpoint& to) {
                std::lock_guard lock(*m);
                s->push_back({to, bytes.size()});
                return true;
            };
            front = ClientFront::open(executor, configuration);
            // Read right after opening, since the finder may have stopped the front by the time a
            // test compares the ports with the knock's candidates.
            ports = {front->localPort(Kind::quic), front->localPort(Kind::video)};
            return front;
        };
        return runner.await(finder.find(code));
    }
    // A stopped front has no video port to reserve, which makes the reservation a test for
    // running. A front that was never opened counts as not running.
    bool isFrontRunning() const { return front && front->reserveVideoPort().has_value(); }
    // The exact length filters out other datagrams to the same endpoint. The lock is needed
    // because the send function appends to the same list.
    std::size_t punchesTo(const ReachEndpoint& to) {
        std::lock_guard lock(*sentMutex);
        return static_cast<std::size_t>(std::count_if(sent->begin(), sent->end(), [&](const Sent& s) {
            return s.to == to && s.length == protocol::Punch::length;
        }));
    }
    // Stops the front first, then runs the loop for 20 ms so that handlers still pending can
    // finish while the members they use exist.
    ~FinderRun() {
        if (front) front->stop();
        runner.runFor(20ms);
    }
};

// Covers the finds that end without a host, and checks that none of them leaves a front running.
TEST(TypedPairingFrontFinder, EndsAsTheServiceAndTheHostAnswer) {
    using FindKind = TypedPairingFind::Kind;
    struct Case {
        const char* name;
        bool frontOpens;
        std::vector<ReachAddress> phone;
        std::map<std::string, Post> script;
        FindKind result;
        // Expected number of posts. Zero shows that the finder gave up before it asked the
        // service.
        std::size_t posts;
    };
    const std::vector<ReachAddress> phone{address({192, 168, 1, 20}), testing::globalV6(20)};
    // One region without a reply is enough for noMac even if the other fails, since the service
    // was reached. In the last case both regions would reply, but with no phone address and no
    // reflected endpoint there is nothing to offer, so no knock is posted.
    const std::vector<Case> cases = {
        {"no front", false, phone, {{"eu", Post::replies}, {"us", Post::replies}}, FindKind::unreachable, 0},
        {"every post fails", true, phone, {{"eu", Post::fails}, {"us", Post::fails}}, FindKind::serviceUnreachable, 2},
        {"no host for the code", true, phone, {{"eu", Post::fails}, {"us", Post::noReply}}, FindKind::noMac, 2},
        {"an answer to another knock", true, phone, {{"eu", Post::repliesToAnother}, {"us", Post::noReply}}, FindKind::noMac, 2},
        {"no candidate and no region", true, {}, {{"eu", Post::replies}, {"us", Post::replies}}, FindKind::serviceUnreachable, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinderRun run;
        run.frontOpens = c.frontOpens;
        run.phone = c.phone;
        run.poster->script = c.script;
        EXPECT_EQ(run.find().kind, c.result);
        EXPECT_EQ(run.poster->posted.size(), c.posts);
        EXPECT_FALSE(run.isFrontRunning());
        // Cases without a post have no knock to open, and lastCandidates needs one.
        if (c.posts > 0) {
            // No region resolved: only the device's own IPv4 address, as the loopback front has no IPv6 side.
            EXPECT_EQ(run.poster->lastCandidates(),
                      (std::vector<protocol::TypedPairing::Candidate>{
                          {CandidateKind::quic, pairingEndpoint(*ReachEndpoint::make(address({192, 168, 1, 20}), run.ports.first))},
                          {CandidateKind::video, pairingEndpoint(*ReachEndpoint::make(address({192, 168, 1, 20}), run.ports.second))}}));
        }
    }
}

// The host answers with a public endpoint and is also seen nearby, so the result must carry both
// ways to reach it and a front that keeps running.
TEST(TypedPairingFrontFinder, AHostWithAwayTargetsIsHandedOverWithTheFrontPunching) {
    FinderRun run;
    // The first region has no host for the code, so the find depends on going on to the second
    // one's reply.
    run.poster->script = {{"eu", Post::noReply}, {"us", Post::replies}};
    const auto farLan = endpoint({10, 9, 9, 9}, 47'000);
    run.poster->replyCandidates.push_back({MacOrigin::lan, pairingEndpoint(farLan)});
    // The nearby host has the address of the reply's lan candidate, and this is the entry expected
    // back as home.
    run.nearby = {{"Studio", {*transport::IPAddress::fromBytes(farLan.address().bytes())}, 47'000}};
    const auto found = run.find();
    // An assertion that ends the test, because the remote is dereferenced below.
    ASSERT_EQ(found.kind, TypedPairingFind::Kind::foundAway);
    ASSERT_TRUE(found.remote);
    EXPECT_EQ(run.nearbyAsked, std::vector<std::string>{"Studio"});
    const auto& remote = *found.remote;
    const TypedPairingKeys keys(code);
    // The token is derived from the code itself, so host and device agree on it without its being
    // sent in the reply.
    EXPECT_EQ(remote.payload().token, std::vector<std::uint8_t>(keys.token.begin(), keys.token.end()));
    EXPECT_EQ(remote.payload().port, 47'000);
    // The public and the lan address both go into the payload, although only the public one
    // becomes a target.
    EXPECT_EQ(remote.payload().addresses.size(), 2u);
    ASSERT_TRUE(remote.home());
    EXPECT_EQ(remote.home()->addresses, run.nearby.front().addresses);
    const auto publicHost = endpoint({93, 184, 216, 34}, 47'000);
    EXPECT_EQ(remote.targets(), std::vector<RemoteTarget>{RemoteTarget(RemotePath::punched, publicHost)});
    EXPECT_EQ(remote.handshake(), 5s);
    EXPECT_EQ(remote.homeHandshake(), 3s);
    EXPECT_EQ(remote.front(), run.front);
    // Ownership of the running front passes to the remote. The punches go on after the find has
    // returned, which is why the count below is waited for: three bursts from two sockets make
    // six.
    EXPECT_TRUE(run.isFrontRunning());
    // Three bursts from both sockets.
    EXPECT_TRUE(run.runner.runUntil([&] { return run.punchesTo(publicHost) == 6; }));
}

// With a lan candidate alone there is nothing to dial from away, so the find ends with a plain
// payload for home.
TEST(TypedPairingFrontFinder, AHostOnlyNearbyIsFoundAtHomeAndTheFrontStops) {
    FinderRun run;
    run.poster->script = {{"eu", Post::replies}, {"us", Post::hangs}};
    const auto farLan = endpoint({10, 9, 9, 9}, 47'000);
    // Replaces the default public endpoint instead of adding to it, which leaves the plan without
    // an away target.
    run.poster->replyCandidates = {{MacOrigin::lan, pairingEndpoint(farLan)}};
    const auto nearbyAddress = *transport::IPAddress::fromBytes(farLan.address().bytes());
    // Port 47'010 differs on purpose from the 47'000 in the reply, so the test can tell which of
    // the two ends up in the payload.
    run.nearby = {{"Studio", {nearbyAddress}, 47'010}};
    const auto found = run.find();
    ASSERT_EQ(found.kind, TypedPairingFind::Kind::found);
    ASSERT_TRUE(found.payload);
    EXPECT_EQ(found.payload->addresses, std::vector<transport::IPAddress>{nearbyAddress});
    // The port seen nearby wins over the one in the reply.
    EXPECT_EQ(found.payload->port, 47'010);
    EXPECT_EQ(found.payload->hostName, "Studio");
    // Nothing needs the front once the host is reached at home, so the finder stops it itself and
    // hands none over.
    EXPECT_FALSE(run.isFrontRunning());
    // The answer came before the other region's post began: that post is never made.
    EXPECT_EQ(run.poster->posted, std::vector<std::string>{"eu"});
}

}  // namespace
}  // namespace velmor::away
