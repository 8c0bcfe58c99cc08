#include "kit/transport/quic/quic_engine.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <unordered_map>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/strand.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace velmor::transport::quic {

using asio::ip::udp;

const char* name(QuicConnectionEnd end) {
    switch (end) {
        case QuicConnectionEnd::closedLocally: return "closedLocally";
        case QuicConnectionEnd::closedByPeer: return "closedByPeer";
        case QuicConnectionEnd::idleTimeout: return "idleTimeout";
        case QuicConnectionEnd::handshakeFailed: return "handshakeFailed";
        case QuicConnectionEnd::handshakeTimeout: return "handshakeTimeout";
        case QuicConnectionEnd::failed: return "failed";
        case QuicConnectionEnd::endpointStopped: return "endpointStopped";
    }
    return "unknown";
}

udp::endpoint unmapped(const udp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) {
        const auto v6 = endpoint.address().to_v6();
        if (v6.is_v4_mapped()) {
            return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), endpoint.port());
        }
    }
    return endpoint;
}

namespace {

constexpr std::size_t kCidLength = 16;
constexpr std::size_t kMaxPacket = 1500;
constexpr std::size_t kMaxBurst = 64;     // packets per write pass before yielding to the strand
constexpr std::size_t kMaxClosing = 256;  // connections an endpoint keeps in their closing period
constexpr std::string_view kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp nowTs() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void randomBytes(std::uint8_t* dest, std::size_t len) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::abort();
}

std::string cidKey(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

// Socket address storage for one side of a path.
struct SockAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;

    static SockAddr from(const udp::endpoint& ep) {
        SockAddr a;
        std::memcpy(&a.storage, ep.data(), ep.size());
        a.len = static_cast<socklen_t>(ep.size());
        return a;
    }
    udp::endpoint endpoint() const {
        udp::endpoint ep;
        std::memcpy(ep.data(), &storage, len);
        ep.resize(len);
        return ep;
    }
    ngtcp2_addr addr() const {
        ngtcp2_addr a;
        a.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&storage));
        a.addrlen = len;
        return a;
    }
};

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

udp::endpoint endpointOf(const ngtcp2_addr& a) {
    udp::endpoint ep;
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
    return ep;
}

}  // namespace

// ---------------------------------------------------------------------------------------------- credentials

class QuicServerCredentials {
public:
    gnutls_certificate_credentials_t cred = nullptr;
    ~QuicServerCredentials() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

std::shared_ptr<const QuicServerCredentials> makeQuicServerCredentials(std::span<const std::uint8_t> certificateDER,
                                                                      std::span<const std::uint8_t> privateKeyX963) {
    if (privateKeyX963.size() != 97 || privateKeyX963[0] != 0x04 || certificateDER.empty()) return nullptr;
    auto creds = std::make_shared<QuicServerCredentials>();
    if (gnutls_certificate_allocate_credentials(&creds->cred) != 0) return nullptr;

    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    bool ok = false;
    if (gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_privkey_init(&key) == 0) {
        gnutls_datum_t der{const_cast<unsigned char*>(certificateDER.data()),
                           static_cast<unsigned>(certificateDER.size())};
        gnutls_datum_t x{const_cast<unsigned char*>(privateKeyX963.data() + 1), 32};
        gnutls_datum_t y{const_cast<unsigned char*>(privateKeyX963.data() + 33), 32};
        gnutls_datum_t k{const_cast<unsigned char*>(privateKeyX963.data() + 65), 32};
        ok = gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) == 0 &&
             gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_SECP256R1, &x, &y, &k) == 0 &&
             gnutls_certificate_set_x509_key(creds->cred, &crt, 1, key) == 0;
    }
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
    if (!ok) return nullptr;
    return creds;
}

// ---------------------------------------------------------------------------------------------- connection

class EndpointImpl;

namespace {

struct PendingWrite {
    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    std::size_t written = 0;
    bool fin = false;
    QuicConnection::WriteHandler handler;
};

struct Unacked {
    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    std::uint64_t end = 0;  // stream offset just past these bytes
};

struct StreamState {
    // Receiving.
    std::deque<std::vector<std::uint8_t>> rx;
    std::size_t rxFront = 0;  // bytes of rx.front() already taken
    bool rxFin = false;
    std::error_code rxError;
    QuicConnection::ReadHandler reader;
    std::size_t readerMax = 0;
    // Sending.
    std::deque<PendingWrite> tx;
    std::deque<Unacked> unacked;
    std::uint64_t txOffset = 0;  // offset of the next byte to pack
    bool finSent = false;
    bool closed = false;
};

}  // namespace

class ConnectionImpl final : public QuicConnection {
public:
    enum class Phase { open, closing, draining, gone };

    ConnectionImpl(std::shared_ptr<EndpointImpl> endpoint, bool isServer, QuicEngineParameters params)
        : endpoint_(std::move(endpoint)), isServer_(isServer), params_(std::move(params)), timer_(strand()) {
        connRef_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<ConnectionImpl*>(ref->user_data)->conn_;
        };
        connRef_.user_data = this;
    }

    ~ConnectionImpl() override;
    void destroyTls() {
        if (conn_) ngtcp2_conn_del(conn_);
        if (session_) gnutls_deinit(session_);
        if (clientCred_) gnutls_certificate_free_credentials(clientCred_);
    }

    asio::strand<asio::any_io_executor>& strand();
    asio::any_io_executor executor() const override;

    // ---- creation
    bool initServer(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote,
                    const QuicServerCredentials& creds);
    bool initClient(const SockAddr& local, const SockAddr& remote);

    void setHandler(std::shared_ptr<QuicConnectionHandler> handler) override { handler_ = std::move(handler); }

    // ---- packets
    void onPacket(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
    void writePackets();
    void scheduleWrite() {
        if (writeScheduled_ || phase_ != Phase::open) return;
        writeScheduled_ = true;
        asio::post(strand(), [self = self()] {
            self->writeScheduled_ = false;
            self->writePackets();
        });
    }

    // ---- stream interface
    std::optional<std::int64_t> openBidiStream() override {
        if (phase_ != Phase::open || !conn_) return std::nullopt;
        std::int64_t id = -1;
        if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return std::nullopt;
        streams_[id];
        return id;
    }

    void asyncRead(std::int64_t id, std::size_t maxBytes, ReadHandler handler) override {
        auto& s = streams_[id];
        if (s.reader) {
            post(std::move(handler), quic_errors::noSuchStream());
            return;
        }
        s.reader = std::move(handler);
        s.readerMax = std::max<std::size_t>(1, maxBytes);
        deliver(id);
    }

    void asyncWrite(std::int64_t id, std::vector<std::uint8_t> bytes, bool fin, WriteHandler handler) override {
        auto it = streams_.find(id);
        if (phase_ != Phase::open || it == streams_.end() || it->second.finSent || it->second.closed) {
            postWrite(std::move(handler), phase_ != Phase::open ? quic_errors::connectionGone()
                                                                 : quic_errors::noSuchStream());
            return;
        }
        if (bytes.empty() && !fin) {
            postWrite(std::move(handler), {});
            return;
        }
        it->second.tx.push_back(
            {std::make_shared<std::vector<std::uint8_t>>(std::move(bytes)), 0, fin, std::move(handler)});
        if (fin) it->second.finSent = true;
        scheduleWrite();
    }

    void abortStream(std::int64_t id) override {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        auto& s = it->second;
        if (s.reader) post(std::exchange(s.reader, nullptr), quic_errors::aborted());
        std::deque<PendingWrite> kept;
        for (auto& w : s.tx) {
            if (w.written > 0) {
                postWrite(std::exchange(w.handler, nullptr), quic_errors::aborted());
                kept.push_back(std::move(w));
            } else {
                postWrite(std::move(w.handler), quic_errors::aborted());
                if (w.fin) s.finSent = false;
            }
        }
        s.tx = std::move(kept);
    }

    void close() override { closeWith(false, 0); }
    void abandon() override;
    bool migrate(const udp::endpoint& local) override;
    void refuse(std::uint64_t code) override { closeWith(true, code); }

    bool isEnded() const override { return ended_; }
    bool isHandshakeCompleted() const override { return handshakeDone_; }
    udp::endpoint remoteEndpoint() const override { return remote_.endpoint(); }
    udp::endpoint localEndpoint() const override { return local_.endpoint(); }
    std::string selectedAlpn() const override {
        gnutls_datum_t p{};
        if (!session_ || gnutls_alpn_get_selected_protocol(session_, &p) != 0) return {};
        return std::string(reinterpret_cast<const char*>(p.data), p.size);
    }
    Stats stats() const override {
        Stats s;
        if (!conn_) return s;
        ngtcp2_conn_stat cs;
        ngtcp2_conn_get_conn_stat(conn_, &cs);
        s.smoothedRtt = std::chrono::nanoseconds(cs.smoothed_rtt);
        s.congestionWindow = cs.cwnd;
        s.bytesInFlight = cs.bytes_in_flight;
        return s;
    }

    // ---- endpoint bookkeeping
    void endpointStopped() {
        timer_.cancel();
        finish(QuicConnectionEnd::endpointStopped);
        phase_ = Phase::gone;
    }
    Phase phase() const { return phase_; }
    std::vector<std::string> connectionIds() const;

    // ---- library callbacks (static trampolines)
    static int onHandshakeCompleted(ngtcp2_conn*, void* user);
    static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                size_t len, void* user, void*);
    static int onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*);
    static int onStreamOpen(ngtcp2_conn*, int64_t id, void* user);
    static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*);
    static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*);
    static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }
    static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
    static int onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
    static int onPathValidation(ngtcp2_conn*, uint32_t, const ngtcp2_path* path,
                                ngtcp2_path_validation_result res, void* user);
    static int onExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
        static_cast<ConnectionImpl*>(user)->scheduleWrite();
        return 0;
    }
    static int verifyCertificate(gnutls_session_t session);

private:
    std::shared_ptr<ConnectionImpl> self() {
        return std::static_pointer_cast<ConnectionImpl>(shared_from_this());
    }
    template <class F>
    void postEvent(F f) {
        asio::post(strand(), [self = self(), f = std::move(f)]() mutable {
            if (self->handler_) f(*self->handler_);
        });
    }
    void post(ReadHandler h, std::error_code ec, std::vector<std::uint8_t> bytes = {}, bool fin = false) {
        asio::post(strand(), [h = std::move(h), ec, bytes = std::move(bytes), fin]() mutable {
            h(ec, std::move(bytes), fin);
        });
    }
    void postWrite(WriteHandler h, std::error_code ec) {
        if (!h) return;
        asio::post(strand(), [h = std::move(h), ec] { h(ec); });
    }

    bool setupCommon(const SockAddr& local, const SockAddr& remote, ngtcp2_settings& settings,
                     ngtcp2_transport_params& tp, ngtcp2_callbacks& cb);
    bool setupTls(gnutls_certificate_credentials_t cred);
    using Streams = std::map<std::int64_t, StreamState>;
    void deliver(std::int64_t id);
    Streams::iterator nextSender(const std::vector<std::int64_t>& blocked);
    void handleError(int rv);
    void closeWith(bool application, std::uint64_t code);
    void enterPeriod(Phase phase);
    void finish(QuicConnectionEnd why);
    void armTimer();
    void onTimer();
    void failAllStreams(std::error_code ec);
    bool sendOne(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len);

    std::shared_ptr<EndpointImpl> endpoint_;
    bool isServer_;
    QuicEngineParameters params_;
    asio::steady_timer timer_;
    ngtcp2_crypto_conn_ref connRef_{};
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t clientCred_ = nullptr;
    std::shared_ptr<QuicConnectionHandler> handler_;
    Streams streams_;
    std::vector<std::string> cids_;
    std::vector<std::uint8_t> closePacket_;
    SockAddr local_, remote_;
    Phase phase_ = Phase::open;
    bool ended_ = false;
    bool handshakeDone_ = false;
    bool writeScheduled_ = false;
    bool writing_ = false;
    bool timerPending_ = false;
    bool countedClosing_ = false;
    ngtcp2_tstamp armedAt_ = 0;
    bool peerRefusedCertificate_ = false;
    std::size_t nextStreamTurn_ = 0;
};

// ---------------------------------------------------------------------------------------------- endpoint

class EndpointImpl final : public QuicEndpoint {
public:
    EndpointImpl(const asio::any_io_executor& ex, bool isServer)
        : strand_(asio::make_strand(ex)), socket_(strand_), isServer_(isServer) {}

    asio::strand<asio::any_io_executor> strand_;
    udp::socket socket_;
    bool isServer_;
    bool boundToAny_ = false;
    bool v6Socket_ = false;
    std::size_t closing_ = 0;
    udp::endpoint boundLocal_;
    bool dualStack_ = false;
    bool stopped_ = false;
    bool waitingWritable_ = false;
    QuicEngineParameters params_;
    std::shared_ptr<const QuicServerCredentials> creds_;
    NewConnection newConnection_;
    std::unordered_map<std::string, std::shared_ptr<ConnectionImpl>> byCid_;
    // A dial's single connection. Its users own it (and it owns this endpoint), so that dropping the last
    // user frees both.
    std::weak_ptr<ConnectionImpl> client_;
    std::vector<std::weak_ptr<ConnectionImpl>> blockedWriters_;

    asio::any_io_executor executor() const override { return strand_; }
    udp::endpoint localEndpoint() const override {
        std::error_code ec;
        return unmapped(socket_.local_endpoint(ec));
    }
    std::size_t connectionCount() const override {
        std::vector<const ConnectionImpl*> seen;
        for (auto& [k, c] : byCid_) {
            if (std::find(seen.begin(), seen.end(), c.get()) == seen.end()) seen.push_back(c.get());
        }
        return seen.size() + (client_.expired() ? 0 : 1);
    }

    void open(const udp::endpoint& bindTo) {
        const bool v6 = bindTo.address().is_v6();
        socket_.open(v6 ? udp::v6() : udp::v4());
        const int fd = socket_.native_handle();
        int on = 1;
        if (v6) {
            boundToAny_ = bindTo.address().is_unspecified();
            if (boundToAny_) {
                socket_.set_option(asio::ip::v6_only(false));
                dualStack_ = true;
            }
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
            if (dualStack_) ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        } else {
            boundToAny_ = bindTo.address().is_unspecified();
            ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        }
        socket_.non_blocking(true);
        socket_.bind(bindTo);
        boundLocal_ = unmapped(socket_.local_endpoint());
        v6Socket_ = v6;
    }

    void startReceiving() {
        socket_.async_wait(udp::socket::wait_read, [self = selfPtr()](std::error_code ec) {
            if (ec || self->stopped_) return;
            self->drainSocket();
            self->startReceiving();
        });
    }

    std::shared_ptr<EndpointImpl> selfPtr() { return std::static_pointer_cast<EndpointImpl>(shared_from_this()); }

    void drainSocket() {
        std::array<std::uint8_t, 65536> buf;
        for (int i = 0; i < 256 && !stopped_; ++i) {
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
            onDatagram(SockAddr::from(local), SockAddr::from(remote), buf.data(), static_cast<std::size_t>(n));
        }
    }

    void onDatagram(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len) {
        if (!isServer_) {
            if (auto c = client_.lock()) c->onPacket(local, remote, data, len);
            return;
        }
        ngtcp2_version_cid vc;
        const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength);
        if (rv != 0) return;  // undecodable, or a version we do not speak
        auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen));
        if (it != byCid_.end()) {
            auto conn = it->second;
            conn->onPacket(local, remote, data, len);
            return;
        }
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) return;
        auto conn = std::make_shared<ConnectionImpl>(selfPtr(), true, params_);
        if (!conn->initServer(hd, local, remote, *creds_)) return;
        for (auto& id : conn->connectionIds()) byCid_[id] = conn;
        byCid_[cidKey(hd.dcid.data, hd.dcid.datalen)] = conn;  // the client's first destination
        if (newConnection_) newConnection_(conn);
        conn->onPacket(local, remote, data, len);
    }

    // Sends one datagram; false when the socket would block (the packet is then dropped and the writer
    // is resumed when the socket drains; QUIC recovers the loss).
    bool send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
              const std::shared_ptr<ConnectionImpl>& writer) {
        if (stopped_) return true;
        udp::endpoint to = endpointOf(path.remote);
        const udp::endpoint from = endpointOf(path.local);
        const bool v6socket = v6Socket_;
        if (v6socket && to.address().is_v4()) {
            to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
        }
        iovec iov{const_cast<std::uint8_t*>(data), len};
        msghdr msg{};
        alignas(cmsghdr) std::array<char, 128> control{};
        if (isServer_) {
            msg.msg_name = to.data();
            msg.msg_namelen = static_cast<socklen_t>(to.size());
        }
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (isServer_ && boundToAny_ && !from.address().is_unspecified()) {
            msg.msg_control = control.data();
            if (v6socket) {
                in6_pktinfo pi{};
                asio::ip::address_v6 src = from.address().is_v4()
                                               ? asio::ip::make_address_v6(asio::ip::v4_mapped, from.address().to_v4())
                                               : from.address().to_v6();
                const auto b = src.to_bytes();
                std::memcpy(&pi.ipi6_addr, b.data(), 16);
                attachControl(msg, IPPROTO_IPV6, IPV6_PKTINFO, pi);
            } else {
                in_pktinfo pi{};
                const auto b = from.address().to_v4().to_bytes();
                std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
                attachControl(msg, IPPROTO_IP, IP_PKTINFO, pi);
            }
        }
        for (;;) {
            const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
            if (n >= 0) return true;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (writer) blockedWriters_.push_back(writer);
                waitWritable();
                return false;
            }
            return true;  // unreachable peer and the like: treat as lost
        }
    }

    void waitWritable() {
        if (waitingWritable_) return;
        waitingWritable_ = true;
        socket_.async_wait(udp::socket::wait_write, [self = selfPtr()](std::error_code ec) {
            self->waitingWritable_ = false;
            if (ec || self->stopped_) return;
            auto writers = std::move(self->blockedWriters_);
            self->blockedWriters_.clear();
            for (auto& w : writers) {
                if (auto c = w.lock()) c->scheduleWrite();
            }
        });
    }

    void addCid(const std::string& key, const std::shared_ptr<ConnectionImpl>& conn) {
        if (isServer_) byCid_[key] = conn;
    }
    void removeCid(const std::string& key) {
        if (isServer_) byCid_.erase(key);
    }
    void remove(const ConnectionImpl* conn) {
        // Dropping the last reference to a connection may drop the last one to this endpoint too.
        auto keepEndpoint = selfPtr();
        std::vector<std::shared_ptr<ConnectionImpl>> dropped;
        if (!isServer_) {
            auto c = client_.lock();
            if (c.get() == conn) {
                dropped.push_back(std::move(c));
                shutdown();
            }
        }
        for (auto it = byCid_.begin(); it != byCid_.end();) {
            if (it->second.get() == conn) {
                dropped.push_back(it->second);
                it = byCid_.erase(it);
            } else {
                ++it;
            }
        }
        // Freed in a handler of their own, never inside one of their own callbacks.
        asio::post(strand_, [dropped = std::move(dropped), keepEndpoint] {});
    }

    // A dial's socket moved to a new local address; the old socket is dropped.
    std::optional<udp::endpoint> rebind(const udp::endpoint& local, const udp::endpoint& remote) {
        if (isServer_ || stopped_) return std::nullopt;
        std::error_code ec;
        socket_.close(ec);
        try {
            open(local);
            socket_.connect(remote);
            boundLocal_ = unmapped(socket_.local_endpoint());
        } catch (const std::system_error&) {
            closeSocket();
            return std::nullopt;
        }
        startReceiving();
        return unmapped(socket_.local_endpoint(ec));
    }

    void closeSocket() {
        stopped_ = true;
        std::error_code ec;
        socket_.close(ec);
    }

    void shutdown() override {
        if (stopped_) return;
        auto keepEndpoint = selfPtr();
        stopped_ = true;
        std::vector<std::shared_ptr<ConnectionImpl>> all;
        for (auto& [k, c] : byCid_) {
            if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
        }
        if (auto c = client_.lock()) all.push_back(std::move(c));
        byCid_.clear();
        for (auto& c : all) c->endpointStopped();
        std::error_code ec;
        socket_.close(ec);
        asio::post(strand_, [all = std::move(all), keepEndpoint] {});
    }
};

asio::strand<asio::any_io_executor>& ConnectionImpl::strand() { return endpoint_->strand_; }

ConnectionImpl::~ConnectionImpl() {
    if (countedClosing_) --endpoint_->closing_;
    if (!isServer_) endpoint_->closeSocket();
    destroyTls();
}
asio::any_io_executor ConnectionImpl::executor() const { return endpoint_->strand_; }

void ConnectionImpl::abandon() {
    if (phase_ == Phase::gone) return;
    auto keep = self();
    finish(QuicConnectionEnd::closedLocally);
    phase_ = Phase::gone;
    timer_.cancel();
    endpoint_->remove(this);
}

bool ConnectionImpl::migrate(const udp::endpoint& local) {
    if (isServer_ || !conn_ || phase_ != Phase::open || !handshakeDone_) return false;
    const auto bound = endpoint_->rebind(local, remote_.endpoint());
    if (!bound) return false;
    const SockAddr newLocal = SockAddr::from(*bound);
    ngtcp2_path path{newLocal.addr(), remote_.addr(), nullptr};
    if (ngtcp2_conn_initiate_immediate_migration(conn_, &path, nowTs()) != 0) return false;
    local_ = newLocal;
    writePackets();
    return true;
}

std::vector<std::string> ConnectionImpl::connectionIds() const {
    std::vector<std::string> out;
    if (!conn_) return out;
    std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
    ngtcp2_conn_get_scid(conn_, ids.data());
    for (auto& c : ids) out.push_back(cidKey(c.data, c.datalen));
    return out;
}

bool ConnectionImpl::setupCommon(const SockAddr& local, const SockAddr& remote, ngtcp2_settings& settings,
                                 ngtcp2_transport_params& tp, ngtcp2_callbacks& cb) {
    local_ = local;
    remote_ = remote;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowTs();
    settings.max_tx_udp_payload_size = static_cast<size_t>(params_.maxUdpPayloadSize);
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.handshake_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(params_.handshakeTimeout).count());
    settings.max_window = 0;         // credit is given back by hand as the reader takes bytes
    settings.max_stream_window = 0;

    ngtcp2_transport_params_default(&tp);
    tp.initial_max_data = params_.initialMaxData;
    tp.initial_max_stream_data_bidi_local = params_.initialMaxStreamDataBidiLocal;
    tp.initial_max_stream_data_bidi_remote = params_.initialMaxStreamDataBidiRemote;
    tp.initial_max_stream_data_uni = params_.initialMaxStreamDataUni;
    tp.initial_max_streams_bidi = params_.initialMaxStreamsBidi;
    tp.initial_max_streams_uni = params_.initialMaxStreamsUni;
    tp.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(params_.idleTimeout).count());
    tp.max_udp_payload_size = params_.maxUdpPayloadSize;

    std::memset(&cb, 0, sizeof cb);
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = &ConnectionImpl::onHandshakeCompleted;
    cb.recv_stream_data = &ConnectionImpl::onRecvStreamData;
    cb.acked_stream_data_offset = &ConnectionImpl::onAcked;
    cb.stream_open = &ConnectionImpl::onStreamOpen;
    cb.stream_close = &ConnectionImpl::onStreamClose;
    cb.stream_reset = &ConnectionImpl::onStreamReset;
    cb.rand = &ConnectionImpl::onRand;
    cb.get_new_connection_id = &ConnectionImpl::onNewConnectionId;
    cb.remove_connection_id = &ConnectionImpl::onRemoveConnectionId;
    cb.path_validation = &ConnectionImpl::onPathValidation;
    cb.extend_max_stream_data = &ConnectionImpl::onExtendMaxStreamData;
    return true;
}

bool ConnectionImpl::setupTls(gnutls_certificate_credentials_t cred) {
    if (gnutls_init(&session_, (isServer_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        session_ = nullptr;
        return false;
    }
    if (isServer_) {
        if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
    } else {
        if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return false;
    }
    if (gnutls_priority_set_direct(session_, std::string(kPriority).c_str(), nullptr) != 0) return false;
    if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred) != 0) return false;
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(params_.alpn.data()),
                        static_cast<unsigned>(params_.alpn.size())};
    if (gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
    gnutls_session_set_ptr(session_, &connRef_);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
}

bool ConnectionImpl::initServer(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote,
                                const QuicServerCredentials& creds) {
    ngtcp2_settings settings;
    ngtcp2_transport_params tp;
    ngtcp2_callbacks cb;
    setupCommon(local, remote, settings, tp, cb);
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    tp.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    randomBytes(scid.data, kCidLength);
    tp.stateless_reset_token_present = 1;
    randomBytes(tp.stateless_reset_token, sizeof tp.stateless_reset_token);
    ngtcp2_path path{local.addr(), remote.addr(), nullptr};
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &tp, nullptr, this) != 0) {
        conn_ = nullptr;
        return false;
    }
    return setupTls(creds.cred);
}

bool ConnectionImpl::initClient(const SockAddr& local, const SockAddr& remote) {
    ngtcp2_settings settings;
    ngtcp2_transport_params tp;
    ngtcp2_callbacks cb;
    setupCommon(local, remote, settings, tp, cb);
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLength;
    randomBytes(dcid.data, kCidLength);
    scid.datalen = kCidLength;
    randomBytes(scid.data, kCidLength);
    ngtcp2_path path{local.addr(), remote.addr(), nullptr};
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &tp, nullptr,
                               this) != 0) {
        conn_ = nullptr;
        return false;
    }
    if (gnutls_certificate_allocate_credentials(&clientCred_) != 0) {
        clientCred_ = nullptr;
        return false;
    }
    gnutls_certificate_set_verify_function(clientCred_, &ConnectionImpl::verifyCertificate);
    return setupTls(clientCred_);
}

int ConnectionImpl::verifyCertificate(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<ConnectionImpl*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    bool ok = false;
    if (certs && count > 0 && self->handler_) {
        ok = self->handler_->verifyPeerCertificate(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
    }
    if (!ok) self->peerRefusedCertificate_ = true;
    return ok ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

// ---- library callbacks

int ConnectionImpl::onHandshakeCompleted(ngtcp2_conn*, void* user) {
    auto* self = static_cast<ConnectionImpl*>(user);
    // The protocol is mandatory on both sides; a peer that selected none is refused here.
    if (self->selectedAlpn() != self->params_.alpn) return NGTCP2_ERR_CALLBACK_FAILURE;
    self->handshakeDone_ = true;
    self->postEvent([](QuicConnectionHandler& h) { h.handshakeCompleted(); });
    return 0;
}

int ConnectionImpl::onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                     size_t len, void* user, void*) {
    auto* self = static_cast<ConnectionImpl*>(user);
    auto& s = self->streams_[id];
    if (len > 0) s.rx.emplace_back(data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rxFin = true;
    if (s.reader) {
        asio::post(self->strand(), [me = self->self(), id] { me->deliver(id); });
    }
    return 0;
}

int ConnectionImpl::onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
    auto* self = static_cast<ConnectionImpl*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto& u = it->second.unacked;
    while (!u.empty() && u.front().end <= offset + len) u.pop_front();
    return 0;
}

int ConnectionImpl::onStreamOpen(ngtcp2_conn*, int64_t id, void* user) {
    auto* self = static_cast<ConnectionImpl*>(user);
    self->streams_[id];
    self->postEvent([id](QuicConnectionHandler& h) { h.streamOpened(id); });
    return 0;
}

int ConnectionImpl::onStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
    auto* self = static_cast<ConnectionImpl*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto& s = it->second;
    s.closed = true;
    if (!s.rxFin && !s.rxError) s.rxError = quic_errors::streamReset();
    for (auto& w : s.tx) self->postWrite(std::move(w.handler), quic_errors::streamReset());
    s.tx.clear();
    s.unacked.clear();
    if (s.reader) asio::post(self->strand(), [me = self->self(), id] { me->deliver(id); });
    return 0;
}

int ConnectionImpl::onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
    auto* self = static_cast<ConnectionImpl*>(user);
    auto& s = self->streams_[id];
    if (!s.rxFin) s.rxError = quic_errors::streamReset();
    if (s.reader) asio::post(self->strand(), [me = self->self(), id] { me->deliver(id); });
    return 0;
}

int ConnectionImpl::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    auto* self = static_cast<ConnectionImpl*>(user);
    cid->datalen = cidlen;
    randomBytes(cid->data, cidlen);
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    self->endpoint_->addCid(cidKey(cid->data, cid->datalen), self->self());
    return 0;
}

int ConnectionImpl::onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* self = static_cast<ConnectionImpl*>(user);
    self->endpoint_->removeCid(cidKey(cid->data, cid->datalen));
    return 0;
}

int ConnectionImpl::onPathValidation(ngtcp2_conn*, uint32_t, const ngtcp2_path* path,
                                     ngtcp2_path_validation_result res, void* user) {
    auto* self = static_cast<ConnectionImpl*>(user);
    if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) return 0;
    const udp::endpoint remote = unmapped(endpointOf(path->remote));
    self->remote_ = SockAddr::from(remote);
    self->local_ = SockAddr::from(unmapped(endpointOf(path->local)));
    self->postEvent([remote](QuicConnectionHandler& h) { h.pathChanged(remote); });
    return 0;
}

// ---- reading and writing

void ConnectionImpl::deliver(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.reader) return;
    auto& s = it->second;
    if (!s.rx.empty()) {
        std::vector<std::uint8_t> out;
        std::size_t want = s.readerMax;
        while (want > 0 && !s.rx.empty()) {
            auto& front = s.rx.front();
            const std::size_t take = std::min(front.size() - s.rxFront, want);
            if (out.empty() && s.rxFront == 0 && take == front.size()) {
                out = std::move(front);
                s.rx.pop_front();
                want -= take;
                continue;
            }
            out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(s.rxFront),
                       front.begin() + static_cast<std::ptrdiff_t>(s.rxFront + take));
            want -= take;
            s.rxFront += take;
            if (s.rxFront == front.size()) {
                s.rx.pop_front();
                s.rxFront = 0;
            }
        }
        const bool fin = s.rx.empty() && s.rxFin;
        if (conn_ && phase_ == Phase::open && !out.empty()) {
            ngtcp2_conn_extend_max_stream_offset(conn_, id, out.size());
            ngtcp2_conn_extend_max_offset(conn_, out.size());
            scheduleWrite();
        }
        post(std::exchange(s.reader, nullptr), {}, std::move(out), fin);
        return;
    }
    if (s.rxFin) {
        post(std::exchange(s.reader, nullptr), {}, {}, true);
    } else if (s.rxError) {
        post(std::exchange(s.reader, nullptr), s.rxError);
    } else if (ended_) {
        post(std::exchange(s.reader, nullptr), quic_errors::connectionGone());
    }
}

// Among the streams with bytes to send that this pass has not found blocked, the one whose turn it is.
ConnectionImpl::Streams::iterator ConnectionImpl::nextSender(const std::vector<std::int64_t>& blocked) {
    const auto ready = [&blocked](const Streams::value_type& entry) {
        return !entry.second.tx.empty() && !entry.second.closed &&
               std::find(blocked.begin(), blocked.end(), entry.first) == blocked.end();
    };
    const auto count = static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), ready));
    if (count == 0) return streams_.end();
    std::size_t turn = nextStreamTurn_ % count;
    auto it = streams_.begin();
    for (;; ++it) {
        if (ready(*it) && turn-- == 0) return it;
    }
}

bool ConnectionImpl::sendOne(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
    return endpoint_->send(path, data, len, self());
}

void ConnectionImpl::writePackets() {
    if (phase_ != Phase::open || !conn_ || writing_) return;
    writing_ = true;
    std::array<std::uint8_t, kMaxPacket> buf;
    const std::size_t bufLen = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(params_.maxUdpPayloadSize));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    const ngtcp2_tstamp ts = nowTs();
    std::vector<std::int64_t> blocked;
    std::size_t packets = 0;
    bool more = false;
    for (int guard = 0; guard < 4096; ++guard) {
        // The next stream with something to send, in turn.
        const auto next = nextSender(blocked);
        StreamState* stream = next == streams_.end() ? nullptr : &next->second;
        const std::int64_t sid = stream ? next->first : -1;
        std::array<ngtcp2_vec, 16> vec;
        std::size_t vcnt = 0;
        std::size_t totalVec = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (stream) {
            for (auto& w : stream->tx) {
                if (vcnt == vec.size()) break;
                if (w.bytes->size() > w.written) {
                    vec[vcnt].base = w.bytes->data() + w.written;
                    vec[vcnt].len = w.bytes->size() - w.written;
                    totalVec += vec[vcnt].len;
                    ++vcnt;
                }
                if (w.fin) {
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                    break;
                }
            }
        }
        ngtcp2_ssize ndatalen = -1;
        const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), bufLen, &ndatalen,
                                                              flags, sid, vcnt ? vec.data() : nullptr, vcnt, ts);
        if (nwrite < 0) {
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                blocked.push_back(sid);
                continue;
            }
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                // fall through to consume, then keep packing
            } else {
                writing_ = false;
                handleError(static_cast<int>(nwrite));
                return;
            }
        }
        if (stream && ndatalen >= 0) {
            std::size_t n = static_cast<std::size_t>(ndatalen);
            const bool finTaken = (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && n == totalVec;
            while (!stream->tx.empty()) {
                auto& w = stream->tx.front();
                const std::size_t take = std::min(w.bytes->size() - w.written, n);
                w.written += take;
                n -= take;
                stream->txOffset += take;
                if (w.written < w.bytes->size()) break;
                if (w.fin && !finTaken) break;
                if (!w.bytes->empty()) stream->unacked.push_back({w.bytes, stream->txOffset});
                postWrite(std::move(w.handler), {});
                stream->tx.pop_front();
            }
            ++nextStreamTurn_;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        if (nwrite == 0) break;
        if (!sendOne(ps.path, buf.data(), static_cast<std::size_t>(nwrite))) break;
        if (++packets >= kMaxBurst) {
            more = true;
            break;
        }
        blocked.clear();
    }
    if (handshakeDone_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    writing_ = false;
    armTimer();
    if (more) scheduleWrite();
}

void ConnectionImpl::onPacket(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                              std::size_t len) {
    if (phase_ == Phase::closing) {
        if (!closePacket_.empty()) {
            ngtcp2_path path{local.addr(), remote.addr(), nullptr};
            sendOne(path, closePacket_.data(), closePacket_.size());
        }
        return;
    }
    if (phase_ != Phase::open || !conn_) return;
    ngtcp2_path path{local.addr(), remote.addr(), nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, nowTs());
    if (rv != 0) {
        handleError(rv);
        return;
    }
    // Once the socket's whole batch has been read, so that one pass answers all of it.
    scheduleWrite();
}

void ConnectionImpl::handleError(int rv) {
    if (phase_ != Phase::open) return;
    auto keep = self();
    if (rv == NGTCP2_ERR_DRAINING) {
        finish(QuicConnectionEnd::closedByPeer);
        enterPeriod(Phase::draining);
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        finish(rv == NGTCP2_ERR_IDLE_CLOSE        ? QuicConnectionEnd::idleTimeout
               : rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? QuicConnectionEnd::handshakeTimeout
                                                    : QuicConnectionEnd::failed);
        phase_ = Phase::gone;
        timer_.cancel();
        endpoint_->remove(this);
        return;
    }
    // A protocol or TLS failure: tell the peer, then drain.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    const bool tls = rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE;
    if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                    0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    std::array<std::uint8_t, kMaxPacket> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                              static_cast<std::size_t>(params_.maxUdpPayloadSize),
                                                              &ccerr, nowTs());
    finish(tls && !handshakeDone_ ? QuicConnectionEnd::handshakeFailed : QuicConnectionEnd::failed);
    if (n > 0) {
        closePacket_.assign(buf.data(), buf.data() + n);
        sendOne(ps.path, closePacket_.data(), closePacket_.size());
    }
    enterPeriod(Phase::closing);
}

void ConnectionImpl::closeWith(bool application, std::uint64_t code) {
    if (phase_ != Phase::open || !conn_) return;
    auto keep = self();
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (application) ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
    std::array<std::uint8_t, kMaxPacket> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                              static_cast<std::size_t>(params_.maxUdpPayloadSize),
                                                              &ccerr, nowTs());
    finish(QuicConnectionEnd::closedLocally);
    if (n > 0 && application && endpoint_->closing_ >= kMaxClosing) {
        // Under a flood of refused connections, each is told once and forgotten rather than kept closing.
        sendOne(ps.path, buf.data(), static_cast<std::size_t>(n));
        phase_ = Phase::gone;
        timer_.cancel();
        endpoint_->remove(this);
    } else if (n > 0) {
        closePacket_.assign(buf.data(), buf.data() + n);
        sendOne(ps.path, closePacket_.data(), closePacket_.size());
        enterPeriod(Phase::closing);
    } else {
        // Nothing could be said (no keys yet): just forget the connection.
        phase_ = Phase::gone;
        timer_.cancel();
        endpoint_->remove(this);
    }
}

void ConnectionImpl::enterPeriod(Phase phase) {
    phase_ = phase;
    if (!countedClosing_) {
        countedClosing_ = true;
        ++endpoint_->closing_;
    }
    const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
    timer_.cancel();
    timer_.expires_after(3 * pto);
    timer_.async_wait([weak = std::weak_ptr<ConnectionImpl>(self())](std::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
            self->phase_ = Phase::gone;
            self->endpoint_->remove(self.get());
        }
    });
}

void ConnectionImpl::finish(QuicConnectionEnd why) {
    if (ended_) return;
    ended_ = true;
    failAllStreams(quic_errors::connectionGone());
    auto handler = std::move(handler_);
    handler_.reset();
    if (handler) {
        asio::post(strand(), [handler, why, keep = self()] { handler->connectionEnded(why); });
    }
}

void ConnectionImpl::failAllStreams(std::error_code ec) {
    for (auto& [id, s] : streams_) {
        for (auto& w : s.tx) postWrite(std::move(w.handler), ec);
        s.tx.clear();
        s.unacked.clear();
        if (s.reader && s.rx.empty() && !s.rxFin) post(std::exchange(s.reader, nullptr), ec);
        else if (s.reader) asio::post(strand(), [me = self(), id = id] { me->deliver(id); });
    }
}

void ConnectionImpl::armTimer() {
    if (phase_ != Phase::open || !conn_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // Moving a timer costs a system call; a timer that fires early only finds nothing due and re-arms.
    if (expiry == UINT64_MAX || (timerPending_ && expiry >= armedAt_)) return;
    armedAt_ = expiry;
    timerPending_ = true;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait([weak = std::weak_ptr<ConnectionImpl>(self())](std::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) {
            s->timerPending_ = false;
            s->onTimer();
        }
    });
}

void ConnectionImpl::onTimer() {
    if (phase_ != Phase::open || !conn_) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, nowTs());
    if (rv != 0) {
        handleError(rv);
        return;
    }
    writePackets();
}

// ---- factories

std::shared_ptr<QuicEndpoint> QuicEndpoint::listen(const asio::any_io_executor& executor,
                                                   const udp::endpoint& bindTo, QuicEngineParameters parameters,
                                                   std::shared_ptr<const QuicServerCredentials> credentials,
                                                   NewConnection newConnection) {
    if (!credentials) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "credentials");
    auto ep = std::make_shared<EndpointImpl>(executor, true);
    ep->params_ = std::move(parameters);
    ep->creds_ = std::move(credentials);
    ep->newConnection_ = std::move(newConnection);
    ep->open(bindTo);
    asio::post(ep->strand_, [ep] { ep->startReceiving(); });
    return ep;
}

std::shared_ptr<QuicConnection> QuicEndpoint::dial(const asio::any_io_executor& executor, const udp::endpoint& remote,
                                                   std::optional<udp::endpoint> local,
                                                   QuicEngineParameters parameters,
                                                   std::shared_ptr<QuicConnectionHandler> handler) {
    auto ep = std::make_shared<EndpointImpl>(executor, false);
    ep->params_ = parameters;
    const udp::endpoint target = unmapped(remote);
    const udp::endpoint bindTo =
        local ? *local : udp::endpoint(target.address().is_v4() ? udp::v4() : udp::v6(), 0);
    ep->open(bindTo);
    ep->socket_.connect(target);
    ep->boundLocal_ = unmapped(ep->socket_.local_endpoint());
    const udp::endpoint localEp = unmapped(ep->socket_.local_endpoint());
    auto conn = std::make_shared<ConnectionImpl>(ep, false, std::move(parameters));
    conn->setHandler(std::move(handler));
    if (!conn->initClient(SockAddr::from(localEp), SockAddr::from(target))) {
        std::error_code ignored;
        ep->socket_.close(ignored);
        throw std::system_error(std::make_error_code(std::errc::protocol_error), "quic client");
    }
    ep->client_ = conn;
    asio::post(ep->strand_, [ep, conn] {
        ep->startReceiving();
        conn->writePackets();
    });
    return conn;
}

}  // namespace velmor::transport::quic
