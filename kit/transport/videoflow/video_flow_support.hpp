#pragma once
// Small pieces both ends of a video flow share: the sockets' error, a one-shot result box that joins a
// callback on one thread with a coroutine waiting on another, and the conversion between our addresses
// and UDP endpoints.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/core/transport.hpp"
#include "kit/transport/videoflow/video_flow_host_core.hpp"

namespace velmor::transport::videoflow {

// Why a video flow socket could not be set up or stopped. Case order is fixed.
class VideoFlowSocketError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        bindFailed,         // the local end could not be bound or used
        addressNotAllowed,  // the peer address fails the address policy, or no endpoint can be made for it
        closed,             // the socket stopped before it was ready, or failed while running
    };

    explicit VideoFlowSocketError(Kind kind) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

    friend bool operator==(const VideoFlowSocketError& a, const VideoFlowSocketError& b) noexcept {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};
std::string_view name(VideoFlowSocketError::Kind kind) noexcept;

// A result that arrives once, possibly before anyone waits for it. Only the first resolve counts; one
// waiter at a time. The waiter resumes on its own executor, never inside resolve().
template <class T>
class VideoFlowOnce {
public:
    using Result = std::variant<T, std::exception_ptr>;

    void resolve(Result result) {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->result) return;
            state_->result = result;
            waiter = std::exchange(state_->waiter, nullptr);
        }
        if (waiter) waiter->complete(std::move(result));
    }
    void resolve(T value) { resolve(Result(std::in_place_index<0>, std::move(value))); }
    void fail(std::exception_ptr error) { resolve(Result(std::in_place_index<1>, std::move(error))); }

    // The value of the first result, or its error thrown.
    asio::awaitable<T> wait() {
        Result result = co_await asyncWait(state_, asio::use_awaitable);
        if (result.index() == 1) std::rethrow_exception(std::get<1>(result));
        co_return std::get<0>(std::move(result));
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(Result result) = 0;
    };
    template <class Handler>
    struct HandlerWaiter final : Waiter {
        explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
        void complete(Result result) override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
        }
        Handler handler;
    };
    struct State {
        std::mutex mutex;
        std::optional<Result> result;
        std::shared_ptr<Waiter> waiter;
    };

    // Kept out of the coroutine body: the initiation's captures must not live in a co_await expression.
    template <class Token>
    static auto asyncWait(std::shared_ptr<State> state, Token&& token) {
        return asio::async_initiate<Token, void(Result)>(Initiation{std::move(state)}, token);
    }
    struct Initiation {
        std::shared_ptr<State> state;
        template <class Handler>
        void operator()(Handler handler) const {
            auto waiter = std::make_shared<HandlerWaiter<Handler>>(std::move(handler));
            std::optional<Result> ready;
            {
                std::lock_guard lock(state->mutex);
                if (state->result) {
                    ready = state->result;
                } else {
                    state->waiter = waiter;
                }
            }
            if (ready) waiter->complete(std::move(*ready));
        }
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Conversions between our addresses and UDP endpoints.
struct VideoFlowEndpoint {
    // Nothing for port 0, and for a link-local IPv6 address without an interface; a link-local address is
    // scoped to the interface, any other address is used without one.
    static std::optional<asio::ip::udp::endpoint> endpoint(const IPAddress& address, std::uint16_t port,
                                                           const std::optional<NetworkInterface>& interface);
    // The endpoint's address; an IPv4-mapped IPv6 address stays IPv6 and a scope is dropped.
    static IPAddress address(const asio::ip::udp::endpoint& endpoint);
};

// The endpoint with an IPv4-mapped IPv6 address turned into IPv4.
asio::ip::udp::endpoint unmappedEndpoint(const asio::ip::udp::endpoint& endpoint);

}  // namespace velmor::transport::videoflow
