/*
 * Runs one UDP socket for a QUIC endpoint. Once the socket is open and bound, start() arms a read
 * wait whose handler drains datagrams into the endpoint and then arms the next wait. Sends go
 * straight to the kernel; when its buffer is full they return false, and a write wait later calls
 * the endpoint's writable(). One timer calls advance() at the time given to wakeAt(). The wait
 * handlers share closed_ and the weakly held endpoint, and do nothing more once either is gone.
 */
#include "kit/transport/quic/quic_udp_socket.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>

#include "kit/support/log.hpp"
#include "kit/transport/core/udp_endpoint.hpp"

namespace velmor::transport::quic {

using asio::ip::udp;

namespace {

constexpr int kMaxReads = 16;             // batched reads per readiness before yielding to the strand
constexpr std::size_t kBatchCount = 16;   // datagrams (or joined runs) a read takes
constexpr std::size_t kBatchBuffer = 65536;  // room for a joined run

// A failed getsockopt leaves the value at 0, so 0 can also mean that the option could not be read.
int socketOption(int fd, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, name, &value, &len);
    return value;
}

}  // namespace

QuicUdpSocket::QuicUdpSocket(asio::strand<asio::any_io_executor> strand, const udp::endpoint& bindTo,
                             int bufferSize, bool logGrantedBuffers)
    : strand_(std::move(strand)), socket_(strand_), timer_(strand_), bufferSize_(bufferSize) {
    open(bindTo);
    if (logGrantedBuffers) {
        static std::once_flag once;
        std::call_once(once, [this] {
            const auto granted = buffers();
            const support::Logger log("com.dalvon.velmor.host", "connections");
            log.info("granted socket buffer size: {} bytes to receive, {} bytes to send (asked {})",
                     granted.receive, granted.send, bufferSize_);
            // The kernel reports twice what it grants; less than asked is the system's cap.
            if (granted.receive < 2 * bufferSize_) {
                // With 4194304 bytes asked and a cap of 212992, the kernel reports 425984; that is
                // below 8388608, so the notice names 212992.
                log.notice("the system caps socket receive buffers at {} bytes (net.core.rmem_max); datagrams "
                           "past that in a burst are dropped before they are read",
                           granted.receive / 2);
            }
        });
    }
}

void QuicUdpSocket::open(const udp::endpoint& bindTo) {
    const bool v6 = bindTo.address().is_v6();
    socket_.open(v6 ? udp::v6() : udp::v4());
    const int fd = socket_.native_handle();
    boundToAny_ = bindTo.address().is_unspecified();
    // Has to precede bind. It lets the one IPv6 socket take IPv4 peers as well, whose addresses
    // then arrive in mapped form.
    if (v6 && boundToAny_) socket_.set_option(asio::ip::v6_only(false));
    enablePacketInfo(fd, v6, v6 && boundToAny_);
    enableSegmentReceive(fd);
    if (bufferSize_ > 0) {
        // Bursts of a video frame or a megabyte on a stream, or a flood of first Initials, arrive faster than
        // one strand reads them; the kernel's default buffer drops part of them. It grants at most its
        // configured maximum (net.core.rmem_max), unless the process may raise it (CAP_NET_ADMIN).
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize_, sizeof bufferSize_) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize_, sizeof bufferSize_);
        }
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize_, sizeof bufferSize_);
    }
    // drain() may read once more after the last datagram; on a blocking socket that call would
    // hold up the strand.
    socket_.non_blocking(true);
    socket_.bind(bindTo);
    // Read back after bind, because for port 0 the kernel chooses the port.
    boundLocal_ = unmapped(socket_.local_endpoint());
    v6Socket_ = v6;
}

QuicUdpSocket::Buffers QuicUdpSocket::buffers() const {
    const int fd = const_cast<udp::socket&>(socket_).native_handle();
    return {socketOption(fd, SO_RCVBUF), socketOption(fd, SO_SNDBUF)};
}

void QuicUdpSocket::start(const std::shared_ptr<QuicEndpoint>& endpoint) {
    endpoint_ = endpoint;
    waitReadable();
}

void QuicUdpSocket::connect(const udp::endpoint& remote) {
    socket_.connect(remote);
    connected_ = true;
    // For a socket bound to the unspecified address, connecting fixes a concrete local address, so
    // it is read again.
    boundLocal_ = unmapped(socket_.local_endpoint());
}

std::optional<udp::endpoint> QuicUdpSocket::rebind(const udp::endpoint& local, const udp::endpoint& remote) {
    if (closed_) return std::nullopt;
    std::error_code ec;
    socket_.close(ec);
    try {
        open(local);
        connect(remote);
    } catch (const std::system_error&) {
        close();
        return std::nullopt;
    }
    // Closing the old socket aborted its read wait, so the new one needs its own. endpoint_ is
    // kept, and start() need not be called again.
    waitReadable();
    return unmapped(socket_.local_endpoint(ec));
}

udp::endpoint QuicUdpSocket::localEndpoint() const {
    std::error_code ec;
    return unmapped(socket_.local_endpoint(ec));
}

void QuicUdpSocket::waitReadable() {
    // The handler holds a shared reference, so the object lives as long as a wait is pending.
    // close() aborts the wait and thereby lets go of it.
    socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
        if (ec || self->closed_) return;
        auto endpoint = self->endpoint_.lock();
        if (!endpoint) return;
        self->drain(*endpoint);
        self->waitReadable();
    });
}

// One readiness takes at most 16 reads of 16 entries, 256 in all. With 20 entries waiting, the
// first read takes 16 and the second 4, and that short count ends the loop without a third call.
void QuicUdpSocket::drain(QuicEndpoint& endpoint) {
    if (!batch_) batch_ = std::make_unique<DatagramBatch>(kBatchCount, kBatchBuffer);
    for (int i = 0; i < kMaxReads && !closed_; ++i) {
        const std::size_t count = receiveDatagrams(socket_.native_handle(), *batch_);
        if (count == 0) return;  // EAGAIN or a transient error (ICMP); wait for the next readiness
        for (std::size_t k = 0; k < count && !closed_; ++k) {
            const auto& datagram = batch_->datagram(k);
            udp::endpoint remote;
            std::memcpy(remote.data(), &datagram.source, datagram.sourceLength);
            remote.resize(datagram.sourceLength);
            remote = unmapped(remote);
            const udp::endpoint local =
                datagram.destination ? udp::endpoint(asioAddress(*datagram.destination), boundLocal_.port())
                                     : boundLocal_;
            datagram.forEachSegment(batch_->bytes(k), [&](std::span<const std::uint8_t> one) {
                // If receive() closes this socket, the segments left in a joined run are skipped
                // here, since the walk itself has no early exit.
                if (!closed_) endpoint.receive(local, remote, one);
            });
        }
        if (count < kBatchCount) return;
    }
}

long QuicUdpSocket::sendTo(const udp::endpoint& local, const udp::endpoint& remote,
                           std::span<const std::uint8_t> bytes, std::size_t segmentSize) {
    udp::endpoint to = remote;
    // An IPv6 socket needs an IPv6 destination, so an IPv4 peer is put back into mapped form.
    if (v6Socket_ && to.address().is_v4()) {
        to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
    }
    std::optional<IPAddress> from;
    // A source address is passed only when the socket is bound to the unspecified address and not
    // connected; otherwise the socket's own address already settles it.
    if (!connected_ && boundToAny_ && !local.address().is_unspecified()) from = addressOf(local).unmapped();
    return transport::sendSegments(socket_.native_handle(), bytes, segmentSize, connected_ ? nullptr : to.data(),
                        static_cast<socklen_t>(to.size()), from, v6Socket_, MSG_NOSIGNAL);
}

// Has to run right after the system call, while errno is still its own. False means only that the
// buffer was full and a write wait is armed.
bool QuicUdpSocket::sent(long result) {
    if (result >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable();
        return false;
    }
    return true;  // unreachable peer and the like: treat as lost
}

bool QuicUdpSocket::send(const udp::endpoint& local, const udp::endpoint& remote,
                         std::span<const std::uint8_t> datagram) {
    if (closed_) return true;
    return sent(sendTo(local, remote, datagram, 0));
}

bool QuicUdpSocket::sendSegments(const udp::endpoint& local, const udp::endpoint& remote,
                                 std::span<const std::uint8_t> datagrams, std::size_t segmentSize) {
    if (closed_) return true;
    // A run needs at least two datagrams: 3000 bytes at a segment size of 1200 go out as 1200,
    // 1200 and 600.
    if (segmentsOffered_ && segmentSize < datagrams.size()) {
        const long n = sendTo(local, remote, datagrams, segmentSize);
        // A kernel or device without segmentation offload refuses the run; from then on one by one.
        if (n >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP)) return sent(n);
        // Stays off for the life of this object, even across rebind(). The refused run is then
        // sent by the base class below.
        segmentsOffered_ = false;
    }
    return QuicDatagramPort::sendSegments(local, remote, datagrams, segmentSize);
}

void QuicUdpSocket::waitWritable() {
    if (waitingWritable_) return;
    waitingWritable_ = true;
    socket_.async_wait(udp::socket::wait_write, [self = shared_from_this()](std::error_code ec) {
        // Cleared before writable() runs, so that a send in there that fills the buffer again can
        // arm a new wait.
        self->waitingWritable_ = false;
        if (ec || self->closed_) return;
        if (auto endpoint = self->endpoint_.lock()) endpoint->writable();
    });
}

// The timer only ever moves earlier: armed for 50 ms, a call for 80 ms changes nothing, while one
// for 20 ms re-arms it.
void QuicUdpSocket::wakeAt(std::chrono::nanoseconds when) {
    // Moving a timer costs a system call; a timer that fires early only finds nothing due and re-arms.
    if (closed_ || (armed_ && when >= *armed_)) return;
    armed_ = when;
    // Setting a new expiry cancels the pending wait. Its handler returns on the error and leaves
    // armed_ to the new one.
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(when)));
    timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // Reset before advance(), or a later wake-up time requested from there would be rejected
        // as not earlier than the one that just fired.
        self->armed_.reset();
        if (auto endpoint = self->endpoint_.lock()) endpoint->advance();
    });
}

// closed_ is set first, so handlers that still run see it. A second call is harmless, as errors
// from closing are ignored.
void QuicUdpSocket::close() {
    closed_ = true;
    timer_.cancel();
    std::error_code ec;
    socket_.close(ec);
}

}  // namespace velmor::transport::quic
