/*
 * Runs one typed pairing window from its opening to its single ending. Operations that change its
 * state hop onto strand_, so they interleave only where one awaits; fields that other threads read
 * are also written under viewMutex_. A knock passes the checks in knock and is answered by
 * admitAndReply. A session goes through confirm, ask and resolve, and reports back through
 * settled. Endings go through finish, which first stops new admissions and then, once no question
 * is open and no device is being stored, records the ending and releases the token and the socket.
 */
#include "kit/transport/pairing/typed_pairing_window.hpp"

#include <algorithm>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/protocol/mac_name.hpp"
#include "kit/support/actor_call.hpp"

namespace velmor::transport {

using support::onStrand;

namespace {

using protocol::PairingKnock;
using protocol::PairingKnockReply;

constexpr std::size_t statusKept = 8;

}  // namespace

// Members initialise in the order they are declared, and bucket_ reads configuration_, so it must
// stay declared after it. The bucket starts full, which lets a first burst of knocks through.
TypedPairingWindow::TypedPairingWindow(asio::any_io_executor executor, protocol::TypedPairingCode code,
                                       std::shared_ptr<PairingTokenStore> tokens,
                                       std::shared_ptr<PairingFrontSocket> socket, CertificateFingerprint fingerprint,
                                       std::string macName, Configuration configuration)
    : strand_(asio::make_strand(std::move(executor))),
      code_(code),
      keys_(code),
      status_(support::Buffering::newest(statusKept)),
      configuration_(std::move(configuration)),
      tokens_(std::move(tokens)),
      socket_(std::move(socket)),
      fingerprint_(fingerprint),
      macName_(protocol::MacNameRules::cleaned(macName)),
      bucket_{configuration_.bucketBurst, configuration_.monotonicMicros()} {}

TypedPairingWindow::~TypedPairingWindow() = default;

// start() needs shared_from_this(), which works only once a shared_ptr owns the window, so it
// cannot run from the constructor.
asio::awaitable<std::shared_ptr<TypedPairingWindow>> TypedPairingWindow::open(
    asio::any_io_executor executor, protocol::TypedPairingCode code, std::shared_ptr<PairingTokenStore> tokens,
    std::shared_ptr<PairingFrontSocket> socket, CertificateFingerprint fingerprint, std::string macName,
    Configuration configuration) {
    std::shared_ptr<TypedPairingWindow> window(new TypedPairingWindow(std::move(executor), code, std::move(tokens),
                                                                      std::move(socket), fingerprint,
                                                                      std::move(macName), std::move(configuration)));
    co_await onStrand(window->strand_, window->start());
    co_return window;
}

asio::awaitable<void> TypedPairingWindow::start() {
    const std::vector<std::uint8_t> token(keys_.token.begin(), keys_.token.end());
    // Noted before the token is created, so it is not later than the token's own end. Only knock()
    // uses it, to tell an expired token from one that went early.
    tokenExpiresAt_ = configuration_.now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(tokens_->lifetime());
    const auto serial = tokens_->createTyped(token, shared_from_this());
    {
        std::lock_guard lock(viewMutex_);
        serial_ = serial;
    }
    // Both flags are set before the socket is awaited: a finish() during that wait relies on them
    // to stop admissions and to end the pairing on the socket.
    accepting_ = true;
    socketHeld_ = true;
    co_await socket_->beginPairing();
    status_.push(Status::open());
    if (ending_) co_return;  // closed while the socket began
    // The callback holds a shared reference, so the window stays alive until this timer fires or
    // is cancelled.
    lifetimeTimer_ = startTimer(configuration_.lifetime, [self = shared_from_this()]() -> asio::awaitable<void> {
        // Not close(): that waits for the timers, this one among them.
        co_await onStrand(self->strand_, [](std::shared_ptr<TypedPairingWindow> w) -> asio::awaitable<void> {
            co_await w->finish(Ending::expired);
            co_await w->endings_.ended();
        }(self));
    });
}

// ---- reading -----------------------------------------------------------------------------------------------------

TypedPairingWindow::DroppedKnocks TypedPairingWindow::dropped() const {
    // The copy is made under the lock, so the counters returned belong to one moment.
    std::lock_guard lock(viewMutex_);
    return dropped_;
}

int TypedPairingWindow::failures() const {
    std::lock_guard lock(viewMutex_);
    return failures_;
}

std::optional<TypedPairingWindow::Ending> TypedPairingWindow::ending() const {
    // Stays empty while an open question or a device being stored holds the ending back, even
    // though new knocks are already refused.
    std::lock_guard lock(viewMutex_);
    return ending_;
}

std::uint64_t TypedPairingWindow::tokenSerial() const {
    std::lock_guard lock(viewMutex_);
    return serial_;
}

bool TypedPairingWindow::isAskingOwner() const {
    // Turns false as soon as the question is answered, even while the accepted device is still
    // being stored.
    std::lock_guard lock(viewMutex_);
    return waiter_.has_value();
}

// ---- gates and answers ---------------------------------------------------------------------------------------

TypedPairingGate TypedPairingWindow::gate(PairingAdmissionID admission) {
    // Each gate gets a fresh key, because confirm, peerLeft and settled tell sessions apart by the
    // key alone.
    return TypedPairingGate{shared_from_this(), admission, TypedPairingRoute::internet, GateKey::random()};
}

TypedPairingGate TypedPairingWindow::localGate() {
    return TypedPairingGate{shared_from_this(), std::nullopt, TypedPairingRoute::localNetwork, GateKey::random()};
}

protocol::PairResponse::Status TypedPairingWindow::declineStatus(const std::string& peerAppVersion) const {
    return configuration_.peerTakesDecline(peerAppVersion) ? protocol::PairResponse::Status::declinedByOwner
                                                           : protocol::PairResponse::Status::pairingNotActive;
}

// Does nothing when no question is open, for example after it timed out. Accepting does not end
// the window yet; settled() does that once the device is stored.
asio::awaitable<void> TypedPairingWindow::answer(bool pair) {
    co_await onStrand(strand_, resolve(pair ? Ending::paired : Ending::refused));
}

asio::awaitable<void> TypedPairingWindow::cancel() {
    auto self = shared_from_this();
    // The window goes in as a parameter, not a capture: a coroutine's frame keeps its parameters,
    // while a temporary lambda's captures are gone once the lambda is.
    co_await onStrand(strand_, [](std::shared_ptr<TypedPairingWindow> w) -> asio::awaitable<void> {
        // An open question is declined, and resolve() then ends the window. With a device being
        // stored, finish() only stops admissions and the ending waits for settled().
        if (w->waiter_) {
            co_await w->resolve(Ending::refused);
        } else {
            co_await w->finish(Ending::cancelled);
        }
        co_await w->endings_.ended();
        co_await w->timersEnded();
    }(self));
}

// Unlike cancel(), this leaves an open question standing: new codes are refused, and the owner can
// still accept the device.
asio::awaitable<void> TypedPairingWindow::stopTakingCodes() { co_await close(Ending::expired); }

asio::awaitable<void> TypedPairingWindow::close(Ending ending) {
    co_await onStrand(strand_, [](std::shared_ptr<TypedPairingWindow> w, Ending ending) -> asio::awaitable<void> {
        co_await w->finish(ending);
        // Waits for endings started by knocks and for cancelled timers, so code running inside
        // either must not call close(): it would wait for itself.
        co_await w->endings_.ended();
        co_await w->timersEnded();
    }(shared_from_this(), ending));
}

asio::awaitable<void> TypedPairingWindow::recordWrongCode() {
    auto self = shared_from_this();
    co_await onStrand(strand_, [](std::shared_ptr<TypedPairingWindow> w) -> asio::awaitable<void> {
        if (w->ending_) co_return;
        int failures = 0;
        {
            // The lock is released before finish() is called, because finish() takes the same
            // mutex and also suspends.
            std::lock_guard lock(w->viewMutex_);
            failures = ++w->failures_;
        }
        // With a limit of 5, the fifth wrong code ends the window.
        if (failures >= w->configuration_.failureLimit) co_await w->finish(Ending::tooManyWrongCodes);
    }(self));
}

asio::awaitable<bool> TypedPairingWindow::confirm(GateKey key, std::optional<PairingAdmissionID> admission,
                                                  TypedPairingRoute route, std::string deviceName) {
    co_return co_await onStrand(strand_, ask(key, admission, route, std::move(deviceName)));
}

asio::awaitable<bool> TypedPairingWindow::ask(GateKey key, std::optional<PairingAdmissionID> admission,
                                              TypedPairingRoute route, std::string deviceName) {
    // peerLeft() may arrive before the session asks. Its key is then waiting in departed_, and the
    // owner is not asked about a device that has gone.
    if (std::find(departed_.begin(), departed_.end(), key) != departed_.end()) {
        co_await finish(Ending::deviceLeft);
        co_return false;
    }
    // While an accepted device is being stored no second question is asked: its answer would take the
    // place of the device being stored, whose outcome could then no longer end the window.
    if (ending_ || !accepting_ || waiter_ || storing_) co_return false;

    status_.push(Status::awaitingOwner(std::move(deviceName), route));
    support::EventStream<bool> answer;
    // Nothing awaits between starting this timer and setting waiter_, and both run on the strand,
    // so the timeout cannot fire before there is a waiter to resolve.
    auto timer = startTimer(configuration_.confirmationTimeout, [self = shared_from_this()]() -> asio::awaitable<void> {
        co_await onStrand(self->strand_, self->resolve(Ending::timedOut));
    });
    {
        std::lock_guard lock(viewMutex_);
        waiter_ = Waiter{key, admission, answer, timer};
    }
    // resolve() takes the waiter out before it answers, so the answer comes exactly once.
    const auto accepted = co_await answer.next();
    // A stream that ends without a value counts as a refusal.
    co_return accepted.value_or(false);
}

asio::awaitable<void> TypedPairingWindow::peerLeft(GateKey key) {
    auto self = shared_from_this();
    co_await onStrand(strand_, [](std::shared_ptr<TypedPairingWindow> w, GateKey k) -> asio::awaitable<void> {
        // What happens depends on how far the session got: an open question ends as deviceLeft, a
        // device being stored is left to settled(), and otherwise the key is kept once for a later
        // ask().
        if (w->waiter_ && w->waiter_->key == k) {
            co_await w->resolve(Ending::deviceLeft);
        } else if (w->storing_ && w->storing_->key == k) {
            // Its session reports through settled().
        } else if (std::find(w->departed_.begin(), w->departed_.end(), k) == w->departed_.end()) {
            w->departed_.push_back(k);
        }
    }(self, key));
}

asio::awaitable<void> TypedPairingWindow::settled(GateKey key, bool stored) {
    auto self = shared_from_this();
    co_await onStrand(strand_, [](std::shared_ptr<TypedPairingWindow> w, GateKey k, bool s) -> asio::awaitable<void> {
        // A report with another key, or a second report for the same device, is ignored.
        if (!w->storing_ || !(w->storing_->key == k)) co_return;
        // Must be cleared first, because finish() does not record an ending while storing_ is set.
        w->storing_.reset();
        co_await w->finish(s ? Ending::paired : Ending::deviceLeft);
    }(self, key, stored));
}

// On the strand.
asio::awaitable<void> TypedPairingWindow::resolve(Ending ending) {
    // The owner's answer, the timeout, a cancel and a departing peer can all lead here. The first
    // takes the waiter and later ones find nothing to do.
    if (!waiter_) co_return;
    // Moved out and cleared before any await, both to keep a second caller out and because
    // finish() holds the ending back while waiter_ is set.
    Waiter waiter = std::move(*waiter_);
    {
        std::lock_guard lock(viewMutex_);
        waiter_.reset();
    }
    waiter.timer->emit(asio::cancellation_type::terminal);
    if (ending != Ending::paired) {
        // The session gets its answer before finish() waits for the socket, so it is not held up
        // by the closing.
        waiter.answer.push(false);
        co_await finish(ending);
        co_return;
    }
    // Storing is recorded before the socket is awaited, so that a close meanwhile keeps this admission
    // and waits for the device's outcome.
    storing_ = Storing{waiter.key, waiter.admission};
    // A device on the local network has no admission, so there is nothing to bind. For others the
    // session hears "accepted" only after the binding is done.
    if (waiter.admission) co_await socket_->bindToSession(*waiter.admission);
    waiter.answer.push(true);
}

// On the strand.
asio::awaitable<void> TypedPairingWindow::finish(Ending ending) {
    if (ending_) co_return;
    // This first stage runs once, even when finish() is called again later to record the ending
    // that a pairing in progress held back.
    if (accepting_) {
        accepting_ = false;
        if (lifetimeTimer_) {
            lifetimeTimer_->emit(asio::cancellation_type::terminal);
            lifetimeTimer_.reset();
        }
        // The admission of the device being asked about or stored is spared when the others are
        // stopped. It stays empty for a local device or when no pairing is in progress.
        std::optional<PairingAdmissionID> keep;
        if (waiter_ && waiter_->admission) {
            keep = waiter_->admission;
        } else if (storing_) {
            keep = storing_->admission;
        }
        co_await socket_->stopPairingAdmissions(keep);
    }
    // A pairing in progress ends the window with its own outcome; a close that finished meanwhile wins.
    if (waiter_ || storing_ || ending_) co_return;
    {
        // Set before the socket is awaited below, so another finish() arriving during that wait
        // returns at once and the first ending stands.
        std::lock_guard lock(viewMutex_);
        ending_ = ending;
    }
    tokens_->cancelTyped(serial_);
    status_.push(Status::closed(ending));
    status_.finish();
    if (socketHeld_) {
        // Cleared before the await, so that one beginPairing() is matched by at most one
        // endPairing().
        socketHeld_ = false;
        co_await socket_->endPairing();
    }
}

// ---- knocks ------------------------------------------------------------------------------------------------------

asio::awaitable<std::optional<std::vector<std::uint8_t>>> TypedPairingWindow::handleKnock(
    std::vector<std::uint8_t> datagram) {
    co_return co_await onStrand(strand_, knock(std::move(datagram)));
}

// The member pointer picks the counter, so every drop cause is updated through this one locked
// place.
void TypedPairingWindow::count(std::int64_t DroppedKnocks::*counter, std::int64_t n) {
    std::lock_guard lock(viewMutex_);
    dropped_.*counter += n;
}

std::uint64_t TypedPairingWindow::nowMillis() const {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(configuration_.now().time_since_epoch()).count();
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> TypedPairingWindow::knock(
    std::vector<std::uint8_t> datagram) {
    using Drop = DroppedKnocks;
    // Each check below that fails counts its cause and sends no reply. The header, lookup and
    // token checks need no decryption, so they come before the datagram is opened.
    const auto header = PairingKnock::Header::parse(datagram);
    if (!header) {
        count(&Drop::malformed);
        co_return std::nullopt;
    }
    if (!accepting_ || !ConstantTime::equal(header->lookup, keys_.lookup)) {
        count(&Drop::noLiveCode);
        co_return std::nullopt;
    }
    // The token lives in the shared store and can be spent or dropped there without this window
    // being told, so its state is asked for at every knock.
    switch (tokens_->typedState(serial_)) {
        case PairingTokenStore::TypedTokenState::usable:
            break;
        case PairingTokenStore::TypedTokenState::spent:
            count(&Drop::noLiveCode);
            co_return std::nullopt;
        // With a 300 s lifetime, a token found gone after 120 s ends the window as
        // tokenUsedElsewhere, and one found gone after 301 s as expired.
        case PairingTokenStore::TypedTokenState::gone:
            // Our own token running out before the lifetime timer fired is an expiry, not a theft. The window
            // ends in a step of its own rather than under this knock: its end waits for the socket, and the
            // socket's end for the knocks it is answering, this one among them.
            endings_.spawn(strand_, [](std::shared_ptr<TypedPairingWindow> w, Ending ending) -> asio::awaitable<void> {
                co_await w->finish(ending);
            }(shared_from_this(), configuration_.now() >= tokenExpiresAt_ ? Ending::expired : Ending::tokenUsedElsewhere));
            count(&Drop::noLiveCode);
            co_return std::nullopt;
    }
    if (!PairingKnock::hasValidRouteTag(datagram, keys_.routeKey)) {
        count(&Drop::routeTag);
        co_return std::nullopt;
    }
    // A nonce is remembered only after its datagram has opened, so one that fails to open cannot
    // push real nonces out of the list.
    if (std::find(nonces_.begin(), nonces_.end(), header->nonce) != nonces_.end()) {
        count(&Drop::replay);
        co_return std::nullopt;
    }
    const auto plaintext = PairingKnock::open(datagram, keys_);
    if (!plaintext) {
        count(&Drop::seal);
        co_return std::nullopt;
    }
    const auto now = nowMillis();
    // Subtracts the smaller from the larger, since unsigned subtraction would wrap: now 1000 and
    // sentAt 4000 give 3000. A distance equal to the window still passes.
    const auto distance = now > header->sentAt ? now - header->sentAt : header->sentAt - now;
    if (distance > configuration_.clockWindowMillis) {
        count(&Drop::clock);
        co_return std::nullopt;
    }
    // Recorded even when a later check drops the knock.
    if (static_cast<int>(nonces_.size()) >= configuration_.nonceCacheSize && !nonces_.empty()) nonces_.pop_front();
    // With a size of 3, the fourth nonce pushes out the first. A size of zero stores nothing, so
    // the search above finds no match.
    if (configuration_.nonceCacheSize > 0) nonces_.push_back(header->nonce);

    const auto t = configuration_.monotonicMicros();
    // A clock reading that has not moved forward refills nothing.
    const double elapsed = t > bucket_.at ? static_cast<double>(t - bucket_.at) : 0.0;
    // With a burst of 4 and 2 per second, a level of 0.5 becomes 3.5 after 1.5 s, and after 10 s
    // it stops at 4 rather than 20.5.
    const double level =
        std::min(configuration_.bucketBurst, bucket_.level + elapsed / 1'000'000.0 * configuration_.bucketPerSecond);
    if (level < 1.0) {
        // The partial refill is saved together with its time; otherwise frequent knocks would lose
        // it or count it twice.
        bucket_ = {level, t};
        count(&Drop::rate);
        co_return std::nullopt;
    }
    // Paid before the body is parsed, so a knock with an unreadable body uses up its share too.
    bucket_ = {level - 1.0, t};

    auto body = PairingKnock::Body::parse(*plaintext);
    if (!body) {
        count(&Drop::parse);
        co_return std::nullopt;
    }
    co_return co_await admitAndReply(std::move(*body), header->nonce, now);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> TypedPairingWindow::admitAndReply(
    PairingKnock::Body body, PairingKnock::Nonce inReplyTo, std::uint64_t nowMillis) {
    using Drop = DroppedKnocks;
    const auto macLAN = co_await socket_->macLANEndpoints();
    std::vector<protocol::TypedPairing::Candidate> kept;
    for (const auto& candidate : body.candidates()) {
        if (admits(candidate.endpoint, macLAN, configuration_.admissible)) kept.push_back(candidate);
    }
    // Refused candidates are only counted. The knock goes on with those left, and the socket
    // decides about them, even about an empty list.
    if (const auto ignored = body.candidates().size() - kept.size(); ignored > 0) {
        count(&Drop::ignoredCandidates, static_cast<std::int64_t>(ignored));
    }
    const auto details = co_await socket_->admitPairingPeers(std::move(kept));
    // The window may have stopped accepting during the two awaits above, so accepting_ is checked
    // again before anything is sent.
    if (!details || !accepting_) {
        count(&Drop::notAdmitted);
        co_return std::nullopt;
    }

    PairingKnockReply::Fields fields;
    // The device's accept() compares lookup and inReplyTo with its own knock and drops the reply
    // when either differs.
    fields.lookup = keys_.lookup;
    fields.inReplyTo = inReplyTo;
    // The time at which the knock was checked, not the time of sending, so the waits above count
    // against the device's clock window.
    fields.sentAt = nowMillis;
    const auto nonce = RandomBytes::make(fields.nonce.size());
    std::copy(nonce.begin(), nonce.end(), fields.nonce.begin());
    fields.fingerprint = fingerprint_.bytes();
    fields.name = macName_;
    fields.port = details->port;
    fields.mappingGranted = details->mappingGranted;
    fields.routerKind = details->routerKind;
    fields.candidates = details->candidates;
    const auto reply = PairingKnockReply::make(std::move(fields));
    auto sealed = reply ? reply->sealed(keys_) : std::nullopt;
    if (!sealed) {
        count(&Drop::notAdmitted);
        co_return std::nullopt;
    }
    co_return sealed;
}

// ---- candidates --------------------------------------------------------------------------------------------------

bool TypedPairingWindow::isHomeLAN(const protocol::ReachAddress& address) noexcept {
    // Must come first, because the byte tests below read the address as four IPv4 octets.
    if (!address.isV4()) return false;
    const auto b = address.bytes();
    // The mask keeps the upper four bits, so 172.16 to 172.31 match: 20 & 0xF0 is 16, while 32 &
    // 0xF0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool TypedPairingWindow::admits(const protocol::TypedPairing::Endpoint& endpoint,
                                const std::vector<protocol::ReachEndpoint>& macLAN,
                                const std::function<bool(const protocol::TypedPairing::Endpoint&)>& admissible) {
    // The configured rule can only widen what is admitted: a yes skips the checks below, and a no
    // falls through to them.
    if (admissible && admissible(endpoint)) return true;
    const auto normalized = protocol::ReachEndpoint::normalizing(endpoint.address(), endpoint.port());
    if (!normalized) return false;
    const auto& address = normalized->address();
    if (!isHomeLAN(address)) return false;
    // The Mac's own address is never a device to admit.
    if (std::any_of(macLAN.begin(), macLAN.end(), [&](const auto& mac) { return mac.address() == address; })) {
        return false;
    }
    const auto device = address.bytes();
    // In a network of 256 addresses, 0 names the network itself and 255 is its broadcast address.
    if (device[3] == 0 || device[3] == 255) return false;
    return std::any_of(macLAN.begin(), macLAN.end(), [&](const protocol::ReachEndpoint& mac) {
        const auto& macAddress = mac.address();
        if (!isHomeLAN(macAddress) || !macAddress.isPrivate() || !address.isPrivate()) return false;
        if (macAddress.isV4() != address.isV4()) return false;
        const auto m = macAddress.bytes();
        return std::equal(m.begin(), m.begin() + 3, device.begin());
    });
}

// ---- timers ------------------------------------------------------------------------------------------------------

std::shared_ptr<asio::cancellation_signal> TypedPairingWindow::startTimer(
    std::chrono::nanoseconds after, std::function<asio::awaitable<void>()> then) {
    // Shared, because both the window, which emits it, and the spawned coroutine, whose slot
    // belongs to it, need it to stay alive.
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto timer = [](support::Sleep sleep, std::chrono::nanoseconds d,
                    std::function<asio::awaitable<void>()> fire) -> asio::awaitable<void> {
        try {
            co_await sleep(d);
        } catch (const std::system_error&) {
            co_return;  // cancelled
        }
        // The window's operations run in their own coroutine, out of reach of this timer's cancellation.
        co_await fire();
    }(configuration_.sleep, after, std::move(then));
    // The timer answers its own signal, which the window emits when the timer is no longer wanted.
    timers_.spawn(strand_, [](asio::strand<asio::any_io_executor> strand, asio::awaitable<void> timer,
                              std::shared_ptr<asio::cancellation_signal> signal) -> asio::awaitable<void> {
        // The slot is bound to this inner coroutine alone, so emitting the signal stops one timer
        // while timers_ still tracks when it has ended.
        co_await asio::co_spawn(strand, std::move(timer),
                                asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    }(strand_, std::move(timer), signal));
    return signal;
}

// On the strand. Once the window has ended every timer has been told to stop, so this wait is short.
asio::awaitable<void> TypedPairingWindow::timersEnded() {
    // Without an ending, an open question's timeout may still have long to run, and waiting for it
    // would hold up close().
    if (ending_) co_await timers_.ended();
}

std::string_view name(TypedPairingWindow::Ending ending) noexcept {
    using E = TypedPairingWindow::Ending;
    switch (ending) {
        case E::paired: return "paired";
        case E::refused: return "refused";
        case E::timedOut: return "timedOut";
        case E::tooManyWrongCodes: return "tooManyWrongCodes";
        case E::expired: return "expired";
        case E::cancelled: return "cancelled";
        case E::deviceLeft: return "deviceLeft";
        case E::tokenUsedElsewhere: return "tokenUsedElsewhere";
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler can warn
    // when a new ending has no name.
    return "unknown";
}

}  // namespace velmor::transport
