/*
 * Relays datagrams between local loopback sockets and a remote host, with one side for QUIC and
 * one for video, and settles which of several raced targets to use. Outgoing QUIC goes to all
 * raced targets until one is chosen; inbound then accepts only that target's traffic and passes it
 * to the local peer. A timer repeats move messages to keep the path current. race drops the mover,
 * so setMoveToken has to follow it. Reads and timers run on one strand, and mutex_ guards the
 * state they share with outside calls.
 */
#include "kit/away/client_front.hpp"

#include <algorithm>
#include <cerrno>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include "kit/protocol/move_message.hpp"
#include "kit/protocol/punch.hpp"
#include "kit/transport/core/datagram_io.hpp"

namespace velmor::away {

namespace {

using reach::FrontSocket;

ReachAddress loopbackV4() { return *ReachAddress::fromBytes(std::array<std::uint8_t, 4>{127, 0, 0, 1}); }

protocol::MoveMessage::Channel channelOf(KnockCandidate::Kind kind) {
    return kind == KnockCandidate::Kind::quic ? protocol::MoveMessage::Channel::quic
                                              : protocol::MoveMessage::Channel::video;
}

// Callers read the clock before they take the mutex, so a stored time can be later than now. With
// now 100 and then 105 this gives 0, where plain unsigned subtraction would wrap and look like a
// very long silence.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

bool ClientFront::Configuration::defaultSend(int fd, std::span<const std::uint8_t> bytes, const ReachEndpoint& to) {
    return reach::PacketInfo::send(fd, bytes, to, std::nullopt) >= 0;
}

// The waits start here and not in the constructor, because weak_from_this works only once a
// shared_ptr owns the front.
std::shared_ptr<ClientFront> ClientFront::open(const asio::any_io_executor& executor, Configuration configuration) {
    auto front = std::make_shared<ClientFront>(executor, std::move(configuration));
    front->openSides();
    for (const Kind kind : {Kind::quic, Kind::video}) {
        auto& s = front->side(kind);
        front->waitOn(s.v4.get(), kind, false);
        if (s.v6) front->waitOn(s.v6.get(), kind, false);
        front->waitOn(s.inner.get(), kind, true);
    }
    front->armTick();
    return front;
}

// The buffer is larger than any UDP payload over IPv4, so no such datagram is cut short. Both
// drains use it, which works because they run on the strand and never at the same time.
ClientFront::ClientFront(const asio::any_io_executor& executor, Configuration configuration)
    : strand_(asio::make_strand(executor)), configuration_(std::move(configuration)), tickTimer_(strand_),
      buffer_(65536) {}

ClientFront::~ClientFront() {
    // Sockets close with their objects; nothing else holds them.
}

void ClientFront::openSides() {
    for (const Kind kind : {Kind::quic, Kind::video}) {
        Side& s = side(kind);
        const std::optional<ReachAddress> address =
            configuration_.loopbackOnly ? std::optional(loopbackV4()) : std::nullopt;
        s.v4 = std::make_unique<FrontSocket>(strand_, false, address, 0, bufferBytes, configuration_.interfaceIndex);
        if (!configuration_.loopbackOnly) {
            try {
                // The IPv6 socket asks for the port that the IPv4 one was given, so IPv4 has to be
                // opened first. Only a failure here is tolerated; one from the IPv4 or inner
                // socket leaves openSides.
                s.v6 = std::make_unique<FrontSocket>(strand_, true, std::nullopt, s.v4->localPort(), bufferBytes,
                                                     configuration_.interfaceIndex);
            } catch (const FrontSocket::Failure&) {
                s.v6.reset();  // no IPv6 on this side
            }
        }
        s.inner = std::make_unique<FrontSocket>(strand_, false, loopbackV4(), 0, bufferBytes);
    }
    // One side without IPv6 rules it out for the whole front, as a target needs both kinds.
    supportsIPv6_ = quic_.v6 && video_.v6;
    quicLoopbackPort_ = quic_.inner->localPort();
    videoLoopbackPort_ = video_.inner->localPort();
}

// --- Reading ----------------------------------------------------------------------------------------------

void ClientFront::waitOn(FrontSocket* socket, Kind kind, bool isInner) {
    // A weak pointer keeps a pending wait from holding the front alive.
    std::weak_ptr<ClientFront> weak = weak_from_this();
    socket->socket().async_wait(asio::ip::udp::socket::wait_read, [weak, socket, kind, isInner](std::error_code error) {
        const auto self = weak.lock();
        if (!self || error) return;
        {
            // The lock is given up before draining, because both drain methods take it themselves.
            std::lock_guard lock(self->mutex_);
            if (self->isStopped_) return;
        }
        if (isInner) {
            self->drainInner(kind);
        } else {
            self->drainPublic(socket, kind);
        }
        std::lock_guard lock(self->mutex_);
        // A wait fires once, so it is armed again after each drain, unless the front was stopped
        // meanwhile.
        if (!self->isStopped_) self->waitOn(socket, kind, isInner);
    });
}

void ClientFront::drainPublic(FrontSocket* socket, Kind kind) {
    const int fd = socket->descriptor();
    Deliveries deliveries;
    // The limit keeps a busy socket from holding the strand; datagrams left over make the next
    // wait complete at once.
    for (std::size_t n = 0; n < drainLimit; ++n) {
        const auto datagram = transport::receiveDatagram(fd, buffer_);
        if (!datagram) break;
        const auto source = FrontSocket::decode(datagram->source, datagram->sourceLength);
        if (!source) continue;
        const std::uint64_t now = nowMillis();
        std::lock_guard lock(mutex_);
        if (isStopped_) break;
        inbound(std::span<const std::uint8_t>(buffer_.data(), datagram->length), *source, kind, now,
                deliveries);
    }
    if (deliveries.empty()) return;
    Receiver receiver;
    {
        std::lock_guard lock(receiverMutex_);
        receiver = receiver_;
    }
    if (!receiver) return;
    // Deliveries are gathered first and handed over with neither mutex held, so the receiver may
    // call back into the front, for example send, without a deadlock.
    for (auto& datagram : deliveries) receiver(std::move(datagram));
}

void ClientFront::inbound(std::span<const std::uint8_t> bytes, const ReachEndpoint& source, Kind kind,
                          std::uint64_t now, Deliveries& deliveries) {
    // These endpoints are tested before the race and the target, so their datagrams go to the
    // receiver even if one is also a target.
    if (meets_.contains(source)) {
        deliveries.push_back(RemoteDatagram{kind, source, Bytes(bytes.begin(), bytes.end())});
        return;
    }
    // A QUIC long-header packet: only the header-form bit counts, as the host may grease the fixed bit
    // (its QUIC engine clears it in a random share of packets once the device allowed that).
    if (!target_ && kind == Kind::quic && bytes.size() >= 7 && (bytes[0] & 0x80) != 0) {
        const auto found = std::find_if(racing_.begin(), racing_.end(),
                                        [&](const RemoteTarget& t) { return t.quic == source; });
        if (found != racing_.end()) {
            // False means the packet was held or dropped. True means target_ is now set, and the
            // same packet goes on below to be forwarded as the first of the chosen path.
            if (!consider(static_cast<std::size_t>(found - racing_.begin()), bytes, now)) return;
        }
    }
    if (!target_ || target_->endpoint(kind) != source) return;
    // The time is noted before punches are dropped, so a punch also counts as a sign of life.
    lastInbound_[kind] = now;
    if (protocol::Punch::isPunch(bytes)) return;
    // Ordinary traffic can happen to have this length too, so a datagram that the mover does not
    // answer is still forwarded.
    if (bytes.size() == protocol::MoveMessage::length && mover_) {
        if (const auto answer = mover_->answer(bytes, channelOf(kind), now)) {
            sendPublic(kind, *answer, target_->endpoint(kind));
            return;
        }
    }
    forwardInner(kind, bytes);
}

// The rank is the position in racing_, and lower is better. Rank 0 wins at once; any other is held
// for holdDelay to give better ones a chance. If rank 2 comes first and then rank 1, rank 1 takes
// over the hold and rank 2's packets are dropped. The caller holds mutex_.
bool ClientFront::consider(std::size_t rank, std::span<const std::uint8_t> datagram, std::uint64_t now) {
    (void)now;
    const RemoteTarget& candidate = racing_[rank];
    if (rank == 0) {
        held_.reset();
        target_ = candidate;
        return true;
    }
    if (held_) {
        if (held_->rank == rank) {
            if (held_->datagrams.size() < maxHeld) held_->datagrams.emplace_back(datagram.begin(), datagram.end());
        } else if (rank < held_->rank) {
            held_->target = candidate;
            // The id and the running timer stay as they are, so a better candidate does not
            // lengthen the wait.
            held_->rank = rank;
            held_->datagrams = {Bytes(datagram.begin(), datagram.end())};
        }
        return false;
    }
    // A fresh id lets settle recognise a timer that belongs to an earlier hold.
    const std::uint64_t id = ++holds_;
    held_ = Held{id, candidate, rank, {Bytes(datagram.begin(), datagram.end())}};
    auto timer = std::make_shared<asio::steady_timer>(strand_, holdDelay);
    std::weak_ptr<ClientFront> weak = weak_from_this();
    // The handler captures the timer itself, as nothing else keeps it alive until it fires.
    timer->async_wait([weak, id, timer](std::error_code) {
        if (const auto self = weak.lock()) self->settle(id);
    });
    return false;
}

void ClientFront::settle(std::uint64_t id) {
    const std::uint64_t now = nowMillis();
    std::lock_guard lock(mutex_);
    // Counted before the checks, so timers whose hold is already gone are included.
    ++holdTimersRunOut_;
    if (isStopped_ || target_ || !held_ || held_->id != id) return;
    target_ = held_->target;
    auto datagrams = std::move(held_->datagrams);
    held_.reset();
    // Held packets returned from inbound before their time was noted, so it is set here; otherwise
    // the next tick could take the path for silent.
    lastInbound_[Kind::quic] = now;
    for (const auto& datagram : datagrams) forwardInner(Kind::quic, datagram);
}

std::uint64_t ClientFront::holdTimersRunOut() const {
    std::lock_guard lock(mutex_);
    return holdTimersRunOut_;
}

// Needs a port from reserve, which also connected the inner socket, so no address is given.
// Without one the datagram is dropped, and a failed send is treated like ordinary datagram loss.
void ClientFront::forwardInner(Kind kind, std::span<const std::uint8_t> bytes) {
    if (!innerPeers_.contains(kind)) return;
    (void)::send(side(kind).inner->descriptor(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void ClientFront::drainInner(Kind kind) {
    const int fd = side(kind).inner->descriptor();
    for (std::size_t n = 0; n < drainLimit; ++n) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) {
            // An interrupted call uses up one round of the limit; any other error, including an
            // empty queue, ends the drain.
            if (errno == EINTR) continue;
            break;
        }
        const auto source = FrontSocket::decode(from, length);
        const std::span<const std::uint8_t> bytes(buffer_.data(), static_cast<std::size_t>(got));
        std::lock_guard lock(mutex_);
        if (isStopped_) return;
        const auto peer = innerPeers_.find(kind);
        if (!source || peer == innerPeers_.end() || source->port() != peer->second || source->address() != loopbackV4()) {
            continue;
        }
        // Before a target is chosen, QUIC is copied to each raced target so that the first answers
        // can decide, while video is dropped.
        if (target_) {
            sendPublic(kind, bytes, target_->endpoint(kind));
        } else if (kind == Kind::quic) {
            for (const auto& raced : racing_) {
                if (isStopped_) break;
                sendPublic(kind, bytes, raced.quic);
            }
        }
    }
}

// The caller holds mutex_. The address family picks the socket, so an IPv6 target gives false on a
// side without IPv6.
bool ClientFront::sendPublic(Kind kind, std::span<const std::uint8_t> bytes, const ReachEndpoint& to) {
    if (isStopped_) return false;
    Side& s = side(kind);
    FrontSocket* socket = to.address().isV4() ? s.v4.get() : s.v6.get();
    if (!socket) return false;
    return configuration_.send(socket->descriptor(), bytes, to);
}

// --- Calls from outside -------------------------------------------------------------------------------------

std::uint16_t ClientFront::localPort(Kind kind) {
    const Side& s = side(kind);
    return s.v4 ? s.v4->localPort() : 0;
}

void ClientFront::send(Bytes bytes, Kind from, const ReachEndpoint& to) {
    std::lock_guard lock(mutex_);
    sendPublic(from, bytes, to);
}

void ClientFront::setReceiver(Receiver receiver) {
    std::lock_guard lock(receiverMutex_);
    receiver_ = std::move(receiver);
}

void ClientFront::setVoruEndpoints(std::unordered_set<ReachEndpoint> endpoints) {
    std::lock_guard lock(mutex_);
    meets_ = std::move(endpoints);
}

// The caller holds mutex_. A scratch socket lets the system pick a free port and is closed so that
// the local client can bind it. The old peer is erased first, so after a failure nothing is
// forwarded to a stale port.
std::optional<std::uint16_t> ClientFront::reserve(Kind kind) {
    if (isStopped_) return std::nullopt;
    innerPeers_.erase(kind);
    try {
        std::uint16_t port = 0;
        {
            FrontSocket scratch(strand_, false, loopbackV4(), 0, bufferBytes);
            port = scratch.localPort();
            scratch.close();
        }
        if (port == 0) return std::nullopt;
        side(kind).inner->connectLoopback(port);
        innerPeers_[kind] = port;
        return port;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::uint16_t> ClientFront::race(std::vector<RemoteTarget> targets) {
    std::lock_guard lock(mutex_);
    if (isStopped_) return std::nullopt;
    // The order of the targets is their rank. All that belonged to the previous race is cleared,
    // and a hold timer still running finds its hold gone.
    racing_ = std::move(targets);
    held_.reset();
    target_.reset();
    mover_.reset();
    lastMove_.clear();
    lastInbound_.clear();
    return reserve(Kind::quic);
}

std::optional<std::uint16_t> ClientFront::reserveVideoPort() {
    std::lock_guard lock(mutex_);
    return reserve(Kind::video);
}

std::optional<RemoteTarget> ClientFront::current() const {
    std::lock_guard lock(mutex_);
    return target_;
}

void ClientFront::setMoveToken(protocol::MoveToken token) {
    const std::uint64_t now = nowMillis();
    std::lock_guard lock(mutex_);
    if (isStopped_) return;
    mover_.emplace(std::move(token));
    sendMove(Kind::video, now);
    sendMove(Kind::quic, now);
}

// Both moves are sent before the results are combined, so a failure on video does not skip QUIC.
bool ClientFront::networkChanged() {
    const std::uint64_t now = nowMillis();
    std::lock_guard lock(mutex_);
    const bool video = sendMove(Kind::video, now);
    const bool quic = sendMove(Kind::quic, now);
    return video && quic;
}

bool ClientFront::sendMove(Kind kind, std::uint64_t now) {
    // Without a target there is nothing to move, which counts as success; a target without a token
    // counts as failure.
    if (!target_) return true;
    if (!mover_) return false;
    const auto move = mover_->move(channelOf(kind), now);
    // Recorded even if the send then fails, so tick retries at its usual interval and not on every
    // round.
    lastMove_[kind] = now;
    return sendPublic(kind, move, target_->endpoint(kind));
}

void ClientFront::armTick() {
    tickTimer_.expires_after(configuration_.tickInterval);
    std::weak_ptr<ClientFront> weak = weak_from_this();
    tickTimer_.async_wait([weak](std::error_code error) {
        const auto self = weak.lock();
        if (!self || error) return;
        self->tick();
        std::lock_guard lock(self->mutex_);
        if (!self->isStopped_) self->armTick();
    });
}

void ClientFront::tick() {
    const std::uint64_t now = nowMillis();
    std::lock_guard lock(mutex_);
    if (isStopped_ || !mover_) return;
    for (const Kind kind : {Kind::video, Kind::quic}) {
        // A kind with no entry reads as time zero, so before its first inbound datagram the
        // silence is measured from the clock's start.
        const bool silent = since(now, lastInbound_[kind]) >= MoveSender::silenceMillis;
        const std::uint64_t sinceMove = since(now, lastMove_[kind]);
        // A silent path gets another move after each silenceMillis, a live one only after
        // refreshMillis.
        if ((silent && sinceMove >= MoveSender::silenceMillis) || (!silent && sinceMove >= MoveSender::refreshMillis)) {
            sendMove(kind, now);
        }
    }
}

void ClientFront::stop() {
    {
        std::lock_guard lock(mutex_);
        if (isStopped_) return;
        isStopped_ = true;
        held_.reset();
    }
    {
        // The two mutexes are taken one after the other and never nested, so no lock order has to
        // be kept.
        std::lock_guard lock(receiverMutex_);
        receiver_ = nullptr;
    }
    // Nothing is sent or handled from here on; the sockets close on the strand, which owns their waits.
    asio::dispatch(strand_, [self = shared_from_this()] { self->closeSockets(); });
}

void ClientFront::closeSockets() {
    std::lock_guard lock(mutex_);
    // Cancelling and closing end the pending waits with an error, at which their handlers return
    // without arming again.
    tickTimer_.cancel();
    for (Side* s : {&quic_, &video_}) {
        if (s->v4) s->v4->close();
        if (s->v6) s->v6->close();
        if (s->inner) s->inner->close();
    }
}

}  // namespace velmor::away
