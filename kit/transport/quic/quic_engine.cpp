/*
 * Runs QUIC connections on top of ngtcp2 for listening and dialing endpoints. A datagram enters
 * EndpointImpl::receive(), is routed by its destination connection ID to a ConnectionImpl and read
 * by the library, whose callbacks fill stream buffers and post events; writePackets() then packs
 * queued stream data and acknowledgements and sends them through the endpoint's port. Each
 * connection keeps one time-out in the endpoint's ordered wake list, which advance() serves.
 * Connections and endpoint share one strand and use no locks, so their methods must run on it.
 * Handlers are called from posted tasks, except for the certificate check, which needs its answer
 * at once.
 */
#include "kit/transport/quic/quic_engine.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/steady_timer.hpp>

#include "kit/transport/quic/memory_return.hpp"
#include "kit/transport/quic/quic_datagram_gate.hpp"
#include "kit/transport/quic/quic_stream_buffer.hpp"
#include "kit/transport/quic/quic_tls.hpp"
#include "kit/transport/quic/quic_udp_socket.hpp"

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

namespace {

// Short headers do not state their ID's length, so receive() relies on every ID issued here having
// exactly this many bytes.
constexpr std::size_t kCidLength = 16;
constexpr std::size_t kMaxPacket = 1500;
constexpr std::size_t kMaxBurst = 64;     // packets per write pass before yielding to the strand
constexpr std::size_t kMaxRun = 40;       // packets in one send: 40 of the largest stay below 64 KiB
constexpr std::size_t kMaxClosing = 256;  // connections an endpoint keeps in their closing period
// A connection in its closing period repeats its CONNECTION_CLOSE at most this often, and only to its own
// path, so that it cannot be used to reflect traffic.
constexpr std::chrono::milliseconds kCloseReplyInterval{100};
// Means that no time-out is set: moveWake() keeps no entry for it in the wake list.
constexpr ngtcp2_tstamp kNever = UINT64_MAX;

void randomBytes(std::uint8_t* dest, std::size_t len) {
    // Connection IDs and reset tokens must not be predictable, and the library's random callback
    // has no way to report a failure, so the process ends instead.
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
    // The result points into this object, which therefore has to outlive any path built from it.
    ngtcp2_addr addr() const {
        ngtcp2_addr a;
        a.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&storage));
        a.addrlen = len;
        return a;
    }
};

udp::endpoint endpointFrom(const ngtcp2_addr& a) {
    udp::endpoint ep;
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
    return ep;
}

}  // namespace

// ---------------------------------------------------------------------------------------------- connection

class EndpointImpl;

// One QUIC connection, client or server. Users hold it through shared_ptr, it holds its endpoint,
// and a listening endpoint holds it in turn through its ID table; forget() or the endpoint's
// shutdown() breaks that circle. The library and the TLS session keep raw pointers to it, which is
// why work that may drop the last reference first takes self().
class ConnectionImpl final : public QuicConnection {
public:
    // Moves forward only. An open connection enters closing after sending its own close, or
    // draining after hearing the peer's; it becomes gone when that period ends, or directly when
    // it is abandoned, times out or its endpoint stops.
    enum class Phase { open, closing, draining, gone };

    ConnectionImpl(std::shared_ptr<EndpointImpl> endpoint, bool isServer, QuicEngineParameters params)
        : endpoint_(std::move(endpoint)), isServer_(isServer), params_(std::move(params)) {
        // The TLS glue finds the library's connection through this reference. It reads conn_ at
        // the time of the call, so the reference can be set up before conn_ exists.
        connRef_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<ConnectionImpl*>(ref->user_data)->conn_;
        };
        connRef_.user_data = this;
    }

    ~ConnectionImpl() override;

    asio::strand<asio::any_io_executor>& strand();
    asio::any_io_executor executor() const override;

    // ---- creation
    struct Proof {
        std::vector<std::uint8_t> originalDcid;  // the client's first destination, from the token
    };
    bool initServer(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote,
                    const QuicServerCredentials& creds, const std::optional<Proof>& proof);
    bool initClient(const SockAddr& local, const SockAddr& remote);

    void setHandler(std::shared_ptr<QuicConnectionHandler> handler) override { handler_ = std::move(handler); }

    // ---- packets and time
    void onPacket(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
    void onWake();
    void writePackets();
    void scheduleWrite() {
        // Requests made before the posted pass runs are merged into it. The flag is cleared ahead
        // of the pass, so data queued later gets a pass of its own.
        if (writeScheduled_ || phase_ != Phase::open) return;
        writeScheduled_ = true;
        asio::post(strand(), [self = self()] {
            self->writeScheduled_ = false;
            self->writePackets();
        });
    }

    // ---- stream interface
    std::optional<std::int64_t> openBidiStream() override {
        // Nothing is also the answer when the peer has granted no further streams; the caller may
        // try again later.
        if (phase_ != Phase::open || !conn_) return std::nullopt;
        std::int64_t id = -1;
        if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return std::nullopt;
        streams_[id];
        return id;
    }

    // One read may be outstanding per stream; a second is answered with an error and leaves the
    // first in place. Bytes already buffered are handed over through deliver() at once, otherwise
    // the reader waits for the receive, reset or close callbacks. A limit of 0 is raised to 1, so
    // that a read without data or error can mean only the end of the stream.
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

    // Queues the bytes and returns. The handler is told of success once they have been packed into
    // packets, which is earlier than their acknowledgement by the peer.
    void asyncWrite(std::int64_t id, std::vector<std::uint8_t> bytes, bool fin, WriteHandler handler) override {
        auto it = streams_.find(id);
        if (phase_ != Phase::open || it == streams_.end() || it->second.finSent || it->second.closed) {
            postWrite(std::move(handler), phase_ != Phase::open ? quic_errors::connectionGone()
                                                                 : quic_errors::noSuchStream());
            return;
        }
        // Nothing would ever be packed for such a write, so it is completed here.
        if (bytes.empty() && !fin) {
            postWrite(std::move(handler), {});
            return;
        }
        // The library keeps pointers to stream data until it is acknowledged, because it may have
        // to send it again. The shared vector keeps the bytes at one address while the write
        // changes queues.
        it->second.tx.push_back(
            {std::make_shared<std::vector<std::uint8_t>>(std::move(bytes)), 0, fin, std::move(handler)});
        // Set when the FIN is queued, not when it leaves, so that no later write can be placed
        // behind it.
        if (fin) it->second.finSent = true;
        scheduleWrite();
    }

    // Fails the waiting reader and every queued write. A write that is partly packed stays queued
    // without its handler, so that its remaining bytes still follow: with 400 of 1,000 bytes
    // packed, the other 600 are sent. A write not yet begun is dropped, and if it carried the FIN,
    // the stream accepts writes again.
    void abortStream(std::int64_t id) override {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        auto& s = it->second;
        if (s.reader) post(std::exchange(s.reader, nullptr), quic_errors::aborted());
        std::deque<QuicPendingWrite> kept;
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

    // A close without an application code tells the peer that there was no error; refuse() below
    // carries the caller's code.
    void close() override { closeWith(false, 0); }
    void abandon() override;
    bool migrate(const udp::endpoint& local) override;
    void refuse(std::uint64_t code) override { closeWith(true, code); }

    bool isEnded() const override { return ended_; }
    bool isHandshakeCompleted() const override { return handshakeDone_; }
    bool isAddressValidated() const override { return addressValidated_; }
    std::optional<std::uint64_t> peerCloseCode() const override { return peerCloseCode_; }
    udp::endpoint remoteEndpoint() const override { return remote_.endpoint(); }
    udp::endpoint localEndpoint() const override { return local_.endpoint(); }
    std::string selectedAlpn() const override { return tls_.selectedAlpn(); }
    Stats stats() const override {
        Stats s;
        // Before initialisation the figures keep their defaults.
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
        // Called by shutdown(), which has already emptied the ID table, so this does not go
        // through forget(). No close packet is sent; the peer notices through its own idle
        // time-out.
        setWake(kNever);
        finish(QuicConnectionEnd::endpointStopped);
        phase_ = Phase::gone;
    }
    Phase phase() const { return phase_; }
    std::vector<std::string> connectionIds() const;
    ngtcp2_tstamp wake() const { return wake_; }
    std::shared_ptr<EndpointImpl> endpoint() const { return endpoint_; }
    std::shared_ptr<ConnectionImpl> self() {
        return std::static_pointer_cast<ConnectionImpl>(shared_from_this());
    }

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
    // The peer has granted more credit, so streams that were blocked get another try.
    static int onExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
        static_cast<ConnectionImpl*>(user)->scheduleWrite();
        return 0;
    }
    static int verifyCertificate(gnutls_session_t session);

private:
    // The handler is looked up when the task runs, not when it is posted. finish() takes it away,
    // so events still queued at that point are dropped and connectionEnded() is the last call a
    // handler receives.
    template <class F>
    void postEvent(F f) {
        asio::post(strand(), [self = self(), f = std::move(f)]() mutable {
            if (self->handler_) f(*self->handler_);
        });
    }
    // Completion always comes from a task of its own. A reader may therefore start its next read
    // from its handler without re-entering the method that completed the first.
    void post(ReadHandler h, std::error_code ec, std::vector<std::uint8_t> bytes = {}, bool fin = false) {
        asio::post(strand(), [h = std::move(h), ec, bytes = std::move(bytes), fin]() mutable {
            h(ec, std::move(bytes), fin);
        });
    }
    void postWrite(WriteHandler h, std::error_code ec) {
        // Writes cut short by abortStream() stay queued with an empty handler, as do writes made
        // without one.
        if (!h) return;
        asio::post(strand(), [h = std::move(h), ec] { h(ec); });
    }

    ngtcp2_tstamp now() const;
    void setupCommon(const SockAddr& local, const SockAddr& remote, ngtcp2_settings& settings,
                     ngtcp2_transport_params& tp, ngtcp2_callbacks& cb);
    using Streams = std::map<std::int64_t, QuicStreamBuffer>;
    void deliver(std::int64_t id);
    Streams::iterator nextSender(const std::vector<std::int64_t>& blocked);
    void handleError(int rv);
    void closeWith(bool application, std::uint64_t code);
    void enterPeriod(Phase phase);
    void forget();
    void finish(QuicConnectionEnd why);
    void armTimer();
    void setWake(ngtcp2_tstamp when);
    void failAllStreams(std::error_code ec);
    bool sendOne(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len);
    bool sendRun(const ngtcp2_path& path, std::span<const std::uint8_t> packets, std::size_t segmentSize);

    std::shared_ptr<EndpointImpl> endpoint_;
    bool isServer_;
    QuicEngineParameters params_;
    ngtcp2_crypto_conn_ref connRef_{};
    ngtcp2_conn* conn_ = nullptr;
    QuicTlsSession tls_;
    std::shared_ptr<QuicConnectionHandler> handler_;
    // An entry stays after its stream has closed, so that a late read still finds buffered bytes,
    // the end or the error. The ordering by ID also gives nextSender() a fixed round to go
    // through.
    Streams streams_;
    std::vector<std::uint8_t> closePacket_;
    std::optional<ngtcp2_tstamp> lastCloseReply_;
    SockAddr local_, remote_;
    Phase phase_ = Phase::open;
    bool ended_ = false;
    bool handshakeDone_ = false;
    bool addressValidated_ = false;
    bool writeScheduled_ = false;
    bool writing_ = false;
    bool countedClosing_ = false;
    // Has to equal this connection's key in the endpoint's wake list, because moveWake() finds the
    // old entry by this value. Change it through setWake().
    ngtcp2_tstamp wake_ = kNever;
    std::optional<std::uint64_t> peerCloseCode_;
    std::size_t nextStreamTurn_ = 0;
    std::vector<std::uint8_t> run_;  // packets of one write pass waiting to leave together
};

// ---------------------------------------------------------------------------------------------- endpoint

class EndpointImpl final : public QuicEndpoint {
public:
    // The strand given here is the one every connection of this endpoint reports as its executor.
    EndpointImpl(asio::strand<asio::any_io_executor> strand, bool isServer, QuicEngineParameters params,
                 std::shared_ptr<QuicDatagramPort> port, udp::endpoint local)
        : strand_(std::move(strand)),
          isServer_(isServer),
          params_(std::move(params)),
          port_(std::move(port)),
          local_(local),
          trimTimer_(strand_) {}

    ~EndpointImpl() override {
        if (port_) port_->close();
    }

    asio::strand<asio::any_io_executor> strand_;
    bool isServer_;
    QuicEngineParameters params_;
    std::shared_ptr<QuicDatagramPort> port_;
    std::shared_ptr<QuicUdpSocket> socket_;  // the live port, when there is one
    udp::endpoint local_;
    // Connections counted by enterPeriod() and not yet destroyed; closeWith() compares it with
    // kMaxClosing.
    std::size_t closing_ = 0;
    bool stopped_ = false;
    std::shared_ptr<const QuicServerCredentials> creds_;
    NewConnection newConnection_;
    QuicServerOptions options_;
    std::optional<QuicRetryGate> retry_;
    // Owns a listener's connections. One connection appears under several keys: the IDs issued for
    // it and the destination the client first chose.
    std::unordered_map<std::string, std::shared_ptr<ConnectionImpl>> byCid_;
    // A dial's single connection. Its users own it (and it owns this endpoint), so that dropping the last
    // user frees both.
    std::weak_ptr<ConnectionImpl> client_;
    // Connections whose last send found the port full; writable() takes the list and schedules a
    // pass for each one still alive.
    std::vector<std::weak_ptr<ConnectionImpl>> blockedWriters_;
    // Every connection's next time-out, earliest first.
    std::set<std::pair<ngtcp2_tstamp, ConnectionImpl*>> wakes_;
    // A listener's handshakes and closed connections, to give memory back once a flood has passed.
    MemoryReturnPolicy memory_;
    asio::steady_timer trimTimer_;
    bool trimArmed_ = false;

    // An injected clock replaces the steady clock for every connection time-out and Retry token,
    // so the port's wakeAt() has to use the same time base. The trim timer runs on a clock of its
    // own.
    ngtcp2_tstamp now() const {
        const auto t = params_.clock ? params_.clock()
                                     : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch());
        return static_cast<ngtcp2_tstamp>(t.count());
    }

    asio::any_io_executor executor() const override { return strand_; }
    udp::endpoint localEndpoint() const override { return socket_ ? socket_->localEndpoint() : local_; }
    std::size_t connectionCount() const override {
        // The table lists a connection once per ID, so each is counted at its first appearance:
        // one connection with three IDs counts as 1.
        std::vector<const ConnectionImpl*> seen;
        for (auto& [k, c] : byCid_) {
            if (std::find(seen.begin(), seen.end(), c.get()) == seen.end()) seen.push_back(c.get());
        }
        return seen.size() + (client_.expired() ? 0 : 1);
    }

    std::shared_ptr<EndpointImpl> selfPtr() { return std::static_pointer_cast<EndpointImpl>(shared_from_this()); }

    // A connection of this endpoint. Whoever lets it go last, it is freed on the strand: its destructor
    // takes it out of the wake list, which advance() walks on the strand, and its users may drop it from
    // any thread (a dial's coroutine on its caller's executor, say).
    std::shared_ptr<ConnectionImpl> makeConnection(bool isServer, QuicEngineParameters params) {
        return std::shared_ptr<ConnectionImpl>(
            new ConnectionImpl(selfPtr(), isServer, std::move(params)), [strand = strand_](ConnectionImpl* c) {
                // On the strand it can be deleted at once. Elsewhere the posted task owns it, so
                // it is freed even if the executor discards the task without running it.
                if (strand.running_in_this_thread()) {
                    delete c;
                    return;
                }
                asio::post(strand, [owned = std::unique_ptr<ConnectionImpl>(c)] {});
            });
    }

    void receive(const udp::endpoint& localEp, const udp::endpoint& remoteEp,
                 std::span<const std::uint8_t> datagram) override {
        if (stopped_) return;
        // A dual-stack socket may report an IPv4 peer as a mapped IPv6 address. Both sides are
        // normalised here so that later address comparisons see one form.
        const SockAddr local = SockAddr::from(unmapped(localEp));
        const SockAddr remote = SockAddr::from(unmapped(remoteEp));
        const auto header = readQuicHeader(datagram, kCidLength);
        if (!header) return;
        if (!isServer_) {
            // Only version 1 and the server's Version Negotiation reach a dialing connection.
            if (header->longHeader && header->version != kQuicVersion1 && header->version != 0) return;
            if (auto c = client_.lock()) c->onPacket(local, remote, datagram.data(), datagram.size());
            return;
        }
        switch (checkVersion(*header, datagram.size())) {
            case QuicVersionVerdict::drop: return;
            case QuicVersionVerdict::negotiateVersion: {
                std::uint8_t random = 0;
                // Fills the bits of the first byte that a Version Negotiation packet leaves
                // arbitrary.
                randomBytes(&random, 1);
                const auto packet = versionNegotiationFor(*header, random);
                if (!packet.empty()) port_->send(local.endpoint(), remote.endpoint(), packet);
                return;
            }
            case QuicVersionVerdict::proceed: break;
        }
        if (auto it = byCid_.find(cidKey(header->dcid.data(), header->dcid.size())); it != byCid_.end()) {
            // A copy, not a reference into the table: reading the packet may retire this ID or
            // remove the connection, and with it the entry.
            auto conn = it->second;
            conn->onPacket(local, remote, datagram.data(), datagram.size());
            return;
        }
        // A short header for an unknown ID belongs to no connection and cannot start one, so it is
        // dropped without an answer.
        if (!header->longHeader) return;
        accept(local, remote, datagram);
    }

    // A version 1 long-header datagram for no known connection.
    void accept(const SockAddr& local, const SockAddr& remote, std::span<const std::uint8_t> datagram) {
        // Only an Initial can open a connection. It either carries a valid Retry token, is
        // answered with a Retry, or is admitted directly when no address check is asked for. State
        // is created in the first and last cases alone.
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
        // Noted before the address check, so a flood answered only with Retries counts as load
        // too.
        noteLoad();
        const auto t = std::chrono::nanoseconds(static_cast<std::int64_t>(now()));
        const std::span<const std::uint8_t> token(hd.token.base, hd.token.len);
        const std::span<const std::uint8_t> dcid(hd.dcid.data, hd.dcid.datalen);
        std::optional<ConnectionImpl::Proof> proof;
        // A token that looks like a Retry token but fails the check is dropped and does not earn
        // another Retry. Any other token is treated as if there were none.
        if (QuicRetryGate::isRetryToken(token)) {
            auto original = retry_->verify(token, remote.endpoint(), dcid, t);
            if (!original) return;  // forged, stale or from another address
            proof = ConnectionImpl::Proof{std::move(*original)};
        } else if (options_.requireAddressValidation && options_.requireAddressValidation()) {
            if (!retry_->mayRetry(remote.endpoint(), datagram.size(), t)) return;
            const auto packet = retry_->retryFor(remote.endpoint(), dcid,
                                                 std::span<const std::uint8_t>(hd.scid.data, hd.scid.datalen),
                                                 kCidLength, t);
            if (packet) port_->send(local.endpoint(), remote.endpoint(), *packet);
            return;
        }
        auto conn = makeConnection(true, params_);
        // On failure nothing else refers to the connection yet, so leaving the function frees it.
        if (!conn->initServer(hd, local, remote, *creds_, proof)) return;
        for (auto& id : conn->connectionIds()) byCid_[id] = conn;
        // The client keeps using its own choice of destination until it has heard from the server.
        // Without this entry a second or repeated Initial would open another connection.
        byCid_[cidKey(hd.dcid.data, hd.dcid.datalen)] = conn;  // the client's first destination
        // Called before the first packet is read, which gives the owner the chance to set its
        // handler before any event or stream arrives.
        if (newConnection_) newConnection_(conn);
        conn->onPacket(local, remote, datagram.data(), datagram.size());
    }

    void advance() override {
        if (stopped_) return;
        const ngtcp2_tstamp t = now();
        // The due connections are collected first, because onWake() changes the wake list while it
        // runs; the strong references keep them alive meanwhile.
        std::vector<std::shared_ptr<ConnectionImpl>> due;
        for (auto it = wakes_.begin(); it != wakes_.end() && it->first <= t; ++it) due.push_back(it->second->self());
        for (auto& c : due) {
            // Serving an earlier connection may have moved or cleared this one's time-out since it
            // was collected.
            if (c->wake() <= t) c->onWake();
        }
        rearm();
    }

    void writable() override {
        // Taken out as a whole: a writer that finds the port full again adds itself to the new
        // list.
        auto writers = std::move(blockedWriters_);
        blockedWriters_.clear();
        for (auto& w : writers) {
            if (auto c = w.lock()) c->scheduleWrite();
        }
    }

    // Replaces a connection's single entry; kNever on either side means there is none. The port is
    // told only when the new time is the earliest. If the earliest entry was removed instead, the
    // old alarm finds nothing due and advance() sets the next one.
    void moveWake(ConnectionImpl* conn, ngtcp2_tstamp from, ngtcp2_tstamp to) {
        if (from != kNever) wakes_.erase({from, conn});
        if (to != kNever) wakes_.insert({to, conn});
        if (to != kNever && !wakes_.empty() && wakes_.begin()->first == to) rearm();
    }

    void rearm() {
        if (stopped_ || wakes_.empty()) return;
        port_->wakeAt(std::chrono::nanoseconds(static_cast<std::int64_t>(wakes_.begin()->first)));
    }

    // Sends one datagram, or with `segmentSize` a run of datagrams of that size (the last may be shorter);
    // false when the port would block (the packets are then dropped and the writer is resumed once the port
    // can send; QUIC recovers the loss).
    bool send(const ngtcp2_path& path, std::span<const std::uint8_t> data, std::size_t segmentSize,
              const std::shared_ptr<ConnectionImpl>& writer) {
        // Reported as sent, so that nothing is queued for a retry on an endpoint that has stopped.
        if (stopped_) return true;
        const auto local = unmapped(endpointFrom(path.local));
        const auto remote = unmapped(endpointFrom(path.remote));
        // A run of 3,000 bytes in segments of 1,200 leaves as datagrams of 1,200, 1,200 and 600.
        // Data no longer than one segment goes out as a single datagram.
        const bool sent = segmentSize > 0 && segmentSize < data.size()
                              ? port_->sendSegments(local, remote, data, segmentSize)
                              : port_->send(local, remote, data);
        if (sent) return true;
        if (writer) blockedWriters_.push_back(writer);
        return false;
    }

    void addCid(const std::string& key, const std::shared_ptr<ConnectionImpl>& conn) {
        // A dialing endpoint has one connection and passes it every datagram, so it keeps no
        // table.
        if (isServer_) byCid_[key] = conn;
    }
    void removeCid(const std::string& key) {
        if (isServer_) byCid_.erase(key);
    }
    void remove(const ConnectionImpl* conn) {
        // Dropping the last reference to a connection may drop the last one to this endpoint too.
        auto keepEndpoint = selfPtr();
        std::vector<std::shared_ptr<ConnectionImpl>> dropped;
        // A dial's endpoint exists for its one connection and stops with it.
        if (!isServer_) {
            auto c = client_.lock();
            if (c.get() == conn) {
                dropped.push_back(std::move(c));
                shutdown();
            }
        }
        for (auto it = byCid_.begin(); it != byCid_.end();) {
            // The scan covers the whole table, because a connection has one entry per ID and any
            // one left behind would keep it alive.
            if (it->second.get() == conn) {
                dropped.push_back(it->second);
                it = byCid_.erase(it);
            } else {
                ++it;
            }
        }
        if (isServer_ && !dropped.empty()) noteLoad();
        // Freed in a handler of their own, never inside one of their own callbacks.
        asio::post(strand_, [dropped = std::move(dropped), keepEndpoint] {});
    }

    void noteLoad() {
        memory_.note(MemoryReturnPolicy::Clock::now());
        armTrim();
    }

    void armTrim() {
        // At most one wait is outstanding. Load noted meanwhile is seen when the timer fires,
        // which then either trims or arms itself again.
        const auto due = memory_.nextCheck();
        if (trimArmed_ || stopped_ || !due) return;
        trimArmed_ = true;
        trimTimer_.expires_at(*due);
        // Held weakly, so that a pending trim does not keep an otherwise unused endpoint alive.
        trimTimer_.async_wait([weak = weak_from_this()](std::error_code ec) {
            auto self = std::static_pointer_cast<EndpointImpl>(weak.lock());
            if (ec || !self) return;
            self->trimArmed_ = false;
            if (self->memory_.shouldTrim(MemoryReturnPolicy::Clock::now())) {
                returnFreedMemory();
            } else {
                self->armTrim();  // more came meanwhile
            }
        });
    }

    // A dial's socket moved to a new local address.
    std::optional<udp::endpoint> rebind(const udp::endpoint& local, const udp::endpoint& remote) {
        // Only a dial with a socket of its own can move; a port supplied by the caller cannot be
        // bound again from here.
        if (isServer_ || stopped_ || !socket_) return std::nullopt;
        return socket_->rebind(local, remote);
    }

    void shutdown() override {
        if (stopped_) return;
        auto keepEndpoint = selfPtr();
        // Set before anything else, so that sends, alarms and datagrams triggered by the steps
        // below do nothing. The connections are collected before the table is cleared, told of the
        // stop, and released in a later task, since the caller may be running inside one of them.
        stopped_ = true;
        std::vector<std::shared_ptr<ConnectionImpl>> all;
        for (auto& [k, c] : byCid_) {
            if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
        }
        if (auto c = client_.lock()) all.push_back(std::move(c));
        byCid_.clear();
        trimTimer_.cancel();
        for (auto& c : all) c->endpointStopped();
        port_->close();
        asio::post(strand_, [all = std::move(all), keepEndpoint] {});
    }
};

asio::strand<asio::any_io_executor>& ConnectionImpl::strand() { return endpoint_->strand_; }

ConnectionImpl::~ConnectionImpl() {
    if (countedClosing_) --endpoint_->closing_;
    // The wake list holds plain pointers, so the entry has to go before the object does.
    endpoint_->moveWake(this, wake_, kNever);
    if (!isServer_) endpoint_->port_->close();
    // The library's state goes while tls_ still exists, because members are destroyed after this
    // body.
    if (conn_) ngtcp2_conn_del(conn_);
}
asio::any_io_executor ConnectionImpl::executor() const { return endpoint_->strand_; }

ngtcp2_tstamp ConnectionImpl::now() const { return endpoint_->now(); }

void ConnectionImpl::setWake(ngtcp2_tstamp when) {
    // The library often reports an unchanged expiry; returning here spares the list an erase and
    // an insert.
    if (when == wake_) return;
    const auto from = std::exchange(wake_, when);
    endpoint_->moveWake(this, from, when);
}

void ConnectionImpl::forget() {
    // Ends all routing and timing without sending anything. The endpoint releases its references
    // in a later task, so the caller can still finish its own method.
    phase_ = Phase::gone;
    setWake(kNever);
    endpoint_->remove(this);
}

// Gives the connection up without telling the peer. It also cuts a closing or draining period
// short, and a second call does nothing.
void ConnectionImpl::abandon() {
    if (phase_ == Phase::gone) return;
    auto keep = self();
    finish(QuicConnectionEnd::closedLocally);
    forget();
}

bool ConnectionImpl::migrate(const udp::endpoint& local) {
    // QUIC allows a client to move only after the handshake, and a server does not move here at
    // all.
    if (isServer_ || !conn_ || phase_ != Phase::open || !handshakeDone_) return false;
    const auto bound = endpoint_->rebind(local, remote_.endpoint());
    if (!bound) return false;
    const SockAddr newLocal = SockAddr::from(*bound);
    ngtcp2_path path{newLocal.addr(), remote_.addr(), nullptr};
    if (ngtcp2_conn_initiate_immediate_migration(conn_, &path, now()) != 0) return false;
    local_ = newLocal;
    // Written at once so that the peer hears from the new address without waiting for other
    // traffic.
    writePackets();
    return true;
}

std::vector<std::string> ConnectionImpl::connectionIds() const {
    std::vector<std::string> out;
    if (!conn_) return out;
    // The first call gives the number of IDs, the second fills a buffer of that size.
    std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
    ngtcp2_conn_get_scid(conn_, ids.data());
    for (auto& c : ids) out.push_back(cidKey(c.data, c.datalen));
    return out;
}

// Fills in what both roles share. initServer() and initClient() add their own first-packet
// callbacks and IDs before creating the library's connection.
void ConnectionImpl::setupCommon(const SockAddr& local, const SockAddr& remote, ngtcp2_settings& settings,
                                 ngtcp2_transport_params& tp, ngtcp2_callbacks& cb) {
    local_ = local;
    remote_ = remote;
    ngtcp2_settings_default(&settings);
    // Has to come from the same clock as the times passed to later library calls, which may not go
    // backwards.
    settings.initial_ts = now();
    settings.max_tx_udp_payload_size = static_cast<size_t>(params_.maxUdpPayloadSize);
    // Lets the library use the configured payload size in full instead of holding to its own
    // conservative limit.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.initial_rtt = static_cast<ngtcp2_duration>(params_.initialRtt.count());
    settings.handshake_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(params_.handshakeTimeout).count());
    settings.max_window = 0;         // credit is given back by hand as the reader takes bytes
    settings.max_stream_window = 0;

    ngtcp2_transport_params_default(&tp);
    // These limits are what this side grants the peer. In the stream limits, local means streams
    // opened here and remote means streams the peer opens.
    tp.initial_max_data = params_.initialMaxData;
    tp.initial_max_stream_data_bidi_local = params_.initialMaxStreamDataBidiLocal;
    tp.initial_max_stream_data_bidi_remote = params_.initialMaxStreamDataBidiRemote;
    tp.initial_max_stream_data_uni = params_.initialMaxStreamDataUni;
    tp.initial_max_streams_bidi = params_.initialMaxStreamsBidi;
    tp.initial_max_streams_uni = params_.initialMaxStreamsUni;
    tp.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(params_.idleTimeout).count());
    tp.max_udp_payload_size = params_.maxUdpPayloadSize;

    // Callbacks not assigned below must be null, which the library takes as not provided.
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
}

bool ConnectionImpl::initServer(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote,
                                const QuicServerCredentials& creds, const std::optional<Proof>& proof) {
    ngtcp2_settings settings;
    ngtcp2_transport_params tp;
    ngtcp2_callbacks cb;
    setupCommon(local, remote, settings, tp, cb);
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    if (proof) {
        // The client came back with our Retry token: its first destination is in the token, and the
        // destination it uses now is the one our Retry gave it.
        tp.original_dcid.datalen = std::min(proof->originalDcid.size(), sizeof tp.original_dcid.data);
        std::memcpy(tp.original_dcid.data, proof->originalDcid.data(), tp.original_dcid.datalen);
        tp.retry_scid = hd.dcid;
        tp.retry_scid_present = 1;
        settings.token = hd.token;
        addressValidated_ = true;
    } else {
        // Without a Retry, the destination in this Initial is the client's first choice. The
        // client compares the value it gets back with the one it sent and fails the handshake on a
        // difference.
        tp.original_dcid = hd.dcid;
    }
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    randomBytes(scid.data, kCidLength);
    tp.stateless_reset_token_present = 1;
    randomBytes(tp.stateless_reset_token, sizeof tp.stateless_reset_token);
    ngtcp2_path path{local.addr(), remote.addr(), nullptr};
    // The client's source ID becomes the destination of this side's packets, and the fresh random
    // one becomes the address the client is to use from now on.
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &tp, nullptr, this) != 0) {
        conn_ = nullptr;
        return false;
    }
    // conn_ already exists at this point and is freed by the destructor when TLS cannot start.
    if (!tls_.startServer(creds, params_.alpn, &connRef_)) return false;
    ngtcp2_conn_set_tls_native_handle(conn_, tls_.native());
    return true;
}

bool ConnectionImpl::initClient(const SockAddr& local, const SockAddr& remote) {
    ngtcp2_settings settings;
    ngtcp2_transport_params tp;
    ngtcp2_callbacks cb;
    setupCommon(local, remote, settings, tp, cb);
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    // The destination is a random placeholder that lasts until the server names its own ID; the
    // source is the ID under which the server answers.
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
    if (!tls_.startClient(params_.alpn, &ConnectionImpl::verifyCertificate, &connRef_)) return false;
    ngtcp2_conn_set_tls_native_handle(conn_, tls_.native());
    return true;
}

// Runs inside the TLS handshake, so the handler is asked directly and its answer decides. A
// missing certificate or handler counts as a refusal. Only the first certificate, the peer's own,
// is passed on. The error returned makes the handshake fail, and handleError() then reports it as
// handshakeFailed.
int ConnectionImpl::verifyCertificate(gnutls_session_t session) {
    auto* self = static_cast<ConnectionImpl*>(connRefOf(session)->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    bool ok = false;
    if (certs && count > 0 && self->handler_) {
        ok = self->handler_->verifyPeerCertificate(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
    }
    return ok ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

// ---- library callbacks

int ConnectionImpl::onHandshakeCompleted(ngtcp2_conn*, void* user) {
    auto* self = static_cast<ConnectionImpl*>(user);
    // The protocol is mandatory on both sides; a peer that selected none is refused here.
    if (self->selectedAlpn() != self->params_.alpn) return NGTCP2_ERR_CALLBACK_FAILURE;
    self->handshakeDone_ = true;
    // Completing the handshake takes answers sent to this address, so it proves the address even
    // without a Retry.
    self->addressValidated_ = true;
    self->postEvent([](QuicConnectionHandler& h) { h.handshakeCompleted(); });
    return 0;
}

int ConnectionImpl::onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                     size_t len, void* user, void*) {
    auto* self = static_cast<ConnectionImpl*>(user);
    auto& s = self->streams_[id];
    // Copied, because the library's buffer is valid only during the callback. Flow-control credit
    // is not returned here but in deliver(), when a reader takes the bytes, so an idle reader
    // slows the peer down.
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
    // Acknowledgements are reported in stream order, so the sum is the point below which
    // everything has arrived: offset 1,000 with length 200 gives 1,200. Buffers below it are no
    // longer needed for a repeat.
    it->second.acknowledged(offset + len);
    return 0;
}

int ConnectionImpl::onStreamOpen(ngtcp2_conn*, int64_t id, void* user) {
    auto* self = static_cast<ConnectionImpl*>(user);
    // Creates the buffer before the handler hears of the stream, so that it can read and write it
    // right away.
    self->streams_[id];
    self->postEvent([id](QuicConnectionHandler& h) { h.streamOpened(id); });
    return 0;
}

int ConnectionImpl::onStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
    auto* self = static_cast<ConnectionImpl*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto& s = it->second;
    // Received bytes stay readable. An error is recorded only when the peer's FIN is missing, and
    // deliver() reports it after the buffered bytes. Writes still queued fail, and data kept for a
    // repeat is released because the library will not ask for it again.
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
    // A reset after the FIN changes nothing for the reader, because the end of the data is already
    // known.
    if (!s.rxFin) s.rxError = quic_errors::streamReset();
    if (s.reader) asio::post(self->strand(), [me = self->self(), id] { me->deliver(id); });
    return 0;
}


int ConnectionImpl::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    auto* self = static_cast<ConnectionImpl*>(user);
    cid->datalen = cidlen;
    randomBytes(cid->data, cidlen);
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    // Entered in the table before the ID is sent to the peer, so the first packet that uses it
    // finds its connection.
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
    // The addresses change only once the new path has been proven to work; a failed probe leaves
    // the current one in use.
    if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) return 0;
    const udp::endpoint remote = unmapped(endpointFrom(path->remote));
    self->remote_ = SockAddr::from(remote);
    self->local_ = SockAddr::from(unmapped(endpointFrom(path->local)));
    self->postEvent([remote](QuicConnectionHandler& h) { h.pathChanged(remote); });
    return 0;
}

// ---- reading and writing

void ConnectionImpl::deliver(std::int64_t id) {
    // Completes a waiting read with the first of these that applies: buffered bytes, the end of
    // the stream, the stream's error, the end of the connection. With none of them the reader
    // stays in place and is tried again on the next event.
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.reader) return;
    auto& s = it->second;
    if (!s.rx.empty()) {
        auto out = s.take(s.readerMax);
        // True when this read took the last byte and the FIN is in, so the reader learns of the
        // end without another read.
        const bool fin = s.receivedAll();
        if (conn_ && phase_ == Phase::open && !out.empty()) {
            // Returns the credit for what was taken, to the stream and to the connection: a read
            // of 4,096 bytes lets the peer send 4,096 more on both. The scheduled pass carries the
            // new limits to the peer.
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
    // Takes the streams in turn so that a long transfer cannot hold back the others. With streams
    // 0, 4 and 8 ready and the counter at 4, the turn is 4 % 3 = 1, which picks stream 4.
    const auto ready = [&blocked](const Streams::value_type& entry) {
        return !entry.second.tx.empty() && !entry.second.closed &&
               std::find(blocked.begin(), blocked.end(), entry.first) == blocked.end();
    };
    const auto count = static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), ready));
    if (count == 0) return streams_.end();
    std::size_t turn = nextStreamTurn_ % count;
    auto it = streams_.begin();
    // Needs no end check: the turn is below the number of ready streams, so one of them is
    // reached.
    for (;; ++it) {
        if (ready(*it) && turn-- == 0) return it;
    }
}

bool ConnectionImpl::sendOne(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
    // A segment size of 0 marks a single datagram.
    return endpoint_->send(path, std::span<const std::uint8_t>(data, len), 0, self());
}

bool ConnectionImpl::sendRun(const ngtcp2_path& path, std::span<const std::uint8_t> packets, std::size_t segmentSize) {
    return endpoint_->send(path, packets, segmentSize, self());
}

// Makes one pass over everything that can be sent now. Each round offers one stream's queued bytes
// to the library, which adds them to the current packet; when no stream is left, it is called
// without one to finish the packet and to send acknowledgements and probes. Finished packets are
// gathered into runs of equal size and sent together. The pass ends when the library has nothing
// more or may not send yet, when the port is full, or after kMaxBurst packets.
void ConnectionImpl::writePackets() {
    // writing_ stops a nested call from using the library and the shared run buffer in the middle
    // of a pass.
    if (phase_ != Phase::open || !conn_ || writing_) return;
    writing_ = true;
    std::array<std::uint8_t, kMaxPacket> buf;
    const std::size_t bufLen = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(params_.maxUdpPayloadSize));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    const ngtcp2_tstamp ts = now();
    // Streams the library has refused for the packet being built; emptied after each finished
    // packet so that they are tried again.
    std::vector<std::int64_t> blocked;
    std::size_t packets = 0;
    bool more = false;
    // Packets for one path leave together: a run of equal size, ended by a shorter one, in one send.
    std::vector<std::uint8_t>& run = run_;
    run.clear();
    std::size_t segment = 0;
    ngtcp2_path_storage runPath;
    ngtcp2_path_storage_zero(&runPath);
    const auto flush = [&] {
        if (run.empty()) return true;
        const bool sent = sendRun(runPath.path, run, segment);
        run.clear();
        return sent;
    };
    // Rounds that only add to a packet or skip a blocked stream produce none, so the packet limit
    // alone would not bound the loop.
    for (int guard = 0; guard < 4096; ++guard) {
        // The next stream with something to send, in turn.
        const auto next = nextSender(blocked);
        QuicStreamBuffer* stream = next == streams_.end() ? nullptr : &next->second;
        const std::int64_t sid = stream ? next->first : -1;
        std::array<ngtcp2_vec, 16> vec;
        std::size_t vcnt = 0;
        std::size_t totalVec = 0;
        // Leaves the packet open for other streams' data. The library answers
        // NGTCP2_ERR_WRITE_MORE while there is room.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (stream) {
            for (auto& w : stream->tx) {
                if (vcnt == vec.size()) break;
                // A write that only carries a FIN has no bytes and takes no slot, but its flag is
                // still picked up below.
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
            // This concerns one stream, not the connection. It is set aside so that the next round
            // can offer another, or finish the packet.
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                blocked.push_back(sid);
                continue;
            }
            if (nwrite != NGTCP2_ERR_WRITE_MORE) {
                writing_ = false;
                handleError(static_cast<int>(nwrite));
                return;
            }
        }
        // Also reached on NGTCP2_ERR_WRITE_MORE, when the bytes are already in the open packet and
        // must not be offered again. A length of -1 means that no stream data was taken.
        if (stream && ndatalen >= 0) {
            // The FIN goes out only with the last byte offered. If 3,000 bytes were offered and
            // 1,150 taken, it stays queued with the other 1,850.
            const bool finTaken = (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(ndatalen) == totalVec;
            stream->packed(static_cast<std::size_t>(ndatalen), finTaken,
                           [this](WriteHandler h) { postWrite(std::move(h), {}); });
            ++nextStreamTurn_;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        // Nothing is left to send, or congestion control or pacing holds the rest back; the timer
        // or the next packet starts another pass.
        if (nwrite == 0) break;
        const auto length = static_cast<std::size_t>(nwrite);
        // All datagrams of a run but the last must have the same size and path. After packets of
        // 1,200 bytes, one of 1,300 or one for another address sends the run and starts a new one.
        if (!run.empty() && (length > segment || !ngtcp2_path_eq(&runPath.path, &ps.path)) && !flush()) break;
        if (run.empty()) {
            ngtcp2_path_copy(&runPath.path, &ps.path);
            segment = length;
        }
        run.insert(run.end(), buf.data(), buf.data() + length);
        // A shorter packet can only be the last, so 1,200, 1,200 and 700 leave together at once. A
        // full run of 40 such packets, 48,000 bytes, is sent as well.
        if ((length < segment || run.size() >= kMaxRun * segment) && !flush()) break;
        // Stops here and schedules another pass, so that incoming packets and other connections on
        // the strand get their turn.
        if (++packets >= kMaxBurst) {
            more = true;
            break;
        }
        blocked.clear();
    }
    flush();
    // Tells the library's pacing when this batch left. It comes before armTimer(), because the
    // expiry read there includes the time of the next paced send.
    if (handshakeDone_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    writing_ = false;
    armTimer();
    if (more) scheduleWrite();
}

void ConnectionImpl::onPacket(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                              std::size_t len) {
    // The connection has said its last word. Packets are no longer read but may be answered with
    // the stored close, in case the first one was lost. At 100 ms between answers, a peer sending
    // 1,000 packets a second gets about 10 back.
    if (phase_ == Phase::closing) {
        const ngtcp2_tstamp t = now();
        const auto interval = static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(kCloseReplyInterval).count());
        if (!closePacket_.empty() && remote.endpoint() == remote_.endpoint() &&
            (!lastCloseReply_ || t - *lastCloseReply_ >= interval)) {
            lastCloseReply_ = t;
            ngtcp2_path path{local_.addr(), remote_.addr(), nullptr};
            sendOne(path, closePacket_.data(), closePacket_.size());
        }
        return;
    }
    if (phase_ != Phase::open || !conn_) return;
    ngtcp2_path path{local.addr(), remote.addr(), nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now());
    if (rv != 0) {
        handleError(rv);
        return;
    }
    // Once the whole batch has been read, so that one pass answers all of it.
    scheduleWrite();
}

// Turns a library error into the connection's end, in one of three ways. A close from the peer is
// noted and answered with silence; a time-out or drop forgets the connection at once; anything
// else is reported to the peer and followed by a closing period.
void ConnectionImpl::handleError(int rv) {
    if (phase_ != Phase::open) return;
    auto keep = self();
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        // Read before finish() so that the code is available when connectionEnded() runs.
        peerCloseCode_ = ccerr.error_code;
        finish(QuicConnectionEnd::closedByPeer);
        enterPeriod(Phase::draining);
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        finish(rv == NGTCP2_ERR_IDLE_CLOSE        ? QuicConnectionEnd::idleTimeout
               : rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? QuicConnectionEnd::handshakeTimeout
                                                    : QuicConnectionEnd::failed);
        forget();
        return;
    }
    // A protocol or TLS failure: tell the peer, then drain.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // A callback failure is counted with TLS errors because the refused protocol check ends that
    // way. After the handshake both are reported as failed.
    const bool tls = rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE;
    if (rv == NGTCP2_ERR_CRYPTO) {
        // Sends the TLS alert itself, so that the peer can see why the handshake was refused.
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
                                                              &ccerr, now());
    finish(tls && !handshakeDone_ ? QuicConnectionEnd::handshakeFailed : QuicConnectionEnd::failed);
    if (n > 0) {
        // Stored as sent, so that onPacket() can repeat it without asking the library for a new
        // one.
        closePacket_.assign(buf.data(), buf.data() + n);
        lastCloseReply_ = now();
        sendOne(ps.path, closePacket_.data(), closePacket_.size());
    }
    enterPeriod(Phase::closing);
}

// Ends an open connection from this side; in any other phase it does nothing. The close packet is
// built first, then the users are told, then it is sent. finish() only posts the handlers, so none
// of them runs before this method is done.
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
                                                              &ccerr, now());
    finish(QuicConnectionEnd::closedLocally);
    // Applies to refusals with a code when 256 connections are already closing; an ordinary close
    // still gets its full period.
    if (n > 0 && application && endpoint_->closing_ >= kMaxClosing) {
        // Under a flood of refused connections, each is told once and forgotten rather than kept closing.
        sendOne(ps.path, buf.data(), static_cast<std::size_t>(n));
        forget();
    } else if (n > 0) {
        closePacket_.assign(buf.data(), buf.data() + n);
        lastCloseReply_ = now();
        sendOne(ps.path, closePacket_.data(), closePacket_.size());
        enterPeriod(Phase::closing);
    } else {
        // Nothing could be said (no keys yet): just forget the connection.
        forget();
    }
}

void ConnectionImpl::enterPeriod(Phase phase) {
    phase_ = phase;
    // Counted once per connection; the destructor gives the place back.
    if (!countedClosing_) {
        countedClosing_ = true;
        ++endpoint_->closing_;
    }
    // Three probe time-outs leave room for late packets and a repeated close: with a probe
    // time-out of 100 ms, the connection is forgotten after 300 ms.
    setWake(now() + 3 * ngtcp2_conn_get_pto(conn_));
}

void ConnectionImpl::finish(QuicConnectionEnd why) {
    // The first reason given is the one reported, so a later shutdown or abandon() does not
    // replace it.
    if (ended_) return;
    ended_ = true;
    failAllStreams(quic_errors::connectionGone());
    // Taken out of the connection so that queued events are dropped and the handler is released
    // after its last call. The posted task holds the connection alive until then.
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
        // A reader with bytes or a FIN waiting gets those first, through deliver(), and learns of
        // the lost connection on a later read.
        if (s.reader && s.rx.empty() && !s.rxFin) post(std::exchange(s.reader, nullptr), ec);
        else if (s.reader) asio::post(strand(), [me = self(), id = id] { me->deliver(id); });
    }
}

void ConnectionImpl::armTimer() {
    if (phase_ != Phase::open || !conn_) return;
    // The library's next deadline covers loss probes, delayed acknowledgements, pacing and the
    // idle time-out, so a single wake entry is enough.
    setWake(ngtcp2_conn_get_expiry(conn_));
}

// Serves the connection's time-out. In a closing or draining period it means the period is over;
// in the open phase the library handles what is due, and the pass that follows sends the result
// and sets the next time.
void ConnectionImpl::onWake() {
    auto keep = self();
    if (phase_ == Phase::closing || phase_ == Phase::draining) {
        forget();
        return;
    }
    if (phase_ != Phase::open || !conn_) {
        setWake(kNever);
        return;
    }
    // Cleared first: the expiry is read again once the library has handled it.
    setWake(kNever);
    const int rv = ngtcp2_conn_handle_expiry(conn_, now());
    if (rv != 0) {
        handleError(rv);
        return;
    }
    writePackets();
}

// ---- factories

namespace {

std::shared_ptr<EndpointImpl> makeServer(const asio::any_io_executor& executor, const udp::endpoint& local,
                                         QuicEngineParameters parameters,
                                         std::shared_ptr<const QuicServerCredentials> credentials,
                                         QuicEndpoint::NewConnection newConnection, QuicServerOptions options,
                                         asio::strand<asio::any_io_executor> strand,
                                         std::shared_ptr<QuicDatagramPort> port) {
    // accept() uses the credentials without checking them, so a server cannot be made without any.
    if (!credentials) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "credentials");
    auto ep = std::make_shared<EndpointImpl>(std::move(strand), true, std::move(parameters), std::move(port), local);
    ep->creds_ = std::move(credentials);
    ep->newConnection_ = std::move(newConnection);
    ep->options_ = std::move(options);
    // Made even when no address check is configured, because accept() consults it for any Initial
    // that carries a Retry token.
    ep->retry_.emplace(ep->options_.retryLimits);
    (void)executor;
    return ep;
}

}  // namespace

std::shared_ptr<QuicEndpoint> QuicEndpoint::listen(const asio::any_io_executor& executor,
                                                   const udp::endpoint& bindTo, QuicEngineParameters parameters,
                                                   std::shared_ptr<const QuicServerCredentials> credentials,
                                                   NewConnection newConnection, QuicServerOptions options) {
    // Checked before the socket is bound, so that a call with missing credentials does not take
    // the port even briefly.
    if (!credentials) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "credentials");
    auto strand = asio::make_strand(executor);
    auto socket = std::make_shared<QuicUdpSocket>(strand, bindTo, parameters.socketBufferSize, true);
    auto ep = makeServer(executor, socket->localEndpoint(), std::move(parameters), std::move(credentials),
                         std::move(newConnection), std::move(options), strand, socket);
    ep->socket_ = socket;
    // Reading starts on the strand, where all later work runs. The task owns the endpoint and the
    // socket until then.
    asio::post(ep->strand_, [ep, socket] { socket->start(ep); });
    return ep;
}

std::shared_ptr<QuicEndpoint> QuicEndpoint::serve(const asio::any_io_executor& executor, const udp::endpoint& local,
                                                  QuicEngineParameters parameters,
                                                  std::shared_ptr<const QuicServerCredentials> credentials,
                                                  NewConnection newConnection, std::shared_ptr<QuicDatagramPort> port,
                                                  QuicServerOptions options) {
    // Here the caller owns the input and output: it feeds receive(), advance() and writable(), and
    // socket_ stays empty.
    return makeServer(executor, local, std::move(parameters), std::move(credentials), std::move(newConnection),
                      std::move(options), asio::make_strand(executor), std::move(port));
}

namespace {

std::shared_ptr<ConnectionImpl> makeClient(const std::shared_ptr<EndpointImpl>& ep, const udp::endpoint& local,
                                           const udp::endpoint& remote, QuicEngineParameters parameters,
                                           std::shared_ptr<QuicConnectionHandler> handler) {
    auto conn = ep->makeConnection(false, std::move(parameters));
    // Set before the handshake can start, because the certificate check refuses a peer when there
    // is no handler.
    conn->setHandler(std::move(handler));
    if (!conn->initClient(SockAddr::from(local), SockAddr::from(remote))) return nullptr;
    // Only a weak reference: the returned pointer is what keeps the connection, and through it the
    // endpoint, alive.
    ep->client_ = conn;
    return conn;
}

}  // namespace

std::shared_ptr<QuicConnection> QuicEndpoint::dial(const asio::any_io_executor& executor, const udp::endpoint& remote,
                                                   std::optional<udp::endpoint> local,
                                                   QuicEngineParameters parameters,
                                                   std::shared_ptr<QuicConnectionHandler> handler) {
    auto strand = asio::make_strand(executor);
    const udp::endpoint target = unmapped(remote);
    // Without a local address the system picks one; the wildcard has to be of the target's family.
    const udp::endpoint bindTo =
        local ? *local : udp::endpoint(target.address().is_v4() ? udp::v4() : udp::v6(), 0);
    auto socket = std::make_shared<QuicUdpSocket>(strand, bindTo, parameters.socketBufferSize, false);
    socket->connect(target);
    // Read after connecting, when the system has settled on a concrete source address and port for
    // this target.
    const udp::endpoint localEp = socket->localEndpoint();
    auto ep = std::make_shared<EndpointImpl>(strand, false, parameters, socket, localEp);
    ep->socket_ = socket;
    auto conn = makeClient(ep, localEp, target, std::move(parameters), std::move(handler));
    if (!conn) {
        // Closes the socket at once and reports by exception, so a returned connection is not
        // null.
        socket->close();
        throw std::system_error(std::make_error_code(std::errc::protocol_error), "quic client");
    }
    // Sends the first Initial from the strand, after reading has begun, so the answer finds a
    // listening socket. Because of the post, dial() may be called from any thread, and the
    // handshake may run before the caller has the result.
    asio::post(ep->strand_, [ep, socket, conn] {
        socket->start(ep);
        conn->writePackets();
    });
    return conn;
}

std::shared_ptr<QuicConnection> QuicEndpoint::dialOver(const asio::any_io_executor& executor,
                                                       const udp::endpoint& local, const udp::endpoint& remote,
                                                       QuicEngineParameters parameters,
                                                       std::shared_ptr<QuicConnectionHandler> handler,
                                                       std::shared_ptr<QuicDatagramPort> port) {
    // Runs over a port supplied by the caller, so there is no socket to bind again and migrate()
    // returns false. A set-up failure gives a null pointer here, where dial() throws.
    auto ep = std::make_shared<EndpointImpl>(asio::make_strand(executor), false, parameters, std::move(port), local);
    auto conn = makeClient(ep, local, remote, std::move(parameters), std::move(handler));
    if (!conn) return nullptr;
    asio::post(ep->strand_, [conn] { conn->writePackets(); });
    return conn;
}

std::shared_ptr<QuicEndpoint> QuicEndpoint::endpointOf(const std::shared_ptr<QuicConnection>& connection) {
    // Gives null for a null pointer or for a connection of another implementation.
    auto impl = std::dynamic_pointer_cast<ConnectionImpl>(connection);
    return impl ? impl->endpoint() : nullptr;
}

}  // namespace velmor::transport::quic
