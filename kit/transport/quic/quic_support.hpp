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

#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/quic/quic_engine.hpp"
#include "kit/transport/core/transport.hpp"

namespace velmor::transport::quic {

// The typed error of the QUIC listener, acceptor and connector. The case order is fixed.
class QUICTransportError : public std::runtime_error {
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

// A single-use hand-over of one result, from whichever producer comes first, to one waiter.
template <class T>
class OneShot {
public:
    using Result = std::variant<T, std::exception_ptr>;

    // True when this call settled it.
    bool resolve(Result result) {
        std::function<void(Result)> waiter;
        {
            std::lock_guard lock(mutex_);
            if (stage_ != Stage::waiting) return false;
            if (waiter_) {
                stage_ = Stage::delivered;
                waiter = std::move(waiter_);
                waiter_ = nullptr;
            } else {
                stage_ = Stage::resolved;
                result_.emplace(std::move(result));
                return true;
            }
        }
        waiter(std::move(result));
        return true;
    }
    bool resolveError(std::exception_ptr e) { return resolve(Result(std::in_place_index<1>, std::move(e))); }
    bool resolveValue(T value) { return resolve(Result(std::in_place_index<0>, std::move(value))); }

    bool isSettled() const {
        std::lock_guard lock(mutex_);
        return stage_ != Stage::waiting;
    }

    // The value, or throws the error; a second call throws operation_aborted.
    asio::awaitable<T> value() {
        auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
            [this](auto handler) {
                auto ex = asio::get_associated_executor(handler);
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                auto deliver = [h, ex](Result r) {
                    asio::post(ex, [h, r = std::move(r)]() mutable { std::move(*h)(std::move(r)); });
                };
                std::optional<Result> ready;
                {
                    std::lock_guard lock(mutex_);
                    if (stage_ == Stage::waiting) {
                        waiter_ = deliver;
                        return;
                    }
                    if (stage_ == Stage::resolved) {
                        ready = std::move(result_);
                        result_.reset();
                    } else {
                        ready.emplace(std::in_place_index<1>,
                                      std::make_exception_ptr(std::system_error(asio::error::operation_aborted)));
                    }
                    stage_ = Stage::delivered;
                }
                deliver(std::move(*ready));
            },
            asio::use_awaitable);
        if (result.index() == 1) std::rethrow_exception(std::get<1>(result));
        co_return std::move(std::get<0>(result));
    }

private:
    enum class Stage { waiting, resolved, delivered };
    mutable std::mutex mutex_;
    Stage stage_ = Stage::waiting;
    std::optional<Result> result_;
    std::function<void(Result)> waiter_;
};

}  // namespace velmor::transport::quic
