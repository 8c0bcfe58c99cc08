#pragma once
// What the QUIC listener, acceptor, connector and transport share: the layer's error, the option sets
// both sides agree on, endpoint conversions, and two small hand-over primitives (Signal, OneShot).

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/one_shot.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/quic/quic_engine.hpp"
#include "kit/transport/core/transport.hpp"
#include "kit/support/error.hpp"

namespace velmor::transport::quic {

// The typed error of the QUIC listener, acceptor and connector. The case order is fixed.
class QUICTransportError : public support::Error {
public:
    enum class Kind : std::uint8_t {
        invalidEndpoint,
        listenerFailed,
        noResponse,
        hostCertificateMismatch,
        timedOut,
        connectionFailed,
    };
    explicit QUICTransportError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    friend bool operator==(const QUICTransportError& a, const QUICTransportError& b) noexcept {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};
const char* name(QUICTransportError::Kind kind);

// The option sets of the two sides.
struct QUICSettings {
    // The dialing side: the host may open no stream towards the device.
    static QuicEngineParameters client();
    // The listening side: a device may open exactly the two streams of a session.
    static QuicEngineParameters server();
};

// The peer address of an endpoint; an IPv4-mapped IPv6 address stays IPv6 here.
std::optional<IPAddress> ipAddressOf(const std::optional<asio::ip::udp::endpoint>& endpoint);
// The endpoint's port; nothing for port 0.
std::optional<std::uint16_t> portOf(const std::optional<asio::ip::udp::endpoint>& endpoint);
// The local interface a link-local IPv6 peer is reached through: the peer's own scope, else the local
// endpoint's, else the path's only interface. Nothing for any other peer.
std::optional<NetworkInterface> linkLocalScope(const std::optional<asio::ip::udp::endpoint>& peer,
                                               const std::optional<asio::ip::udp::endpoint>& local,
                                               const std::vector<NetworkInterface>& pathInterfaces);
NetworkInterface interfaceOfIndex(unsigned index);

// A one-shot event any number of coroutines can wait for. Thread-safe; waiters resume on their own
// executors, in the order they began to wait. Waiting is not cancellable.
class Signal {
public:
    void fire();
    bool hasFired() const;

    template <class CompletionToken = asio::use_awaitable_t<>>
    auto wait(CompletionToken&& token = {}) {
        return asio::async_initiate<CompletionToken, void()>(
            [this](auto handler) {
                auto ex = asio::get_associated_executor(handler);
                std::function<void()> resume = [h = std::make_shared<decltype(handler)>(std::move(handler)),
                                                 ex]() mutable { asio::post(ex, std::move(*h)); };
                {
                    std::lock_guard lock(mutex_);
                    if (!fired_) {
                        waiters_.push_back(std::move(resume));
                        return;
                    }
                }
                resume();
            },
            token);
    }

private:
    mutable std::mutex mutex_;
    bool fired_ = false;
    std::vector<std::function<void()>> waiters_;
};

using support::OneShot;

}  // namespace velmor::transport::quic
