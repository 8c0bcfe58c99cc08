#pragma once
// Small helpers shared by the session, pairing, connection and reach code: constant-time comparison,
// secure random bytes, strict unpadded base64url, cutting text to a byte budget, the default clocks and
// a one-way switch readable from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::transport {

struct ConstantTime {
    // False at once when the lengths differ (a length is not secret); otherwise every byte is visited.
    static bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
};

struct RandomBytes {
    // From the system's secure generator; throws support::Error rather than return weak bytes.
    static std::vector<std::uint8_t> make(std::size_t count);
};

// The base64url text of pairing links and service requests: no padding, and only the one canonical
// spelling of each byte string is accepted.
struct Base64URL {
    static std::string encode(std::span<const std::uint8_t> bytes);
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
};

// The longest prefix of whole user-perceived characters whose UTF-8 form fits in `maxBytes`.
std::string truncatedToUTF8Bytes(std::string_view text, std::size_t maxBytes);

using MonotonicMicros = std::function<std::uint64_t()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The default clocks of components that take a clock as a parameter.
struct TransportClock {
    // Uptime (CLOCK_MONOTONIC) in whole microseconds, the clock of ping and media stamps.
    static std::uint64_t monotonicMicros() noexcept;
    static std::chrono::system_clock::time_point wall() noexcept { return std::chrono::system_clock::now(); }
};

// A flag that its owner turns on once and never off; any thread may read it.
class BacklogSwitch {
public:
    void turnOn() noexcept { on_.store(true, std::memory_order_release); }
    bool discarded() const noexcept { return on_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> on_{false};
};

}  // namespace velmor::transport
