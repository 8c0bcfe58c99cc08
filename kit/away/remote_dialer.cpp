/*
 * Finds a way to a Mac behind unknown routers and drives the caller's attempt function along it. A
 * dial first reflects, because every knock carries the phone's candidates and router kind; then a
 * knock task and an HTTPS fallback run in the background while run goes through its phases on
 * deadlines counted from one starting time. Datagrams and HTTPS replies meet in one inbox, and the
 * phases learn of an accepted reply by polling RemoteKnocks. Background tasks belong to the dial,
 * which waits for them before it returns; punch bursts belong to the dialer and last until they
 * run out or stop() is called.
 */
#include "kit/away/remote_dialer.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "kit/away/bounded_wait.hpp"
#include "kit/protocol/punch.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/protocol/stun.hpp"
#include "kit/support/error.hpp"
#include "kit/support/one_shot.hpp"

namespace velmor::away {

using Kind = KnockCandidate::Kind;
using namespace std::chrono_literals;

namespace {
// QUIC comes first on purpose: candidates are made in this order, and where an endpoint repeats or
// the list is cut, the earlier entry stays.
constexpr std::array<Kind, 2> bothSockets{Kind::quic, Kind::video};
}  // namespace

// The state of one dial, living in the frame of dialPhases. The tasks share some fields by shared
// pointer, but the fallback holds a raw pointer to the task set, so the tasks must have ended
// before this is destroyed.
struct RemoteDialer::Dial {
    explicit Dial(RemoteRequest request) : request(std::move(request)) {}
    RemoteRequest request;
    std::shared_ptr<RemoteKnocks> knocks;
    // Uptime in milliseconds from which the phase deadlines are counted.
    std::uint64_t knockAt = 0;
    std::vector<KnockCandidate> candidates;
    RouterKind kind = RouterKind::unknown;
    // Whether reflection got an answer from address A of the first region. It later separates
    // noReply from voruUnreachable.
    bool voruAnswered = false;
    // Address A of each region, the destinations of the UDP knocks.
    std::unordered_set<ReachEndpoint> voruSet;
    std::shared_ptr<support::OneShot<bool>> fallback = std::make_shared<support::OneShot<bool>>();
    // Skew seen in the dates of HTTPS answers, kept apart from the skew that RemoteKnocks counts
    // by itself.
    std::shared_ptr<std::atomic<bool>> httpsSkewed = std::make_shared<std::atomic<bool>>(false);
    // The knock task, the HTTPS fallback and its posts: the dial cancels them and waits for them at its end.
    support::OwnedTasks tasks;
};

namespace {

// Cancellation has to be asked for in this way because dial switches off throwing at each
// co_await.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The HTTPS posts of one fallback: how many are still out and whether any region's service answered.
struct PostGroup {
    // Neither field is synchronised, so the posts and the fallback must share one strand. The post
    // that brings the count to zero settles the group's answer.
    int remaining = 0;
    bool any = false;
};

// Posts one knock and puts a reply into the inbox that also takes the UDP datagrams, so replies
// from both ways pass the same acceptance check.
asio::awaitable<void> postKnock(asio::any_io_executor executor, support::Sleep sleep, std::chrono::nanoseconds limit,
                                std::shared_ptr<KnockPoster> poster, Bytes knock, VoruRegion region,
                                std::shared_ptr<RemoteKnocks> knocks, std::shared_ptr<RemoteInbox> inbox,
                                std::shared_ptr<std::atomic<bool>> skewed, std::shared_ptr<PostGroup> group,
                                std::shared_ptr<support::OneShot<bool>> done) {
    std::function<asio::awaitable<std::optional<KnockPostResult>>()> post =
        [poster, knock, label = region.label]() -> asio::awaitable<std::optional<KnockPostResult>> {
        co_return co_await poster->post(knock, label);
    };
    const auto answer = co_await withinLimit<KnockPostResult>(executor, sleep, limit, std::move(post));
    bool answered = false;
    if (answer) {
        if (answer->date) {
            const auto wall = knocks->now().wallMillis;
            const auto date = *answer->date;
            // The smaller value is taken from the larger, so the difference cannot fall below
            // zero: a date of 1,000 against a wall clock of 4,000 gives 3,000. Clocks that run
            // ahead and behind count alike.
            if ((date > wall ? date - wall : wall - date) > RemoteKnocks::skewLimitMillis) *skewed = true;
        }
        if (answer->kind == KnockPostResult::Kind::reply) {
            // The reply is presented as if it had come from the region's address A on the QUIC
            // socket, the address this knock was sealed for.
            inbox->deliver(RemoteDatagram{Kind::quic, region.addressA, answer->bytes});
            answered = true;
        } else if (answer->kind == KnockPostResult::Kind::noReply) {
            // The service was reached but had no reply to hand over. Counting that as answered
            // lets the dial end as noReply instead of voruUnreachable.
            answered = true;
        }
    }
    // The post's own answer must be recorded before the count can reach zero. If the first of two
    // posts fails and the second is answered, the count goes 2, 1, 0 and the group settles as
    // true.
    group->any = group->any || answered;
    if (--group->remaining == 0) done->resolveValue(group->any);
}

// Whether any region's service answered the HTTPS knocks. The posts run in `tasks`.
asio::awaitable<bool> httpsPosts(asio::any_io_executor executor, support::Sleep sleep, RemoteTimings timings,
                                 std::shared_ptr<RemoteKnocks> knocks, std::shared_ptr<RemoteInbox> inbox,
                                 std::shared_ptr<KnockPoster> poster, std::vector<VoruRegion> meets, RouterKind kind,
                                 std::vector<KnockCandidate> candidates, std::shared_ptr<std::atomic<bool>> skewed,
                                 support::OwnedTasks* tasks) {
    // A dial without a poster settles at once, so the last phase does not wait for it.
    if (!poster) co_return false;
    // Gives the UDP knocks a head start, so that the posts are made just when those have brought
    // nothing.
    co_await sleep(timings.httpsFallbackAfter);
    // (Read apart from the ||: g++ 12 fails on a co_await in a short-circuit operand.)
    const bool stopped = cancelled(co_await asio::this_coro::cancellation_state);
    // A reply already accepted makes the posts needless. Returning false loses nothing, because
    // run looks for the accepted reply before it judges the answer.
    if (knocks->accepted() || stopped) co_return false;
    auto group = std::make_shared<PostGroup>();
    auto done = std::make_shared<support::OneShot<bool>>();
    for (const auto& region : meets) {
        // Sealed anew for each region and for its address A alone, unlike the UDP knock, which is
        // sealed for the whole set.
        auto knock = knocks->seal(kind, candidates, std::nullopt, {region.addressA});
        if (!knock) continue;
        ++group->remaining;
        tasks->spawn(executor, postKnock(executor, sleep, timings.postLimit, poster, std::move(*knock), region, knocks,
                                         inbox, skewed, group, done));
    }
    // With no post under way nothing would count down to zero, and the wait below would not end.
    if (group->remaining == 0) co_return false;
    // A cancelled fallback goes on without the posts' answers; the posts end with the same cancellation.
    done->setCancelHandler([weak = std::weak_ptr(done)] {
        // The handler is stored in the one-shot itself; a strong pointer here would be a cycle
        // that keeps it alive.
        if (const auto posts = weak.lock()) posts->resolveValue(false);
    });
    co_return co_await done->value();
}

// The HTTPS fallback: `result` is settled on every way out, a cancelled sleep or wait giving false.
asio::awaitable<void> httpsFallback(asio::any_io_executor executor, support::Sleep sleep, RemoteTimings timings,
                                    std::shared_ptr<RemoteKnocks> knocks, std::shared_ptr<RemoteInbox> inbox,
                                    std::shared_ptr<KnockPoster> poster, std::vector<VoruRegion> meets,
                                    RouterKind kind, std::vector<KnockCandidate> candidates,
                                    std::shared_ptr<std::atomic<bool>> skewed,
                                    std::shared_ptr<support::OneShot<bool>> result, support::OwnedTasks* tasks) {
    bool answered = false;
    try {
        answered = co_await httpsPosts(std::move(executor), std::move(sleep), std::move(timings), std::move(knocks),
                                       std::move(inbox), std::move(poster), std::move(meets), kind,
                                       std::move(candidates), std::move(skewed), tasks);
    } catch (const std::system_error&) {
    }
    result->resolveValue(answered);
}

// The knock task. What next() returns is dropped on purpose: the phases see the reply through
// knocks->accepted(), so this task can outlast several of them.
asio::awaitable<void> awaitReply(std::shared_ptr<RemoteInbox> inbox, std::shared_ptr<RemoteDatagramIO> io,
                                 std::shared_ptr<RemoteKnocks> knocks, std::chrono::nanoseconds lifetime,
                                 RouterKind kind, std::vector<KnockCandidate> candidates,
                                 std::unordered_set<ReachEndpoint> voruSet) {
    // More than a filter: accept() is also what records the reply for the polling phases.
    RemoteInbox::Match match = [knocks](const RemoteDatagram& d) { return knocks->accept(d); };
    std::function<void()> registration = [knocks, io, kind, candidates, voruSet] {
        const auto knock = knocks->seal(kind, candidates, std::nullopt, voruSet);
        if (!knock) return;
        // The same sealed bytes go to each address.
        for (const auto& to : voruSet) io->send(*knock, Kind::quic, to);
    };
    co_await inbox->next(lifetime, std::move(match), std::move(registration));
}

// Offsets count from the start, not from the previous burst: 0, 200 and 500 ms give sleeps of
// none, 200 and 300 ms. An offset that does not exceed the one before it is sent without a sleep.
asio::awaitable<void> punchBursts(std::shared_ptr<RemoteDatagramIO> io, support::Sleep sleep,
                                  std::vector<std::chrono::nanoseconds> offsets, std::vector<ReachEndpoint> to) {
    std::chrono::nanoseconds previous{0};
    for (const auto offset : offsets) {
        if (offset > previous) {
            try {
                // A cancelled sleep throws. The exception is swallowed here because the check that
                // follows ends the bursts.
                co_await sleep(offset - previous);
            } catch (const std::system_error&) {
            }
        }
        // A stopped dialer sends no further burst.
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        for (const auto& endpoint : to) {
            // Each socket has its own mapping in the phone's router, so both must send to open the
            // way for the Mac's packets.
            for (const Kind socket : bothSockets) {
                std::array<std::uint8_t, protocol::Punch::randomLength> random{};
                protocol::ReachRandom::fill(random);
                const auto punch = protocol::Punch::make(random);
                io->send(Bytes(punch.begin(), punch.end()), socket, endpoint);
            }
        }
        previous = offset;
    }
}

}  // namespace

std::shared_ptr<RemoteDialer> RemoteDialer::make(asio::any_io_executor executor, std::shared_ptr<RemoteDatagramIO> io,
                                                 RemoteTimings timings, Clock now, support::Sleep sleep) {
    auto dialer = std::make_shared<RemoteDialer>(std::move(executor), std::move(io), std::move(timings),
                                                 std::move(now), std::move(sleep));
    // The receiver stays with the datagram interface, which may outlive the dialer. With a weak
    // pointer, datagrams that come later are dropped and the inbox is not kept alive.
    std::weak_ptr<RemoteInbox> inbox = dialer->inbox_;
    dialer->io_->setReceiver([inbox](RemoteDatagram datagram) {
        if (const auto target = inbox.lock()) target->deliver(std::move(datagram));
    });
    return dialer;
}

// The inbox is built from the member sleep_, as the parameter has been moved from by then. The
// class must therefore declare sleep_ before inbox_.
RemoteDialer::RemoteDialer(asio::any_io_executor executor, std::shared_ptr<RemoteDatagramIO> io, RemoteTimings timings,
                           Clock now, support::Sleep sleep)
    : executor_(std::move(executor)), io_(std::move(io)), timings_(std::move(timings)), now_(std::move(now)),
      sleep_(std::move(sleep)), inbox_(RemoteInbox::make(sleep_)) {}

// --- Reflection and punching -----------------------------------------------------------------------------

asio::awaitable<std::optional<ReachEndpoint>> RemoteDialer::stun(Kind socket, std::optional<ReachEndpoint> to) {
    // Regions without an address B come through here and count as unanswered.
    if (!to) co_return std::nullopt;
    std::array<std::uint8_t, protocol::Stun::transactionIDLength> transaction{};
    protocol::ReachRandom::fill(transaction);
    const bool expectV4 = to->address().isV4();
    const ReachEndpoint destination = *to;
    auto io = io_;
    // Queries to A and B wait on the same inbox at the same time. Socket, source and transaction
    // must all fit, so neither takes the other's answer or a late one from an earlier query.
    RemoteInbox::Match match = [socket, destination, transaction, expectV4](const RemoteDatagram& d) {
        return d.port == socket && d.source == destination &&
               protocol::Stun::mappedEndpoint(d.bytes, transaction, expectV4).has_value();
    };
    std::function<void()> registration = [io, socket, destination, transaction] {
        const auto request = protocol::Stun::request(transaction);
        io->send(Bytes(request.begin(), request.end()), socket, destination);
    };
    const auto answer = co_await inbox_->next(timings_.stunWait, std::move(match), std::move(registration));
    if (!answer) co_return std::nullopt;
    // The match could say no more than yes or no, so the endpoint is decoded again from the
    // accepted bytes.
    co_return protocol::Stun::mappedEndpoint(answer->bytes, transaction, expectV4);
}

namespace {

// Turns address B's query into a task whose answer can be awaited later. It uses the quiet form
// because an exception would leave the shot unsettled and reflect waiting on it.
asio::awaitable<void> queryInto(std::shared_ptr<RemoteDialer> dialer, Kind socket, std::optional<ReachEndpoint> to,
                                std::shared_ptr<support::OneShot<std::optional<ReachEndpoint>>> shot) {
    shot->resolveValue(co_await dialer->stunQuietly(socket, to));
}

}  // namespace

// A failed or cancelled query counts as no answer, so one dead address does not end the
// reflection.
asio::awaitable<std::optional<ReachEndpoint>> RemoteDialer::stunQuietly(Kind socket, std::optional<ReachEndpoint> to) {
    try {
        co_return co_await stun(socket, to);
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
    co_return std::nullopt;
}

asio::awaitable<RemoteDialer::Reflected> RemoteDialer::reflect(VoruRegion region, std::vector<ReachAddress> phone) {
    // A cancelled reflection still waits for its query of address B, which ends on the same cancellation.
    const bool threw = co_await asio::this_coro::throw_if_cancelled();
    // The setting holds for the whole chain of awaiting coroutines, so the caller's value is kept
    // and put back at the end.
    co_await asio::this_coro::throw_if_cancelled(false);
    Reflected reflected;
    RouterKind worst = RouterKind::unknown;
    for (const Kind socket : bothSockets) {
        // Both addresses at once: B's query runs beside A's, and a cancelled reflection ends it.
        auto shotB = std::make_shared<support::OneShot<std::optional<ReachEndpoint>>>();
        support::OwnedTasks queryB;
        // The handler refers to a task set that lives for one turn of the loop, which is why the
        // turn waits for ended() before it goes on.
        shotB->setCancelHandler([&queryB] { queryB.cancel(); });
        queryB.spawn(executor_, queryInto(shared_from_this(), socket, region.addressB, shotB));
        const std::optional<ReachEndpoint> fromA = co_await stunQuietly(socket, region.addressA);
        // The cancellation may have arrived during A's query, before anyone waited on the shot, so
        // it is passed on to B's task here.
        if (cancelled(co_await asio::this_coro::cancellation_state)) queryB.cancel();
        const std::optional<ReachEndpoint> fromB = co_await shotB->value();
        co_await queryB.ended();
        // Answers cut short by a cancellation would give a false router kind, so they are not
        // classified.
        if (cancelled(co_await asio::this_coro::cancellation_state)) break;
        std::optional<ReachEndpoint> local;
        const std::optional<ReachEndpoint> first = fromA ? fromA : fromB;
        const std::uint16_t port = io_->localPort(socket);
        // If the address seen from outside is one of the phone's own, no router translated it. The
        // local endpoint then gives classify something to compare the answers with.
        if (first && port != 0 && std::find(phone.begin(), phone.end(), first->address()) != phone.end()) {
            local = ReachEndpoint::make(first->address(), port);
        }
        const RouterKind kind = protocol::Stun::classify(local, fromA, fromB);
        // One router kind has to stand for both sockets in the knock, so the higher one wins. This
        // relies on the order of the RouterKind values, with unknown as the starting point.
        if (kind > worst) worst = kind;
        // What address A saw is the endpoint offered to the Mac; B's answer serves the
        // classification.
        if (fromA) reflected.mapped.emplace(socket, *fromA);
    }
    reflected.kind = worst;
    co_await asio::this_coro::throw_if_cancelled(threw);
    co_return reflected;
}

// Opens the phone's router towards the Mac's IPv4 endpoints, in the background so that the race
// starts at once. A symmetric router picks a new mapping for each destination, so the Mac could
// not be told which endpoint a punch opened.
void RemoteDialer::punch(const std::vector<RemoteTarget>& targets, RouterKind phoneKind) {
    if (phoneKind == RouterKind::symmetric) return;
    std::vector<ReachEndpoint> endpoints;
    for (const auto& target : targets) {
        if (target.quic.address().isV4()) endpoints.push_back(target.quic);
    }
    if (endpoints.empty() || timings_.punchOffsets.empty()) return;
    tasks_.spawn(executor_, punchBursts(io_, sleep_, timings_.punchOffsets, std::move(endpoints)));
}

asio::awaitable<void> RemoteDialer::stop() { co_await tasks_.stop(); }

// Waits for the bursts to run out by themselves, where stop() cuts them short.
asio::awaitable<void> RemoteDialer::settled() { co_await tasks_.ended(); }

// --- Candidates and targets ------------------------------------------------------------------------------

std::vector<KnockCandidate> RemoteDialer::candidates(const Reflected& reflected, const std::vector<ReachAddress>& phone,
                                                     const std::map<Kind, std::uint16_t>& ports) {
    std::vector<KnockCandidate> made;
    // Behind a symmetric router the mapping seen by the meet does not hold for the Mac, so it is
    // not offered.
    if (reflected.kind != RouterKind::symmetric) {
        for (const Kind socket : bothSockets) {
            const auto it = reflected.mapped.find(socket);
            if (it != reflected.mapped.end() && it->second.address().isGlobalUnicast()) {
                made.push_back({socket, it->second});
            }
        }
    }
    std::vector<ReachAddress> globals;
    for (const auto& address : phone) {
        // At most three addresses on two sockets give six IPv6 entries, which with two mapped ones
        // makes eight at most before repeats are dropped.
        if (!address.isV4() && address.isGlobalUnicast() && globals.size() < 3) globals.push_back(address);
    }
    for (const Kind socket : bothSockets) {
        const auto port = ports.find(socket);
        // Port zero means the socket has no port to offer, so no candidate is made for it.
        if (port == ports.end() || port->second == 0) continue;
        for (const auto& address : globals) made.push_back({socket, *ReachEndpoint::make(address, port->second)});
    }
    std::vector<KnockCandidate> kept;
    for (const auto& candidate : made) {
        // Endpoints alone are compared, not sockets, and the first entry stays. The mapped
        // endpoints were added first, so a cut at the limit takes host addresses from the end.
        const bool repeated = std::any_of(kept.begin(), kept.end(),
                                          [&](const KnockCandidate& c) { return c.endpoint == candidate.endpoint; });
        if (!repeated) kept.push_back(candidate);
    }
    if (kept.size() > protocol::KnockPlaintext::maxCandidates) {
        kept.erase(kept.begin() + protocol::KnockPlaintext::maxCandidates, kept.end());
    }
    return kept;
}

// Gives at most four distinct targets, stored endpoints before the Mac's IPv6 addresses: three
// stored and two IPv6 ones give the three and the first IPv6.
std::vector<RemoteTarget> RemoteDialer::storedTargets(const RemoteRequest& request) {
    std::vector<ReachEndpoint> endpoints;
    for (const auto& stored : request.stored) {
        if (stored.address().isGlobalUnicast()) endpoints.push_back(stored);
    }
    const bool phoneHasIPv6 = std::any_of(request.phoneAddresses.begin(), request.phoneAddresses.end(),
                                          [](const ReachAddress& a) { return !a.isV4() && a.isGlobalUnicast(); });
    const auto& info = request.info.info;
    // The Mac's IPv6 addresses are of use just when the phone has a global one too, and need a
    // port other than zero to form an endpoint.
    if (phoneHasIPv6 && info.isOn && info.port != 0) {
        for (const auto& address : request.info.ipv6) endpoints.push_back(*ReachEndpoint::make(address, info.port));
    }
    std::vector<RemoteTarget> made;
    for (const auto& endpoint : endpoints) {
        const bool repeated =
            std::any_of(made.begin(), made.end(), [&](const RemoteTarget& t) { return t.quic == endpoint; });
        if (!repeated && made.size() < 4) made.emplace_back(RemotePath::stored, endpoint);
    }
    return made;
}

namespace {

bool sharesNetwork(const ReachAddress& host, const ReachAddress& phone) {
    if (!host.isPrivate() || !phone.isPrivate() || host.isV4() != phone.isV4()) return false;
    const std::size_t prefix = host.isV4() ? 3 : 8;
    return std::equal(host.bytes().begin(), host.bytes().begin() + prefix, phone.bytes().begin());
}

}  // namespace

std::vector<RemoteTarget> RemoteDialer::targets(const protocol::KnockReply& reply, const std::vector<ReachAddress>& phone,
                                                RouterKind phoneKind) {
    using Origin = protocol::KnockReply::Origin;
    const bool phoneHasIPv6 =
        std::any_of(phone.begin(), phone.end(), [](const ReachAddress& a) { return !a.isV4() && a.isGlobalUnicast(); });
    std::vector<RemoteTarget> made;
    // Each call appends the reply's candidates of one origin that pass its test, so the list is
    // grouped by path in the order of the calls below.
    const auto take = [&](Origin origin, RemotePath path, auto&& keep) {
        for (const auto& candidate : reply.candidates) {
            if (candidate.origin == origin && keep(candidate.endpoint.address())) {
                made.emplace_back(path, candidate.endpoint);
            }
        }
    };
    if (phoneHasIPv6) {
        take(Origin::ipv6, RemotePath::ipv6, [](const ReachAddress& a) { return !a.isV4() && a.isGlobalUnicast(); });
    }
    take(Origin::routerMapping, RemotePath::routerMapping, [](const ReachAddress& a) { return a.isGlobalUnicast(); });
    // A reflected endpoint is reached by punching, which punch() leaves out for the same router
    // kind. The two conditions have to stay in step.
    if (phoneKind != RouterKind::symmetric) {
        take(Origin::reflected, RemotePath::punched, [](const ReachAddress& a) { return a.isGlobalUnicast(); });
    }
    // A private address means something else on another network, where a different device may hold
    // it. It is tried just when the phone seems to be on the same one.
    take(Origin::lan, RemotePath::lan, [&](const ReachAddress& a) {
        return std::any_of(phone.begin(), phone.end(), [&](const ReachAddress& p) { return sharesNetwork(a, p); });
    });
    return made;
}

// --- The dial ---------------------------------------------------------------------------------------------

asio::awaitable<RemoteReport> RemoteDialer::dial(RemoteRequest request, Attempt attempt) {
    // A cancelled dial must still end its own tasks and wait for them: its waits end on the cancellation
    // themselves, and each phase checks for it, instead of every later wait throwing at once.
    const bool threw = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    RemoteReport report;
    try {
        co_await dialPhases(std::move(request), attempt, report);
    } catch (const support::Error&) {
        // A failure inside a phase ends the dial with what the report holds.
    } catch (const std::system_error&) {
    }
    co_await asio::this_coro::throw_if_cancelled(threw);
    co_return report;
}

asio::awaitable<void> RemoteDialer::dialPhases(RemoteRequest request, const Attempt& attempt, RemoteReport& report) {
    // Without a meet there is nobody to reflect or knock through, so the dial ends before the
    // stored endpoints or the relay are tried.
    if (request.meets.empty()) {
        report.outcome = RemoteOutcome::of(RemoteOutcome::Kind::voruUnreachable);
        co_return;
    }
    if (!io_->supportsIPv6()) {
        // Candidates, stored targets and reply targets all judge IPv6 by this list, so removing
        // the addresses here turns it off for the whole dial. The request is this dial's own copy.
        std::erase_if(request.phoneAddresses, [](const ReachAddress& a) { return !a.isV4(); });
    }
    // One region is enough to learn the mapping; the knocks go to all of them.
    const Reflected reflected = co_await reflect(request.meets.front(), request.phoneAddresses);
    report.phoneRouter = reflected.kind;
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;

    const std::map<Kind, std::uint16_t> ports{{Kind::quic, io_->localPort(Kind::quic)},
                                              {Kind::video, io_->localPort(Kind::video)}};
    auto offered = candidates(reflected, request.phoneAddresses, ports);
    if (offered.empty()) {
        // A mapped endpoint that could not be offered, as behind a symmetric router on a phone
        // without IPv6, gives noCandidates. No mapped endpoint at all gives voruUnreachable.
        report.outcome = RemoteOutcome::of(reflected.mapped.empty() ? RemoteOutcome::Kind::voruUnreachable
                                                                    : RemoteOutcome::Kind::noCandidates);
        co_return;
    }

    Dial dial(request);
    dial.knocks = std::make_shared<RemoteKnocks>(request.reachKey, RemoteTimings::millis(timings_.replyLifetime), now_);
    // Read before the tasks start, so the deadlines also cover the time taken to send the first
    // knock.
    dial.knockAt = dial.knocks->now().uptimeMillis;
    dial.candidates = std::move(offered);
    dial.kind = reflected.kind;
    dial.voruAnswered = !reflected.mapped.empty();
    for (const auto& region : request.meets) dial.voruSet.insert(region.addressA);

    startKnockTask(dial);
    startFallback(dial);
    try {
        // Exceptions stop here so that the counts are still reported and the tasks below still
        // ended; a co_await inside a handler is not allowed.
        co_await run(dial, attempt, report);
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
    report.knocksSent = dial.knocks->sentCount();
    report.clockSkewCount = dial.knocks->clockSkew();
    // Must come before the dial leaves scope, because tasks still hold a pointer into it.
    co_await dial.tasks.stop();
}

void RemoteDialer::startKnockTask(Dial& dial) {
    dial.tasks.spawn(executor_, awaitReply(inbox_, io_, dial.knocks, timings_.replyLifetime, dial.kind, dial.candidates,
                                           dial.voruSet));
}

void RemoteDialer::startFallback(Dial& dial) {
    // The dial's task set outlives the fallback: the dial waits for every task in it before it ends.
    dial.tasks.spawn(executor_, httpsFallback(executor_, sleep_, timings_, dial.knocks, inbox_, dial.request.poster,
                                              dial.request.meets, dial.kind, dial.candidates, dial.httpsSkewed,
                                              dial.fallback, &dial.tasks));
}

// Polls every 10 ms until the given uptime. The reply is checked before the clock, so a deadline
// already past still finds a reply that is there.
asio::awaitable<std::optional<RemoteKnocks::Accepted>> RemoteDialer::waitForReply(Dial& dial, std::uint64_t untilMillis) {
    for (;;) {
        if (auto accepted = dial.knocks->accepted()) co_return accepted;
        if (now_().uptimeMillis >= untilMillis) break;
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
        try {
            co_await sleep_(10ms);
        } catch (const std::system_error&) {
            break;
        }
    }
    // Looks once more, for a reply that came during the last sleep.
    co_return dial.knocks->accepted();
}

// Allocates a relay, tells the Mac about it in a new knock, then tries it. Callers must have
// checked that the request has a relay. Allocation and attempt each get the relayAttempt limit, so
// the path can take about twice that.
asio::awaitable<std::optional<RemoteTarget>> RemoteDialer::relayPath(Dial& dial, const Attempt& attempt) {
    auto relay = dial.request.relay;
    std::function<asio::awaitable<std::optional<RelayAllocation>>()> allocate =
        [relay]() -> asio::awaitable<std::optional<RelayAllocation>> { co_return co_await relay->allocate(); };
    const auto allocation = co_await withinLimit<RelayAllocation>(executor_, sleep_, timings_.relayAttempt,
                                                                  std::move(allocate));
    const bool stopped = cancelled(co_await asio::this_coro::cancellation_state);
    if (!allocation || stopped) co_return std::nullopt;
    // This knock carries the allocation and has to go out before the attempt, since it is how the
    // Mac learns of the relay. If it cannot be sealed, the attempt is still made.
    if (const auto knock = dial.knocks->seal(dial.kind, dial.candidates, allocation->block, dial.voruSet)) {
        for (const auto& to : dial.voruSet) io_->send(*knock, Kind::quic, to);
    }
    std::vector<RemoteTarget> relayTarget{RemoteTarget(RemotePath::relay, allocation->quic, allocation->video)};
    co_return co_await attempt(std::move(relayTarget), timings_.relayAttempt);
}

asio::awaitable<bool> RemoteDialer::raceReply(const RemoteKnocks::Accepted& accepted, Dial& dial, const Attempt& attempt,
                                              RemoteReport& report) {
    // Recorded before the race, so the report shows the reply even when none of its targets works.
    report.gotReply = true;
    report.macRouter = accepted.reply.routerKind;
    const auto list = targets(accepted.reply, dial.request.phoneAddresses, dial.kind);
    punch(list, dial.kind);
    if (list.empty()) co_return false;
    // The direct paths get this long before it is the relay's turn.
    const auto won = co_await attempt(list, timings_.relayAfterReply);
    // Several targets may share a path, and each writes the same value. With two ipv6 targets and
    // one lan target of which lan wins, ipv6 becomes false and lan true.
    for (const auto& target : list) report.tried[target.path] = won && won->path == target.path;
    if (!won) co_return false;
    report.outcome = RemoteOutcome::connected(*won);
    co_return true;
}

asio::awaitable<void> RemoteDialer::run(Dial& dial, const Attempt& attempt, RemoteReport& report) {
    const auto& request = dial.request;
    const bool hasRelay = request.relay != nullptr;
    // Each deadline counts from knockAt, not from the start of its phase. With waits of 1 s and 3
    // s and a knock at 10,000, they fall at 11,000 and 13,000, and a slow relay at the start uses
    // up that time.
    const auto deadline = [&](std::chrono::nanoseconds after) { return dial.knockAt + RemoteTimings::millis(after); };
    const auto relayAfterAll = [&]() -> asio::awaitable<bool> {
        // With relayAtOnce the relay has already had its turn in the first phase and is not tried
        // twice.
        if (request.relayAtOnce || !hasRelay) co_return false;
        const auto won = co_await relayPath(dial, attempt);
        report.tried[RemotePath::relay] = won.has_value();
        if (!won) co_return false;
        report.outcome = RemoteOutcome::connected(*won);
        co_return true;
    };
    const auto raceThenRelay = [&](const RemoteKnocks::Accepted& accepted) -> asio::awaitable<void> {
        if (co_await raceReply(accepted, dial, attempt, report)) co_return;
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        if (co_await relayAfterAll()) co_return;
        // The Mac replied, yet neither its addresses nor the relay gave a session, which sets this
        // outcome apart from noReply.
        report.outcome = RemoteOutcome::of(RemoteOutcome::Kind::blocked);
    };

    // 1. The relay first, when the memory of earlier failures says so.
    if (request.relayAtOnce && hasRelay) {
        const auto won = co_await relayPath(dial, attempt);
        report.tried[RemotePath::relay] = won.has_value();
        if (won) {
            report.outcome = RemoteOutcome::connected(*won);
            // A reply may have come in meanwhile without being needed for the connection.
            report.gotReply = dial.knocks->accepted().has_value();
            co_return;
        }
    }
    // A cancelled dial stops after the phase under way.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    // 2. A reply before the stored endpoints are due.
    const auto early = co_await waitForReply(dial, deadline(timings_.storedAfter));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (early) co_return co_await raceThenRelay(*early);
    // 3. Stored endpoints until the second deadline.
    if (const auto stored = storedTargets(request); !stored.empty()) {
        const std::uint64_t end = deadline(timings_.relayWithoutReply);
        const std::uint64_t now = now_().uptimeMillis;
        // The uptimes are unsigned, so the order is checked first: an end of 13,000 at a time of
        // 13,400 gives 0, not a huge number. The attempt is made even then.
        const auto left = std::chrono::milliseconds(end > now ? end - now : 0);
        const auto won = co_await attempt(stored, left);
        report.tried[RemotePath::stored] = won.has_value();
        if (won) {
            report.outcome = RemoteOutcome::connected(*won);
            report.gotReply = dial.knocks->accepted().has_value();
            co_return;
        }
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    // 4. The rest of the reply wait.
    const auto late = co_await waitForReply(dial, deadline(timings_.relayWithoutReply));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    // This also catches a reply that arrived while the stored endpoints were being tried.
    if (late) co_return co_await raceThenRelay(*late);
    // 5. The HTTPS posts, which may still carry a reply. A cancelled dial ends them rather than wait.
    dial.fallback->setCancelHandler([&dial] { dial.tasks.cancel(); });
    const bool postsAnswered = co_await dial.fallback->value();
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    const bool answered = postsAnswered || dial.voruAnswered;
    // Looked at before any outcome is chosen, because a reply brought by a post shows up here and
    // not in the fallback's answer.
    if (const auto reply = dial.knocks->accepted()) co_return co_await raceThenRelay(*reply);
    // 6. Nothing came back.
    if (co_await relayAfterAll()) co_return;
    // Skew noticed on either way, UDP or HTTPS, takes precedence over the two outcomes below.
    if (dial.knocks->clockSkew() > 0 || *dial.httpsSkewed) {
        report.outcome = RemoteOutcome::of(RemoteOutcome::Kind::clockSkew);
    } else {
        report.outcome = RemoteOutcome::of(answered ? RemoteOutcome::Kind::noReply : RemoteOutcome::Kind::voruUnreachable);
    }
}

}  // namespace velmor::away
