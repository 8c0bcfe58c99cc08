/*
 * Lets a device pair through the host's front door: it opens the door, answers the knocks arriving
 * there with the help of the pairing window, admits candidates and closes everything again. The
 * pairing state is kept to one strand, but a co_await lets other calls run in between, so values
 * are copied to locals first, and beginPairing and answerKnock look at ended_ again after waiting.
 * The expected order is beginPairing, serve, admissions, endPairing. endPairing may overlap
 * beginPairing, and the two settle between them who gives the door back.
 */
#include "kit/reach/front_pairing_socket.hpp"

#include <algorithm>

#include "kit/support/actor_call.hpp"

namespace velmor::reach {

using protocol::ReachEndpoint;
using transport::PairingAdmissionID;
using transport::PairingReplyDetails;
using transport::TypedPairingGate;

// ---- InFlightLimit

bool InFlightLimit::tryEnter() {
    // The mutex is needed because knocks enter on the thread that calls the handler and leave on
    // the strand.
    std::lock_guard guard(lock_);
    if (count_ >= limit_) return false;
    ++count_;
    return true;
}

void InFlightLimit::leave() {
    std::lock_guard guard(lock_);
    // An extra leave is ignored; a negative count would let in more than limit_.
    if (count_ > 0) --count_;
}

int InFlightLimit::count() const {
    std::lock_guard guard(lock_);
    return count_;
}

// ---- FrontPairingSocket

std::shared_ptr<FrontPairingSocket> FrontPairingSocket::make(
    asio::any_io_executor executor, std::shared_ptr<HostAnywhere> anywhere,
    std::shared_ptr<transport::TypedPairingVoruRegistering> voru) {
    // A null voru is replaced by an object, so later code calls voru_ without testing it.
    if (!voru) voru = std::make_shared<transport::NoTypedPairingVoru>();
    return std::make_shared<FrontPairingSocket>(Private{}, std::move(executor), std::move(anywhere), std::move(voru));
}

FrontPairingSocket::FrontPairingSocket(Private, asio::any_io_executor executor, std::shared_ptr<HostAnywhere> anywhere,
                                       std::shared_ptr<transport::TypedPairingVoruRegistering> voru)
    : strand_(asio::make_strand(std::move(executor))), anywhere_(std::move(anywhere)), voru_(std::move(voru)) {}

asio::awaitable<void> FrontPairingSocket::serve(std::shared_ptr<transport::TypedPairingWindow> window) {
    co_await support::onStrand(
        strand_,
        [](std::shared_ptr<FrontPairingSocket> s, std::shared_ptr<transport::TypedPairingWindow> window) -> asio::awaitable<void> {
            if (s->ended_ || !window) co_return;
            // Kept even without a front; the keys are then registered only by a later call, made
            // once beginPairing has set one.
            s->window_ = window;
            if (!s->front_ || s->registered_) co_return;
            // Recorded before the wait, so that an endPairing running meanwhile finds the keys.
            s->registered_ = window->keys();
            auto front = s->front_;
            auto voru = s->voru_;
            co_await voru->registerKeys(window->keys(), front);
            // Pairing ended while the registration was made: the end found the keys and unregisters them.
        }(shared_from_this(), std::move(window)));
}

asio::awaitable<void> FrontPairingSocket::beginPairing() {
    co_await support::onStrand(strand_, [](std::shared_ptr<FrontPairingSocket> s) -> asio::awaitable<void> {
        // began_ stays set even if no door opens, so a socket makes one attempt in its life.
        if (s->began_ || s->ended_) co_return;
        s->began_ = true;
        auto anywhere = s->anywhere_;
        auto front = co_await anywhere->openFrontForPairing();
        if (!front) co_return;  // no front door: pairing through it is unavailable
        if (s->ended_) {
            // Ended while the door was being opened: the end found no door, so the hold goes back here.
            co_await anywhere->givePairingHoldBack();
            co_return;
        }
        // Stored before the next wait, so that an endPairing running meanwhile sees the open door
        // and gives the hold back. Knocks that come before serve has set a window are dropped in
        // answerKnock.
        s->front_ = front;
        const auto generation = co_await front->beginPairing(s->knockHandler());
        if (s->ended_) {
            // The end found the door but no generation yet; it gave the hold back.
            co_await front->endPairing(generation);
            co_return;
        }
        // No wait lies between the test of ended_ and this line, so an end sees either no
        // generation and leaves it to the branch above, or this one and ends it itself.
        s->generation_ = generation;
        co_await anywhere->enterPairingSocket(generation, s);
        // An end that ran meanwhile may have removed the entry before it was made: make sure it is gone.
        if (s->ended_) co_await anywhere->removePairingSocket(generation);
    }(shared_from_this()));
}

UDPFront::DatagramHandler FrontPairingSocket::knockHandler() {
    // Held weakly: the socket holds the front through front_, and a strong pointer in the handler
    // given to that front could tie both into a cycle.
    std::weak_ptr<FrontPairingSocket> weak = weak_from_this();
    std::shared_ptr<InFlightLimit> limit = knocksInFlight_;
    return [weak, limit](std::span<const std::uint8_t> datagram, const ReachEndpoint& from) {
        auto self = weak.lock();
        if (!self) return;
        if (!limit->tryEnter()) return;  // too many running: ignored, without a reply
        // The span does not own its bytes and the coroutine can outlive this call, so it gets a
        // copy.
        std::vector<std::uint8_t> bytes(datagram.begin(), datagram.end());
        // Everything is passed as a parameter, which the coroutine frame keeps; captures would be
        // gone with the lambda object while the coroutine still runs.
        self->knocks_.spawn(self->strand_, [](std::shared_ptr<FrontPairingSocket> s, std::vector<std::uint8_t> bytes,
                                              ReachEndpoint from, std::shared_ptr<InFlightLimit> limit) -> asio::awaitable<void> {
            try {
                co_await s->answerKnock(std::move(bytes), from);
            } catch (...) {
                // Both ways out give the slot back; a failure that kept it would shrink the limit
                // for good.
                limit->leave();
                throw;
            }
            limit->leave();
        }(self, std::move(bytes), from, limit));
    };
}

asio::awaitable<void> FrontPairingSocket::answerKnock(std::vector<std::uint8_t> datagram, ReachEndpoint from) {
    auto self = shared_from_this();
    // The locals keep window and front alive through the wait, although endPairing may reset the
    // members.
    auto window = window_;
    auto front = front_;
    if (!window || !front) co_return;
    auto reply = co_await window->handleKnock(std::move(datagram));
    if (reply && !ended_) front->send(std::move(*reply), from);
}

asio::awaitable<std::optional<PairingReplyDetails>> FrontPairingSocket::admitPairingPeers(
    std::vector<protocol::TypedPairing::Candidate> candidates) {
    co_return co_await support::onStrand(
        strand_,
        [](std::shared_ptr<FrontPairingSocket> s,
           std::vector<protocol::TypedPairing::Candidate> candidates) -> asio::awaitable<std::optional<PairingReplyDetails>> {
            if (!s->front_ || !s->generation_) co_return std::nullopt;
            auto front = s->front_;
            const auto admitted = co_await front->admitPairing(std::move(candidates), *s->generation_);
            if (!admitted) co_return std::nullopt;
            // bindToSession and gate accept only the admissions recorded here.
            s->admitted_.push_back(admitted->admission);
            auto anywhere = s->anywhere_;
            if (admitted->needsMapping()) {
                // The demand is awaited before the reply details are read; without a current
                // mapping the step is skipped and the details are still returned.
                if (auto mapping = co_await anywhere->currentMapping()) co_await mapping->demand();
            }
            co_return co_await anywhere->pairingReplyDetails();
        }(shared_from_this(), std::move(candidates)));
}

asio::awaitable<std::vector<ReachEndpoint>> FrontPairingSocket::macLANEndpoints() {
    // Needs no trip to the strand: anywhere_ is set in the constructor and not changed by the code
    // here.
    auto anywhere = anywhere_;
    co_return co_await anywhere->replyLANEndpoints();
}

asio::awaitable<void> FrontPairingSocket::stopPairingAdmissions(std::optional<PairingAdmissionID> keeping) {
    co_await support::onStrand(
        strand_, [](std::shared_ptr<FrontPairingSocket> s, std::optional<PairingAdmissionID> keeping) -> asio::awaitable<void> {
            if (!s->front_ || !s->generation_) co_return;
            auto front = s->front_;
            co_await front->stopPairing(keeping, *s->generation_);
        }(shared_from_this(), keeping));
}

asio::awaitable<void> FrontPairingSocket::bindToSession(PairingAdmissionID admission) {
    co_await support::onStrand(
        strand_, [](std::shared_ptr<FrontPairingSocket> s, PairingAdmissionID admission) -> asio::awaitable<void> {
            if (!s->front_) co_return;
            // An admission that this socket did not record is ignored without an error.
            if (std::find(s->admitted_.begin(), s->admitted_.end(), admission) == s->admitted_.end()) co_return;
            auto front = s->front_;
            auto anywhere = s->anywhere_;
            // Reach on: the lane waits 60 s for the new device's own session; off: it lasts until closed.
            const bool on = co_await anywhere->isOn();
            co_await front->bindPairing(admission, !on);
        }(shared_from_this(), admission));
}

asio::awaitable<void> FrontPairingSocket::endPairing() {
    co_await support::onStrand(strand_, [](std::shared_ptr<FrontPairingSocket> s) -> asio::awaitable<void> {
        // A second call returns at once, even while the first is still waiting below, so its
        // return does not mean that the end is complete.
        if (s->ended_) co_return;
        s->ended_ = true;
        s->window_.reset();
        auto anywhere = s->anywhere_;
        // Taking the front out makes later calls find no door. The hold goes back here if a front
        // was set, and in beginPairing if the door was still being opened.
        if (auto front = std::exchange(s->front_, nullptr)) {
            // Without a generation, beginPairing is still waiting for it and ends it on resuming.
            if (const auto generation = s->generation_) {
                co_await front->endPairing(*generation);
                co_await anywhere->removePairingSocket(*generation);
            }
            co_await anywhere->givePairingHoldBack();
        }
        // Last, so that the door is given back without waiting for the rendezvous service; the window has
        // told its end before it ended its socket.
        if (auto keys = std::exchange(s->registered_, std::nullopt)) {
            auto voru = s->voru_;
            co_await voru->unregisterKeys(*keys);
        }
        // The knocks still being answered finish their step under way (a router mapping, say); none
        // sends a reply any more.
        co_await s->knocks_.ended();
    }(shared_from_this()));
}

asio::awaitable<std::optional<TypedPairingGate>> FrontPairingSocket::gate(PairingAdmissionID admission) {
    // A plain function without waits, so window, generation and admissions are read as one
    // consistent state.
    auto read = [s = shared_from_this(), admission]() -> std::optional<TypedPairingGate> {
        // endPairing clears the window but leaves generation_ set, so the window test is what
        // stops new gates after the end.
        if (!s->window_ || !s->generation_ || admission.generation != *s->generation_) return std::nullopt;
        if (std::find(s->admitted_.begin(), s->admitted_.end(), admission) == s->admitted_.end()) return std::nullopt;
        return TypedPairingGate{s->window_, admission, transport::TypedPairingRoute::internet,
                                transport::GateKey::random()};
    };
    co_return co_await support::onStrand(strand_, std::move(read));
}

asio::awaitable<std::pair<std::shared_ptr<UDPFront>, std::optional<std::uint64_t>>> FrontPairingSocket::current() {
    // The front can be there without a generation while beginPairing waits for it; after the end a
    // generation can remain although the front is null.
    auto read = [s = shared_from_this()] { return std::pair{s->front_, s->generation_}; };
    co_return co_await support::onStrand(strand_, std::move(read));
}

}  // namespace velmor::reach
