#pragma once
// Small pieces both ends of a video flow share: the sockets' error and the conversion between our
// addresses and UDP endpoints.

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
#include "kit/transport/core/udp_endpoint.hpp"
#include "kit/transport/videoflow/video_flow_host_core.hpp"
#include "kit/support/error.hpp"

namespace velmor::transport::videoflow {

// Why a video flow socket could not be set up or stopped. Case order is fixed.
class VideoFlowSocketError : public support::Error {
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

// Conversions between our addresses and UDP endpoints.
struct VideoFlowEndpoint {
    // Nothing for port 0, and for a link-local IPv6 address without an interface; a link-local address is
    // scoped to the interface, any other address is used without one.
    static std::optional<asio::ip::udp::endpoint> endpoint(const IPAddress& address, std::uint16_t port,
                                                           const std::optional<NetworkInterface>& interface);
    // The endpoint's address; an IPv4-mapped IPv6 address stays IPv6 and a scope is dropped.
    static IPAddress address(const asio::ip::udp::endpoint& endpoint);
};

}  // namespace velmor::transport::videoflow
