#pragma once
// A host server and one paired device (more on request) on 127.0.0.1 for the benchmarks: each device dials
// over QUIC with the device-end client connection and waits until its sealed video flow runs. Everything runs on one
// io_context driven by the calling thread (runUntil and await), so the benchmark decides when work happens.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/wiring/client_connection.hpp"
#include "kit/wiring/host_connection.hpp"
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

    // The host's video sender starts at `bitrate` and may rise to at least it; `adjust` may change the
    // video sender's configuration further.
    explicit LoopbackLink(std::int64_t bitrate,
                          const std::function<void(video::VideoSenderConfiguration&)>& adjust = {}) {
        transport::HostConfiguration session(protocol::Hello::makeAppVersion("Bench 1.0", {}),
                                             protocol::Capabilities{features, 60}, identity.fingerprint());
        transport::wiring::HostConnectionConfiguration connection(session);
        connection.videoLocalAddress = transport::IPAddress::loopback;
        connection.video.rate.startBitrate = bitrate;
        connection.video.rate.maximumBitrate = std::max(connection.video.rate.maximumBitrate, bitrate);
        if (adjust) adjust(connection.video);
        transport::wiring::HostServer::Configuration c("Bench Computer", connection);
        c.listener.localAddress = transport::IPAddress::loopback;
        server = transport::wiring::HostServer::make(io.get_executor(), c, devices_,
                                                     std::make_shared<transport::PairingTokenStore>());
        await(server->listen(identity));
        const auto first = join();
        device = first.identity;
        client = first.client;
        host = first.host;
    }

    // One more paired device on the same host server, once its video flow runs.
    struct Device {
        transport::ClientIdentity identity;
        std::shared_ptr<transport::wiring::ClientConnection> client;
        std::shared_ptr<transport::wiring::HostConnection> host;
    };
    Device join() {
        Device d;
        await(devices_->add(transport::PairedDevice{d.identity.deviceID(), "Pad", d.identity.publicKey(),
                                                    std::chrono::system_clock::now()}));
        const auto port = *await(server->port());
        transport::ClientConfiguration clientSession(protocol::Hello::makeAppVersion("Pad 1.0", {}),
                                                     protocol::Capabilities{features, 60});
        transport::wiring::ClientConnectionConfiguration cc(clientSession);
        cc.maxBufferedFrames = 1000;
        d.client = await(transport::wiring::ClientConnection::dial(
                             io.get_executor(), transport::IPAddress::loopback, port,
                             transport::ClientCredentials::paired(d.identity.deviceID(), identity.fingerprint()),
                             d.identity, cc))
                       .first;
        const bool ready = runUntil([&] {
            d.host = await(server->connection(d.identity.deviceID()));
            return d.host && await(d.host->isVideoReady());
        });
        if (!ready) throw std::runtime_error("the device's video flow did not start");
        joined_.push_back(d.client);
        return d;
    }
    ~LoopbackLink() {
        try {
            await(server->stop());
            for (auto& c : joined_) await(c->disconnect());
        } catch (const std::exception&) {
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(600));
    }
    LoopbackLink(const LoopbackLink&) = delete;
    LoopbackLink& operator=(const LoopbackLink&) = delete;

  private:
    static constexpr protocol::VideoCodecSet features =
        protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::severalDevices;
    std::shared_ptr<transport::InMemoryPairedDeviceStore> devices_ =
        std::make_shared<transport::InMemoryPairedDeviceStore>();
    std::vector<std::shared_ptr<transport::wiring::ClientConnection>> joined_;
};

}  // namespace velmor::bench
