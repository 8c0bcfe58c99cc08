/*
 * Runs the host's UDP socket and carries out what the core decides. A receive loop on the strand
 * passes each datagram to received(), which gives unknown senders an id, asks the core about the
 * source and the datagram, removes the sources it names, then sends any reply and announces a new
 * peer. send() asks the core for the current peer and writes to it directly from the caller's
 * thread. mutex_ guards state_, and descriptorMutex_ keeps the descriptor open during a send; the
 * two are taken one after the other, never nested.
 */
#include "kit/transport/videoflow/video_flow_host_socket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <asio/bind_executor.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "kit/transport/core/transport_support.hpp"

namespace velmor::transport::videoflow {

namespace {
// Puts the first byte highest: bytes 1, 2, 3, 4 give 0x01020304. Widening to unsigned before the
// shift keeps a first byte of 0x80 or more out of an int's sign bit.
std::uint32_t randomFlowID() {
    const auto b = RandomBytes::make(4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
}  // namespace

// Defined here alone, so code elsewhere cannot create one and has to go through open(), while
// make_shared can still reach the constructor.
struct VideoFlowHostSocket::Private {};

// One outstanding receive: its buffer lives as long as the operation, not as long as the socket.
struct VideoFlowHostSocket::Receive {
    // A UDP receive fills at most these 2048 bytes; the rest of a longer datagram is lost.
    std::array<std::uint8_t, 2048> buffer{};
    asio::ip::udp::endpoint from;
};

// Every socket draws its own key and flow ID. Both must be declared before state_, because members
// are initialised in declaration order and the core is built from them.
VideoFlowHostSocket::VideoFlowHostSocket(Private, asio::any_io_executor executor, VideoFlowHostLimits limits,
                                         TrustedPeer trustedPeer, IsAllowed isAllowed, Clock clock)
    : strand_(asio::make_strand(executor)),
      socket_(strand_),
      key_(protocol::VideoFlowKey::random()),
      flowID_(randomFlowID()),
      isAllowed_(std::move(isAllowed)),
      trustedPeer_(std::move(trustedPeer)),
      clock_(clock ? std::move(clock) : Clock([] { return FlowClock::now(); })),
      peerChanges_(support::Buffering::newest(peerChangesCapacity)),
      state_(VideoFlowHostCore(limits, key_, flowID_)),
      receive_(std::make_shared<Receive>()) {}

// Can run while a receive is pending, since its handler holds a weak pointer. Closing cancels that
// receive, and the handler then finds no socket and stops.
VideoFlowHostSocket::~VideoFlowHostSocket() {
    std::error_code ignored;
    socket_.close(ignored);
    peerChanges_.finish();
}

std::shared_ptr<VideoFlowHostSocket> VideoFlowHostSocket::open(asio::any_io_executor executor, std::uint16_t port,
                                                               std::optional<IPAddress> localAddress,
                                                               VideoFlowHostLimits limits, TrustedPeer trustedPeer,
                                                               IsAllowed isAllowed, Clock clock) {
    auto socket = std::make_shared<VideoFlowHostSocket>(Private{}, std::move(executor), limits, std::move(trustedPeer),
                                                        std::move(isAllowed), std::move(clock));
    // Binding and arming wait until a shared_ptr owns the socket, because armReceive() needs
    // weak_from_this(). If bind() throws, no receive has been started.
    socket->bind(port, localAddress);
    socket->armReceive();
    return socket;
}

std::shared_ptr<VideoFlowHostSocket> VideoFlowHostSocket::open(asio::any_io_executor executor, std::uint16_t port,
                                                               std::optional<IPAddress> localAddress,
                                                               const AddressPolicy& addressPolicy,
                                                               std::chrono::nanoseconds peerTimeout,
                                                               TrustedPeer trustedPeer, Clock clock) {
    VideoFlowHostLimits limits;
    limits.peerTimeout = peerTimeout;
    // The lambda holds its own copy of the policy, so the caller's reference need not outlive this
    // call. Limits other than peerTimeout keep their defaults.
    return open(std::move(executor), port, localAddress, limits, std::move(trustedPeer),
                [addressPolicy](const IPAddress& a) { return addressPolicy.allows(a); }, std::move(clock));
}

void VideoFlowHostSocket::bind(std::uint16_t port, const std::optional<IPAddress>& localAddress) {
    std::error_code ec;
    if (localAddress) {
        asio::ip::udp::endpoint local;
        if (localAddress->isV4()) {
            local = asio::ip::udp::endpoint(asio::ip::address_v4(localAddress->v4Value()), port);
        } else {
            const auto raw = localAddress->bytes();
            asio::ip::address_v6::bytes_type bytes{};
            std::copy(raw.begin(), raw.end(), bytes.begin());
            local = asio::ip::udp::endpoint(asio::ip::address_v6(bytes), port);
        }
        socket_.open(local.protocol(), ec);
        if (!ec) socket_.bind(local, ec);
    } else {
        // Dual-stack where the system has IPv6, plain IPv4 where it has not.
        socket_.open(asio::ip::udp::v6(), ec);
        if (!ec) socket_.set_option(asio::ip::v6_only(false), ec);
        if (!ec) socket_.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), port), ec);
        // Any failure leads to the IPv4 attempt, a failed bind included, and the error of that
        // attempt is the one that counts. The descriptor is closed first because opening an
        // already open socket fails.
        if (ec) {
            std::error_code ignored;
            socket_.close(ignored);
            ec.clear();
            socket_.open(asio::ip::udp::v4(), ec);
            if (!ec) socket_.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), port), ec);
        }
    }
    std::uint16_t bound = 0;
    if (!ec) {
        // Port 0 lets the kernel choose, so the real port is read back; it is the one offer()
        // hands out.
        const auto local = socket_.local_endpoint(ec);
        if (!ec) bound = local.port();
    }
    if (ec || bound == 0) {
        std::error_code ignored;
        socket_.close(ignored);
        throw VideoFlowSocketError(VideoFlowSocketError::Kind::bindFailed);
    }
    std::lock_guard lock(mutex_);
    state_.port = bound;
}

// One receive is outstanding at a time, as buffer and sender endpoint are shared by them all. The
// next is armed after received() returns; armed earlier, it could overwrite the datagram still
// being read.
void VideoFlowHostSocket::armReceive() {
    auto receive = receive_;
    socket_.async_receive_from(
        asio::buffer(receive->buffer), receive->from,
        asio::bind_executor(strand_, [weak = weak_from_this(), receive](std::error_code ec, std::size_t length) {
            auto self = weak.lock();
            if (!self) return;
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
            if (self->isClosed()) return;
            // Any other error on an unconnected UDP socket concerns one datagram only.
            if (!ec) self->received(receive->from, std::span<const std::uint8_t>(receive->buffer.data(), length));
            self->armReceive();
        }));
}

// The caller holds mutex_. The two maps mirror each other, endpoint to id and id to endpoint, so
// both entries go together, the one in sources first because its key is read from the other.
void VideoFlowHostSocket::takeOut(const std::vector<VideoFlowHostCore::SourceID>& ids) {
    for (const auto id : ids) {
        const auto it = state_.connections.find(id);
        if (it != state_.connections.end()) {
            state_.sources.erase(it->second);
            state_.connections.erase(it);
        }
        state_.core.forget(id);
    }
}

void VideoFlowHostSocket::received(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram) {
    // On a dual-stack socket IPv4 senders appear as mapped IPv6 addresses. The rules see the
    // unmapped form, while the maps and replies keep `from` as received, the form this socket can
    // send to.
    const auto address = VideoFlowEndpoint::address(unmappedEndpoint(from));
    VideoFlowHostCore::SourceID id = 0;
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        if (state_.isClosed) return;
        const auto it = state_.sources.find(from);
        if (it != state_.sources.end()) {
            id = it->second;
            known = true;
        }
    }
    // Read outside the lock: the session's address comes from another actor.
    const auto trusted = trustedPeer_ ? trustedPeer_() : std::nullopt;
    if (!known) {
        // With no filter set, any address is allowed. A refused sender gets no id, so it uses up
        // no pending place.
        const bool allowed = !isAllowed_ || isAllowed_(address);
        std::lock_guard lock(mutex_);
        if (state_.isClosed) return;
        if (!allowed) {
            state_.core.refused();
            return;
        }
        id = state_.nextID++;
        // Entered before the core is asked, so that takeOut() can undo both entries if the core
        // refuses the newcomer. Its datagram is then dropped unopened.
        state_.connections.emplace(id, from);
        state_.sources.emplace(from, id);
        const auto closes = state_.core.accept(id, address, clock_(), trusted);
        takeOut(closes);
        if (std::ranges::find(closes, id) != closes.end()) return;
    }

    VideoFlowHostCore::Outcome outcome;
    {
        std::lock_guard lock(mutex_);
        // Checked again because close() may have run on another thread since the lock was
        // released.
        if (state_.isClosed || !state_.connections.contains(id)) return;
        outcome = state_.core.handle(id, address, datagram, trusted, clock_());
        takeOut(outcome.closes);
        // A later datagram from the same endpoint counts as a new source, with a new id and no
        // failures, and has to be admitted again.
        if (!outcome.keepsSource) takeOut({id});
    }
    if (outcome.reply) sendTo(from, *outcome.reply);
    if (outcome.newPeer) peerChanges_.push(*outcome.newPeer);
}

void VideoFlowHostSocket::sendTo(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram) {
    // Shared, so sends can overlap, while close() takes it exclusively. Without it the descriptor
    // could be closed between the check and sendto(), and its number reused for something else.
    std::shared_lock lock(descriptorMutex_);
    if (!socket_.is_open()) return;
    const auto sent = ::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               to.data(), static_cast<socklen_t>(to.size()));
    // A full buffer drops the datagram and is counted, as the call must not block. A lost
    // challenge is made up for by the client's next hello, which brings a new one.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        wouldBlock_.fetch_add(1, std::memory_order_relaxed);
    }
}

// False means the datagram was not handed to the kernel: the socket is closed, no peer is current,
// or sendto() failed. Nothing is queued or retried.
bool VideoFlowHostSocket::send(std::span<const std::uint8_t> datagram) {
    asio::ip::udp::endpoint to;
    {
        std::lock_guard lock(mutex_);
        if (state_.isClosed) return false;
        // The endpoint is copied out under the lock, so the system call runs without holding up
        // received().
        const auto id = state_.core.route(clock_());
        if (!id) return false;
        const auto it = state_.connections.find(*id);
        if (it == state_.connections.end()) return false;
        to = it->second;
    }
    std::shared_lock lock(descriptorMutex_);
    if (!socket_.is_open()) return false;
    const auto sent = ::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               to.data(), static_cast<socklen_t>(to.size()));
    if (sent >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        wouldBlock_.fetch_add(1, std::memory_order_relaxed);
    }
    return false;
}

void VideoFlowHostSocket::close() {
    {
        std::lock_guard lock(mutex_);
        if (state_.isClosed) return;
        // Set under the lock, so received() and send() turn away from here on, though the
        // descriptor closes later. Later calls return above; the counters and the port stay
        // readable.
        state_.isClosed = true;
        for (const auto& [id, endpoint] : state_.connections) state_.core.forget(id);
        state_.connections.clear();
        state_.sources.clear();
    }
    // The descriptor is closed on the strand, where its receive is pending.
    asio::post(strand_, [self = shared_from_this()] {
        std::unique_lock lock(self->descriptorMutex_);
        std::error_code ignored;
        self->socket_.close(ignored);
    });
    peerChanges_.finish();
}

bool VideoFlowHostSocket::isClosed() const {
    std::lock_guard lock(mutex_);
    return state_.isClosed;
}

// Contains the flow key itself, so whoever holds the offer can seal hellos the core will accept.
protocol::VideoFlowOffer VideoFlowHostSocket::offer() const {
    return protocol::VideoFlowOffer{flowID_, port(), key_};
}

std::uint16_t VideoFlowHostSocket::port() const {
    std::lock_guard lock(mutex_);
    return state_.port;
}

// Empty after close(), before a first peer, and while the peer's last hello is older than
// peerTimeout.
std::optional<IPAddress> VideoFlowHostSocket::peerAddress() const {
    std::lock_guard lock(mutex_);
    if (state_.isClosed) return std::nullopt;
    const auto peer = state_.core.currentPeer(clock_());
    if (!peer) return std::nullopt;
    return peer->address;
}

VideoFlowHostStats VideoFlowHostSocket::stats() const {
    std::lock_guard lock(mutex_);
    return state_.core.stats();
}

}  // namespace velmor::transport::videoflow
