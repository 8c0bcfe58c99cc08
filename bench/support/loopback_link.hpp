#pragma once
// A host server and one paired device on 127.0.0.1 for the benchmarks: the device dials over QUIC with the
// device-end client connection and waits until its sealed video flow runs. Everything runs on one
// io_context driven by the calling thread (runUntil and await), so the benchmark decides when work happens.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/wiring/client_connection.hpp"
#include "kit/wiring/host_server.hpp"

namespace velmor::bench {

class LoopbackLink {
  public:
    using Clock = std::chrono::steady_clock;

    asio::io_context io;
    transport::quic::HostIdentity identity = hostsupport::HostIdentityGenerator::make("Bench Host");
    transport::ClientIdentity device;
    std::shared_ptr<transport::wiring::HostServer> server;
    std::shared_ptr<transport::wiring::ClientConnection> client;
    std::shared_ptr<transport::wiring::HostConnection> host;

    // Runs the io_context's handlers until `done` holds; false when `limit` passed first.
    template <class Done>
    bool runUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end) return false;
            io.restart();
            io.run_one_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Runs `body` to its end on the io_context; throws when it takes longer than 10 s. The outcome is shared
    // with the body, which may still finish on a later turn of the io_context after the throw.
    template <class T>
    T await(asio::awaitable<T> body) {
        auto out = std::make_shared<std::optional<T>>();
        asio::co_spawn(
            io,
            [](asio::awaitable<T> b, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
                o->emplace(co_await std::move(b));
            }(std::move(body), out),
            asio::detached);
        if (!runUntil([&] { return out->has_value(); }))
            throw std::runtime_error("a loopback step did not finish");
        return std::move(**out);
    }
    void await(asio::awaitable<void> body) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(
            io,
            [](asio::awaitable<void> b, std::shared_ptr<bool> d) -> asio::awaitable<void> {
                co_await std::move(b);
                *d = true;
            }(std::move(body), done),
            asio::detached);
        if (!runUntil([&] { return *done; })) throw std::runtime_error("a loopback step did not finish");
    }

    // The host's video sender starts at `bitrate` and may rise to at least it.
    explicit LoopbackLink(std::int64_t bitrate) {
        const protocol::VideoCodecSet features =
            protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::severalDevices;
        transport::HostConfiguration session(protocol::Hello::makeAppVersion("Bench 1.0", {}),
                                             protocol::Capabilities{features, 60}, identity.fingerprint());
        transport::wiring::HostConnectionConfiguration connection(session);
        connection.videoLocalAddress = transport::IPAddress::loopback;
        connection.video.rate.startBitrate = bitrate;
        connection.video.rate.maximumBitrate = std::max(connection.video.rate.maximumBitrate, bitrate);
        transport::wiring::HostServer::Configuration c("Bench Computer", connection);
        c.listener.localAddress = transport::IPAddress::loopback;
        auto devices = std::make_shared<transport::InMemoryPairedDeviceStore>();
        await(devices->add(transport::PairedDevice{device.deviceID(), "Pad", device.publicKey(),
                                                   std::chrono::system_clock::now()}));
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
                           transport::ClientCredentials::paired(device.deviceID(), identity.fingerprint()),
                           device, cc))
                     .first;
        const bool ready = runUntil([&] {
            host = await(server->connection(device.deviceID()));
            return host && await(host->isVideoReady());
        });
        if (!ready) throw std::runtime_error("the device's video flow did not start");
    }
    ~LoopbackLink() {
        try {
            await(server->stop());
            await(client->disconnect());
        } catch (const std::exception&) {
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(600));
    }
    LoopbackLink(const LoopbackLink&) = delete;
    LoopbackLink& operator=(const LoopbackLink&) = delete;
};

}  // namespace velmor::bench
