#pragma once
// Small steps the streaming session's files share.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/streaming/display_choice.hpp"
#include "kit/support/error.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/video/annex_b.hpp"

namespace velmor::hoststreaming {

inline std::uint16_t clamp16(std::int64_t value) {
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
}

// What the encoder of a capture of that size and rate takes, for devices that all decode `codecs`.
inline CaptureSettings encoderSettings(int width, int height, int framesPerSecond, protocol::VideoCodecSet codecs) {
    auto order = video::VideoCodecChoice::order(codecs);
    CaptureSettings settings;
    settings.codec = order.empty() ? protocol::VideoCodec::h264 : order.front();
    if (order.size() > 1) settings.fallbackCodec = order[1];
    settings.width = width;
    settings.height = height;
    settings.framesPerSecond = framesPerSecond;
    return settings;
}

// Whether the running coroutine's task has been cancelled.
inline asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// A call to one device or to the capture whose failure changes nothing for the others (a device that went
// away meanwhile, a connection already closing): its result, or nothing when it failed.
template <class T>
asio::awaitable<std::optional<T>> bestEffort(asio::awaitable<T> call) {
    try {
        co_return co_await std::move(call);
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
    co_return std::nullopt;
}

// Whether the call went through.
inline asio::awaitable<bool> bestEffort(asio::awaitable<void> call) {
    try {
        co_await std::move(call);
        co_return true;
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
    co_return false;
}

// The next item of a stream, or nothing once the stream has finished, failed or the wait was cancelled: the
// reading loop then ends.
template <class T>
asio::awaitable<std::optional<T>> nextOrEnd(support::EventStream<T>& stream) {
    auto item = co_await bestEffort(stream.asyncNext(asio::use_awaitable));
    co_return item ? std::move(*item) : std::nullopt;
}

}  // namespace velmor::hoststreaming
