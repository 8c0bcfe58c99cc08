#pragma once
// The host side of one typed pairing code, from the moment the owner asks for a code until a device
// pairs, the owner refuses, or the code is abandoned. It lends the code's token to the token store,
// answers the pairing knocks the front door passes in, hands out the gates through which one host
// session pairs, asks the owner to confirm the device, counts wrong codes, and ends with one Ending that
// it publishes last on its status stream.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/pairing_knock.hpp"
#include "kit/protocol/typed_pairing.hpp"
#include "kit/protocol/typed_pairing_code.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/owned_tasks.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/pairing/pairing_front_socket.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/transport/pairing/typed_pairing_gate.hpp"

namespace velmor::transport {

// The settings of a typed pairing window; the defaults are the ones the host uses.
struct TypedPairingWindowConfiguration {
    std::chrono::nanoseconds lifetime = std::chrono::seconds(300);             // then codes stop: expired
    std::chrono::nanoseconds confirmationTimeout = std::chrono::seconds(60);  // per owner question
    int failureLimit = 10;                                                     // wrong codes
    int nonceCacheSize = 128;                                                  // knock nonces kept
    double bucketBurst = 10.0;                                                 // accepted knocks
    double bucketPerSecond = 0.5;
    std::uint64_t clockWindowMillis = 120'000;  // knock time against the Mac's clock
    // Device candidates admitted without the home-LAN rule; by default the globally routable ones.
    std::function<bool(const protocol::TypedPairing::Endpoint&)> admissible =
        [](const protocol::TypedPairing::Endpoint& e) { return e.isGlobalUnicast(); };
    WallClock now = TransportClock::wall;                           // knock times
    MonotonicMicros monotonicMicros = TransportClock::monotonicMicros;  // the token bucket
    support::Sleep sleep = support::sleepContinuous;                // both timers
    // Whether a refused peer, by its app-version text, is told declinedByOwner.
    std::function<bool(const std::string&)> peerTakesDecline = [](const std::string&) { return false; };
};

class TypedPairingWindow final : public SessionPairingWindow,
                                 public std::enable_shared_from_this<TypedPairingWindow> {
public:
    using Configuration = TypedPairingWindowConfiguration;

    using Ending = TypedPairingEnding;

    struct Status {
        enum class Kind : std::uint8_t { awaitingOwner, closed, open };
        Kind kind = Kind::open;
        std::string deviceName;                                    // awaitingOwner
        TypedPairingRoute route = TypedPairingRoute::localNetwork;  // awaitingOwner
        std::optional<Ending> ending;                              // closed

        static Status open() { return {}; }
        static Status awaitingOwner(std::string deviceName, TypedPairingRoute route) {
            return {Kind::awaitingOwner, std::move(deviceName), route, std::nullopt};
        }
        static Status closed(Ending ending) { return {Kind::closed, {}, TypedPairingRoute::localNetwork, ending}; }
        friend bool operator==(const Status&, const Status&) = default;
    };

    // Knocks (for ignoredCandidates: candidate endpoints) dropped, by reason.
    struct DroppedKnocks {
        std::int64_t malformed = 0;
        std::int64_t noLiveCode = 0;
        std::int64_t routeTag = 0;
        std::int64_t replay = 0;
        std::int64_t rate = 0;
        std::int64_t seal = 0;
        std::int64_t clock = 0;
        std::int64_t parse = 0;
        std::int64_t notAdmitted = 0;
        std::int64_t ignoredCandidates = 0;
        friend bool operator==(const DroppedKnocks&, const DroppedKnocks&) = default;
    };

    // Makes the window, registers its typed token, begins pairing on the socket and starts the lifetime
    // timer. The window runs on a strand of the executor. Never fails.
    static asio::awaitable<std::shared_ptr<TypedPairingWindow>> open(
        asio::any_io_executor executor, protocol::TypedPairingCode code, std::shared_ptr<PairingTokenStore> tokens,
        std::shared_ptr<PairingFrontSocket> socket, CertificateFingerprint fingerprint, std::string macName,
        Configuration configuration = {});

    ~TypedPairingWindow() override;

    const protocol::TypedPairingCode& code() const noexcept { return code_; }
    const protocol::TypedPairingKeys& keys() const noexcept { return keys_; }
    // Keeps the newest 8 statuses; `closed` is always the last. One consumer.
    support::EventStream<Status> status() const { return status_; }

    // Snapshots, safe from any thread.
    DroppedKnocks dropped() const;
    int failures() const;
    std::optional<Ending> ending() const;
    std::uint64_t tokenSerial() const;
    bool isAskingOwner() const;

    // A gate for a session relayed from a peer the front door admitted.
    TypedPairingGate gate(PairingAdmissionID admission);
    TypedPairingGate localGate() override;

    // The owner's answer to the pending question.
    asio::awaitable<void> answer(bool pair);
    // A pending question is answered as a refusal; otherwise the window closes cancelled.
    asio::awaitable<void> cancel() override;
    // Closes the window expired; a pairing the owner is deciding or has accepted completes first.
    asio::awaitable<void> stopTakingCodes();

    // One knock datagram from the front door: the sealed reply, or nothing when the knock is dropped.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> handleKnock(std::vector<std::uint8_t> datagram);

    asio::awaitable<void> recordWrongCode() override;
    asio::awaitable<bool> confirm(GateKey key, std::optional<PairingAdmissionID> admission, TypedPairingRoute route,
                                  std::string deviceName) override;
    asio::awaitable<void> peerLeft(GateKey key) override;
    asio::awaitable<void> settled(GateKey key, bool stored) override;
    protocol::PairResponse::Status declineStatus(const std::string& peerAppVersion) const override;

    // Ends the window with the ending, once; with a question pending or a device being stored, the window
    // only stops taking codes and that pairing's own outcome ends it.
    asio::awaitable<void> close(Ending ending);

    // Whether a device candidate is let in: `admissible` endpoints, and otherwise a home-LAN IPv4 address
    // in the /24 of one of the Mac's home-LAN addresses, not the Mac's own, not .0 or .255.
    static bool admits(const protocol::TypedPairing::Endpoint& endpoint,
                       const std::vector<protocol::ReachEndpoint>& macLAN,
                       const std::function<bool(const protocol::TypedPairing::Endpoint&)>& admissible);
    // 10/8, 172.16/12 or 192.168/16.
    static bool isHomeLAN(const protocol::ReachAddress& address) noexcept;

private:
    struct Waiter {
        GateKey key;
        std::optional<PairingAdmissionID> admission;
        support::EventStream<bool> answer;
        std::shared_ptr<asio::cancellation_signal> timer;
    };
    struct Storing {
        GateKey key;
        std::optional<PairingAdmissionID> admission;
    };
    struct Bucket {
        double level = 0;
        std::uint64_t at = 0;
    };

    TypedPairingWindow(asio::any_io_executor executor, protocol::TypedPairingCode code,
                       std::shared_ptr<PairingTokenStore> tokens, std::shared_ptr<PairingFrontSocket> socket,
                       CertificateFingerprint fingerprint, std::string macName, Configuration configuration);

    asio::awaitable<void> start();
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> knock(std::vector<std::uint8_t> datagram);
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> admitAndReply(protocol::PairingKnock::Body body,
                                                                           protocol::PairingKnock::Nonce inReplyTo,
                                                                           std::uint64_t nowMillis);
    asio::awaitable<bool> ask(GateKey key, std::optional<PairingAdmissionID> admission, TypedPairingRoute route,
                              std::string deviceName);
    asio::awaitable<void> resolve(Ending ending);
    asio::awaitable<void> finish(Ending ending);
    void count(std::int64_t DroppedKnocks::*counter, std::int64_t n = 1);
    std::shared_ptr<asio::cancellation_signal> startTimer(std::chrono::nanoseconds after,
                                                          std::function<asio::awaitable<void>()> then);
    // Returns once the timers have ended, when the window has; at once otherwise.
    asio::awaitable<void> timersEnded();
    std::uint64_t nowMillis() const;

    asio::strand<asio::any_io_executor> strand_;
    const protocol::TypedPairingCode code_;
    const protocol::TypedPairingKeys keys_;
    support::EventStream<Status> status_;
    const Configuration configuration_;
    const std::shared_ptr<PairingTokenStore> tokens_;
    const std::shared_ptr<PairingFrontSocket> socket_;
    const CertificateFingerprint fingerprint_;
    const std::string macName_;

    // Changed only on the strand; the fields readers see from outside are also written under viewMutex_.
    mutable std::mutex viewMutex_;
    DroppedKnocks dropped_;
    int failures_ = 0;
    std::optional<Ending> ending_;
    std::uint64_t serial_ = 0;
    std::optional<Waiter> waiter_;

    std::chrono::system_clock::time_point tokenExpiresAt_;
    bool accepting_ = false;
    bool socketHeld_ = false;
    std::deque<protocol::PairingKnock::Nonce> nonces_;
    Bucket bucket_;
    std::optional<Storing> storing_;
    std::shared_ptr<asio::cancellation_signal> lifetimeTimer_;
    support::OwnedTasks endings_;  // an end a knock found due; closing waits for it
    support::OwnedTasks timers_;   // the lifetime and question timers; closing an ended window waits for them
    std::vector<GateKey> departed_;
};

}  // namespace velmor::transport
