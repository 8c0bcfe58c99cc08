#pragma once
// The settings every host connection is made with, apart from the connection itself, so that the server's
// configuration and the programs that fill it in need not see the connection's machinery.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kit/support/clocks.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/session/host_configuration.hpp"
#include "kit/video/video_sender_core.hpp"

namespace velmor::transport::wiring {

// Replaces every datagram the video sender emits by the datagrams it returns.
using DatagramPath = std::function<std::vector<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

// The settings of every host connection.
struct HostConnectionConfiguration {
    explicit HostConnectionConfiguration(HostConfiguration session) : session(std::move(session)) {}

    HostConfiguration session;  // also sizes the connection's streams and text budget
    video::VideoSenderConfiguration video;
    bool isVideoEnabled = true;
    std::uint16_t videoPort = 0;  // 0: the system chooses
    std::optional<IPAddress> videoLocalAddress;
    std::chrono::nanoseconds videoPeerTimeout = std::chrono::seconds(2);
    DatagramPath datagramPath;
    // The clock the video socket judges its peer's freshness by (the video flow's clock); none is the
    // continuous clock.
    std::function<support::ContinuousClock::time_point()> videoClock;
};

}  // namespace velmor::transport::wiring
