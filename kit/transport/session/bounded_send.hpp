#pragma once
// A send with a deadline: the caller learns within the limit whether the channel took the bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/support/sleep.hpp"
#include "kit/transport/core/transport.hpp"

namespace velmor::transport {

struct BoundedSend {
    // True when the channel took the bytes within `within`; false on a time-out or a failed send. A time-out
    // does not cancel the send: it keeps going and its late outcome is ignored. Never throws, except
    // when the caller itself is cancelled.
    static asio::awaitable<bool> send(std::vector<std::uint8_t> bytes, std::shared_ptr<ByteChannel> channel,
                                      std::chrono::nanoseconds within,
                                      support::Sleep sleep = support::sleepContinuous);
};

}  // namespace velmor::transport
