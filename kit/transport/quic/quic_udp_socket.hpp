#pragma once
// The live datagram port of a QUIC endpoint: a non-blocking UDP socket that reads in batches with the
// local address of each datagram (packet info), several datagrams a system call and joined by the kernel
// where it offers that, sends each reply from the address it answers (a run of packets in one call where
// the kernel offers that), and wakes the endpoint with one timer on the steady clock.

#include <chrono>
#include <memory>
#include <optional>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "kit/transport/core/datagram_io.hpp"
#include "kit/transport/quic/quic_engine.hpp"

namespace velmor::transport::quic {

class QuicUdpSocket final : public QuicDatagramPort, public std::enable_shared_from_this<QuicUdpSocket> {
public:
    // Opens and binds; an unspecified IPv6 address binds dual-stack. Throws std::system_error.
    QuicUdpSocket(asio::strand<asio::any_io_executor> strand, const asio::ip::udp::endpoint& bindTo,
                  int bufferSize, bool logGrantedBuffers);

    // Starts reading into `endpoint` (weakly held). On the strand.
    void start(const std::shared_ptr<QuicEndpoint>& endpoint);
    // A dial's socket talks to one peer only.
    void connect(const asio::ip::udp::endpoint& remote);
    // Moves a dial's socket to a new local address (the old socket is dropped); the new local address, or
    // nothing when it cannot be bound (the socket is then closed).
    std::optional<asio::ip::udp::endpoint> rebind(const asio::ip::udp::endpoint& local,
                                                  const asio::ip::udp::endpoint& remote);
    asio::ip::udp::endpoint localEndpoint() const;

    bool send(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
              std::span<const std::uint8_t> datagram) override;
    bool sendSegments(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                      std::span<const std::uint8_t> datagrams, std::size_t segmentSize) override;
    void wakeAt(std::chrono::nanoseconds when) override;
    void close() override;

    // The receive and send buffer sizes the kernel granted.
    struct Buffers {
        int receive = 0;
        int send = 0;
    };
    Buffers buffers() const;

private:
    void open(const asio::ip::udp::endpoint& bindTo);
    void waitReadable();
    void drain(QuicEndpoint& endpoint);
    void waitWritable();
    // The system call's result for `bytes` cut at `segmentSize` (0: one datagram).
    long sendTo(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                std::span<const std::uint8_t> bytes, std::size_t segmentSize);
    bool sent(long result);

    asio::strand<asio::any_io_executor> strand_;
    asio::ip::udp::socket socket_;
    asio::steady_timer timer_;
    std::weak_ptr<QuicEndpoint> endpoint_;
    asio::ip::udp::endpoint boundLocal_;
    int bufferSize_;
    bool boundToAny_ = false;
    bool v6Socket_ = false;
    bool connected_ = false;
    bool closed_ = false;
    bool waitingWritable_ = false;
    std::optional<std::chrono::nanoseconds> armed_;
    bool segmentsOffered_ = true;  // the kernel takes runs of datagrams in one send (GSO)
    std::unique_ptr<DatagramBatch> batch_;
};

}  // namespace velmor::transport::quic
