// A listener under a flood of genuine-looking handshakes from many loopback addresses that never finish
// them: devices that dial meanwhile still get in, and the host's memory stays bounded. With Retry
// switched off the same flood locks devices out, which is what address validation prevents.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "kit/transport/quic/quic_connector.hpp"
#include "kit/transport/quic/quic_listener.hpp"
#include "tests/transport/quic/handshake_flood.hpp"
#include "tests/transport/quic/quic_harness.hpp"
#include "tests/transport/quic/quic_memory_link.hpp"

namespace velmor::transport::quic {
namespace {

using namespace testing;
using asio::ip::udp;
using namespace std::chrono_literals;

struct FloodOutcome {
    int dials = 0;
    int succeeded = 0;
    long peakKilobytes = 0;
    std::size_t floodSent = 0;
};

// Dials every 0.3 s while the flood runs, `dials` times or, with untilRefused, until a dial fails.
FloodOutcome dialDuringFlood(QUICAddressValidation validation, int dials, bool untilRefused = false) {
    static const auto initials = realInitials(500);
    asio::io_context io;
    QUICListener::Configuration config;
    config.localAddress = IPAddress::loopback;
    config.addressValidation = validation;
    if (validation != QUICAddressValidation::never) {
        // A loaded machine may stretch one genuine setup past the usual limits; what is tested is who gets
        // a slot, not how fast.
        config.handshakeTimeout = 10s;
        config.setupTimeout = 10s;
    }
    auto listener = run(io, QUICListener::start(hostIdentity(), config));
    const udp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), listener->port());
    QUICConnector::Configuration dial;
    // A refused dial ends at once; the limit only bounds the lock-out case's running time.
    if (validation == QUICAddressValidation::never) dial.timeout = 3s;

    FloodOutcome outcome;
    {
        Flood flood(target, initials);
        // The flood is under way before the first dial.
        pump(io, [&] { return flood.sent() >= 200; });
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < dials && !(untilRefused && outcome.succeeded < outcome.dials); ++i) {
            pump(io, [&] { return std::chrono::steady_clock::now() >= next; });  // one dial every 0.3 s
            next += 300ms;
            ++outcome.dials;
            try {
                auto transport = run(io, QUICConnector::connect(target, hostIdentity().fingerprint(), dial), 60s);
                ++outcome.succeeded;
                run(io, transport->close(TransportCloseReason::normal));
            } catch (const QUICTransportError& e) {
                std::printf("dial %d failed: %d\n", i, static_cast<int>(e.kind()));
            }
            outcome.peakKilobytes = std::max(outcome.peakKilobytes, residentKilobytes());
        }
        outcome.floodSent = flood.sent();
    }
    const auto st = listener->statistics();
    std::printf("host: accepted %d, refused by limit %d, evicted %d, failed setup %d\n", st.accepted, st.refusedByLimit,
                st.evictedDuringSetup, st.failedSetup);
    run(io, listener->stop(), 60s);
    drain(io);
    return outcome;
}

TEST(QUICFlood, DevicesGetInWhileSpoofedHandshakesPourInAndMemoryStaysBounded) {
    const auto outcome = dialDuringFlood(QUICAddressValidation::automatic, 12);
    std::printf("flood of %zu Initials: %d of %d dials succeeded, peak RSS %ld kB\n", outcome.floodSent,
                outcome.succeeded, outcome.dials, outcome.peakKilobytes);
    EXPECT_EQ(outcome.succeeded, outcome.dials);
    EXPECT_LT(outcome.peakKilobytes, 1024L * 1024L);  // 1 GiB, with the sanitizers' own overhead
}

TEST(QUICFlood, WithoutRetryTheSameFloodLocksDevicesOut) {
    // Up to 30 dials, which the flood's 10,000 datagrams outlast.
    const auto outcome = dialDuringFlood(QUICAddressValidation::never, 30, true);
    std::printf("flood of %zu Initials without Retry: %d of %d dials succeeded\n", outcome.floodSent,
                outcome.succeeded, outcome.dials);
    EXPECT_LT(outcome.succeeded, outcome.dials);
}

}  // namespace
}  // namespace velmor::transport::quic
