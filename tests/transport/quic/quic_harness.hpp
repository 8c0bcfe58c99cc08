#pragma once
// Running coroutines of the QUIC layer on one io_context in a test, with a wall-clock safety limit.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "tests/support/run_until.hpp"

namespace velmor::transport::quic::testing {

inline const HostIdentity& hostIdentity() {
    static const HostIdentity identity = hostsupport::HostIdentityGenerator::make("Velmor Test Host");
    return identity;
}
inline const HostIdentity& otherIdentity() {
    static const HostIdentity identity = hostsupport::HostIdentityGenerator::make("Someone Else");
    return identity;
}

// Runs handlers until `pred` holds; false when it does not within the limit.
template <class Pred>
bool pump(asio::io_context& io, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return velmor::testing::runUntil(io, std::move(pred), limit);
}

// Runs handlers for `d`, for checks that something does not happen.
inline void settle(asio::io_context& io, std::chrono::milliseconds d) {
    velmor::testing::runUntil(io, [] { return false; }, d);
}

// Runs handlers until the context has been quiet for a moment (bounded), so that a test's connections
// finish their clean-up before the context goes away.
inline void drain(asio::io_context& io, std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (io.run_one_for(std::chrono::milliseconds(20)) == 0) break;
        if (io.stopped()) io.restart();
    }
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        done = true;
    });
    if (!pump(io, [&] { return done; }, limit)) throw std::runtime_error("coroutine did not finish");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run(asio::io_context& io, asio::awaitable<void> work,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    if (!pump(io, [&] { return done; }, limit)) throw std::runtime_error("coroutine did not finish");
    if (error) std::rethrow_exception(error);
}

}  // namespace velmor::transport::quic::testing
