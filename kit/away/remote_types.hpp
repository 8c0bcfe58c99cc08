#pragma once
// The vocabulary of away dialing: the values the dial engine, the client front, the connect entry point
// and the probe hand each other, the three roles through which the device application and the platform
// plug into a dial, and the table of time limits. Nothing here owns a thread, a socket or a timer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/away/client_reach_info.hpp"
#include "kit/protocol/knock_envelope.hpp"
#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/reach_messages.hpp"
#include "kit/protocol/router_kind.hpp"
#include "kit/reach/voru_service.hpp"

namespace velmor::away {

using protocol::KnockCandidate;
using protocol::ReachAddress;
using protocol::ReachEndpoint;
using protocol::RouterKind;
using Bytes = std::vector<std::uint8_t>;

// How a target is reached; declaration order is the order a report lists the paths it tried.
enum class RemotePath : std::uint8_t { ipv6, routerMapping, punched, lan, stored, relay };
inline constexpr RemotePath allRemotePaths[] = {RemotePath::ipv6,  RemotePath::routerMapping, RemotePath::punched,
                                                RemotePath::lan,   RemotePath::stored,        RemotePath::relay};
std::string_view rawValue(RemotePath path) noexcept;
// Exactly one of the six raw values; nothing otherwise.
std::optional<RemotePath> remotePathFromRaw(std::string_view raw) noexcept;

// One place to try: where the QUIC session goes and where the video flow goes.
struct RemoteTarget {
    RemotePath path;
    ReachEndpoint quic;
    ReachEndpoint video;

    // Without a video endpoint the video flow goes to the QUIC endpoint.
    RemoteTarget(RemotePath path, ReachEndpoint quic, std::optional<ReachEndpoint> video = std::nullopt)
        : path(path), quic(quic), video(video.value_or(quic)) {}
    ReachEndpoint endpoint(KnockCandidate::Kind kind) const { return kind == KnockCandidate::Kind::quic ? quic : video; }
    friend bool operator==(const RemoteTarget&, const RemoteTarget&) = default;
};

// One region of the rendezvous service, resolved.
struct VoruRegion {
    std::string label;
    ReachEndpoint addressA;
    std::optional<ReachEndpoint> addressB;

    // The region's host names, formed by the same rendezvous settings the host uses.
    static std::string hostA(std::string_view label, const reach::VoruServiceSettings& settings) {
        return settings.hostA(label);
    }
    static std::string hostB(std::string_view label, const reach::VoruServiceSettings& settings) {
        return settings.hostB(label);
    }
    friend bool operator==(const VoruRegion&, const VoruRegion&) = default;
};

// The time limits of one away dial.
struct RemoteTimings {
    using Duration = std::chrono::nanoseconds;
    Duration stunWait = std::chrono::seconds(1);
    Duration httpsFallbackAfter = std::chrono::seconds(1);
    Duration storedAfter = std::chrono::milliseconds(1500);
    Duration relayAfterReply = std::chrono::seconds(2);
    Duration relayWithoutReply = std::chrono::seconds(3);
    Duration replyLifetime = std::chrono::seconds(10);
    Duration relayAttempt = std::chrono::seconds(5);
    std::vector<Duration> punchOffsets = {std::chrono::milliseconds(0), std::chrono::milliseconds(50),
                                          std::chrono::milliseconds(150)};
    // How long one HTTPS knock post may take; a post that takes longer counts as failed.
    Duration postLimit = std::chrono::seconds(6);

    // Whole milliseconds; negative parts count as zero, parts below a millisecond are dropped.
    static std::uint64_t millis(Duration duration) noexcept;
};

// What a relay provider hands the dial.
struct RelayAllocation {
    protocol::KnockRelayBlock block;
    ReachEndpoint quic;
    ReachEndpoint video;
    friend bool operator==(const RelayAllocation&, const RelayAllocation&) = default;
};

// The answer of one HTTPS knock post.
struct KnockPostResult {
    enum class Kind : std::uint8_t { reply, noReply, failed };
    Kind kind = Kind::failed;
    Bytes bytes;  // `reply` only
    // The answer's "Date" as Unix milliseconds, when it carried one: tells a device whose clock is off
    // why the host never answered.
    std::optional<std::uint64_t> date;

    static KnockPostResult reply(Bytes bytes) { return {Kind::reply, std::move(bytes), std::nullopt}; }
    static KnockPostResult noReply() { return {Kind::noReply, {}, std::nullopt}; }
    static KnockPostResult failed() { return {Kind::failed, {}, std::nullopt}; }
    friend bool operator==(const KnockPostResult&, const KnockPostResult&) = default;
};

// One datagram received from outside on one of the device's front sockets.
struct RemoteDatagram {
    KnockCandidate::Kind port;
    ReachEndpoint source;
    Bytes bytes;
};

// The device application's source of relays. Never throws; nothing means no relay now.
class RelayProvider {
public:
    virtual ~RelayProvider() = default;
    virtual asio::awaitable<std::optional<RelayAllocation>> allocate() = 0;
};

// Carries a sealed knock to a region of the rendezvous service over HTTPS. Never throws.
class KnockPoster {
public:
    virtual ~KnockPoster() = default;
    virtual asio::awaitable<KnockPostResult> post(Bytes knock, std::string region) = 0;
};

// The device's front sockets as the dial engine sees them.
class RemoteDatagramIO {
public:
    using Receiver = std::function<void(RemoteDatagram)>;
    virtual ~RemoteDatagramIO() = default;
    // The local UDP port of that kind's public socket; 0 when unknown.
    virtual std::uint16_t localPort(KnockCandidate::Kind kind) = 0;
    // Queues a send; its result is not reported.
    virtual void send(Bytes bytes, KnockCandidate::Kind from, const ReachEndpoint& to) = 0;
    // The one handler of datagrams from the rendezvous endpoints; an empty one removes it.
    virtual void setReceiver(Receiver receiver) = 0;
    virtual bool supportsIPv6() const = 0;
};

// Everything one away dial needs.
struct RemoteRequest {
    RemoteRequest(protocol::ReachKey reachKey, ClientReachInfo info, std::vector<VoruRegion> meets,
                  std::vector<ReachAddress> phoneAddresses)
        : reachKey(std::move(reachKey)), info(std::move(info)), meets(std::move(meets)),
          phoneAddresses(std::move(phoneAddresses)) {}

    protocol::ReachKey reachKey;
    ClientReachInfo info;
    std::vector<VoruRegion> meets;
    std::vector<ReachAddress> phoneAddresses;
    std::vector<ReachEndpoint> stored;
    std::shared_ptr<RelayProvider> relay;
    bool relayAtOnce = false;
    std::shared_ptr<KnockPoster> poster;
};

// How a dial ended.
struct RemoteOutcome {
    enum class Kind : std::uint8_t { connected, noReply, blocked, clockSkew, noCandidates, voruUnreachable };
    Kind kind = Kind::noReply;
    std::optional<RemoteTarget> target;  // `connected` only

    static RemoteOutcome connected(RemoteTarget target) { return {Kind::connected, std::move(target)}; }
    static RemoteOutcome of(Kind kind) { return {kind, std::nullopt}; }
    std::string text() const;
    friend bool operator==(const RemoteOutcome&, const RemoteOutcome&) = default;
};

// The summary of one dial, logged once per dial.
struct RemoteReport {
    RemoteOutcome outcome;
    std::map<RemotePath, bool> tried;  // ordered by declaration
    RouterKind phoneRouter = RouterKind::unknown;
    std::optional<RouterKind> macRouter;
    bool gotReply = false;
    int clockSkewCount = 0;
    int knocksSent = 0;

    bool isDirectConnection() const noexcept;
    bool directFailed() const noexcept;
    std::string logLine() const;
    friend bool operator==(const RemoteReport&, const RemoteReport&) = default;
};

}  // namespace velmor::away
