#pragma once
// The entry point a device application calls to reach a paired host from away and end with a live,
// authenticated connection: it opens a client front, lets the dial engine reflect, knock, punch and race
// through it, and for each list of targets the engine wants tried runs a real QUIC connection and session
// handshake through the front's loopback port. One line per dial goes to the log, category "away".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/away/client_front.hpp"
#include "kit/away/remote_dialer.hpp"
#include "kit/away/remote_types.hpp"
#include "kit/reach/voru_service.hpp"
#include "kit/wiring/client_connection.hpp"
#include "kit/wiring/local_addresses.hpp"

namespace velmor::away {

using transport::wiring::ClientConnection;
using transport::wiring::ClientConnectionConfiguration;

// A successful dial: the connection, what its handshake established, the front that carries it (the
// caller owns it now and stops it when the connection ends) and the target that won.
struct RemoteConnection {
    std::shared_ptr<ClientConnection> connection;
    ClientConnection::Established established;
    std::shared_ptr<ClientFront> front;
    RemoteTarget target;

    RemotePath path() const noexcept { return target.path; }
};

struct RemoteDialResult {
    std::optional<RemoteConnection> connection;
    RemoteReport report;
};

struct RemoteConnect {
    // Never throws. Runs on the awaiting coroutine's executor (a strand of its own is made from it).
    static asio::awaitable<RemoteDialResult> dial(RemoteRequest request, ClientConnection::Credentials credentials,
                                                  transport::CertificateFingerprint fingerprint,
                                                  transport::ClientIdentity identity,
                                                  ClientConnectionConfiguration configuration,
                                                  RemoteTimings timings = {},
                                                  ClientFront::Configuration front = ClientFront::Configuration());

    // The regions whose address A resolves (address B when it does too), in label order; an empty list
    // when the lookups take longer than `limit`, even if some had resolved.
    static asio::awaitable<std::vector<VoruRegion>> resolveMeets(
        std::vector<std::string> labels, std::chrono::nanoseconds limit, reach::VoruServiceSettings settings,
        reach::VoruHTTPS::Resolver resolver = reach::VoruHTTPS::systemResolve);

    // The device's usable addresses (IPv4 but 127/8 and 169.254/16, global unicast IPv6), each once, in
    // interface order; of the named interface only when one is given.
    static std::vector<ReachAddress> phoneAddresses(
        const std::optional<std::string>& interface = std::nullopt,
        const transport::wiring::InterfaceList& list = transport::wiring::LocalAddresses::system);

    // Adds the reach capability to a device's version text unless it is there.
    static std::string announcingReach(const std::string& appVersion);
};

}  // namespace velmor::away
