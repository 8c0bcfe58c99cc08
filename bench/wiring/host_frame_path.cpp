// Capture-free end-to-end latency on loopback: from handing an encoded frame to the host connection to
// the decoded picture on the device end, over real QUIC and the sealed UDP video flow. Beside it, the
// encoder's and the decoder's own times for the same pictures, measured in the same run; the difference
// between the path and the decoder alone is what the transport adds.

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "kit/wiring/client_connection.hpp"
#include "kit/wiring/host_server.hpp"
#include "kit/video/picture_decompressor.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/video/video_encoder.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmor;
using Clock = std::chrono::steady_clock;

constexpr int frameCount = 120;

// A dark picture with a bright block that moves across it, like a dragged window.
video::PlanarPicture pattern(int width, int height, int i) {
    video::PlanarPicture p;
    p.allocate(width, height);
    std::fill(p.y.begin(), p.y.end(), 40);
    std::fill(p.u.begin(), p.u.end(), 128);
    std::fill(p.v.begin(), p.v.end(), 128);
    const int size = width / 6;
    const int x0 = (i * 8) % (width - size);
    for (int y = height / 3; y < height / 3 + size; ++y) {
        for (int x = x0; x < x0 + size; ++x) p.y[static_cast<std::size_t>(y) * p.strideY + x] = 220;
    }
    return p;
}

struct Encoded {
    std::vector<video::EncodedFrame> frames;
    std::vector<double> encodeMicros;
};

// Encodes the moving pattern one picture at a time, timing each.
Encoded encodeAll(int width, int height) {
    Encoded out;
    video::VideoEncoderConfiguration c;
    c.width = width;
    c.height = height;
    c.bitrate = 8'000'000;
    std::vector<video::EncodedFrame> produced;
    std::mutex mutex;
    video::VideoEncoder encoder(c, [&](video::EncodedFrame f) {
        std::lock_guard lock(mutex);
        produced.push_back(std::move(f));
    });
    for (int i = 0; i < frameCount; ++i) {
        auto picture = pattern(width, height, i);
        const auto start = Clock::now();
        encoder.encode(std::move(picture), 1'000'000 + 16'667 * static_cast<std::uint64_t>(i));
        encoder.flush();
        out.encodeMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    encoder.invalidate();
    out.frames = std::move(produced);
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A host and one device on loopback, with the device's video flow running.
struct Loop {
    asio::io_context io;
    transport::quic::HostIdentity identity = hostsupport::HostIdentityGenerator::make("Bench Host");
    std::shared_ptr<transport::wiring::HostServer> server;
    std::shared_ptr<transport::wiring::ClientConnection> client;
    std::shared_ptr<transport::wiring::HostConnection> host;

    template <class Done>
    bool runUntil(Done done, std::chrono::milliseconds limit = 10s) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end) return false;
            io.restart();
            io.run_one_for(1ms);
        }
        return true;
    }
    template <class T>
    T await(asio::awaitable<T> body) {
        std::optional<T> out;
        asio::co_spawn(io, [](asio::awaitable<T> b, std::optional<T>* o) -> asio::awaitable<void> {
            o->emplace(co_await std::move(b));
        }(std::move(body), &out), asio::detached);
        runUntil([&] { return out.has_value(); });
        return std::move(*out);
    }
    void await(asio::awaitable<void> body) {
        bool done = false;
        asio::co_spawn(io, [](asio::awaitable<void> b, bool* d) -> asio::awaitable<void> {
            co_await std::move(b);
            *d = true;
        }(std::move(body), &done), asio::detached);
        runUntil([&] { return done; });
    }

    explicit Loop(std::int64_t bitrate) {
        const protocol::VideoCodecSet features = protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::severalDevices;
        transport::HostConfiguration session(protocol::Hello::makeAppVersion("Bench 1.0", {}),
                                             protocol::Capabilities{features, 60}, identity.fingerprint());
        transport::wiring::HostConnectionConfiguration connection(session);
        connection.videoLocalAddress = transport::IPAddress::loopback;
        connection.video.rate.startBitrate = bitrate;
        connection.video.rate.maximumBitrate = std::max(connection.video.rate.maximumBitrate, bitrate);
        transport::wiring::HostServer::Configuration c("Bench Mac", connection);
        c.listener.localAddress = transport::IPAddress::loopback;
        auto devices = std::make_shared<transport::InMemoryPairedDeviceStore>();
        transport::ClientIdentity device;
        await(devices->add(transport::PairedDevice{device.deviceID(), "Pad", device.publicKey(), std::chrono::system_clock::now()}));
        server = transport::wiring::HostServer::make(io.get_executor(), c, devices,
                                                     std::make_shared<transport::PairingTokenStore>());
        await(server->listen(identity));
        const auto port = *await(server->port());
        transport::ClientConfiguration clientSession(protocol::Hello::makeAppVersion("Pad 1.0", {}),
                                                     protocol::Capabilities{features, 60});
        transport::wiring::ClientConnectionConfiguration cc(clientSession);
        cc.maxBufferedFrames = 1000;
        client = await(transport::wiring::ClientConnection::dial(
                           io.get_executor(), transport::IPAddress::loopback, port,
                           transport::ClientCredentials::paired(device.deviceID(), identity.fingerprint()), device, cc))
                     .first;
        runUntil([&] {
            host = await(server->connection(device.deviceID()));
            return host && await(host->isVideoReady());
        });
    }
    ~Loop() {
        await(server->stop());
        await(client->disconnect());
        io.restart();
        io.run_for(600ms);
    }
};

void hostFramePath(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto encoded = encodeAll(width, height);

    // The decoder alone, on the same frames.
    std::vector<double> decodeMicros;
    {
        video::VideoDecoder decoder;
        auto decompressor = video::makeLivePictureDecompressor();
        for (const auto& f : encoded.frames) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(decompressor->decompress(decoder.sampleBuffer(f)));
            decodeMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }

    Loop loop(50'000'000);
    loop.await(loop.host->setVideoPicture(width, height, 60));
    video::VideoDecoder decoder;
    auto decompressor = video::makeLivePictureDecompressor();
    auto frames = loop.client->frames();
    std::vector<double> pathMicros;
    std::size_t next = 0;
    std::uint32_t sequence = 0;
    for (auto _ : state) {
        // Later rounds send the same pictures again under new frame numbers and capture times.
        auto frame = encoded.frames[next];
        frame.frameNumber = sequence;
        frame.captureTimestampMicros = 1'000'000 + 16'667 * static_cast<std::uint64_t>(sequence);
        ++sequence;
        next = (next + 1) % encoded.frames.size();
        if (next == 1) {
            // Each round starts again at the keyframe: the device's decoder starts over with it.
            decoder.reset();
            decompressor = video::makeLivePictureDecompressor();
        }
        const auto start = Clock::now();
        std::optional<video::EncodedFrame> received;
        bool sent = false;
        asio::co_spawn(loop.io, [](std::shared_ptr<transport::wiring::HostConnection> h, video::EncodedFrame f,
                                   bool* ok) -> asio::awaitable<void> { *ok = co_await h->sendFrame(std::move(f)); }(
                                    loop.host, frame, &sent),
                       asio::detached);
        loop.runUntil([&] {
            if (!received) received = frames.tryNext();
            return received.has_value();
        });
        if (!received) {
            state.SkipWithError("a frame did not arrive");
            break;
        }
        benchmark::DoNotOptimize(decompressor->decompress(decoder.sampleBuffer(*received)));
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        pathMicros.push_back(micros);
        state.SetIterationTime(micros / 1e6);
    }
    state.counters["encode_p50_us"] = median(encoded.encodeMicros);
    state.counters["decode_p50_us"] = median(decodeMicros);
    state.counters["path_p50_us"] = median(pathMicros);
    state.counters["transport_p50_us"] = median(pathMicros) - median(decodeMicros);
}

BENCHMARK(hostFramePath)->Args({1178, 2556})->Args({1920, 1080})->UseManualTime()->Iterations(600)->Unit(benchmark::kMicrosecond);

}  // namespace
