// The QUIC layer end to end on loopback: a device dials the listener with the pinned certificate, both
// ends exchange framed session messages over the two channels, and every way a dial or a setup can fail.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/udp.hpp>

#include "kit/protocol/control_messages.hpp"
#include "kit/protocol/frame_decoder.hpp"
#include "kit/protocol/input_messages.hpp"
#include "kit/transport/quic/quic_connector.hpp"
#include "kit/transport/quic/quic_listener.hpp"
#include "kit/transport/session/bounded_send.hpp"
#include "tests/support/case_names.hpp"
#include "tests/transport/quic/quic_harness.hpp"

namespace velmor::transport::quic {
namespace {

using namespace testing;
using asio::ip::udp;
using TransportErrorKind = QUICTransportError::Kind;

// The listener and the devices that dial it share one io_context, so a blocking run() on behalf of
// one side also moves the other side's handlers. io is declared before listener, so the listener
// is destroyed while its context still exists.
struct Link {
    asio::io_context io;
    std::shared_ptr<QUICListener> listener;

    // run() passes on any exception from start, so a failed start leaves the constructor and the
    // destructor never sees a half-made Link.
    explicit Link(QUICListener::Configuration configuration = {}, AdmissionTest admit = {}) {
        listener = run(io, QUICListener::start(hostIdentity(), std::move(configuration), std::move(admit)));
    }
    // Transports that a test declares after its Link are destroyed first and may leave handlers
    // behind. The listener is stopped to completion, then drain runs what remains until 20 ms pass
    // with nothing to do, or 500 ms have gone by in all.
    ~Link() {
        if (listener) run(io, listener->stop());
        drain(io);
    }

    // Goes through the connect overload that takes an AddressPolicy and always pins the listener's
    // own certificate, so a test of a wrong pin or of a refused dial uses dialFailure instead. The
    // address must parse, since the result is dereferenced unchecked.
    std::shared_ptr<QUICTransport> dial(const char* address, QUICConnector::Configuration c = {}) {
        return run(io, QUICConnector::connect(*IPAddress::parse(address), listener->port(), AddressPolicy{},
                                              hostIdentity().fingerprint(), std::move(c)));
    }
    // Each call asks the listener for its stream again and takes one transport, so two calls in a
    // row give two different connections. An ended stream gives nullptr; a stream that stays
    // silent makes run() throw after its 15 seconds.
    std::shared_ptr<QUICTransport> nextAccepted() {
        auto stream = listener->connections();
        auto t = run(io, stream.next());
        return t ? *t : nullptr;
    }
    // Dials the endpoint directly, without an address policy, and returns the kind of the error.
    // Only QUICTransportError is caught: anything else, such as the harness's own time-out,
    // reaches the test as an exception.
    TransportErrorKind dialFailure(const udp::endpoint& to, const CertificateFingerprint& pin,
                     QUICConnector::Configuration c = {}) {
        try {
            run(io, QUICConnector::connect(to, pin, std::move(c)));
        } catch (const QUICTransportError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "the dial succeeded";
        // Reached only after the failure above is recorded; the value merely satisfies the return
        // type, and no caller here expects it.
        return TransportErrorKind::invalidEndpoint;
    }
    udp::endpoint at(const char* address) const {
        return udp::endpoint(asio::ip::make_address(address), listener->port());
    }
};

// Reads messages off a channel until `count` are in.
asio::awaitable<std::vector<protocol::Message>> readMessages(std::shared_ptr<ByteChannel> channel,
                                                             protocol::Channel kind, std::size_t count) {
    // One decoder serves the whole loop, so a frame cut by a chunk boundary can be completed by
    // the chunks that follow.
    protocol::FrameDecoder decoder(kind);
    std::vector<protocol::Message> out;
    auto stream = channel->incoming();
    // The count is checked between chunks, not between messages, so a chunk holding several frames
    // can return more than `count`.
    while (out.size() < count) {
        auto chunk = co_await stream.next();
        // A missing chunk is the end of the stream. The result is then shorter than `count`, which
        // is how the closing tests recognise an ended stream: they ask for one message and expect
        // none.
        if (!chunk) break;
        for (auto& m : decoder.consume(*chunk)) out.push_back(std::move(m));
    }
    co_return out;
}

class SessionLink : public ::testing::TestWithParam<const char*> {};
// The addresses contain dots and colons, which GoogleTest does not accept in a parameter's name,
// so caseName builds the name from the value and its index.
INSTANTIATE_TEST_SUITE_P(Loopback, SessionLink, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return velmor::testing::caseName(info.param, info.index); });

TEST_P(SessionLink, DeviceAndHostExchangeFramedMessagesOnBothChannels) {
    Link link;
    auto device = link.dial(GetParam());
    auto host = link.nextAccepted();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->remoteAddress(), IPAddress::parse(GetParam()));
    EXPECT_EQ(device->remoteAddress(), IPAddress::parse(GetParam()));
    // The two ends differ here: the host reports the port the device dialed from, while the device
    // reports no remote port.
    EXPECT_TRUE(host->remotePort().has_value());
    EXPECT_FALSE(device->remotePort().has_value());
    EXPECT_EQ(device->video(), nullptr);
    EXPECT_EQ(link.listener->statistics().accepted, 1);

    const protocol::Message ping(protocol::Ping{7, 123456});
    const protocol::Message move(protocol::PointerMove{});
    // The text is far larger than the other messages but well below the 2 MiB stream credit
    // (200000 against 2097152 bytes), so this send can finish although the device has not begun to
    // read.
    const protocol::Message clip(protocol::ClipboardText{std::string(200000, 'x')});
    run(link.io, device->control()->send(ping.encodedFrame()));
    run(link.io, device->input()->send(move.encodedFrame()));
    run(link.io, host->control()->send(clip.encodedFrame()));
    run(link.io, host->control()->send(ping.encodedFrame()));

    auto onHostControl = run(link.io, readMessages(host->control(), protocol::Channel::control, 1));
    auto onHostInput = run(link.io, readMessages(host->input(), protocol::Channel::input, 1));
    // Each send was awaited before the next began, so the device must see the long text first and
    // the ping after it, on the same stream.
    auto onDevice = run(link.io, readMessages(device->control(), protocol::Channel::control, 2));
    ASSERT_EQ(onHostControl.size(), 1u);
    EXPECT_EQ(onHostControl[0].encodedFrame(), ping.encodedFrame());
    ASSERT_EQ(onHostInput.size(), 1u);
    EXPECT_EQ(onHostInput[0].encodedFrame(), move.encodedFrame());
    ASSERT_EQ(onDevice.size(), 2u);
    EXPECT_EQ(onDevice[0].encodedFrame(), clip.encodedFrame());
    EXPECT_EQ(onDevice[1].encodedFrame(), ping.encodedFrame());
}

// The listener presents hostIdentity's certificate while the device pins otherIdentity's
// fingerprint. The dial must name that cause rather than a general failure, and the host must not
// count the attempt as accepted.
TEST(QUICConnector, WrongPinFailsWithMismatch) {
    Link link;
    EXPECT_EQ(link.dialFailure(link.at("127.0.0.1"), otherIdentity().fingerprint()),
              TransportErrorKind::hostCertificateMismatch);
    EXPECT_EQ(link.listener->statistics().accepted, 0);
}

TEST(QUICConnector, SilentHostGivesNoResponse) {
    asio::io_context io;
    // The socket is bound but never read. Holding the port matters: a datagram to an unbound
    // loopback port can be answered with an ICMP error, while this one gets no answer at all.
    udp::socket silent(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    QUICConnector::Configuration c;
    // Far below the 15 seconds run() allows, so the dial's own error ends the test and not the
    // harness's limit.
    c.timeout = std::chrono::milliseconds(300);
    try {
        run(io, QUICConnector::connect(silent.local_endpoint(), hostIdentity().fingerprint(), c));
        ADD_FAILURE() << "the dial succeeded";
    } catch (const QUICTransportError& e) {
        EXPECT_EQ(e.kind(), TransportErrorKind::noResponse);
    }
}

TEST(QUICConnector, EndpointFollowsTheAddressPolicy) {
    struct Case {
        const char* address;
        std::uint16_t port;
        std::optional<udp::endpoint> expected;
    };
    const Case cases[] = {
        {"192.168.1.2", 0, std::nullopt},
        {"192.168.1.2", 47860, udp::endpoint(asio::ip::make_address("192.168.1.2"), 47860)},
        {"::ffff:192.168.1.2", 47860, udp::endpoint(asio::ip::make_address("192.168.1.2"), 47860)},
        {"fe80::1", 9, udp::endpoint(asio::ip::make_address("fe80::1"), 9)},
        {"2001:db8::1", 47860, std::nullopt},
        {"8.8.8.8", 47860, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QUICConnector::endpoint(*IPAddress::parse(c.address), c.port, AddressPolicy{}), c.expected)
            << c.address;
    }
    asio::io_context io;
    try {
        // The same refusal seen through connect: where endpoint() gives nothing, the dial fails
        // with invalidEndpoint.
        run(io, QUICConnector::connect(*IPAddress::parse("2001:db8::1"), 47860, AddressPolicy{},
                                       hostIdentity().fingerprint()));
        ADD_FAILURE();
    } catch (const QUICTransportError& e) {
        EXPECT_EQ(e.kind(), TransportErrorKind::invalidEndpoint);
    }
}

// The local end is 127.0.0.1 at the chosen port, or the chosen address, as a device that knocked from an
// endpoint dials from it.
TEST(QUICConnector, LocalPortAndAddressBindTheDialingEnd) {
    struct Case {
        std::optional<std::string> address;
        std::string seenAddress;
    };
    for (const auto& c : {Case{std::nullopt, "127.0.0.1"}, Case{"127.0.0.2", "127.0.0.2"}}) {
        SCOPED_TRACE(c.seenAddress);
        Link link;
        asio::io_context probe;
        // Binding to port 0 lets the system choose a free port. The socket has to be closed before
        // the dial, because the dial binds that same address and port itself.
        udp::socket s(probe, udp::endpoint(asio::ip::make_address(c.seenAddress), 0));
        const auto port = s.local_endpoint().port();
        s.close();
        QUICConnector::Configuration configuration;
        configuration.localPort = port;
        if (c.address) configuration.localAddress = asio::ip::make_address(*c.address);
        auto device = link.dial("127.0.0.1", configuration);
        auto host = link.nextAccepted();
        ASSERT_TRUE(host);
        EXPECT_EQ(host->remotePort(), port);
        EXPECT_EQ(host->remoteAddress(), IPAddress::parse(c.seenAddress));
    }
}

TEST(QUICListener, RefusedAddressTakesNoSlot) {
    // The admission test turns every address away. The device learns of it as connectionFailed,
    // not as a time-out, and the host counts one refusal with no connection accepted or still
    // setting up.
    Link link({}, [](const IPAddress&) { return false; });
    EXPECT_EQ(link.dialFailure(link.at("127.0.0.1"), hostIdentity().fingerprint()),
              TransportErrorKind::connectionFailed);
    const auto stats = link.listener->statistics();
    EXPECT_EQ(stats.refusedByAddress, 1);
    EXPECT_EQ(stats.accepted, 0);
    EXPECT_EQ(link.listener->core()->settingUpCount(), 0u);
}

TEST(QUICListener, SecondListenerOnATakenPortFails) {
    Link link;
    QUICListener::Configuration c;
    // link keeps its listener running throughout, so the port read here is still taken when the
    // second start tries to bind it.
    c.port = link.listener->port();
    try {
        run(link.io, QUICListener::start(hostIdentity(), c));
        ADD_FAILURE();
    } catch (const QUICTransportError& e) {
        EXPECT_EQ(e.kind(), TransportErrorKind::listenerFailed);
    }
}

TEST(QUICListener, LocalAddressAndFixedPortBindOnlyThatAddress) {
    asio::io_context probe;
    udp::socket s(probe, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = s.local_endpoint().port();
    s.close();
    QUICListener::Configuration c;
    // Binding to the IPv4 loopback address alone is what makes the last dial fail: the same port
    // on ::1 has no listener, whereas a default Link answers on both, as the SessionLink cases
    // show.
    c.localAddress = IPAddress::loopback;
    c.port = port;
    Link link(c);
    EXPECT_EQ(link.listener->port(), port);
    auto device = link.dial("127.0.0.1");
    EXPECT_TRUE(link.nextAccepted());
    QUICConnector::Configuration quick;
    // Nothing answers on ::1, so the dial lasts for its whole timeout; a short one keeps the test
    // quick.
    quick.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(link.dialFailure(link.at("::1"), hostIdentity().fingerprint(), quick), TransportErrorKind::noResponse);
}

TEST(QUICListener, AdvertisesUnderTheNameAndCountsAFailedAnnouncement) {
    asio::io_context io;
    QUICListener::Configuration c;
    c.advertisedName = "Studio";
    auto good = std::make_shared<InMemoryServiceAdvertiser>();
    auto listener = run(io, QUICListener::start(hostIdentity(), c, {}, good));
    ASSERT_TRUE(good->current());
    // The announcement carries the port the listener really has, which is known only after it is
    // bound, and it is withdrawn by stop.
    EXPECT_EQ(*good->current(),
              (InMemoryServiceAdvertiser::Announcement{"Studio", "_velmor._udp", listener->port()}));
    run(io, listener->stop());
    EXPECT_FALSE(good->current());

    // The false makes this advertiser's announcement fail. The listener must start and serve all
    // the same, with the failure showing only in its counter.
    auto bad = std::make_shared<InMemoryServiceAdvertiser>(false);
    auto serving = run(io, QUICListener::start(hostIdentity(), c, {}, bad));
    EXPECT_EQ(serving->advertisingFailures(), 1);
    run(io, serving->stop());
}

TEST(QUICListener, StopClosesLiveTransportsAndEndsTheStream) {
    Link link;
    auto d1 = link.dial("127.0.0.1");
    auto d2 = link.dial("127.0.0.1");
    auto h1 = link.nextAccepted();
    auto h2 = link.nextAccepted();
    ASSERT_TRUE(h1 && h2);
    // stop returns with both transports closed for the normal reason and h1 already released,
    // which is why the checks below need no pumping.
    run(link.io, link.listener->stop());
    EXPECT_EQ(h1->closeReason(), TransportCloseReason::normal);
    EXPECT_EQ(h2->closeReason(), TransportCloseReason::normal);
    EXPECT_TRUE(h1->released()->hasFired());
    // A stream asked for after stop ends at once instead of waiting for a connection that cannot
    // come.
    auto stream = link.listener->connections();
    EXPECT_FALSE(run(link.io, stream.next()).has_value());
    run(link.io, link.listener->stop());  // harmless
    EXPECT_EQ(link.listener->statistics().accepted, 2);
    // The devices see their control streams end.
    auto end = run(link.io, readMessages(d1->control(), protocol::Channel::control, 1));
    EXPECT_TRUE(end.empty());
}

TEST(QUICTransport, CloseKeepsTheFirstReasonEndsTheStreamsOnceAndReleasesWhenThePeerLeaves) {
    Link link;
    auto device = link.dial("127.0.0.1");
    auto host = link.nextAccepted();
    ASSERT_TRUE(host);
    int closes = 0;
    host->setOnClose([&](QUICTransport&) { ++closes; });
    run(link.io, host->close(TransportCloseReason::normal));
    // The second close has a different reason on purpose: it must neither replace the first one
    // nor call the close handler again, so closes stays at 1.
    run(link.io, host->close(TransportCloseReason::revoked));
    EXPECT_EQ(host->closeReason(), TransportCloseReason::normal);
    EXPECT_EQ(closes, 1);
    // Sending on a closed transport throws at once rather than queuing bytes that would never
    // leave.
    EXPECT_THROW(run(link.io, host->control()->send({1})), TransportError);
    // The device reads the end of both streams, then closes in reply; the host lets go at once.
    EXPECT_TRUE(run(link.io, readMessages(device->control(), protocol::Channel::control, 1)).empty());
    EXPECT_TRUE(run(link.io, readMessages(device->input(), protocol::Channel::input, 1)).empty());
    EXPECT_TRUE(device->controlEnded()->hasFired());
    run(link.io, device->close(TransportCloseReason::normal));
    EXPECT_TRUE(device->released()->hasFired());  // the peer had ended the control stream: no linger
    // The device's close still has to travel to the host, so unlike the device's own release this
    // one is waited for.
    EXPECT_TRUE(pump(link.io, [&] { return host->released()->hasFired(); }));
}

TEST(QUICTransport, PeerThatNeverAnswersIsLeftAfterTheLinger) {
    QUICListener::Configuration c;
    // A short linger, so that the host's wait for the device's reply runs out within the test.
    c.closeLinger = std::chrono::milliseconds(100);
    Link link(c);
    auto device = link.dial("127.0.0.1");
    auto host = link.nextAccepted();
    run(link.io, host->close(TransportCloseReason::failure));
    // The device is alive but does not close in reply, so right after close the host is still
    // lingering; it lets go only when the 100 ms are over.
    EXPECT_FALSE(host->released()->hasFired());
    EXPECT_TRUE(pump(link.io, [&] { return host->released()->hasFired(); }));
}

TEST(QUICTransport, FreeingAnOpenTransportReleasesAtOnce) {
    Link link;
    auto device = link.dial("127.0.0.1");
    // Taken before the reset, because the signal must outlive the transport to be looked at
    // afterwards.
    auto released = device->released();
    device.reset();
    EXPECT_TRUE(released->hasFired());
}

TEST(QUICTransport, IdleConnectionEndsTheChannelsWithAnError) {
    QUICListener::Configuration c;
    // Both ends get the same short limit, as QUIC applies the smaller of the two advertised idle
    // timeouts to a connection.
    c.engine.idleTimeout = std::chrono::milliseconds(300);
    Link link(c);
    QUICConnector::Configuration d;
    d.engine.idleTimeout = std::chrono::milliseconds(300);
    auto device = link.dial("127.0.0.1", d);
    auto host = link.nextAccepted();
    auto stream = host->control()->incoming();
    // An idle time-out must not look like an orderly end: the reader gets an exception, where a
    // closed peer would give an empty result.
    EXPECT_THROW(run(link.io, stream.next()), std::system_error);
    EXPECT_TRUE(host->peerGone()->hasFired());
}

// A device that stops reading: the host's sends stall at the peer's credit and a bounded send gives up.
TEST(QUICTransport, DeviceThatStopsReadingMakesTheHostSendTimeOut) {
    Link link;
    auto device = link.dial("127.0.0.1");
    auto host = link.nextAccepted();
    // Eight chunks of 256 KiB fill the 2 MiB stream credit, and 64 of them make 16 MiB, so the
    // loop is long enough to meet the stall.
    const std::vector<std::uint8_t> chunk(256 * 1024, 0x5A);
    int taken = 0;
    bool timedOut = false;
    // The captures live in the lambda object, which lasts until the end of this statement. run()
    // blocks until the coroutine is done, so they stay valid across its suspensions; starting it
    // without waiting would leave them dangling.
    run(link.io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 64 && !timedOut; ++i) {
            // False means the chunk was not taken in 300 ms. The loop stops at the first such
            // result, so taken counts only complete sends.
            if (co_await BoundedSend::send(chunk, host->control(), std::chrono::milliseconds(300))) {
                ++taken;
            } else {
                timedOut = true;
            }
        }
    }());
    EXPECT_TRUE(timedOut);
    // The stream credit (2 MiB) and a few chunks waiting in the device's channel bound what was taken.
    EXPECT_LE(
        taken * chunk.size(),
        2u * 1024 * 1024 + QUICByteChannel::maxWaitingChunks * QUICByteChannel::maxChunk + chunk.size());
}

}  // namespace
}  // namespace velmor::transport::quic

namespace velmor::transport::quic {
namespace {

// A host with the right certificate that never gives the device a stream.
TEST(QUICConnector, HostThatNeverLetsTheStreamsOpenGivesTimedOut) {
    asio::io_context io;
    auto params = QUICSettings::server();
    // The handshake can succeed, but the device has no permission to open a bidirectional stream.
    // That separates timedOut, where the host answered and the setup stalled, from the noResponse
    // of a silent host.
    params.initialMaxStreamsBidi = 0;
    auto host = QuicEndpoint::listen(io.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0),
                                     params, testing::hostIdentity().makeTLSIdentity(),
                                     [](const std::shared_ptr<QuicConnection>&) {});
    QUICConnector::Configuration c;
    c.timeout = std::chrono::milliseconds(300);
    try {
        testing::run(io,
                     QUICConnector::connect(host->localEndpoint(), testing::hostIdentity().fingerprint(), c));
        ADD_FAILURE() << "the dial succeeded";
    } catch (const QUICTransportError& e) {
        EXPECT_EQ(e.kind(), TransportErrorKind::timedOut);
    }
    // Posted so that shutdown runs on the endpoint's own executor, inside the pump below. The
    // handler holds its own reference to host, and the test waits for the connection count to
    // reach 0 before the context goes away.
    asio::post(host->executor(), [host] { host->shutdown(); });
    ASSERT_TRUE(testing::pump(io, [&] { return host->connectionCount() == 0; }));
    testing::drain(io);
}

}  // namespace
}  // namespace velmor::transport::quic

namespace velmor::transport::quic {
namespace {

TEST(QUICConnector, CancellingTheCallerDoesNotCutTheDialShort) {
    asio::io_context io;
    udp::socket silent(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    QUICConnector::Configuration c;
    c.timeout = std::chrono::milliseconds(300);
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool done = false;
    // Started by hand instead of through run(), since the completion handler needs a cancellation
    // slot bound to it for the signal to reach the dial.
    asio::co_spawn(io,
                   QUICConnector::connect(silent.local_endpoint(), testing::hostIdentity().fingerprint(), c),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr e, std::shared_ptr<QUICTransport>) {
                                                    outcome = e;
                                                    done = true;
                                                }));
    // 30 ms of the 300 ms timeout: the dial has started and is waiting when the cancellation
    // arrives.
    testing::settle(io, std::chrono::milliseconds(30));
    cancel.emit(asio::cancellation_type::all);
    ASSERT_TRUE(testing::pump(io, [&] { return done; }));
    try {
        // The error must be the dial's own noResponse, the same as without a cancellation; an
        // aborted operation would land in the catch-all below.
        std::rethrow_exception(outcome);
    } catch (const QUICTransportError& e) {
        EXPECT_EQ(e.kind(), TransportErrorKind::noResponse);
    } catch (...) {
        ADD_FAILURE() << "the dial ended with something else";
    }
}

}  // namespace
}  // namespace velmor::transport::quic
