// A host server and device-end clients over real QUIC and UDP on loopback: pairing, reconnecting,
// live H.264 video and Opus sound, shared use and the host's stop.

#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

#include <gtest/gtest.h>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/wiring/client_connection.hpp"
#include "kit/wiring/host_server.hpp"
#include "kit/video/picture_decompressor.hpp"
#include "kit/video/sound/opus_sound_codec.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/video/video_encoder.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::transport::wiring {
namespace {

using namespace std::chrono_literals;
using protocol::DevicesConnected;
using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using testing::Runner;

constexpr int width = 320;
constexpr int height = 192;
constexpr int block = 32;
constexpr std::uint64_t firstCapture = 1'000'000;
constexpr std::uint64_t frameSpacing = 16'667;
constexpr double toneHz = 440.0;

// Frame i: dark, with one bright block that moves right by 16 pixels a frame.
int blockX(int i) { return (i * 16) % (width - block); }

video::PlanarPicture pattern(int i) {
    video::PlanarPicture p;
    p.allocate(width, height);
    std::fill(p.y.begin(), p.y.end(), 16);
    std::fill(p.u.begin(), p.u.end(), 128);
    std::fill(p.v.begin(), p.v.end(), 128);
    for (int y = 64; y < 64 + block; ++y) {
        for (int x = blockX(i); x < blockX(i) + block; ++x) p.y[static_cast<std::size_t>(y) * p.strideY + x] = 235;
    }
    return p;
}

ClientConnectionConfiguration deviceConfiguration(protocol::VideoCodecSet codecs = testing::allFeatures) {
    ClientConfiguration session(protocol::Hello::makeAppVersion("Pad 1.0", {protocol::PeerCapability::playing()}),
                                protocol::Capabilities{codecs, 60});
    ClientConnectionConfiguration c(session);
    c.pingInterval = 200ms;
    c.connector.closeLinger = 50ms;  // a closed link lets its connection go soon
    return c;
}

class HostServerLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        HostConnectionConfiguration connection(testing::hostConfiguration());
        connection.videoLocalAddress = IPAddress::loopback;
        HostServer::Configuration c("Loopback Mac", connection);
        c.listener.localAddress = IPAddress::loopback;
        server = HostServer::make(runner.io.get_executor(), c, devices, tokens);
        published = testing::collect<std::shared_ptr<HostConnection>>(runner, server->connections());
        runner.await(server->listen(identity));
        port = *runner.await(server->port());
    }

    void TearDown() override {
        runner.await(server->stop());
        for (const auto& d : dialed) runner.await(d->disconnect());
        runner.runUntil([&] { return runner.await(server->openConnections()).empty(); });
        runner.runFor(300ms);
    }

    std::shared_ptr<ClientConnection> dial(const ClientIdentity& id, ClientConnectionConfiguration c = deviceConfiguration()) {
        auto [connection, established] = runner.await(ClientConnection::dial(
            runner.io.get_executor(), IPAddress::loopback, port,
            ClientCredentials::paired(id.deviceID(), identity.fingerprint()), id, std::move(c)));
        EXPECT_EQ(established.deviceID, id.deviceID());
        dialed.push_back(connection);
        return connection;
    }

    std::shared_ptr<HostConnection> hostEnd(const DeviceID& device) {
        std::shared_ptr<HostConnection> found;
        EXPECT_TRUE(runner.runUntil([&] {
            found = runner.await(server->connection(device));
            return found != nullptr;
        }));
        return found;
    }

    Runner runner;
    quic::HostIdentity identity = hostsupport::HostIdentityGenerator::make("Loopback Host");
    std::shared_ptr<InMemoryPairedDeviceStore> devices = std::make_shared<InMemoryPairedDeviceStore>();
    std::shared_ptr<PairingTokenStore> tokens = std::make_shared<PairingTokenStore>();
    std::shared_ptr<HostServer> server;
    std::shared_ptr<testing::Collected<std::shared_ptr<HostConnection>>> published;
    std::uint16_t port = 0;
    std::vector<std::shared_ptr<ClientConnection>> dialed;
};

TEST_F(HostServerLoopbackTest, ADevicePairsReconnectsAndReceivesLiveVideoAndSound) {
    // Pairing with the code the host makes.
    const auto code = runner.await(server->makePairingPayload(std::vector{IPAddress::loopback}));
    ClientIdentity device;
    auto [pairing, pairedAs] = runner.await(
        ClientConnection::pair(runner.io.get_executor(), code.payload, "Loopback Pad", device, deviceConfiguration()));
    EXPECT_EQ(pairedAs.deviceID, device.deviceID());
    EXPECT_EQ(pairedAs.hostFingerprint, identity.fingerprint());
    dialed.push_back(pairing);
    runner.await(pairing->disconnect());
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(server->liveConnections()).empty(); }));

    // Back again with the stored pairing.
    auto client = dial(device);
    auto host = hostEnd(device.deviceID());
    ASSERT_TRUE(host);
    runner.await(client->send(Message(protocol::SoundSettings{true, false, protocol::AudioCodecSet::opus})));
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(host->wantsSound()); }));
    runner.await(host->setVideoPicture(width, height, 60));

    // Device end: decode every frame and every sound packet.
    std::vector<video::DecodedPicture> pictures;
    int decodeFailures = 0;
    runner.spawn([](support::EventStream<video::EncodedFrame> frames, std::vector<video::DecodedPicture>* out,
                    int* failures) -> asio::awaitable<void> {
        video::VideoDecoder decoder;
        auto decompressor = video::makeLivePictureDecompressor();
        while (auto frame = co_await frames.next()) {
            try {
                auto decoded = decompressor->decompress(decoder.sampleBuffer(*frame));
                out->insert(out->end(), decoded.begin(), decoded.end());
            } catch (const std::exception&) {
                ++*failures;
            }
        }
    }(client->frames(), &pictures, &decodeFailures));
    std::vector<float> heard;
    int soundPackets = 0;
    runner.spawn([](support::EventStream<protocol::AudioPacket> sound, std::vector<float>* out, int* packets) -> asio::awaitable<void> {
        video::sound::OpusSoundDecoder decoder;
        while (auto packet = co_await sound.next()) {
            const auto samples = decoder.decode(packet->payload);
            out->insert(out->end(), samples.begin(), samples.end());
            ++*packets;
        }
    }(client->sound(), &heard, &soundPackets));

    // Host end: the encoder's frames and a tone go through the host connection.
    support::EventStream<video::EncodedFrame> encoded;
    video::VideoEncoderConfiguration ec;
    ec.width = width;
    ec.height = height;
    ec.bitrate = 2'000'000;
    video::VideoEncoder encoder(ec, [encoded](video::EncodedFrame f) mutable { encoded.push(std::move(f)); });
    int framesSent = 0;
    runner.spawn([](std::shared_ptr<HostConnection> c, support::EventStream<video::EncodedFrame> frames,
                    int* sent) -> asio::awaitable<void> {
        while (auto frame = co_await frames.next()) *sent += co_await c->sendFrame(std::move(*frame)) ? 1 : 0;
    }(host, encoded, &framesSent));
    video::sound::OpusSoundEncoder toneEncoder(96'000);
    constexpr int frameCount = 40;
    std::size_t toneSample = 0;
    for (int i = 0; i < frameCount; ++i) {
        if (runner.await(host->needsKeyframe())) encoder.requestKeyframe();
        encoder.encode(pattern(i), firstCapture + frameSpacing * static_cast<std::uint64_t>(i));
        std::vector<float> samples(video::sound::OpusSoundEncoder::samplesPerPacket);
        for (std::size_t s = 0; s < samples.size(); s += 2, ++toneSample) {
            samples[s] = samples[s + 1] =
                0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * toneHz * static_cast<double>(toneSample) / 48'000.0));
        }
        video::EncodedSound sound;
        sound.payload = *toneEncoder.encode(samples);
        sound.captureTimestampMicros = firstCapture + 20'000 * static_cast<std::uint64_t>(i);
        EXPECT_TRUE(runner.await(host->sendSound(std::move(sound))));
        runner.runFor(16ms);
    }
    encoder.flush();
    encoded.finish();
    ASSERT_TRUE(runner.runUntil([&] { return pictures.size() >= frameCount / 2 && soundPackets >= frameCount / 2; }, 20s));
    runner.runFor(200ms);

    // Every decoded picture has the size sent and its block where that frame had it.
    EXPECT_EQ(decodeFailures, 0);
    EXPECT_GT(framesSent, frameCount / 2);
    for (const auto& p : pictures) {
        ASSERT_EQ(p.width, width);
        ASSERT_EQ(p.height, height);
        const auto index = static_cast<int>((static_cast<std::uint64_t>(p.presentationTimeMicros) - firstCapture + frameSpacing / 2) / frameSpacing);
        const int x = blockX(index) + block / 2;
        EXPECT_GT(p.lumaAt(x, 64 + block / 2), 180) << "frame " << index;
        EXPECT_LT(p.lumaAt((x + width / 2) % width, 64 + block / 2), 60) << "frame " << index;
        EXPECT_LT(p.lumaAt(x, 150), 60) << "frame " << index;
    }

    // The tone heard is the tone sent: count the left channel's rising zero crossings after the start.
    ASSERT_GT(heard.size(), 48'000u / 5);
    int rising = 0;
    const std::size_t from = 2 * 4800;  // skip the decoder's first 100 ms
    for (std::size_t s = from + 2; s < heard.size(); s += 2) rising += heard[s - 2] < 0 && heard[s] >= 0 ? 1 : 0;
    const double seconds = static_cast<double>(heard.size() - from) / 2 / 48'000.0;
    EXPECT_NEAR(rising / seconds, toneHz, 15.0);

    // The host stops: the device hears why.
    runner.await(server->stop());
    ASSERT_TRUE(runner.runUntil([&] { return client->closeReason().has_value(); }));
    const auto reason = client->closeReason()->sessionError();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->disconnectReason(), Disconnect::Reason::hostShuttingDown);
}

TEST_F(HostServerLoopbackTest, TwoSharingDevicesEachGetTheirOwnFlowAndTheCount) {
    ClientIdentity first, second, third;
    for (const auto* id : {&first, &second, &third}) {
        runner.await(devices->add(PairedDevice{id->deviceID(), "Pad", id->publicKey(), std::chrono::system_clock::now()}));
    }
    auto a = dial(first);
    auto b = dial(second);
    auto hostA = hostEnd(first.deviceID());
    auto hostB = hostEnd(second.deviceID());
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(hostA->isVideoReady()) && runner.await(hostB->isVideoReady()); }));
    EXPECT_NE(hostA->videoPort(), hostB->videoPort());

    std::vector<Message> toA, toB;
    runner.spawn([](support::EventStream<Message> m, std::vector<Message>* out) -> asio::awaitable<void> {
        while (auto x = co_await m.next()) out->push_back(std::move(*x));
    }(a->messages(), &toA));
    runner.spawn([](support::EventStream<Message> m, std::vector<Message>* out) -> asio::awaitable<void> {
        while (auto x = co_await m.next()) out->push_back(std::move(*x));
    }(b->messages(), &toB));
    const auto counts = [](const std::vector<Message>& ms) {
        std::vector<std::pair<int, DevicesConnected::Change>> out;
        for (const auto& m : ms) {
            if (const auto* d = m.as<DevicesConnected>()) out.emplace_back(d->count, d->change());
        }
        return out;
    };
    ASSERT_TRUE(runner.runUntil([&] { return counts(toA).size() == 2 && counts(toB).size() == 1; }));
    EXPECT_EQ(counts(toA)[1], std::pair(2, DevicesConnected::Change::joined));
    EXPECT_EQ(counts(toB)[0], std::pair(2, DevicesConnected::Change::none));

    // A device that does not share is turned away while they are live.
    EXPECT_THROW(dial(third, deviceConfiguration(protocol::VideoCodecSet::h264)), ClientConnectionError);
    EXPECT_EQ(runner.await(server->liveConnections()).size(), 2u);

    // Each flow carries its own frames.
    video::EncodedFrame frame;
    frame.isKeyframe = true;
    frame.payload = {0, 0, 0, 1, 0x65, 1, 2, 3};
    EXPECT_TRUE(runner.await(hostA->sendFrame(frame)));
    auto framesB = b->frames();
    auto framesA = a->frames();
    ASSERT_TRUE(runner.runUntil([&] { return framesA.bufferedCount() > 0; }));
    runner.runFor(50ms);
    EXPECT_EQ(framesB.bufferedCount(), 0u);

    // Revoking one device closes it with its farewell and keeps it out.
    EXPECT_EQ(runner.await(server->revoke(first.deviceID())), DeviceRemoval::removedAndSaved);
    ASSERT_TRUE(runner.runUntil([&] { return a->closeReason().has_value(); }));
    EXPECT_EQ(a->closeReason()->sessionError()->disconnectReason(), Disconnect::Reason::pairingRevoked);
    ASSERT_TRUE(runner.runUntil([&] { return counts(toB).size() == 2; }));
    EXPECT_EQ(counts(toB)[1], std::pair(1, DevicesConnected::Change::left));
    EXPECT_THROW(dial(first), ClientConnectionError);
}

}  // namespace
}  // namespace velmor::transport::wiring
