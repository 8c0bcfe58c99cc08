/*
 * Bundles a host session's limits, time-outs, clocks and wait function, with defaults for all but
 * the three values its constructor takes. The handshake copies the values it uses when it is
 * built, so changing a configuration afterwards does not alter a handshake already running.
 */
#pragma once
// The settings every host session is handed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kit/protocol/hello.hpp"
#include "kit/protocol/protocol_version.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::transport {

// A forward declaration is enough here, because the configuration holds only a shared pointer to
// it.
class HostReach;

struct HostConfiguration {
    HostConfiguration(std::string appVersion, protocol::Capabilities capabilities,
                      CertificateFingerprint hostFingerprint)
        : appVersion(std::move(appVersion)), capabilities(capabilities), hostFingerprint(hostFingerprint) {}

    std::string appVersion;               // announced in the host's hello
    protocol::Capabilities capabilities;  // announced in the host's hello
    CertificateFingerprint hostFingerprint;
    std::uint16_t protocolVersion = protocol::ProtocolVersion::current;
    AddressPolicy addressPolicy;
    // Reaching the limit is already too many: with 3, two messages are dropped and the third is
    // refused.
    int unauthenticatedMessageLimit = 3;
    // Reaching this limit is still allowed: with 8, eight pings are answered and the ninth is
    // refused.
    int unauthenticatedPingLimit = 8;
    std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);
    std::chrono::nanoseconds sendTimeout = std::chrono::seconds(5);
    std::chrono::nanoseconds farewellTimeout = std::chrono::milliseconds(250);
    int maxBufferedMessages = 4096;
    std::int64_t maxBufferedTextBytes = 8 * 1024 * 1024;
    int maxBufferedEvents = 64;
    MonotonicMicros monotonicMicros = TransportClock::monotonicMicros;
    WallClock now = TransportClock::wall;
    std::shared_ptr<HostReach> reach;
    // Every timer and send deadline of the session waits through this.
    support::Sleep sleep = support::sleepContinuous;
};

}  // namespace velmor::transport
