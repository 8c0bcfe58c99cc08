#pragma once
// Per network the device is on, how often a direct away dial failed in a row; after two, every dial on
// that network goes to the relay at once for a day. A plain value: the owner passes every time in, keeps
// one copy and saves its JSON form between runs. Each entry carries both the uptime and the wall-clock
// time of its last write, and an entry older than a day by either clock is dead, so an entry written
// before a reboot (when the uptime clock restarts) never counts as the previous failure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velmor::away {

struct DirectFailureMemory {
    struct Entry {
        int failures = 1;
        std::optional<std::uint64_t> relayUntil;  // uptime milliseconds
        std::uint64_t updated = 0;                // uptime milliseconds
        std::uint64_t updatedWall = 0;            // Unix milliseconds
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    static constexpr int failuresBeforeRelay = 2;
    static constexpr std::uint64_t relayMillis = 86'400'000;
    static constexpr std::size_t maxEntries = 32;

    std::map<std::string, Entry> entries;

    bool usesRelayAtOnce(const std::string& network, std::uint64_t uptimeMillis, std::uint64_t wallMillis) const;
    void directFailed(const std::string& network, std::uint64_t uptimeMillis, std::uint64_t wallMillis);
    void directSucceeded(const std::string& network);

    // {"entries": {network: {"failures", "relayUntil" (left out when absent), "updated", "updatedWall"}}}.
    std::string encoded() const;
    // Nothing when "entries", or an entry's "failures" or "updated", is missing or of the wrong type. An
    // entry saved without "updatedWall" counts as written long ago.
    static std::optional<DirectFailureMemory> decode(const std::string& json);

    friend bool operator==(const DirectFailureMemory&, const DirectFailureMemory&) = default;

private:
    static bool isLive(const Entry& entry, std::uint64_t now, std::uint64_t wallNow);
    void prune(std::uint64_t now, std::uint64_t wallNow);
};

// When an away dial starts relative to the local attempt.
struct RemoteStart {
    enum class Kind : std::uint8_t { afterLocalSilence, never };
    static constexpr int homeTryMilliseconds = 1500;

    Kind kind = Kind::never;
    int milliseconds = 0;  // `afterLocalSilence`

    static RemoteStart afterLocalSilence(int milliseconds) { return {Kind::afterLocalSilence, milliseconds}; }
    static RemoteStart never() { return {Kind::never, 0}; }
    static RemoteStart decide(bool seenNearby) {
        return seenNearby ? never() : afterLocalSilence(homeTryMilliseconds);
    }
    friend bool operator==(const RemoteStart&, const RemoteStart&) = default;
};

}  // namespace velmor::away
