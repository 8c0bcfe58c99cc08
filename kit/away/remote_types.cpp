/*
 * Turns a dial's values into the fixed words used in logs and answers simple questions about a
 * finished report. The path names are the base: the reverse lookup, the outcome text and the log
 * line all go through them, so one spelling holds everywhere. Nothing here keeps state.
 */
#include "kit/away/remote_types.hpp"

#include <algorithm>

namespace velmor::away {

std::string_view rawValue(RemotePath path) noexcept {
    switch (path) {
        case RemotePath::ipv6: return "ipv6";
        case RemotePath::routerMapping: return "routerMapping";
        case RemotePath::punched: return "punched";
        case RemotePath::lan: return "lan";
        case RemotePath::stored: return "stored";
        case RemotePath::relay: return "relay";
    }
    // Reached only by a value outside the enum, so the function returns a name for every input.
    return "relay";
}

// Searches the table through rawValue, so both directions cannot drift apart. Matching is exact
// and case-sensitive, and a path missing from the table would never be found.
std::optional<RemotePath> remotePathFromRaw(std::string_view raw) noexcept {
    for (const RemotePath path : allRemotePaths) {
        if (rawValue(path) == raw) return path;
    }
    return std::nullopt;
}

std::uint64_t RemoteTimings::millis(Duration duration) noexcept {
    // Without this a negative count would wrap to a huge unsigned number; 1.9 ms gives 1.
    if (duration.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

std::string RemoteOutcome::text() const {
    switch (kind) {
        case Kind::connected: return "connected(" + std::string(target ? rawValue(target->path) : "") + ")";
        case Kind::noReply: return "noReply";
        case Kind::blocked: return "blocked";
        case Kind::clockSkew: return "clockSkew";
        case Kind::noCandidates: return "noCandidates";
        case Kind::voruUnreachable: return "voruUnreachable";
    }
    return "noReply";
}

bool RemoteReport::isDirectConnection() const noexcept {
    return outcome.kind == RemoteOutcome::Kind::connected && outcome.target && outcome.target->path != RemotePath::relay;
}

// A connection over the relay after a reply counts as a direct failure; a dial without a reply
// does not.
bool RemoteReport::directFailed() const noexcept { return gotReply && !isDirectConnection(); }

std::string RemoteReport::logLine() const {
    std::string line = "outcome=" + outcome.text();
    line += " knocks=" + std::to_string(knocksSent);
    line += std::string(" reply=") + (gotReply ? "true" : "false");
    line += " phoneRouter=" + std::string(protocol::name(phoneRouter));
    line += " macRouter=" + std::string(macRouter ? protocol::name(*macRouter) : "none");
    line += " skew=" + std::to_string(clockSkewCount);
    line += " tried=[";
    bool first = true;
    for (const auto& [path, ok] : tried) {
        if (!first) line += ",";
        first = false;
        line += std::string(rawValue(path)) + "=" + (ok ? "ok" : "no");
    }
    line += "]";
    return line;
}

}  // namespace velmor::away
