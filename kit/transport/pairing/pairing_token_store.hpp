#pragma once
// The short-lived, single-use tokens a device must present to pair: one link token (for a pairing link
// or QR code) and one typed token (derived from a typed pairing code), each compared in constant time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/protocol/pairing_messages.hpp"
#include "kit/support/clocks.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::transport {

// A token and when it stops being accepted, as a date to show. Prints only as "PairingToken(redacted)".
struct PairingToken {
    std::vector<std::uint8_t> bytes;
    std::chrono::system_clock::time_point expiresAt;

    std::string description() const { return "PairingToken(redacted)"; }
    friend bool operator==(const PairingToken&, const PairingToken&) = default;
};
std::ostream& operator<<(std::ostream& out, const PairingToken& token);

// What the store needs of the typed pairing window that registered a typed token: a shared reference
// it hands back on a successful spend, and a way to cancel the window.
class TypedTokenOwner {
public:
    virtual ~TypedTokenOwner() = default;
    // Ends the window as cancelled, or answers a pending owner question as a decline.
    virtual asio::awaitable<void> cancel() = 0;
};

// Thread-safe; every operation is one step under the store's lock (cancelAll finishes the window's
// cancellation afterwards, outside it). A token's lifetime runs on the continuous clock, so setting the
// wall clock back or forward neither stretches nor cuts it; the wall clock only dates its expiry for
// showing.
class PairingTokenStore {
public:
    using ElapsedClock = std::function<support::ContinuousClock::time_point()>;

    enum class Outcome : std::uint8_t { accepted, notActive, expired, mismatch };
    enum class TypedTokenState : std::uint8_t { usable, spent, gone };

    struct Numbered {
        PairingToken token;
        std::uint64_t serial;
    };
    struct Spent {
        Outcome outcome;
        std::shared_ptr<TypedTokenOwner> typedOwner;  // set only for an accepted typed token
    };

    static constexpr std::chrono::seconds defaultLifetime{300};

    explicit PairingTokenStore(std::chrono::duration<double> lifetime = defaultLifetime,
                               WallClock now = TransportClock::wall,
                               ElapsedClock elapsed = support::ContinuousClock::now);

    PairingToken create();
    // A new link token from 16 fresh random bytes, replacing the previous one.
    Numbered createNumbered();
    std::uint64_t createTyped(std::vector<std::uint8_t> bytes, std::shared_ptr<TypedTokenOwner> owner);
    std::optional<std::uint64_t> typedSerial() const;
    TypedTokenState typedState(std::uint64_t serial) const;
    void cancelTyped(std::uint64_t serial);
    std::optional<std::uint64_t> activeSerial() const;
    bool hasActiveToken() const;
    void cancel();
    // Drops the link token only when it is still the one with this serial: a newer link stays.
    void cancel(std::uint64_t serial);
    asio::awaitable<void> cancelAll();

    // Checks presented bytes against both tokens without changing anything.
    Outcome validate(std::span<const std::uint8_t> presented) const;
    Outcome consume(std::span<const std::uint8_t> presented) { return spend(presented).outcome; }
    // Checks and uses up the matching token (an accepted typed token is marked spent and its owner given).
    Spent spend(std::span<const std::uint8_t> presented);

    std::chrono::duration<double> lifetime() const noexcept { return lifetime_; }

private:
    using Deadline = support::ContinuousClock::time_point;
    struct LinkToken {
        PairingToken token;
        Deadline deadline;
    };
    struct TypedToken {
        PairingToken token;
        Deadline deadline;
        std::uint64_t serial;
        std::shared_ptr<TypedTokenOwner> owner;
        bool spent = false;
    };

    bool isLive(Deadline deadline) const { return elapsed_() < deadline; }
    Outcome checkLink(std::span<const std::uint8_t> presented) const;
    Outcome checkTyped(std::span<const std::uint8_t> presented) const;
    // A new token's shown expiry and its deadline.
    std::pair<std::chrono::system_clock::time_point, Deadline> expiryFromNow() const;

    const std::chrono::duration<double> lifetime_;
    const WallClock now_;
    const ElapsedClock elapsed_;
    mutable std::mutex mutex_;
    std::optional<LinkToken> active_;
    std::uint64_t created_ = 0;
    std::optional<TypedToken> typed_;
    std::uint64_t typedCreated_ = 0;
};

// The pairing response status a device is sent for an outcome.
protocol::PairResponse::Status status(PairingTokenStore::Outcome outcome) noexcept;
std::string_view name(PairingTokenStore::Outcome outcome) noexcept;

}  // namespace velmor::transport
