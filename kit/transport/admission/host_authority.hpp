#pragma once
// The one host-wide actor that decides which connections may run a handshake and which authenticated
// sessions may go live: handshake limits in total, per source and per shared IPv6 /64 with eviction of
// stale handshakes, rationed take-overs, spare places for recent sign-ins, the live-session limit with
// replacement, and revocation. It also holds the paired-device and pairing-token stores.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kit/support/clocks.hpp"
#include "kit/transport/admission/connection_slots.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "kit/transport/admission/take_over_ration.hpp"

namespace velmor::transport {

// What the authority needs of a host session. Every call returns without waiting for the session to end.
class HostAuthoritySession {
public:
    virtual ~HostAuthoritySession() = default;
    // True when the session is gone or was just pushed out (it is waiting for its hello or credentials);
    // false when it is verifying or authenticated.
    virtual asio::awaitable<bool> evictIfStillWaiting() = 0;
    virtual void pairingRevoked() = 0;
    virtual void replacedByAnotherClient() = 0;
};

// The handshake and live-session limits of a host authority, with the host's defaults.
struct HostAuthorityLimits {
    int maxHandshakes = 8;
    int maxHandshakesPerSource = 4;
    int maxHandshakesPerPrefix = 6;
    support::ContinuousClock::duration minEvictionAge = std::chrono::milliseconds(250);
    support::ContinuousClock::duration takeOverCooldown = std::chrono::seconds(4);
    int takeOversPerSharedPrefix = 8;
    support::ContinuousClock::duration signedInGrace = std::chrono::seconds(1800);
    int maxLiveSessions = 3;
};

class HostAuthority {
public:
    using Clock = support::ContinuousClock;

    using Limits = HostAuthorityLimits;

    enum class Registration : std::uint8_t { admitted, notPaired, replaced, tooManyDevices };

    HostAuthority(asio::any_io_executor executor, std::shared_ptr<PairedDeviceStore> devices,
                  std::shared_ptr<PairingTokenStore> tokens, Limits limits = {},
                  std::function<Clock::time_point()> clock = Clock::now);

    const std::shared_ptr<PairingTokenStore>& tokens() const noexcept { return tokens_; }
    const std::shared_ptr<PairedDeviceStore>& devices() const noexcept { return devices_; }
    // The limits as bounded on creation.
    const Limits& limits() const noexcept { return limits_; }

    asio::awaitable<int> handshakeCount();
    asio::awaitable<int> liveCount();
    // Removes the device from the store and closes its sessions; answers the store's removal unchanged.
    asio::awaitable<DeviceRemoval> revoke(DeviceID device);
    // Admits a new handshake (possibly by evicting a stale one) or refuses it.
    asio::awaitable<bool> beginHandshake(std::shared_ptr<HostAuthoritySession> session, IPAddress from);
    asio::awaitable<void> handshakeSaidHello(const HostAuthoritySession* session);
    asio::awaitable<Registration> registerSession(std::shared_ptr<HostAuthoritySession> session, DeviceID device,
                                                  bool shares);
    // Whether one more live session of the device would fit; changes nothing.
    asio::awaitable<bool> hasRoom(DeviceID device, bool shares);
    asio::awaitable<bool> hasAdmittedSession(DeviceID device);
    // Whether the session lost its live entry while the device has an admitted session.
    asio::awaitable<bool> hasReplaced(const HostAuthoritySession* session, DeviceID device);
    // Forgets the session, pending or live; an unknown session is ignored.
    asio::awaitable<void> unregister(const HostAuthoritySession* session);

private:
    struct Pending {
        std::shared_ptr<HostAuthoritySession> session;
        ConnectionSource source;
        Clock::time_point started;
        bool isProtected = false;
        bool hasSaidHello = false;
        bool isBeingEvicted = false;
    };
    struct Live {
        DeviceID device;
        std::shared_ptr<HostAuthoritySession> session;
        bool shares = false;
        bool isAdmitted = false;
    };

    asio::awaitable<bool> admit(std::shared_ptr<HostAuthoritySession> session, IPAddress from);
    asio::awaitable<Registration> registerBody(std::shared_ptr<HostAuthoritySession> session, DeviceID device,
                                               bool shares);
    asio::awaitable<DeviceRemoval> revokeBody(DeviceID device);
    bool takeSparePlace(const std::shared_ptr<HostAuthoritySession>& session, const ConnectionSource& source,
                        Clock::time_point now);
    std::optional<std::size_t> evictionCandidate(const ConnectionSource& newcomer, SourceTally::Room room,
                                                 const SourceTally& tally, Clock::time_point now) const;
    SourceTally handshakeTally() const;
    std::optional<SourceTally::Room> fullRoom(const ConnectionSource& source, const SourceTally& tally) const;
    bool hasRoomNow(const DeviceID& device, bool shares) const;
    Pending* pendingFor(const HostAuthoritySession* session);
    Live* liveFor(const HostAuthoritySession* session);

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<PairedDeviceStore> devices_;
    std::shared_ptr<PairingTokenStore> tokens_;
    Limits limits_;
    std::function<Clock::time_point()> clock_;
    TakeOverRation ration_;
    // Kept in admission order, so that a full tie among eviction candidates picks the first one admitted.
    std::vector<Pending> handshaking_;
    std::vector<Pending> spare_;
    std::vector<Live> live_;
};

}  // namespace velmor::transport
