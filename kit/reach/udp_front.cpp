/*
 * Lets several kinds of traffic share one public UDP port: datagrams are read from the public
 * sockets, the router judges each one and returns actions, and execute() carries them out.
 * Forwarded traffic gets one loopback socket per lane; what the local server answers on that
 * socket goes back out to the lane's current source. Router, sockets and tally belong to the
 * strand, so the public calls post to it or await a body run on it, while the handler table and
 * the published counters have their own locks. Waiting callbacks hold weak references, so they do
 * not keep the front alive.
 */
#include "kit/reach/udp_front.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include "kit/protocol/punch.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/transport/core/datagram_io.hpp"

namespace velmor::reach {

using protocol::ReachAddress;
using protocol::ReachEndpoint;

namespace {

ReachAddress loopbackAddress(bool v6) {
    std::array<std::uint8_t, 16> bytes{};
    if (!v6) return *ReachAddress::fromBytes(std::array<std::uint8_t, 4>{127, 0, 0, 1});
    bytes[15] = 1;
    return *ReachAddress::fromBytes(bytes);
}

}  // namespace

namespace {
// A coroutine whose parameters (not a lambda's captures) hold what it needs, so its frame owns them.
template <class Result, class F>
asio::awaitable<Result> runBody(std::shared_ptr<UDPFront> keepAlive, F body) {
    (void)keepAlive;
    // The body runs without suspending, so no other work on the strand can come between its steps.
    co_return body();
}
}  // namespace

// Not a coroutine itself: the body passes through exactly one coroutine frame (runBody's).
template <class F>
auto UDPFront::onQueue(F body) -> asio::awaitable<decltype(body())> {
    using Result = decltype(body());
    // The shared pointer in runBody's frame keeps the front alive until the body has run, which is
    // why bodies may capture a plain this. Nothing starts until the returned awaitable is awaited,
    // so a caller that drops it has done nothing.
    return asio::co_spawn(strand_, runBody<Result>(shared_from_this(), std::move(body)), asio::use_awaitable);
}

std::shared_ptr<UDPFront> UDPFront::open(const asio::any_io_executor& executor, Configuration configuration,
                                         std::optional<FrontRouter> router) {
    if (!router) router.emplace(configuration.quicPort, MoveGate(protocol::ReachRandom::bytes(32)));
    std::shared_ptr<UDPFront> front(new UDPFront(executor, std::move(configuration), std::move(*router)));
    // Comes after the shared pointer exists because the socket and timer callbacks take
    // weak_from_this(). Called from the constructor, that would be empty and each callback would
    // return at once.
    front->openSockets();
    return front;
}

// The 65536-byte buffer is larger than any UDP payload, so reads are not cut short. Public and
// lane reads share it, which works because both run on the strand and finish with one datagram
// before reading the next.
UDPFront::UDPFront(const asio::any_io_executor& executor, Configuration configuration, FrontRouter router)
    : strand_(asio::make_strand(executor)),
      configuration_(std::move(configuration)),
      router_(std::move(router)),
      timer_(strand_),
      buffer_(65536) {
    // A router handed to open() may have been built with another port; the configuration's port
    // wins.
    router_.setQuicPort(configuration_.quicPort);
    actions_.reserve(8);
}

UDPFront::~UDPFront() = default;

void UDPFront::openSockets() {
    const auto any = std::nullopt;
    auto v4 = std::make_unique<FrontSocket>(
        strand_, false, configuration_.loopbackOnly ? std::optional(loopbackAddress(false)) : any, configuration_.port,
        publicBufferBytes);
    // Reads back the real port, since a configured 0 lets the system choose. If it picks 50000,
    // the IPv6 socket below binds 50000 as well, so both families share one number. Failure to
    // open IPv4 is not caught here and leaves open() as an exception.
    port_ = v4->localPort();
    publicSockets_.push_back(std::move(v4));
    if (configuration_.bindsIPv6) {
        try {
            publicSockets_.push_back(std::make_unique<FrontSocket>(
                strand_, true, configuration_.loopbackOnly ? std::optional(loopbackAddress(true)) : any, port_,
                publicBufferBytes));
            hasIPv6_ = true;
        } catch (const FrontSocket::Failure&) {
            // IPv4 alone; hasIPv6() tells the owner not to offer IPv6 endpoints.
        }
    }
    for (std::size_t i = 0; i < publicSockets_.size(); ++i) {
        // Enabled before the first wait so that a datagram can report which local address it was
        // sent to; replies use that address as their source. The index handed to the wait stays
        // valid because the list of public sockets does not change after this.
        PacketInfo::enable(publicSockets_[i]->descriptor(), publicSockets_[i]->isV6());
        waitPublic(i);
    }
    armTimer();
}

// Can be called from any thread. It returns the last published copy, which may lag behind the
// strand's running tally.
FrontCounters UDPFront::counters() const {
    std::lock_guard lock(snapshotLock_);
    return snapshot_;
}

// Returns a copy so that a handler is called with the lock released and may itself replace
// handlers without deadlock.
UDPFront::Handlers UDPFront::handlers() const {
    std::lock_guard lock(handlerLock_);
    return handlers_;
}

void UDPFront::onStun(DatagramHandler handler) {
    std::lock_guard lock(handlerLock_);
    handlers_.stun = std::move(handler);
}

void UDPFront::onVoru(DatagramHandler handler) {
    std::lock_guard lock(handlerLock_);
    handlers_.voru = std::move(handler);
}

void UDPFront::onAdmitted(AdmittedHandler handler) {
    std::lock_guard lock(handlerLock_);
    handlers_.admitted = std::move(handler);
}

// Each wait fires once, so the callback drains the socket and then waits again. Closing the socket
// completes the wait with an error, which ends the chain.
void UDPFront::waitPublic(std::size_t index) {
    publicSockets_[index]->socket().async_wait(
        asio::ip::udp::socket::wait_read, [weak = weak_from_this(), index](std::error_code ec) {
            const auto self = weak.lock();
            if (!self || ec || self->stopped_) return;
            self->drainPublic(index);
            if (!self->stopped_) self->waitPublic(index);
        });
}

void UDPFront::drainPublic(std::size_t index) {
    if (stopped_) return;
    const int fd = publicSockets_[index]->descriptor();
    // The limit keeps one busy socket from holding the strand; what is left in the socket is
    // picked up by the next wait.
    for (std::size_t n = 0; n < drainLimit && !stopped_; ++n) {
        const auto datagram = transport::receiveDatagram(fd, buffer_);
        if (!datagram) break;
        ++tally_.received;
        const auto source = FrontSocket::decode(datagram->source, datagram->sourceLength);
        if (!source) {
            ++tally_.unreadableSource;
            continue;
        }
        // The payload is a view into the shared buffer and is valid only until the next receive,
        // so the actions have to be carried out before the loop goes on.
        const Arrival arrival{std::span<const std::uint8_t>(buffer_.data(), datagram->length), fd,
                              datagram->destination ? reachAddress(*datagram->destination) : std::nullopt};
        FrontActions actions;
        actions.swap(actions_);  // reuses one buffer without letting a handler's call see it half-done
        actions.clear();
        router_.inbound(arrival.payload, *source, configuration_.now(), actions);
        execute(actions, &arrival);
        actions.swap(actions_);
    }
    // Published once per drain rather than per datagram, which keeps the lock out of the loop.
    publish();
}

// Carries out the router's actions in order. The arrival is the datagram that caused them, or null
// when they come from the timer or an owner's call; a forward without one is skipped, since it has
// no payload to pass on.
void UDPFront::execute(const FrontActions& actions, const Arrival* arrival) {
    for (const auto& action : actions) {
        if (const auto* forward = std::get_if<ForwardAction>(&action)) {
            if (!arrival) continue;
            auto lane = laneSockets_.find(forward->lane);
            // A lane's socket is opened on its first forward and connected anew when the target
            // changes. With a socket connected to 5000 and a forward naming 6000, openLane()
            // reconnects it before the payload is sent.
            if (lane == laneSockets_.end() || lane->second.target != forward->target) {
                if (!openLane(forward->lane, forward->target, arrival->publicFD)) {
                    ++tally_.sendFailures;
                    continue;
                }
                lane = laneSockets_.find(forward->lane);
            }
            // Updated on each forward, so answers leave through the public socket and local
            // address that the peer used last, even after it has moved.
            lane->second.publicFD = arrival->publicFD;
            lane->second.localAddress = arrival->localAddress;
            // Never blocks the strand: if the socket's send buffer is full, the datagram is
            // dropped and counted as a failure.
            const ssize_t sent = ::send(lane->second.socket->descriptor(), arrival->payload.data(),
                                        arrival->payload.size(), MSG_DONTWAIT);
            if (sent < 0) {
                ++tally_.sendFailures;
            } else {
                ++tally_.forwardedIn;
            }
        } else if (const auto* send = std::get_if<SendAction>(&action)) {
            if (stopped_) continue;
            const int fd = publicFor(send->to, -1);
            // Replies from the address the datagram was sent to, which matters on a machine with
            // several addresses. Without an arrival the source address is left open.
            const auto from = arrival ? arrival->localAddress : std::nullopt;
            if (PacketInfo::send(fd, send->bytes, send->to, from) < 0) ++tally_.sendFailures;
        } else if (const auto* punch = std::get_if<PunchAction>(&action)) {
            punchWaves(punch->endpoints);
        } else if (const auto* stun = std::get_if<StunAction>(&action)) {
            if (auto handler = handlers().stun) handler(stun->bytes, stun->from);
        } else if (const auto* voru = std::get_if<VoruAction>(&action)) {
            if (auto handler = handlers().voru) handler(voru->bytes, voru->from);
        } else if (const auto* knock = std::get_if<PairingKnockAction>(&action)) {
            // Knock handlers are kept by pairing generation, so a knock reaches only the handler
            // of the current one. It is dropped if no pairing is current or its handler has been
            // removed.
            const auto generation = router_.pairingGeneration();
            if (!generation) continue;
            DatagramHandler handler;
            {
                std::lock_guard lock(handlerLock_);
                if (const auto found = handlers_.pairingKnocks.find(*generation); found != handlers_.pairingKnocks.end()) {
                    handler = found->second;
                }
            }
            if (handler) handler(knock->bytes, knock->from);
        } else if (const auto* admitted = std::get_if<AdmittedAction>(&action)) {
            if (auto handler = handlers().admitted) handler(admitted->device, admitted->ipv4Only);
        } else if (const auto* close = std::get_if<CloseLaneAction>(&action)) {
            closeLaneSocket(close->lane);
        }
    }
}

bool UDPFront::openLane(LaneNumber lane, std::uint16_t target, int publicFD) {
    // Reconnecting keeps the same socket and its local port, so the entry in laneByInnerPort_
    // still holds. On failure the old target stays recorded, so the next forward to the new one
    // tries again.
    if (const auto existing = laneSockets_.find(lane); existing != laneSockets_.end()) {
        try {
            existing->second.socket->connectLoopback(target);
        } catch (const FrontSocket::Failure&) {
            return false;
        }
        existing->second.target = target;
        return true;
    }
    std::unique_ptr<FrontSocket> socket;
    try {
        // The inner side is IPv4 loopback even for an IPv6 peer. Port 0 lets the system pick a
        // free port for each lane.
        socket = std::make_unique<FrontSocket>(strand_, false, loopbackAddress(false), 0, laneBufferBytes);
        socket->connectLoopback(target);
    } catch (const FrontSocket::Failure&) {
        if (socket) socket->close();
        return false;
    }
    // This is the source port the local server sees for the lane; lane() and innerPeer() use it to
    // find the lane again.
    const std::uint16_t innerPort = socket->localPort();
    laneSockets_.emplace(lane, LaneSocket{std::move(socket), target, publicFD, std::nullopt, innerPort});
    laneByInnerPort_[innerPort] = lane;
    // Has to follow the insertion, because waitLane() looks the lane up and does nothing if it is
    // absent.
    waitLane(lane);
    return true;
}

void UDPFront::closeLaneSocket(LaneNumber lane) {
    const auto found = laneSockets_.find(lane);
    if (found == laneSockets_.end()) return;
    // The system may give a closed lane's port to a later socket, so a leftover entry could name
    // the wrong lane.
    std::erase_if(laneByInnerPort_, [&](const auto& entry) { return entry.second == lane; });
    found->second.socket->close();
    laneSockets_.erase(found);
}

void UDPFront::waitLane(LaneNumber lane) {
    const auto found = laneSockets_.find(lane);
    if (found == laneSockets_.end()) return;
    // Captures the lane's number, not its entry, because the lane may be closed before the
    // callback runs. The lookups then find nothing and the waiting ends.
    found->second.socket->socket().async_wait(asio::ip::udp::socket::wait_read,
                                              [weak = weak_from_this(), lane](std::error_code ec) {
                                                  const auto self = weak.lock();
                                                  if (!self || ec || self->stopped_) return;
                                                  self->drainLane(lane);
                                                  self->waitLane(lane);
                                              });
}

void UDPFront::drainLane(LaneNumber number) {
    const auto lane = laneSockets_.find(number);
    if (lane == laneSockets_.end()) return;
    const int fd = lane->second.socket->descriptor();
    for (;;) {
        const ssize_t got = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            continue;  // an ICMP error reported on the connected socket; the next read goes on
        }
        // Asks the router for each datagram, so an answer follows the peer's current endpoint. If
        // the lane has none, the datagram has already been read and is dropped.
        const auto source = router_.outbound(number);
        if (!source) continue;
        const int publicFD = publicFor(*source, lane->second.publicFD);
        const std::span<const std::uint8_t> bytes(buffer_.data(), static_cast<std::size_t>(got));
        if (PacketInfo::send(publicFD, bytes, *source, lane->second.localAddress) < 0) {
            ++tally_.sendFailures;
        } else {
            ++tally_.forwardedOut;
        }
    }
}

// Picks a public socket of the destination's family, the preferred one if it fits, otherwise the
// first. If the preferred socket is IPv4 but the peer is now on IPv6, the IPv6 socket is returned.
// The result is -1 when that family has no socket.
int UDPFront::publicFor(const ReachEndpoint& to, int preferredFD) {
    const bool v6 = !to.address().isV4();
    int first = -1;
    for (const auto& socket : publicSockets_) {
        if (socket->isV6() != v6) continue;
        if (socket->descriptor() == preferredFD) return preferredFD;
        if (first < 0) first = socket->descriptor();
    }
    return first;
}

// Once a second, lets the router expire what is due and closes the lanes it names. It also
// publishes, so failures counted outside a drain show up without new traffic.
void UDPFront::armTimer() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
        const auto self = weak.lock();
        if (!self || ec || self->stopped_) return;
        self->execute(self->router_.expire(self->configuration_.now()), nullptr);
        self->publish();
        self->armTimer();
    });
}

void UDPFront::punchWaves(std::vector<ReachEndpoint> endpoints) {
    // The delays all count from the call, so the waves go out at 0, 50 and 150 ms, not one after
    // another's delay.
    for (const int delay : {0, 50, 150}) {
        auto timer = std::make_shared<asio::steady_timer>(strand_, std::chrono::milliseconds(delay));
        // The handler holds its own timer; without that the timer would be destroyed at the end of
        // the loop pass and the wait cancelled. stopNow() does not cancel these timers, so the
        // check on stopped_ ends them.
        timer->async_wait([weak = weak_from_this(), timer, endpoints](std::error_code ec) {
            const auto self = weak.lock();
            if (!self || ec || self->stopped_) return;
            for (const auto& endpoint : endpoints) {
                if (self->stopped_) break;
                std::array<std::uint8_t, protocol::Punch::randomLength> random{};
                protocol::ReachRandom::fill(random);
                const auto punch = protocol::Punch::make(random);
                if (PacketInfo::send(self->publicFor(endpoint, -1), punch, endpoint, std::nullopt) < 0) {
                    ++self->tally_.sendFailures;
                }
                // Counts attempts, failed ones included: two endpoints over three full waves add
                // 6.
                ++self->tally_.punchesSent;
            }
            self->publish();
        });
    }
}

// Runs on the strand, where the router and tally may be read freely. Only the final copy needs the
// lock, so readers on other threads wait briefly at most.
void UDPFront::publish() {
    tally_.front = router_.drops();
    tally_.knock = router_.knocks().drops();
    tally_.move = router_.moves().drops();
    tally_.consumed = router_.consumed();
    tally_.ignoredCandidates = router_.knocks().ignoredCandidates();
    tally_.openLanes = laneSockets_.size();
    tally_.admitted = router_.admittedCount();
    std::lock_guard lock(snapshotLock_);
    snapshot_ = tally_;
}

// Returns before anything is sent and reports no result; a failure shows only in the counters. The
// posted work holds a strong reference, so the front lives until it has run.
void UDPFront::send(std::vector<std::uint8_t> bytes, const ReachEndpoint& to) {
    asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes), to] {
        if (self->stopped_) return;
        if (PacketInfo::send(self->publicFor(to, -1), bytes, to, std::nullopt) < 0) ++self->tally_.sendFailures;
    });
}

// This and the setters below are posted to the strand, so calls made one after another from one
// thread apply in that order, and none changes the router in the middle of a datagram.
void UDPFront::setVoruEndpoints(std::unordered_set<ReachEndpoint> endpoints) {
    asio::post(strand_, [self = shared_from_this(), endpoints = std::move(endpoints)]() mutable {
        self->router_.setVoruEndpoints(std::move(endpoints));
    });
}

void UDPFront::setRelayAddresses(std::unordered_set<ReachAddress> addresses) {
    asio::post(strand_, [self = shared_from_this(), addresses = std::move(addresses)]() mutable {
        self->router_.setRelayAddresses(std::move(addresses));
    });
}

void UDPFront::setReplyBuilder(FrontRouter::ReplyBuilder builder) {
    asio::post(strand_, [self = shared_from_this(), builder = std::move(builder)]() mutable {
        self->router_.setReplyBuilder(std::move(builder));
    });
}

void UDPFront::setDevices(std::map<transport::DeviceID, protocol::ReachKey> devices) {
    asio::post(strand_, [self = shared_from_this(), devices = std::move(devices)] {
        self->router_.knocks().setDevices(devices, self->configuration_.now());
    });
}

// Changes the router only. An open lane's socket keeps its old connection until a forward arrives
// with the new target and execute() reconnects it.
void UDPFront::setVideoTarget(const SessionID& sessionID, std::optional<std::uint16_t> port) {
    asio::post(strand_, [self = shared_from_this(), sessionID, port] { self->router_.setVideoTarget(sessionID, port); });
}

void UDPFront::unbind(const SessionID& sessionID) {
    asio::post(strand_, [self = shared_from_this(), sessionID] {
        // The router only names the lanes to close; their sockets stay open unless the returned
        // actions are executed. forget() and closePairingLane() work the same way.
        self->execute(self->router_.unbind(sessionID), nullptr);
        self->publish();
    });
}

void UDPFront::forget(const transport::DeviceID& device) {
    asio::post(strand_, [self = shared_from_this(), device] {
        self->execute(self->router_.forget(device), nullptr);
        self->publish();
    });
}

void UDPFront::closePairingLane(LaneNumber lane) {
    asio::post(strand_, [self = shared_from_this(), lane] {
        self->execute(self->router_.closePairingLane(lane), nullptr);
        self->publish();
    });
}

// Goes from inner port to lane number to the router's lane. An unknown port gives none, and so
// does a lane of another kind than quic.
asio::awaitable<std::optional<UDPFront::LaneOfPort>> UDPFront::lane(std::uint16_t innerPort) {
    return onQueue([this, innerPort]() -> std::optional<LaneOfPort> {
        const auto number = laneByInnerPort_.find(innerPort);
        if (number == laneByInnerPort_.end()) return std::nullopt;
        const auto lane = router_.lanes().find(number->second);
        if (lane == router_.lanes().end() || lane->second.kind != LaneKind::quic) return std::nullopt;
        return LaneOfPort{number->second, lane->second.device};
    });
}

asio::awaitable<bool> UDPFront::bind(LaneNumber lane, protocol::MoveToken token, transport::DeviceID device) {
    return onQueue([this, lane, token, device] { return router_.bind(lane, token, device); });
}

asio::awaitable<void> UDPFront::stop() {
    return onQueue([this] { stopNow(); });
}

void UDPFront::stopNow() {
    if (stopped_) return;
    // Set before anything is closed, because pending callbacks and posted sends check it and
    // return. A second call does nothing.
    stopped_ = true;
    timer_.cancel();
    for (auto& socket : publicSockets_) socket->close();
    for (auto& [number, lane] : laneSockets_) lane.socket->close();
    // Lane entries go but the closed public sockets stay in their list, so indexes held by pending
    // callbacks remain valid. The publish below then reports zero open lanes.
    laneSockets_.clear();
    laneByInnerPort_.clear();
    publish();
}

asio::awaitable<std::uint64_t> UDPFront::beginPairing(DatagramHandler onKnock) {
    return onQueue([this, onKnock = std::move(onKnock)]() mutable {
        const std::uint64_t generation = router_.beginPairing();
        std::lock_guard lock(handlerLock_);
        // Stored in the same strand turn that begins the pairing, so no knock of this generation
        // can be judged before its handler is in place.
        handlers_.pairingKnocks[generation] = std::move(onKnock);
        return generation;
    });
}

asio::awaitable<std::optional<FrontRouter::PairingAdmitted>> UDPFront::admitPairing(
    std::vector<protocol::TypedPairing::Candidate> candidates, std::uint64_t generation) {
    return onQueue([this, candidates = std::move(candidates), generation] {
        auto admitted = router_.admitPairing(candidates, configuration_.now(), generation);
        // Punching starts only if the router admitted a candidate. The waves take a copy of the
        // endpoints, so the returned value stays whole.
        if (admitted) punchWaves(admitted->endpoints);
        publish();
        return admitted;
    });
}

asio::awaitable<void> UDPFront::stopPairing(std::optional<PairingAdmissionID> keeping, std::uint64_t generation) {
    return onQueue([this, keeping, generation] {
        {
            std::lock_guard lock(handlerLock_);
            // Erasing by generation means a late stop for generation 1 leaves the handler of
            // generation 2 in place. The lock is released before execute(), which may take it
            // again to look up a handler.
            handlers_.pairingKnocks.erase(generation);
        }
        execute(router_.stopPairing(keeping, generation), nullptr);
        publish();
    });
}

asio::awaitable<void> UDPFront::bindPairing(PairingAdmissionID admission, bool untilClosed) {
    return onQueue([this, admission, untilClosed] { router_.bindPairing(admission, configuration_.now(), untilClosed); });
}

asio::awaitable<void> UDPFront::endPairing(std::uint64_t generation) {
    return onQueue([this, generation] {
        {
            std::lock_guard lock(handlerLock_);
            handlers_.pairingKnocks.erase(generation);
        }
        execute(router_.endPairing(generation), nullptr);
        publish();
    });
}

asio::awaitable<UDPFront::InnerPeer> UDPFront::innerPeer(std::uint16_t innerPort) {
    return onQueue([this, innerPort] {
        const auto number = laneByInnerPort_.find(innerPort);
        if (number == laneByInnerPort_.end()) return InnerPeer{};
        const auto lane = router_.lanes().find(number->second);
        if (lane == router_.lanes().end()) return InnerPeer{};
        const auto& source = lane->second.source;
        // The order decides: a lane with a device is reported as that device even if it also has a
        // pairing. A lane that was bound to a pairing but no longer has one is reported as ended;
        // anything else looks like an unknown port.
        if (lane->second.device) return InnerPeer{InnerPeer::Kind::device, std::nullopt, source};
        if (lane->second.pairing) return InnerPeer{InnerPeer::Kind::pairing, lane->second.pairing, source};
        return lane->second.pairingBound ? InnerPeer{InnerPeer::Kind::pairingEnded, std::nullopt, source} : InnerPeer{};
    });
}

asio::awaitable<bool> UDPFront::keepOnlyPairing() {
    return onQueue([this] {
        // Devices, reply builder and lanes are dropped in one strand turn, so no datagram is
        // judged with only part of this done. The returned answer is read last and reflects the
        // router as it is afterwards.
        router_.knocks().setDevices({}, configuration_.now());
        router_.setReplyBuilder({});
        execute(router_.keepOnlyPairing(), nullptr);
        publish();
        return router_.pairingNeedsIPv4();
    });
}

}  // namespace velmor::reach
