#pragma once
// Fixtures for the typed pairing tests: hand-driven wall and monotonic time, and a front door that records
// what the window asks of it.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/pairing/pairing_front_socket.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "tests/transport/session/session_test_support.hpp"

namespace velmor::transport::pairing_testing {

// Wall clock, monotonic microseconds and sleeps, all moved only by advance().
class ManualTime {
public:
    std::chrono::system_clock::time_point wall{std::chrono::seconds(1'800'000'000)};
    std::chrono::nanoseconds elapsed{0};

    WallClock wallClock() {
        return [this] { return wall; };
    }
    PairingTokenStore::ElapsedClock elapsedClock() {
        return [this] { return support::ContinuousClock::time_point(elapsed + std::chrono::seconds(1)); };
    }
    MonotonicMicros micros() {
        return [this] { return static_cast<std::uint64_t>(elapsed.count() / 1000) + 1'000'000; };
    }
    support::Sleep sleep() {
        return [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            co_await sleepers_.until(elapsed + d);
        };
    }
    void advance(std::chrono::nanoseconds d) {
        elapsed += d;
        wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        sleepers_.wakeDue(elapsed);
    }

private:
    testing::Sleepers sleepers_;
};

using Loop = testing::Loop;

// A front door that admits what it is given and records the window's calls.
class RecordingFrontSocket final : public PairingFrontSocket {
public:
    std::vector<protocol::ReachEndpoint> macLAN;
    std::optional<PairingReplyDetails> details = PairingReplyDetails{47'001, true, protocol::RouterKind::endpointIndependent, {}};
    // While set, admitPairingPeers waits until release() is called.
    bool holdAdmissions = false;
    // While set, stopPairingAdmissions waits until releaseStop() is called.
    bool holdStops = false;

    int began = 0;
    int ended = 0;
    std::vector<std::vector<protocol::TypedPairing::Candidate>> admitted;
    std::vector<std::optional<PairingAdmissionID>> stopped;
    std::vector<PairingAdmissionID> bound;

    void release() { held_.push(0); }
    void releaseStop() { stopHeld_.push(0); }

    asio::awaitable<void> beginPairing() override {
        ++began;
        co_return;
    }
    asio::awaitable<std::optional<PairingReplyDetails>> admitPairingPeers(
        std::vector<protocol::TypedPairing::Candidate> candidates) override {
        admitted.push_back(std::move(candidates));
        if (holdAdmissions) co_await held_.next();
        co_return details;
    }
    asio::awaitable<std::vector<protocol::ReachEndpoint>> macLANEndpoints() override { co_return macLAN; }
    asio::awaitable<void> stopPairingAdmissions(std::optional<PairingAdmissionID> keeping) override {
        stopped.push_back(keeping);
        if (holdStops) co_await stopHeld_.next();
    }
    asio::awaitable<void> bindToSession(PairingAdmissionID admission) override {
        bound.push_back(admission);
        co_return;
    }
    asio::awaitable<void> endPairing() override {
        ++ended;
        co_return;
    }

private:
    support::EventStream<int> held_;
    support::EventStream<int> stopHeld_;
};

// A knock handed to the window, its reply as a list of none or one datagram. (An optional vector as a
// spawned coroutine's result trips a false maybe-uninitialized warning in GCC 12's optimiser.)
template <class Window>
asio::awaitable<std::vector<std::vector<std::uint8_t>>> knockReplies(std::shared_ptr<Window> window,
                                                                    std::vector<std::uint8_t> datagram) {
    std::vector<std::vector<std::uint8_t>> out;
    if (auto reply = co_await window->handleKnock(std::move(datagram))) out.push_back(std::move(*reply));
    co_return out;
}

inline std::optional<std::vector<std::uint8_t>> only(std::vector<std::vector<std::uint8_t>> replies) {
    if (replies.empty()) return std::nullopt;
    return std::move(replies.front());
}

inline protocol::ReachEndpoint endpoint(std::vector<std::uint8_t> address, std::uint16_t port = 50'000) {
    return *protocol::ReachEndpoint::normalizing(address, port);
}

inline protocol::TypedPairing::Candidate candidate(std::vector<std::uint8_t> address, std::uint16_t port = 50'000) {
    return {protocol::TypedPairing::CandidateKind::quic, protocol::TypedPairing::Endpoint(endpoint(std::move(address), port))};
}

}  // namespace velmor::transport::pairing_testing
