/*
 * Drives a device-end connection step by step, with the test playing the host through a raw peer.
 * The usual order is configuration(), make(), startConnect(), then hello, challenge and verdict;
 * connect() runs that whole sequence. The connect coroutine leaves its outcome in established or
 * failure, so tests read fields instead of a return value. The sleeps and clocks that
 * configuration() sets come from one fake clock, which advance() moves before letting the loop
 * settle.
 */
#pragma once
// A device-end connection over the in-memory transport against a host scripted message by message.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kit/wiring/client_connection.hpp"
#include "tests/transport/session/session_test_support.hpp"

namespace velmor::transport::wiring::testing {

using transport::testing::FakeClock;
using transport::testing::Loop;
using transport::testing::RawPeer;

// Both ends use this by default: configuration() announces it for the device and sendHello() for
// the host. Passing other codecs to connect() therefore changes the host's side alone.
inline constexpr protocol::VideoCodecSet featuresWithoutHevc = protocol::VideoCodecSet::h264 |
                                                       protocol::VideoCodecSet::macSound |
                                                       protocol::VideoCodecSet::multipleDisplays |
                                                       protocol::VideoCodecSet::severalDevices;

class RecordingGate final : public ConnectGate {
public:
    bool answer = true;
    // Counts calls, refused ones included, because admit() increments before it returns answer.
    int admitted = 0;
    int released = 0;
    bool admit() override {
        ++admitted;
        return answer;
    }
    void release() override { ++released; }
};

struct ConnectionHarness {
    Loop loop;
    FakeClock clock;
    InMemoryTransport::Pair pair;
    // Must stay declared after loop and pair: members are built in declaration order, and this one
    // takes both in its constructor.
    RawPeer host;
    ClientIdentity identity;
    CertificateFingerprint fingerprint = *CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 0xAB));
    std::shared_ptr<ClientConnection> connection;
    std::optional<ClientEstablished> established;
    std::optional<ClientConnectionError> failure;

    explicit ConnectionHarness(std::optional<IPAddress> hostAddress = IPAddress::loopback)
        : pair(InMemoryTransport::makePair(IPAddress::loopback, hostAddress)), host(loop, pair.host) {}

    // A copy would be wrong because the clocks from configuration() capture this harness by
    // address.
    ConnectionHarness(const ConnectionHarness&) = delete;
    // Ends what a test left running, so that no coroutine waits forever on a stream.
    ~ConnectionHarness() {
        // A test may never have called make(), so the connection can still be null here.
        if (connection) disconnect();
        loop.spawn(pair.host->close(TransportCloseReason::normal));
        loop.settle();
    }

    // The harness must outlive whatever uses the result, since the time functions read its clock
    // through this.
    ClientConnectionConfiguration configuration() {
        ClientConfiguration session("Phone 1.0", protocol::Capabilities{featuresWithoutHevc, 60});
        session.sleep = clock.sleep();
        session.monotonicMicros = [this] { return clock.micros(); };
        ClientConnectionConfiguration c(std::move(session));
        c.sleep = clock.sleep();
        c.clock = [this] { return video::Instant(clock.now); };
        return c;
    }

    void make(ClientConnectionConfiguration c) {
        connection = ClientConnection::make(loop.io.get_executor(), pair.client, identity, std::move(c));
    }

    ClientCredentials paired() const { return ClientCredentials::paired(identity.deviceID(), fingerprint); }

    // Returns once the loop settles, usually with the handshake still waiting for the host's
    // hello. The harness and credentials are coroutine parameters rather than lambda captures:
    // parameters live in the coroutine frame, while captures die with the temporary lambda at the
    // first suspension.
    void startConnect(ClientCredentials credentials) {
        loop.spawn([](ConnectionHarness* h, ClientCredentials c) -> asio::awaitable<void> {
            try {
                h->established = co_await h->connection->connect(std::move(c));
            } catch (const ClientConnectionError& e) {
                h->failure = e;
            }
        }(this, std::move(credentials)));
        loop.settle();
    }

    void sendHello(protocol::VideoCodecSet codecs = featuresWithoutHevc, const std::string& appVersion = "Mac 1.0 +keys1 +password1") {
        host.send(protocol::Message(protocol::Hello{protocol::ProtocolVersion::current, protocol::PeerRole::host,
                                                    appVersion, protocol::Capabilities{codecs, 60}}));
    }
    void sendChallenge() { host.send(protocol::Message(protocol::AuthChallenge{std::vector<std::uint8_t>(32, 7)})); }
    void sendVerdict(protocol::AuthResult::Status status = protocol::AuthResult::Status::accepted) {
        host.send(protocol::Message(protocol::AuthResult{status}));
    }

    // A whole paired handshake with a host announcing the given features.
    void connect(protocol::VideoCodecSet codecs = featuresWithoutHevc, const std::string& appVersion = "Mac 1.0 +keys1 +password1",
                 std::optional<ClientConnectionConfiguration> c = std::nullopt) {
        make(c ? std::move(*c) : configuration());
        startConnect(paired());
        sendHello(codecs, appVersion);
        sendChallenge();
        sendVerdict();
        // A failed ASSERT leaves connect() alone; the calling test carries on with the failure
        // recorded. The drain after it throws away the handshake's messages, so received() starts
        // with what follows.
        ASSERT_TRUE(established) << (failure ? failure->what() : "no outcome");
        host.drain();
    }

    // Messages of one type the host received since the last drain.
    template <class T>
    std::vector<T> received() {
        std::vector<T> out;
        // Draining removes messages of other types too, so a second received() for another type
        // finds just what arrived in between.
        for (const auto& m : host.drain()) {
            if (const auto* p = m.as<T>()) out.push_back(*p);
        }
        return out;
    }

    ClientLinkStats stats() {
        std::optional<ClientLinkStats> out;
        loop.spawn([](ConnectionHarness* h, std::optional<ClientLinkStats>* o) -> asio::awaitable<void> {
            *o = co_await h->connection->linkStats();
        }(this, &out));
        loop.settle();
        return out.value_or(ClientLinkStats{});
    }

    // The coroutine holds its own shared pointer, which keeps the connection alive while the send
    // is suspended.
    void send(protocol::Message message) {
        loop.spawn([](std::shared_ptr<ClientConnection> c, protocol::Message m) -> asio::awaitable<void> {
            co_await c->send(std::move(m));
        }(connection, std::move(message)));
        loop.settle();
    }

    void disconnect() {
        loop.spawn([](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> { co_await c->disconnect(); }(connection));
        loop.settle();
    }

    // Settling after the clock moves lets the timers that became due run before the caller checks
    // their effects.
    void advance(std::chrono::nanoseconds d) {
        clock.advance(d);
        loop.settle();
    }
};

}  // namespace velmor::transport::wiring::testing
