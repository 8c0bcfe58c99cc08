/*
 * Checks the settings a client session starts from and the small value types around it. Most tests
 * begin with base(), change a field or two and look at what the configuration derives from them,
 * above all waitingForOwner(), which returns a changed copy. The default clock and sleep are held
 * against direct readings of the system clocks, so those tests depend on real time. The last tests
 * cover equality of errors, credentials and the established result, where a carried value has to
 * count as much as the kind.
 */
#include "kit/transport/session/client_configuration.hpp"

#include <system_error>

#include <gtest/gtest.h>

#include <time.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace velmor::transport {
namespace {

using namespace std::chrono_literals;

ClientConfiguration base() {
    return ClientConfiguration("Velmor 1.0 +reach", protocol::Capabilities{protocol::VideoCodecSet::hevc, 120});
}

TEST(ClientConfiguration, Defaults) {
    const auto c = base();
    EXPECT_EQ(c.protocolVersion, 1);
    EXPECT_EQ(c.handshakeTimeout, 10s);
    EXPECT_EQ(c.farewellTimeout, 250ms);
    EXPECT_EQ(c.maxBufferedMessages, 4096);
    EXPECT_FALSE(c.verdictKeepalive);
    EXPECT_FALSE(c.cancelClosesHandshake);
    EXPECT_FALSE(c.cancelGrace);
}

// Both parts are cut down to whole microseconds: 2 s and 1,500 ns give 2,000,001.
std::uint64_t microsOf(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// The session's clock is the uptime clock in microseconds: it stops while the machine sleeps, as the
// round-trip times taken with it must.
TEST(ClientConfiguration, DefaultClockReadsUptimeInMicroseconds) {
    const auto c = base();
    // Readings of the same clock on both sides bracket the session's value. Another unit or
    // another starting point would fall outside them.
    const auto before = microsOf(CLOCK_MONOTONIC);
    const auto read = c.monotonicMicros();
    const auto after = microsOf(CLOCK_MONOTONIC);
    EXPECT_GE(read, before);
    EXPECT_LE(read, after);
}

// The default sleep waits at least its duration on the continuous clock, and a cancelled caller leaves it
// at once with operation_aborted.
TEST(ClientConfiguration, DefaultSleepWaitsItsDurationAndCanBeCancelled) {
    const auto c = base();
    asio::io_context io;
    std::exception_ptr failure;
    bool done = false;
    // This clock also counts time spent suspended. Both readings are rounded down alike, so a wait
    // of 20 ms or more can never show as less than 20,000.
    const auto started = microsOf(CLOCK_BOOTTIME);
    asio::co_spawn(io, c.sleep(20ms), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run();
    ASSERT_TRUE(done);
    EXPECT_FALSE(failure);
    EXPECT_GE(microsOf(CLOCK_BOOTTIME) - started, 20'000u);

    asio::cancellation_signal cancel;
    done = false;
    // The hour is far longer than the test may take, so the later run() returns only because the
    // cancellation ended the sleep.
    asio::co_spawn(io, c.sleep(1h), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       done = true;
                   }));
    // The first run() ran out of work and left the context stopped; without restart() the poll
    // would return without starting the coroutine.
    io.restart();
    io.poll();
    EXPECT_FALSE(done);
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(done);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

TEST(ClientConfiguration, WaitingForOwnerLengthensOnlyTheHandshake) {
    struct Case {
        std::chrono::nanoseconds own, want;
    };
    // The longer of the two limits wins: 10 s is raised to 75 s, while 120 s stays, so a caller's
    // own longer limit is not cut short.
    for (const auto& c : {Case{10s, 75s}, Case{120s, 120s}, Case{75s, 75s}}) {
        auto config = base();
        config.handshakeTimeout = c.own;
        EXPECT_EQ(config.waitingForOwner().handshakeTimeout, c.want);
    }
}

TEST(ClientConfiguration, WaitingForOwnerKeepsEverythingElse) {
    auto config = base();
    config.protocolVersion = 3;
    config.farewellTimeout = 1s;
    config.maxBufferedMessages = 17;
    int clockCalls = 0;
    // Captured by reference, the counter is shared by every copy of the function, so the first
    // call through the copied configuration must return 1.
    config.monotonicMicros = [&] { return static_cast<std::uint64_t>(++clockCalls); };
    int sleeps = 0;
    config.sleep = [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
        ++sleeps;
        co_return;
    };
    const auto waiting = config.waitingForOwner();
    EXPECT_EQ(waiting.appVersion, config.appVersion);
    EXPECT_EQ(waiting.capabilities, config.capabilities);
    EXPECT_EQ(waiting.protocolVersion, 3);
    EXPECT_EQ(waiting.farewellTimeout, 1s);
    EXPECT_EQ(waiting.addressPolicy, config.addressPolicy);
    EXPECT_EQ(waiting.maxBufferedMessages, 17);
    EXPECT_EQ(waiting.monotonicMicros(), 1u);  // the same clock function
    asio::io_context io;
    // An awaitable does nothing until it is run, so the count rises only inside io.run().
    // `waiting` holds the function and outlives that run.
    asio::co_spawn(io, waiting.sleep(1s), asio::detached);
    io.run();
    EXPECT_EQ(sleeps, 1);  // the same sleep function
    EXPECT_EQ(waiting.verdictKeepalive, ClientConfiguration::ownerWaitKeepalive);
    EXPECT_TRUE(waiting.cancelClosesHandshake);
    EXPECT_EQ(waiting.cancelGrace, ClientConfiguration::ownerWaitCancelGrace);
    // The original is unchanged.
    EXPECT_FALSE(config.verdictKeepalive);
}

TEST(ClientConfiguration, BufferHoldsAtLeastOneMessage) {
    auto config = base();
    // Zero and negative settings both become 1. A negative number converted straight to an
    // unsigned capacity would instead turn into a huge one.
    for (int given : {0, -5}) {
        config.maxBufferedMessages = given;
        EXPECT_EQ(config.messageBufferCapacity(), 1u);
    }
    config.maxBufferedMessages = 4096;
    EXPECT_EQ(config.messageBufferCapacity(), 4096u);
}

TEST(ClientSessionError, EqualityIncludesTheCarriedValue) {
    using E = ClientSessionError;
    EXPECT_NE(E::pairingRefused(protocol::PairResponse::Status::invalidToken),
              E::pairingRefused(protocol::PairResponse::Status::expiredToken));
    EXPECT_EQ(E::remoteDisconnected(protocol::Disconnect::Reason::hostBusy),
              E::remoteDisconnected(protocol::Disconnect::Reason::hostBusy));
    EXPECT_EQ(E(E::Kind::timeout), E(E::Kind::timeout));
    EXPECT_NE(E(E::Kind::timeout), E(E::Kind::connectionClosed));
    EXPECT_EQ(E::authenticationRefused(protocol::AuthResult::Status::revoked).authStatus(),
              protocol::AuthResult::Status::revoked);
    // A kind that needs a status cannot be built from the kind alone, so authStatus() and what()
    // have a value to report for refusals.
    EXPECT_THROW(E(E::Kind::pairingRefused), std::invalid_argument);
    EXPECT_STREQ(E::pairingRefused(protocol::PairResponse::Status::invalidToken).what(), "pairingRefused(invalidToken)");
}

TEST(ClientCredentials, BothKinds) {
    PairingPayload payload;
    payload.token.assign(16, 1);
    const auto pairing = ClientCredentials::pairing(payload, "iPad");
    const auto paired = ClientCredentials::paired(DeviceID{1, 2}, CertificateFingerprint{});
    ASSERT_TRUE(std::holds_alternative<ClientCredentials::Pairing>(pairing.value));
    EXPECT_EQ(std::get<ClientCredentials::Pairing>(pairing.value).deviceName, "iPad");
    EXPECT_NE(pairing, paired);
    EXPECT_EQ(name(ClientSessionState::awaitingVerdict), "awaitingVerdict");
}

TEST(ClientEstablished, ComparesFieldByField) {
    const ClientEstablished a{DeviceID{1, 2}, CertificateFingerprint{}, {protocol::VideoCodecSet::h264, 60},
                              protocol::PeerCapabilities("Velmor 2.0 +reach")};
    auto b = a;
    EXPECT_EQ(a, b);
    // `b` starts as a copy and differs only in the host's capabilities, so the inequality can come
    // from no other field.
    b.host = protocol::PeerCapabilities("Velmor 2.0");
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velmor::transport
