#pragma once
// The device side of the live session tests: the device's own event loop, what it received (messages, decoded
// pictures and sound), whether a decoded colour is near a wanted one, the device's offer and display request,
// pairing and connecting over velmorctl's link, and a network namespace of the test's own that the host joins.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/video/picture_decompressor.hpp"
#include "kit/video/sound/opus_sound_codec.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/wiring/client_connection.hpp"
#include "tests/apps/host/program/host_process.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/support/decoded_colour.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostapp::testing {

using namespace std::chrono_literals;
using protocol::Message;
using transport::wiring::ClientConnection;
using transport::wiring::ClientConnectionConfiguration;

// The device's own event loop on a thread of its own, so that the test may wait on X and the sound server
// while the device keeps answering the host. Made after the test has joined the host's network namespace,
// which the thread then shares.
class DeviceLoop {
  public:
    DeviceLoop()
        : thread_([this] {
              io.run();
              ran_.set_value();
          }) {}
    ~DeviceLoop() { stop(); }

    // Asio's future wants a result it can make empty, so the value travels in an optional.
    template <typename T>
    T await(asio::awaitable<T> body, std::chrono::milliseconds limit = 30s) {
        auto wrapped = [](asio::awaitable<T> b) -> asio::awaitable<std::optional<T>> {
            co_return std::optional<T>(co_await std::move(b));
        };
        auto future = asio::co_spawn(io, wrapped(std::move(body)), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("the device timed out");
        return std::move(*future.get());
    }
    void await(asio::awaitable<void> body, std::chrono::milliseconds limit = 30s) {
        auto future = asio::co_spawn(io, std::move(body), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("the device timed out");
        future.get();
    }
    void spawn(asio::awaitable<void> body) { asio::co_spawn(io, std::move(body), asio::detached); }

    // A device object the test holds: its sockets and strands run on this loop, so the last handle the test
    // lets go of hands the object to the loop to end there, never on the test's thread while the loop uses it.
    template <typename T>
    std::shared_ptr<T> keptOnLoop(std::shared_ptr<T> object) {
        T* const raw = object.get();
        return std::shared_ptr<T>(raw, [executor = io.get_executor(), object = std::move(object)](T*) mutable {
            asio::post(executor, [object = std::move(object)]() mutable { object.reset(); });
        });
    }

    // Lets the loop run out of work and ends its thread; a loop that still has work after the limit (a
    // failed test left a connection open) is stopped.
    void stop(std::chrono::seconds limit = 20s) {
        if (!thread_.joinable()) return;
        guard_.reset();
        if (ended_.wait_for(limit) != std::future_status::ready) io.stop();
        thread_.join();
    }

    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io);
    std::promise<void> ran_;
    std::future<void> ended_ = ran_.get_future();
    std::thread thread_;
};

// What the device received: the host's messages, its pictures decoded (the first frame's kind, the newest
// picture) and its sound decoded. Filled on the device's loop, read by the test under the lock.
struct Received {
    mutable std::mutex mutex;
    std::vector<Message> messages;
    std::optional<bool> firstIsKeyframe;
    std::optional<video::DecodedPicture> picture;
    int decodeFailures = 0;
    std::vector<float> heard;

    template <typename T>
    std::vector<T> of() const {
        std::lock_guard lock(mutex);
        std::vector<T> out;
        for (const auto& m : messages) {
            if (const auto* t = m.as<T>()) out.push_back(*t);
        }
        return out;
    }
    std::optional<video::DecodedPicture> newestPicture() const {
        std::lock_guard lock(mutex);
        return picture;
    }
    std::size_t heardSamples() const {
        std::lock_guard lock(mutex);
        return heard.size();
    }
    // The sound heard from sample `from` on.
    std::vector<float> heardFrom(std::size_t from) const {
        std::lock_guard lock(mutex);
        return std::vector<float>(heard.begin() + static_cast<std::ptrdiff_t>(std::min(from, heard.size())),
                                  heard.end());
    }

    void follow(DeviceLoop& loop, ClientConnection& connection) {
        loop.spawn(readMessages(connection.messages(), this));
        loop.spawn(decodeFrames(connection.frames(), this));
        loop.spawn(decodeSound(connection.sound(), this));
    }

  private:
    static asio::awaitable<void> readMessages(support::EventStream<Message> messages, Received* into) {
        while (auto message = co_await messages.next()) {
            std::lock_guard lock(into->mutex);
            into->messages.push_back(std::move(*message));
        }
    }
    static asio::awaitable<void> decodeFrames(support::EventStream<video::EncodedFrame> frames,
                                              Received* into) {
        video::VideoDecoder decoder;
        auto decompressor = video::makeLivePictureDecompressor();
        while (auto frame = co_await frames.next()) {
            {
                std::lock_guard lock(into->mutex);
                if (!into->firstIsKeyframe) into->firstIsKeyframe = frame->isKeyframe;
            }
            try {
                auto pictures = decompressor->decompress(decoder.sampleBuffer(*frame));
                std::lock_guard lock(into->mutex);
                if (!pictures.empty()) into->picture = std::move(pictures.back());
            } catch (const std::exception&) {
                std::lock_guard lock(into->mutex);
                ++into->decodeFailures;
            }
        }
    }
    static asio::awaitable<void> decodeSound(support::EventStream<protocol::AudioPacket> sound,
                                             Received* into) {
        video::sound::OpusSoundDecoder decoder;
        while (auto packet = co_await sound.next()) {
            const auto samples = decoder.decode(packet->payload);
            std::lock_guard lock(into->mutex);
            into->heard.insert(into->heard.end(), samples.begin(), samples.end());
        }
    }
};

inline bool isNear(velmor::testing::Rgb seen, std::uint32_t rgb, int tolerance = 40) {
    return std::abs(seen.r - static_cast<int>(rgb >> 16 & 0xff)) <= tolerance &&
           std::abs(seen.g - static_cast<int>(rgb >> 8 & 0xff)) <= tolerance &&
           std::abs(seen.b - static_cast<int>(rgb & 0xff)) <= tolerance;
}

// The device: H.264, its own display with options, sound, sharing and the clipboard state.
inline ClientConnectionConfiguration deviceConfiguration(
    const std::vector<protocol::PeerCapability>& capabilities = {protocol::PeerCapability::playing()}) {
    const auto codecs = protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::severalDevices |
                        protocol::VideoCodecSet::multipleDisplays | protocol::VideoCodecSet::macSound |
                        protocol::VideoCodecSet::displayOptions | protocol::VideoCodecSet::clipboardState;
    return testing::deviceOffering(codecs, capabilities);
}

// A display of the device's shape: by default a phone of 393 × 852 points at scale 3, 1178 × 2556 pixels.
inline protocol::ConfigureDisplay phoneDisplay(std::uint16_t width = 393, std::uint16_t height = 852,
                                        std::uint8_t scale = 3) {
    protocol::ConfigureDisplay request;
    request.widthPoints = width;
    request.heightPoints = height;
    request.scale = scale;
    request.maxFPS = 60;
    request.options =
        protocol::DisplayOptions{protocol::DisplayMode::fitDevice, protocol::DisplayTextSize::standard};
    return request;
}

// A network namespace of the test's own (loopback and one private address, as a computer on a network
// has), held by a sleeping process. The test's thread
// works inside it while the object lives, so the X server, the sound server and the threads the test starts
// afterwards are in it too, and so is the host that joins it: the host reaches the X server by its
// namespace's own socket, never by a file that a server of another test could replace.
class PrivateNetwork {
  public:
    PrivateNetwork() {
        holder_ = velmor::testing::ChildProcess::spawn(
            {"unshare", "-n", "sh", "-c",
             "ip link set lo up && ip link add eth9 type veth peer name eth8 && ip addr add 10.99.0.2/24 dev "
             "eth9 && "
             "ip link set eth9 up && ip link set eth8 up && exec sleep 3600"});
        const auto comm = "/proc/" + std::to_string(holder_->pid()) + "/comm";
        if (!velmor::testing::waitUntil(
                [&] {
                    std::string name;
                    std::getline(std::ifstream(comm) >> std::ws, name);
                    return name == "sleep";
                },
                10s)) {
            throw std::runtime_error("the namespace's holder did not start");
        }
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int ns =
            ::open(("/proc/" + std::to_string(holder_->pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        const bool joined = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0) ::close(ns);
        if (!joined) throw std::runtime_error("cannot join the test's network namespace");
    }
    ~PrivateNetwork() {
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    pid_t holder() const { return holder_->pid(); }

  private:
    std::unique_ptr<velmor::testing::ChildProcess> holder_;
    int original_ = -1;
};

// Pairs with a link the owner makes from the terminal, then connects as the paired device; the device reaches
// the host on 127.0.0.1.
inline std::shared_ptr<ClientConnection> pairAndConnect(HostProcess& host, DeviceLoop& device,
                                                        const transport::ClientIdentity& identity,
                                                        const ClientConnectionConfiguration& configuration) {
    using namespace velmor::transport;
    using namespace velmor::transport::wiring;
    const auto link = host.velmorctl({"pair", "--link-only"});
    if (link.status != 0) throw std::runtime_error("no pairing link: " + link.err);
    auto payload = PairingLink::read(link.out.substr(0, link.out.find('\n')));
    payload.addresses = {IPAddress::loopback};
    auto [pairing, paired] = device.await(
        ClientConnection::pair(device.io.get_executor(), payload, "Test Pad", identity, configuration), 60s);
    device.await(pairing->disconnect());
    device.keptOnLoop(std::move(pairing)).reset();
    auto [client, established] = device.await(
        ClientConnection::dial(device.io.get_executor(), IPAddress::loopback, payload.port,
                               ClientCredentials::paired(identity.deviceID(), payload.hostFingerprint), identity,
                               configuration),
        60s);
    return device.keptOnLoop(std::move(client));
}

// Seconds passed on the steady clock since start, for the timings a test prints.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velmor::hostapp::testing
