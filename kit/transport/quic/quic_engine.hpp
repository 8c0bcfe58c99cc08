#pragma once
// The QUIC engine: connections of ngtcp2 with GnuTLS. This header and the engine's own files (quic_engine,
// quic_tls, quic_udp_socket, quic_stream_buffer, quic_datagram_gate) are the only places that know the QUIC
// and TLS libraries; everything above speaks in streams and events.
//
// The engine itself does no I/O and reads no clock of its own: an endpoint is given datagrams and the time
// (QuicEndpoint::receive, QuicEndpoint::advance) and hands datagrams and wake-up times to its
// QuicDatagramPort. listen() and dial() put a UDP socket behind that port; serve() and dialOver() take any
// port, which is how tests and the fuzz target drive an endpoint without a network.
//
// Threading: every endpoint runs on one strand, and so do all of its connections. Every member of
// QuicConnection and QuicEndpoint must be called on that strand (executor()). Completions and events are
// always posted, never run from inside the library, so a handler may call back into the engine freely.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "kit/transport/core/udp_endpoint.hpp"
#include "kit/transport/quic/quic_datagram_gate.hpp"

namespace velmor::transport::quic {

// The engine's clock: nanoseconds on a monotonic scale. None means std::chrono::steady_clock.
using QuicClock = std::function<std::chrono::nanoseconds()>;

// Transport parameters and engine settings of one side.
struct QuicEngineParameters {
    std::string alpn = "velmor/1";
    std::chrono::milliseconds idleTimeout{30000};
    std::uint64_t maxUdpPayloadSize = 1232;
    std::uint64_t initialMaxData = 4 * 1024 * 1024;
    std::uint64_t initialMaxStreamDataBidiLocal = 2 * 1024 * 1024;
    std::uint64_t initialMaxStreamDataBidiRemote = 2 * 1024 * 1024;
    std::uint64_t initialMaxStreamDataUni = 0;
    std::uint64_t initialMaxStreamsBidi = 0;
    std::uint64_t initialMaxStreamsUni = 0;
    // The round trip assumed before one is measured; a dial first resends its Initial after three of them.
    std::chrono::nanoseconds initialRtt = std::chrono::milliseconds(333);
    // The library's own handshake limit; kept above every caller's timer so that the callers decide.
    std::chrono::milliseconds handshakeTimeout{60000};
    // Socket buffer size asked of the kernel for each direction (it may grant less, or double it).
    int socketBufferSize = 2 * 1024 * 1024;
    QuicClock clock;
};

// Why a connection ended, as the engine saw it.
enum class QuicConnectionEnd : std::uint8_t {
    closedLocally,     // close() was called
    closedByPeer,      // the peer sent CONNECTION_CLOSE
    idleTimeout,       // nothing was heard for the idle time-out
    handshakeFailed,   // TLS failed (certificate refused, no common protocol, ...)
    handshakeTimeout,  // the library's handshake limit passed
    failed,            // any other protocol or socket failure
    endpointStopped,   // the endpoint was shut down under it
};
const char* name(QuicConnectionEnd end);

// The host's certificate and key, as the TLS library holds them. Opaque; shared by every connection of a
// listener.
class QuicServerCredentials;
// Nothing when the certificate or the key is refused.
std::shared_ptr<const QuicServerCredentials> makeQuicServerCredentials(std::span<const std::uint8_t> certificateDER,
                                                                      std::span<const std::uint8_t> privateKeyX963);

// What a connection reports to its owner. Called on the strand, never from inside the library, except
// verifyPeerCertificate, which runs inside the TLS handshake and must only decide and record.
class QuicConnectionHandler {
public:
    virtual ~QuicConnectionHandler() = default;
    virtual void handshakeCompleted() {}
    virtual void streamOpened(std::int64_t /*streamId*/) {}
    virtual void pathChanged(const asio::ip::udp::endpoint& /*remote*/) {}
    virtual void connectionEnded(QuicConnectionEnd /*why*/) {}
    // Client only: the peer's leaf certificate (DER). True accepts it.
    virtual bool verifyPeerCertificate(std::span<const std::uint8_t> /*leafDER*/) { return false; }
};

// Errors of stream operations.
namespace quic_errors {
inline std::error_code aborted() { return std::make_error_code(std::errc::operation_canceled); }
inline std::error_code connectionGone() { return std::make_error_code(std::errc::connection_aborted); }
inline std::error_code streamReset() { return std::make_error_code(std::errc::connection_reset); }
inline std::error_code noSuchStream() { return std::make_error_code(std::errc::invalid_argument); }
}  // namespace quic_errors

class QuicEndpoint;

// One QUIC connection. Owned jointly by its endpoint (while the library still needs it) and its user.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
public:
    using ReadHandler = std::function<void(std::error_code, std::vector<std::uint8_t>, bool fin)>;
    using WriteHandler = std::function<void(std::error_code)>;

    virtual ~QuicConnection() = default;

    virtual asio::any_io_executor executor() const = 0;
    virtual void setHandler(std::shared_ptr<QuicConnectionHandler> handler) = 0;

    // Opens the next local bidirectional stream; nothing when the peer's limit forbids it.
    virtual std::optional<std::int64_t> openBidiStream() = 0;

    // Hands at most maxBytes received bytes (at least one, unless the stream ended). fin is set once the
    // peer's end has been reached and nothing more will come. One read at a time per stream. Taking bytes
    // gives the peer the same amount of credit back.
    virtual void asyncRead(std::int64_t streamId, std::size_t maxBytes, ReadHandler handler) = 0;
    // Queues bytes (and, with fin, the end of the stream). Completes once every byte has been packed into
    // packets; the bytes are kept until acknowledged. Writes complete in order.
    virtual void asyncWrite(std::int64_t streamId, std::vector<std::uint8_t> bytes, bool fin,
                            WriteHandler handler) = 0;
    // Fails the pending read and the writes that have not started on this stream with aborted(); a write
    // already partly packed finishes so that the stream carries no torn chunk.
    virtual void abortStream(std::int64_t streamId) = 0;

    // Closes the connection (CONNECTION_CLOSE without error) and lets it drain. Harmless when ended.
    virtual void close() = 0;
    // Closes with an application error code (used to refuse a connection during its setup).
    virtual void refuse(std::uint64_t applicationError) = 0;
    // Forgets the connection at once, telling the peer nothing (a dial given up, a torn-down test).
    virtual void abandon() = 0;

    // Client only: moves the connection to a new local address, as a device does when its network
    // changes. False when the move cannot start.
    virtual bool migrate(const asio::ip::udp::endpoint& local) = 0;

    virtual bool isEnded() const = 0;
    virtual bool isHandshakeCompleted() const = 0;
    virtual asio::ip::udp::endpoint remoteEndpoint() const = 0;
    virtual asio::ip::udp::endpoint localEndpoint() const = 0;
    // The application protocol that TLS selected; empty before the handshake or when none was.
    virtual std::string selectedAlpn() const = 0;
    // Server only: whether the peer's address was proven by a valid Retry token before the connection was
    // made. A handshake completed with the peer proves it too.
    virtual bool isAddressValidated() const = 0;
    // The error code of the CONNECTION_CLOSE the peer ended the connection with, once it did.
    virtual std::optional<std::uint64_t> peerCloseCode() const = 0;

    // Round-trip and congestion figures, for statistics and benchmarks.
    struct Stats {
        std::chrono::nanoseconds smoothedRtt{0};
        std::uint64_t congestionWindow = 0;
        std::uint64_t bytesInFlight = 0;
    };
    virtual Stats stats() const = 0;
};

// Where an endpoint's datagrams go and who wakes it: a UDP socket, or a test's or fuzzer's stand-in.
// Called on the endpoint's strand.
class QuicDatagramPort {
public:
    virtual ~QuicDatagramPort() = default;
    // Sends one datagram from `local` to `remote`. False when it would block: the packet is dropped (QUIC
    // recovers it) and the port calls QuicEndpoint::writable() once sending may go on.
    virtual bool send(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                      std::span<const std::uint8_t> datagram) = 0;
    // Sends the datagrams of `datagrams`, each `segmentSize` bytes long but the last, which may be shorter,
    // from `local` to `remote`. False as for send(): those not sent yet are dropped. A port that cannot hand
    // the kernel several at once sends them one by one.
    virtual bool sendSegments(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                              std::span<const std::uint8_t> datagrams, std::size_t segmentSize) {
        for (std::size_t at = 0; at < datagrams.size(); at += segmentSize) {
            if (!send(local, remote, datagrams.subspan(at, std::min(segmentSize, datagrams.size() - at)))) return false;
        }
        return true;
    }
    // The endpoint wants advance() called at this instant of its clock; replaces the previous wish.
    virtual void wakeAt(std::chrono::nanoseconds when) = 0;
    // The endpoint has shut down; nothing more will be sent.
    virtual void close() {}
};

// Server options beyond the transport parameters.
struct QuicServerOptions {
    // Asked for every Initial that carries no valid Retry token: true answers it with a stateless Retry
    // instead of making a connection, so that only a proven address costs state.
    std::function<bool()> requireAddressValidation;
    QuicRetryLimits retryLimits;
};

// A set of QUIC connections behind one datagram port: a listener's (many peers) or a dial's (one).
class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
public:
    using NewConnection = std::function<void(const std::shared_ptr<QuicConnection>&)>;

    virtual ~QuicEndpoint() = default;

    // Binds a listening endpoint. An unspecified IPv6 address binds dual-stack. newConnection runs on the
    // strand for each connection the moment its first packet arrives, before the packet is processed, so
    // that the owner can install its handler. Throws std::system_error when the socket cannot be bound.
    static std::shared_ptr<QuicEndpoint> listen(const asio::any_io_executor& executor,
                                                const asio::ip::udp::endpoint& bindTo,
                                                QuicEngineParameters parameters,
                                                std::shared_ptr<const QuicServerCredentials> credentials,
                                                NewConnection newConnection, QuicServerOptions options = {});

    // A listening endpoint over any port; `local` is the address its datagrams arrive at.
    static std::shared_ptr<QuicEndpoint> serve(const asio::any_io_executor& executor,
                                               const asio::ip::udp::endpoint& local, QuicEngineParameters parameters,
                                               std::shared_ptr<const QuicServerCredentials> credentials,
                                               NewConnection newConnection, std::shared_ptr<QuicDatagramPort> port,
                                               QuicServerOptions options = {});

    // Starts a client connection on a socket of its own (bound to `local` when given). The handler is in
    // place before the first packet leaves. Throws std::system_error when the socket cannot be made.
    static std::shared_ptr<QuicConnection> dial(const asio::any_io_executor& executor,
                                                const asio::ip::udp::endpoint& remote,
                                                std::optional<asio::ip::udp::endpoint> local,
                                                QuicEngineParameters parameters,
                                                std::shared_ptr<QuicConnectionHandler> handler);

    // A client connection over any port, from `local` to `remote`. The first packets leave once the strand
    // runs. Nothing when the library refuses to make the connection.
    static std::shared_ptr<QuicConnection> dialOver(const asio::any_io_executor& executor,
                                                    const asio::ip::udp::endpoint& local,
                                                    const asio::ip::udp::endpoint& remote,
                                                    QuicEngineParameters parameters,
                                                    std::shared_ptr<QuicConnectionHandler> handler,
                                                    std::shared_ptr<QuicDatagramPort> port);
    // The endpoint a connection made by dialOver() belongs to, for feeding it datagrams and time.
    static std::shared_ptr<QuicEndpoint> endpointOf(const std::shared_ptr<QuicConnection>& connection);

    // One datagram arrived at `local` from `remote`.
    virtual void receive(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                         std::span<const std::uint8_t> datagram) = 0;
    // Handles every time-out that is due by the endpoint's clock.
    virtual void advance() = 0;
    // The port can send again.
    virtual void writable() = 0;

    virtual asio::any_io_executor executor() const = 0;
    virtual asio::ip::udp::endpoint localEndpoint() const = 0;
    // Stops receiving, ends every connection (endpointStopped) and closes the socket. Must run on the strand.
    virtual void shutdown() = 0;
    virtual std::size_t connectionCount() const = 0;
};

// Turns an address as a dual-stack socket reports it into the plain one: ::ffff:a.b.c.d becomes a.b.c.d.
inline asio::ip::udp::endpoint unmapped(const asio::ip::udp::endpoint& endpoint) { return unmappedEndpoint(endpoint); }

}  // namespace velmor::transport::quic
