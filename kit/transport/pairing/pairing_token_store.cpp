/*
 * Holds at most one link token and one typed token, and judges presented bytes against both.
 * Creating a token replaces the former one of its sort and gives it a new serial, by which later
 * calls can tell whether it is still the current one. Accepting a link token removes it, while an
 * accepted typed token stays marked as spent so that its state can still be asked for. One mutex
 * covers both tokens and their counters, and it is released before a typed token's owner is
 * awaited.
 */
#include "kit/transport/pairing/pairing_token_store.hpp"

#include <algorithm>
#include <ostream>

namespace velmor::transport {

namespace {

using Outcome = PairingTokenStore::Outcome;

// From weakest to strongest: notActive, expired, mismatch, accepted.
int strength(Outcome o) noexcept {
    switch (o) {
    case Outcome::notActive: return 0;
    case Outcome::expired: return 1;
    case Outcome::mismatch: return 2;
    case Outcome::accepted: return 3;
    }
    return 0;
}

// Used to merge the verdicts on both tokens: an expired link token and a live typed token with
// other bytes give mismatch. Equal strength means the same outcome, so a tie needs no rule.
Outcome stronger(Outcome a, Outcome b) noexcept { return strength(a) >= strength(b) ? a : b; }

}  // namespace

std::ostream& operator<<(std::ostream& out, const PairingToken& token) { return out << token.description(); }

PairingTokenStore::PairingTokenStore(std::chrono::duration<double> lifetime, WallClock now, ElapsedClock elapsed)
    : lifetime_(lifetime), now_(std::move(now)), elapsed_(std::move(elapsed)) {}

// Measures one lifetime on two clocks. The wall time goes into the token, while the store's own
// liveness tests use the deadline. The casts are needed because a duration in double does not
// convert implicitly to whole clock ticks.
std::pair<std::chrono::system_clock::time_point, PairingTokenStore::Deadline> PairingTokenStore::expiryFromNow() const {
    return {now_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime_),
            elapsed_() + std::chrono::duration_cast<support::ContinuousClock::duration>(lifetime_)};
}

PairingToken PairingTokenStore::create() { return createNumbered().token; }

PairingTokenStore::Numbered PairingTokenStore::createNumbered() {
    // Made before the lock and before any change, so a throwing generator leaves the current token
    // in place.
    auto bytes = RandomBytes::make(16);
    std::lock_guard lock(mutex_);
    const auto [expiresAt, deadline] = expiryFromNow();
    active_ = LinkToken{PairingToken{std::move(bytes), expiresAt}, deadline};
    // The counter doubles as the active token's serial, so it must advance with each replacement.
    // After tokens 4 and 5 are created, cancel(4) finds 5 and does nothing.
    ++created_;
    return {active_->token, created_};
}

std::uint64_t PairingTokenStore::createTyped(std::vector<std::uint8_t> bytes, std::shared_ptr<TypedTokenOwner> owner) {
    std::lock_guard lock(mutex_);
    ++typedCreated_;
    const auto [expiresAt, deadline] = expiryFromNow();
    // Replaces the former typed token and drops the reference to its owner without calling the
    // owner's cancel().
    typed_ = TypedToken{PairingToken{std::move(bytes), expiresAt}, deadline, typedCreated_, std::move(owner), false};
    return typedCreated_;
}

std::optional<std::uint64_t> PairingTokenStore::typedSerial() const {
    std::lock_guard lock(mutex_);
    if (typed_ && !typed_->spent && isLive(typed_->deadline)) return typed_->serial;
    return std::nullopt;
}

PairingTokenStore::TypedTokenState PairingTokenStore::typedState(std::uint64_t serial) const {
    std::lock_guard lock(mutex_);
    if (!typed_ || typed_->serial != serial) return TypedTokenState::gone;
    // Tested before the deadline, so a spent token still reports spent once its lifetime is over;
    // gone covers replaced, cancelled and expired tokens.
    if (typed_->spent) return TypedTokenState::spent;
    return isLive(typed_->deadline) ? TypedTokenState::usable : TypedTokenState::gone;
}

void PairingTokenStore::cancelTyped(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    // Also removes a spent token, after which typedState reports gone for its serial.
    if (typed_ && typed_->serial == serial) typed_.reset();
}

std::optional<std::uint64_t> PairingTokenStore::activeSerial() const {
    std::lock_guard lock(mutex_);
    if (active_ && isLive(active_->deadline)) return created_;
    return std::nullopt;
}

bool PairingTokenStore::hasActiveToken() const {
    std::lock_guard lock(mutex_);
    return active_ && isLive(active_->deadline);
}

void PairingTokenStore::cancel() {
    std::lock_guard lock(mutex_);
    active_.reset();
}

void PairingTokenStore::cancel(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    if (active_ && created_ == serial) active_.reset();
}

asio::awaitable<void> PairingTokenStore::cancelAll() {
    std::shared_ptr<TypedTokenOwner> owner;
    {
        std::lock_guard lock(mutex_);
        active_.reset();
        // The owner is taken out under the lock but awaited after it. Holding the mutex across
        // co_await would block an owner that calls back into the store, and the coroutine might
        // resume on another thread, which may not unlock it.
        if (typed_) owner = std::move(typed_->owner);
        typed_.reset();
    }
    if (owner) co_await owner->cancel();
}

// The caller must hold mutex_, here and in checkTyped. Bytes are compared only while the token is
// live, so even the right bytes give expired after the deadline.
PairingTokenStore::Outcome PairingTokenStore::checkLink(std::span<const std::uint8_t> presented) const {
    if (!active_) return Outcome::notActive;
    if (!isLive(active_->deadline)) return Outcome::expired;
    return ConstantTime::equal(presented, active_->token.bytes) ? Outcome::accepted : Outcome::mismatch;
}

PairingTokenStore::Outcome PairingTokenStore::checkTyped(std::span<const std::uint8_t> presented) const {
    // A spent token counts as absent, so presenting it again gives notActive whether or not its
    // deadline has passed.
    if (!typed_ || typed_->spent) return Outcome::notActive;
    if (!isLive(typed_->deadline)) return Outcome::expired;
    return ConstantTime::equal(presented, typed_->token.bytes) ? Outcome::accepted : Outcome::mismatch;
}

// Consumes nothing, so acceptance here is no promise: another caller may spend the token before
// this one does.
PairingTokenStore::Outcome PairingTokenStore::validate(std::span<const std::uint8_t> presented) const {
    std::lock_guard lock(mutex_);
    return stronger(checkLink(presented), checkTyped(presented));
}

PairingTokenStore::Spent PairingTokenStore::spend(std::span<const std::uint8_t> presented) {
    std::lock_guard lock(mutex_);
    const auto link = checkLink(presented);
    // Both verdicts are taken before either token changes, and under the same lock, so two callers
    // cannot both spend one token.
    const auto typed = checkTyped(presented);
    Spent result{stronger(link, typed), nullptr};
    // A mismatch leaves the token in place, so the right bytes still work until the deadline. An
    // expired token is removed, so the next attempt gets notActive instead.
    if (link == Outcome::accepted || link == Outcome::expired) active_.reset();
    if (typed == Outcome::expired) typed_.reset();
    if (typed == Outcome::accepted) {
        typed_->spent = true;
        // Copied, not moved: the spent token keeps its owner, so cancelAll() can still reach it.
        result.typedOwner = typed_->owner;
    }
    return result;
}

protocol::PairResponse::Status status(PairingTokenStore::Outcome outcome) noexcept {
    using S = protocol::PairResponse::Status;
    switch (outcome) {
    case Outcome::accepted: return S::accepted;
    case Outcome::notActive: return S::pairingNotActive;
    case Outcome::expired: return S::expiredToken;
    case Outcome::mismatch: return S::invalidToken;
    }
    // A value outside the enumerators is answered as a refusal, not as an acceptance.
    return S::invalidToken;
}

std::string_view name(PairingTokenStore::Outcome outcome) noexcept {
    switch (outcome) {
    case Outcome::accepted: return "accepted";
    case Outcome::notActive: return "notActive";
    case Outcome::expired: return "expired";
    case Outcome::mismatch: return "mismatch";
    }
    return "unknown";
}

}  // namespace velmor::transport
