/*
 * Drives coroutine tests on a single thread: Runner owns the event loop, and sessions, stores and
 * collectors are all started on its executor, so they make progress only while the test runs it.
 * That is why the shared state here has no locks. Device opens a client session and `collect`
 * gathers its messages in the background for later checks. FakeSleep and StallingTransport hold
 * coroutines on event streams until the test advances the time or releases the sends.
 */
#pragma once
// Shared fixtures of the wiring tests: one event loop driven until a condition holds, a device end made of
// a device session over an in-memory link, and the host-side stores.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kit/protocol/hello.hpp"
#include "kit/protocol/message.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/transport/session/client_session.hpp"
#include "kit/transport/admission/host_authority.hpp"
#include "kit/transport/session/host_configuration.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/core/in_memory_transport.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "tests/support/run_until.hpp"

namespace velmor::transport::wiring::testing {

using namespace std::chrono_literals;

// Gives the same 32 bytes at each call, so configurations built apart from each other agree on the
// fingerprint.
inline CertificateFingerprint fakeFingerprint() {
    return *CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 0x5A));
}

// Both hostConfiguration and Device announce this set; for a device that can do less, change
// Device::capabilities before `open`.
inline const protocol::VideoCodecSet allFeatures = protocol::VideoCodecSet::hevc | protocol::VideoCodecSet::h264 |
                                                   protocol::VideoCodecSet::severalDevices |
                                                   protocol::VideoCodecSet::multipleDisplays |
                                                   protocol::VideoCodecSet::macSound;

inline HostConfiguration hostConfiguration(CertificateFingerprint fingerprint = fakeFingerprint()) {
    return HostConfiguration(protocol::Hello::makeAppVersion("Host 1.0", protocol::PeerCapability::standard()),
                             protocol::Capabilities{allFeatures, 60}, fingerprint);
}

// One event loop on the test's thread, run in short slices until a condition holds.
struct Runner {
    asio::io_context io;

    // False means that the limit passed before the condition held; `await` turns that into an
    // exception.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return velmor::testing::runUntil(io, done, limit);
    }
    // Runs a little longer, for checks that something did not happen.
    void runFor(std::chrono::milliseconds d) {
        // A loop that ran out of work counts as stopped, and run_for would return at once without
        // this restart.
        io.restart();
        io.run_for(d);
    }

    // Wraps the body in a coroutine that stores its result, then hands it to the overload below.
    // That one throws on a timeout or an error, so the result is only read once it is there. The
    // wrapper takes parameters instead of captures because the lambda object is gone before the
    // coroutine ends.
    template <class T>
    T await(asio::awaitable<T> body, std::chrono::milliseconds limit = 10s) {
        auto out = std::make_shared<std::optional<T>>();
        await([](asio::awaitable<T> b, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
            o->emplace(co_await std::move(b));
        }(std::move(body), out), limit);
        return std::move(**out);
    }
    void await(asio::awaitable<void> body, std::chrono::milliseconds limit = 10s) {
        // Shared with the completion handler, not plain locals: after a timeout this function has
        // returned, but the body is still on the loop and may finish in a later run.
        auto done = std::make_shared<bool>(false);
        auto error = std::make_shared<std::exception_ptr>();
        asio::co_spawn(io, std::move(body), [done, error](std::exception_ptr e) {
            *error = e;
            *done = true;
        });
        if (!runUntil([&] { return *done; }, limit)) throw std::runtime_error("timed out");
        // Rethrown here, so a failure in the body reaches the test as if it had been called
        // directly.
        if (*error) std::rethrow_exception(*error);
    }
    // An exception that leaves the body is dropped; use `await` where a failure must show.
    void spawn(asio::awaitable<void> body) { asio::co_spawn(io, std::move(body), asio::detached); }
};

// Everything a stream delivers, collected in the background.
template <class T>
struct Collected {
    std::vector<T> items;
    // Set when the stream ends normally and also when reading it throws; the items received before
    // stay.
    bool ended = false;
};
// The caller names T, and Stream is deduced. The coroutine shares ownership of the result, so the
// caller may let go of it early. Items arrive only while the runner runs.
template <class T, class Stream>
std::shared_ptr<Collected<T>> collect(Runner& runner, Stream stream) {
    auto out = std::make_shared<Collected<T>>();
    runner.spawn([](Stream s, std::shared_ptr<Collected<T>> o) -> asio::awaitable<void> {
        try {
            while (auto item = co_await s.next()) o->items.push_back(std::move(*item));
        } catch (...) {
        }
        o->ended = true;
    }(std::move(stream), out));
    return out;
}

// The host's stores and authority.
struct HostStores {
    // The authority works on the runner's executor, so the runner must outlive these stores.
    explicit HostStores(Runner& runner)
        : devices(std::make_shared<InMemoryPairedDeviceStore>()),
          tokens(std::make_shared<PairingTokenStore>()),
          authority(std::make_shared<HostAuthority>(runner.io.get_executor(), devices, tokens)) {}

    // Declared before `authority`, which is built from both stores: members are initialised in
    // this order.
    std::shared_ptr<InMemoryPairedDeviceStore> devices;
    std::shared_ptr<PairingTokenStore> tokens;
    std::shared_ptr<HostAuthority> authority;
};

// A device: its key, its hello and its session once connected.
struct Device {
    ClientIdentity identity;
    protocol::Capabilities capabilities{allFeatures, 60};
    std::string appVersion = protocol::Hello::makeAppVersion("Pad 1.0", {protocol::PeerCapability::playing()});
    std::shared_ptr<ClientSession> session;
    // Null until `open` is called, as is `session`.
    std::shared_ptr<Collected<protocol::Message>> received;

    DeviceID id() const { return identity.deviceID(); }

    // Built from the same identity that `open` uses; put it in the host's device store to make
    // this device a paired one.
    PairedDevice record() const {
        return PairedDevice{id(), "Pad", identity.publicKey(), std::chrono::system_clock::now()};
    }

    ClientConfiguration configuration() const {
        ClientConfiguration c(appVersion, capabilities);
        return c;
    }

    // Opens the session over the transport; `received` collects what the host sends once it is ready.
    void open(Runner& runner, std::shared_ptr<Transport> transport) {
        // The configuration is read here, so later changes to `capabilities` or `appVersion` do
        // not reach this session.
        session = ClientSession::make(runner.io.get_executor(), std::move(transport), identity, configuration());
        received = collect<protocol::Message>(runner, session->messages());
    }

    // Copies the matching messages in order of arrival; call `open` first, since it reads
    // `received`.
    std::vector<protocol::Message> ofType(protocol::MessageType type) const {
        std::vector<protocol::Message> out;
        for (const auto& m : received->items) {
            if (m.type() == type) out.push_back(m);
        }
        return out;
    }
};

}  // namespace velmor::transport::wiring::testing

namespace velmor::transport::wiring::testing {

// Time that moves only when the test says so; sleepers wake once their deadline is reached.
class FakeSleep {
public:
    // The function refers to this object, which must therefore outlive its use.
    support::Sleep sleep() {
        return [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            // A sleep of zero or less goes straight on and never counts as sleeping.
            if (d <= std::chrono::nanoseconds::zero()) co_return;
            auto wake = support::EventStream<int>();
            // The deadline is absolute: a sleep of 3 s begun when now_ is 5 s ends at 8 s. The
            // stored stream and the local one are two handles to the same stream, so a push on one
            // wakes the other.
            sleepers_.push_back({now_ + d, wake});
            co_await wake.next();
        };
    }
    // With sleepers due at 10 and 30 ms, advancing from 0 by 20 ms wakes the first and leaves the
    // second 10 ms to go. A deadline exactly reached counts as due. now_ moves first, so a loop of
    // 10 ms sleeps wakes once, not ten times, when the time advances by 100 ms.
    void advance(std::chrono::nanoseconds d) {
        now_ += d;
        std::erase_if(sleepers_, [&](Sleeper& s) {
            if (s.deadline > now_) return false;
            s.wake.push(0);
            return true;
        });
    }
    // Lets a test wait until a coroutine has begun its sleep. Advancing too early would not count,
    // as the deadline is set from the time at which the sleep begins.
    std::size_t sleeping() const { return sleepers_.size(); }

private:
    struct Sleeper {
        std::chrono::nanoseconds deadline;
        support::EventStream<int> wake;
    };
    std::chrono::nanoseconds now_{0};
    std::vector<Sleeper> sleepers_;
};

// A host end whose control sends can be held, as with a device that stopped reading; held sends go on
// when released or when the transport closes.
class StallingTransport final : public Transport {
public:
    explicit StallingTransport(std::shared_ptr<InMemoryTransport> inner)
        : inner_(std::move(inner)),
          control_(std::make_shared<Channel>(inner_->control(), released_, stalled_, stallType_)) {}

    void stall() { *stalled_ = true; }
    // Stalls from the first control frame of this message type on (a frame begins with its type byte).
    void stallOn(protocol::MessageType type) { *stallType_ = static_cast<std::uint8_t>(type); }
    // Finishes the stream that held sends wait on. The stalled flag stays set; it is the finished
    // stream that lets sends through, so this transport cannot be stalled again afterwards.
    void release() { released_.finish(); }

    std::shared_ptr<ByteChannel> control() const override { return control_; }
    std::shared_ptr<ByteChannel> input() const override { return inner_->input(); }
    std::optional<IPAddress> remoteAddress() const override { return inner_->remoteAddress(); }
    asio::awaitable<void> close(TransportCloseReason reason) override {
        // Must come before the inner close, or a held send would go on waiting for a release.
        released_.finish();
        co_await inner_->close(reason);
    }

private:
    class Channel final : public ByteChannel {
    public:
        // Shares the stream and flags instead of pointing to the transport, so a channel handed
        // out earlier stays valid without it.
        Channel(std::shared_ptr<ByteChannel> inner, support::EventStream<int> released, std::shared_ptr<bool> stalled,
                std::shared_ptr<std::optional<std::uint8_t>> stallType)
            : inner_(std::move(inner)), released_(std::move(released)), stalled_(std::move(stalled)),
              stallType_(std::move(stallType)) {}
        asio::awaitable<void> send(std::vector<std::uint8_t> bytes) override {
            // The frame that matches is itself held, and so are those after it, whatever their
            // type: of frames A, X, B with a stall on X, only A goes through. An empty frame never
            // matches.
            if (*stallType_ && !bytes.empty() && bytes[0] == **stallType_) *stalled_ = true;
            if (*stalled_) {
                auto released = released_;
                co_await released.next();
            }
            co_await inner_->send(std::move(bytes));
        }
        ByteStream incoming() const override { return inner_->incoming(); }

    private:
        std::shared_ptr<ByteChannel> inner_;
        support::EventStream<int> released_;
        std::shared_ptr<bool> stalled_;
        std::shared_ptr<std::optional<std::uint8_t>> stallType_;
    };

    std::shared_ptr<InMemoryTransport> inner_;
    support::EventStream<int> released_;
    std::shared_ptr<bool> stalled_ = std::make_shared<bool>(false);
    std::shared_ptr<std::optional<std::uint8_t>> stallType_ = std::make_shared<std::optional<std::uint8_t>>();
    // Declared last because its initialiser reads the members above, which must exist by then.
    std::shared_ptr<Channel> control_;
};

}  // namespace velmor::transport::wiring::testing
