#include "kit/transport/quic/quic_udp_socket.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/ip/v6_only.hpp>

#include "kit/support/log.hpp"

namespace velmor::transport::quic {

using asio::ip::udp;

namespace {

constexpr int kMaxBatch = 256;  // datagrams read per readiness before yielding to the strand

// Puts one control message (the source address of a reply) into an outgoing message.
template <class Info>
void attachControl(msghdr& msg, int level, int type, const Info& info) {
    msg.msg_controllen = CMSG_SPACE(sizeof info);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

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
            support::Logger("com.dalvon.velmor.host", "connections")
                .info("granted socket buffer size: {} bytes to receive, {} bytes to send (asked {})",
                      granted.receive, granted.send, bufferSize_);
        });
    }
}

void QuicUdpSocket::open(const udp::endpoint& bindTo) {
    const bool v6 = bindTo.address().is_v6();
    socket_.open(v6 ? udp::v6() : udp::v4());
    const int fd = socket_.native_handle();
    int on = 1;
    boundToAny_ = bindTo.address().is_unspecified();
    if (v6) {
        if (boundToAny_) socket_.set_option(asio::ip::v6_only(false));
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        if (boundToAny_) ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    } else {
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    if (bufferSize_ > 0) {
        // Bursts of a video frame or a megabyte on a stream arrive faster than one strand reads them; the
        // kernel's default buffer drops part of them. It grants at most its configured maximum.
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize_, sizeof bufferSize_);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize_, sizeof bufferSize_);
    }
    socket_.non_blocking(true);
    socket_.bind(bindTo);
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
    waitReadable();
    return unmapped(socket_.local_endpoint(ec));
}

udp::endpoint QuicUdpSocket::localEndpoint() const {
    std::error_code ec;
    return unmapped(socket_.local_endpoint(ec));
}

void QuicUdpSocket::waitReadable() {
    socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
        if (ec || self->closed_) return;
        auto endpoint = self->endpoint_.lock();
        if (!endpoint) return;
        self->drain(*endpoint);
        self->waitReadable();
    });
}

void QuicUdpSocket::drain(QuicEndpoint& endpoint) {
    std::array<std::uint8_t, 65536> buf;
    for (int i = 0; i < kMaxBatch && !closed_; ++i) {
        sockaddr_storage from{};
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) std::array<char, 256> control{};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN or a transient error (ICMP); wait for the next readiness
        }
        udp::endpoint remote;
        std::memcpy(remote.data(), &from, msg.msg_namelen);
        remote.resize(msg.msg_namelen);
        remote = unmapped(remote);
        udp::endpoint local = boundLocal_;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo pi;
                std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), &pi.ipi_addr, 4);
                local = udp::endpoint(asio::ip::address_v4(b), local.port());
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo pi;
                std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &pi.ipi6_addr, 16);
                local = unmapped(udp::endpoint(asio::ip::address_v6(b), local.port()));
            }
        }
        endpoint.receive(local, remote, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
}

bool QuicUdpSocket::send(const udp::endpoint& local, const udp::endpoint& remote,
                         std::span<const std::uint8_t> datagram) {
    if (closed_) return true;
    udp::endpoint to = remote;
    if (v6Socket_ && to.address().is_v4()) {
        to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
    }
    iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    msghdr msg{};
    alignas(cmsghdr) std::array<char, 128> control{};
    if (!connected_) {
        msg.msg_name = to.data();
        msg.msg_namelen = static_cast<socklen_t>(to.size());
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!connected_ && boundToAny_ && !local.address().is_unspecified()) {
        msg.msg_control = control.data();
        if (v6Socket_) {
            in6_pktinfo pi{};
            const asio::ip::address_v6 src = local.address().is_v4()
                                                 ? asio::ip::make_address_v6(asio::ip::v4_mapped, local.address().to_v4())
                                                 : local.address().to_v6();
            const auto b = src.to_bytes();
            std::memcpy(&pi.ipi6_addr, b.data(), 16);
            attachControl(msg, IPPROTO_IPV6, IPV6_PKTINFO, pi);
        } else {
            in_pktinfo pi{};
            const auto b = local.address().to_v4().to_bytes();
            std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
            attachControl(msg, IPPROTO_IP, IP_PKTINFO, pi);
        }
    }
    for (;;) {
        const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitWritable();
            return false;
        }
        return true;  // unreachable peer and the like: treat as lost
    }
}

void QuicUdpSocket::waitWritable() {
    if (waitingWritable_) return;
    waitingWritable_ = true;
    socket_.async_wait(udp::socket::wait_write, [self = shared_from_this()](std::error_code ec) {
        self->waitingWritable_ = false;
        if (ec || self->closed_) return;
        if (auto endpoint = self->endpoint_.lock()) endpoint->writable();
    });
}

void QuicUdpSocket::wakeAt(std::chrono::nanoseconds when) {
    // Moving a timer costs a system call; a timer that fires early only finds nothing due and re-arms.
    if (closed_ || (armed_ && when >= *armed_)) return;
    armed_ = when;
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(when)));
    timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self || self->closed_) return;
        self->armed_.reset();
        if (auto endpoint = self->endpoint_.lock()) endpoint->advance();
    });
}

void QuicUdpSocket::close() {
    closed_ = true;
    timer_.cancel();
    std::error_code ec;
    socket_.close(ec);
}

}  // namespace velmor::transport::quic
