#pragma once
// Shared fixtures for the session tests: a hand-driven clock, an event loop that runs until quiet, a raw
// device or host end that speaks frames directly, an in-memory typed pairing window and reach controller.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "kit/support/blocking_pool.hpp"
#include "kit/protocol/frame_decoder.hpp"
#include "kit/protocol/message.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/session/host_reach.hpp"
#include "kit/transport/session/session_reasons.hpp"
#include "kit/transport/core/in_memory_transport.hpp"
#include "kit/transport/pairing/typed_pairing_gate.hpp"

namespace velmor::transport::testing {

// Sleepers on a hand-moved time: each wakes once the time reaches its deadline and ends early (throwing)
// when its coroutine is cancelled.
class Sleepers {
public:
    asio::awaitable<void> until(std::chrono::nanoseconds deadline) {
        auto sleeper = std::make_shared<Sleeper>(Sleeper{deadline, {}});
        sleepers_.push_back(sleeper);
        co_await sleeper->wake.next();
    }

    void wakeDue(std::chrono::nanoseconds now) {
        std::vector<std::shared_ptr<Sleeper>> due;
        std::erase_if(sleepers_, [&](const std::shared_ptr<Sleeper>& s) {
            if (s->deadline > now) return false;
            due.push_back(s);
            return true;
        });
        for (auto& s : due) s->wake.push(0);
    }

private:
    struct Sleeper {
        std::chrono::nanoseconds deadline;
        support::EventStream<int> wake;
    };
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

// Time that moves only when the test says so.
class FakeClock {
public:
    std::chrono::nanoseconds now{0};

    support::Sleep sleep() {
        return [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            if (d <= std::chrono::nanoseconds::zero()) co_return;
            co_await sleepers_.until(now + d);
        };
    }

    void advance(std::chrono::nanoseconds d) {
        now += d;
        sleepers_.wakeDue(now);
    }

    std::uint64_t micros() const { return static_cast<std::uint64_t>(now.count() / 1000); }

private:
    Sleepers sleepers_;
};

// One thread, run until nothing is ready.
struct Loop {
    asio::io_context io;
    // Work still out on the blocking pool posts its result here; let it come back before the context goes.
    ~Loop() { support::BlockingPool::shared().waitUntilIdle(); }
    // Runs until nothing is ready and nothing is out on the blocking pool (a file save, say).
    void settle() {
        for (int i = 0; i < 100000; ++i) {
            io.restart();
            if (io.poll() > 0) continue;
            if (support::BlockingPool::shared().inFlight() == 0) return;
            support::BlockingPool::shared().waitUntilIdle();
        }
    }
    // Runs the operation to its end (settling the loop) and returns its result.
    template <class T>
    T run(asio::awaitable<T> op) {
        std::optional<T> out;
        std::exception_ptr error;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) out = std::move(value);
        });
        settle();
        if (error) std::rethrow_exception(error);
        if (!out) throw std::runtime_error("the operation did not finish");
        return std::move(*out);
    }
    void run(asio::awaitable<void> op) {
        bool done = false;
        std::exception_ptr error;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        settle();
        if (error) std::rethrow_exception(error);
        if (!done) throw std::runtime_error("the operation did not finish");
    }
    // Starts the operation and lets it run as far as it can.
    template <class T>
    void spawn(asio::awaitable<T> op) {
        asio::co_spawn(io, std::move(op), asio::detached);
    }
    // Starts the operation; its result lands in the returned slot once it finishes.
    template <class T>
    std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
        auto slot = std::make_shared<std::optional<T>>();
        asio::co_spawn(io, std::move(op), [slot](std::exception_ptr e, T value) {
            if (!e) *slot = std::move(value);
        });
        settle();
        return slot;
    }
};

// Collects everything a stream delivers until it ends.
template <class T>
struct Collected {
    std::vector<T> items;
    bool ended = false;
};
template <class T>
std::shared_ptr<Collected<T>> collect(Loop& loop, support::EventStream<T> stream) {
    auto out = std::make_shared<Collected<T>>();
    loop.spawn([](support::EventStream<T> s, std::shared_ptr<Collected<T>> o) -> asio::awaitable<void> {
        while (auto item = co_await s.next()) o->items.push_back(std::move(*item));
        o->ended = true;
    }(stream, out));
    return out;
}

// The kinds of a run of events, and the types of a run of messages, to compare with a list.
inline std::vector<ConnectionEvent::Kind> kinds(const std::vector<ConnectionEvent>& events) {
    std::vector<ConnectionEvent::Kind> out;
    for (const auto& e : events) out.push_back(e.kind());
    return out;
}
inline std::vector<protocol::MessageType> types(const std::vector<protocol::Message>& messages) {
    std::vector<protocol::MessageType> out;
    for (const auto& m : messages) out.push_back(m.type());
    return out;
}

// One end of a link driven message by message by the test.
struct RawPeer {
    RawPeer(Loop& l, std::shared_ptr<InMemoryTransport> t) : loop(l), transport(std::move(t)) {}

    Loop& loop;
    std::shared_ptr<InMemoryTransport> transport;
    protocol::FrameDecoder control{protocol::Channel::control};
    protocol::FrameDecoder input{protocol::Channel::input};
    std::vector<protocol::Message> received;  // both channels, in the order drained
    bool failed = false;

    void send(const protocol::Message& message) { sendBytes(message.channel(), message.encodedFrame()); }
    void sendBytes(protocol::Channel channel, std::vector<std::uint8_t> bytes) {
        auto ch = channel == protocol::Channel::control ? transport->control() : transport->input();
        loop.spawn([](std::shared_ptr<ByteChannel> c, std::vector<std::uint8_t> b) -> asio::awaitable<void> {
            try {
                co_await c->send(std::move(b));
            } catch (...) {
            }
        }(ch, std::move(bytes)));
        loop.settle();
    }
    // Everything received since the last call.
    std::vector<protocol::Message> drain() {
        std::vector<protocol::Message> out;
        for (auto* pair : {&control, &input}) {
            auto stream = (pair == &control ? transport->control() : transport->input())->incoming();
            while (auto chunk = stream.tryNext()) {
                try {
                    for (auto& m : pair->consume(*chunk)) out.push_back(std::move(m));
                } catch (...) {
                    failed = true;
                }
            }
        }
        received.insert(received.end(), out.begin(), out.end());
        return out;
    }
};

// A typed pairing window that records what sessions tell it and answers the owner's question as told.
class FakePairingWindow final : public SessionPairingWindow, public std::enable_shared_from_this<FakePairingWindow> {
public:
    // Unset: the question stays open until answer() is called.
    std::optional<bool> ownerAnswer = true;
    protocol::PairResponse::Status decline = protocol::PairResponse::Status::declinedByOwner;

    int wrongCodes = 0;
    int cancelled = 0;
    std::vector<std::string> askedNames;
    std::vector<TypedPairingRoute> askedRoutes;
    std::vector<std::optional<PairingAdmissionID>> askedAdmissions;
    std::vector<std::pair<GateKey, bool>> settledCalls;
    std::vector<GateKey> left;
    std::vector<GateKey> localGates;

    void answer(bool yes) { pending_.push(yes); }

    TypedPairingGate localGate() override {
        TypedPairingGate gate{shared_from_this(), std::nullopt, TypedPairingRoute::localNetwork, GateKey::random()};
        localGates.push_back(gate.key);
        return gate;
    }
    asio::awaitable<bool> confirm(GateKey, std::optional<PairingAdmissionID> admission, TypedPairingRoute route,
                                  std::string deviceName) override {
        askedNames.push_back(deviceName);
        askedRoutes.push_back(route);
        askedAdmissions.push_back(admission);
        if (ownerAnswer) co_return *ownerAnswer;
        auto stream = pending_;
        const auto value = co_await stream.next();
        co_return value.value_or(false);
    }
    asio::awaitable<void> settled(GateKey key, bool stored) override {
        settledCalls.emplace_back(key, stored);
        co_return;
    }
    asio::awaitable<void> peerLeft(GateKey key) override {
        left.push_back(key);
        pending_.push(false);  // a question for a session that left is answered no
        co_return;
    }
    asio::awaitable<void> recordWrongCode() override {
        ++wrongCodes;
        co_return;
    }
    protocol::PairResponse::Status declineStatus(const std::string&) const override { return decline; }
    asio::awaitable<void> cancel() override {
        ++cancelled;
        co_return;
    }

private:
    support::EventStream<bool> pending_;
};

// A reach controller with fixed messages and a settable current reach information.
class FakeHostReach final : public HostReach {
public:
    std::vector<protocol::Message> pushed;
    protocol::ReachInfo current;
    std::vector<const Transport*> watched;
    std::function<void()> callback;

    asio::awaitable<std::vector<protocol::Message>> messages(DeviceID, std::shared_ptr<Transport>) override {
        co_return pushed;
    }
    asio::awaitable<protocol::ReachInfo> info() override { co_return current; }
    asio::awaitable<void> watchInfo(const Transport* transport, std::function<void()> cb) override {
        watched.push_back(transport);
        callback = std::move(cb);
        co_return;
    }
    void change(protocol::ReachInfo info) {
        current = std::move(info);
        if (callback) callback();
    }
};

}  // namespace velmor::transport::testing
