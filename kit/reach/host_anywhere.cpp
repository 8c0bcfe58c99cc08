/*
 * Owns the UDP door through which devices and pairing peers reach this host, with the router
 * mapping, reply data, reflector and rendezvous client that depend on it. The door stays open
 * while the switch is on or a pairing hold is counted; turning off with holds left cuts it down to
 * pairing, and the last hold closes it. State is touched on one strand, but coroutines there
 * interleave at each co_await, so transitions take a FIFO lock and code compares front_ again
 * after waiting. Methods ending in Here expect to run on the strand already.
 */
#include "kit/reach/host_anywhere.hpp"

#include <algorithm>

#include "kit/support/actor_call.hpp"

namespace velmor::reach {

using protocol::ReachEndpoint;
using protocol::ReachInfo;
using transport::wiring::FrontPeerKind;
using transport::wiring::ReachCandidates;

namespace {

std::optional<transport::IPAddress> sourceOf(const UDPFront::InnerPeer& peer) {
    if (!peer.source) return std::nullopt;
    return transport::IPAddress::fromBytes(peer.source->address().bytes());
}

}  // namespace

std::shared_ptr<HostAnywhere> HostAnywhere::make(asio::any_io_executor executor, HostAnywhereParts parts) {
    // Filled in before construction, so readCandidates can call it without a check.
    if (!parts.candidates) {
        parts.candidates = [](std::uint16_t port) { return transport::wiring::LocalAddresses::reachCandidates(port); };
    }
    // Shared ownership is required, because the methods use shared_from_this to stay alive across
    // their waits.
    return std::make_shared<HostAnywhere>(Private{}, std::move(executor), std::move(parts));
}

HostAnywhere::HostAnywhere(Private, asio::any_io_executor executor, HostAnywhereParts parts)
    : strand_(asio::make_strand(std::move(executor))), parts_(std::move(parts)) {}

// ---- small readers

ReachCandidates HostAnywhere::readCandidates(const UDPFront& front) const {
    auto candidates = parts_.candidates(front.port());
    // A door without an IPv6 socket cannot be reached on any IPv6 address.
    if (!front.hasIPv6()) candidates.ipv6.clear();
    return candidates;
}

std::vector<std::string> HostAnywhere::regionLabels() const {
    std::vector<std::string> labels;
    // Without a rendezvous service the configured regions are not advertised, even if some are
    // listed.
    if (!parts_.voru) return labels;
    for (const auto& region : parts_.voruRegions) labels.push_back(region.label);
    return labels;
}

ReachInfo HostAnywhere::infoFor(std::uint16_t port, const ReachCandidates& candidates) const {
    ReachInfo info;
    info.isOn = true;
    info.port = port;
    for (const auto& endpoint : candidates.ipv6) {
        const auto bytes = endpoint.address().bytes();
        // Skips rather than stops, so an entry of the wrong length does not cost the ones after
        // it. Once maxAddresses is reached, the rest are passed over.
        if (bytes.size() != 16 || info.ipv6Addresses.size() >= ReachInfo::maxAddresses) continue;
        ReachInfo::IPv6Address address{};
        std::copy(bytes.begin(), bytes.end(), address.begin());
        info.ipv6Addresses.push_back(address);
    }
    for (auto& label : regionLabels()) {
        // Labels beyond the limit or of a form ReachInfo rejects are left out, and the others keep
        // their order.
        if (info.voruRegions.size() < ReachInfo::maxRegions && ReachInfo::isRegionLabel(label)) {
            info.voruRegions.push_back(std::move(label));
        }
    }
    return info;
}

void HostAnywhere::giveEndpoints(const VoruListeners::Endpoints& endpoints) {
    if (front_) front_->setVoruEndpoints(endpoints);
}

// ---- the transition lock

asio::awaitable<void> HostAnywhere::beginTransition() {
    // For a caller that groups several steps into one transition. It must be matched by
    // endTransition. In between, awaiting turnOn, turnOff, openFrontForPairing or
    // givePairingHoldBack would wait forever, as they take the same lock; openFront, closeFront
    // and keepOnlyPairing do not.
    co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<void> {
        co_await s->transition_.lock();
    }(shared_from_this()));
}

asio::awaitable<void> HostAnywhere::endTransition() {
    auto release = [s = shared_from_this()] { s->transition_.unlock(); };
    co_await support::onStrand(strand_, std::move(release));
}

// ---- switching on and off

asio::awaitable<std::uint16_t> HostAnywhere::turnOn(std::optional<std::uint16_t> preferred) {
    co_return co_await support::onStrand(
        strand_, [](std::shared_ptr<HostAnywhere> s, std::optional<std::uint16_t> port) -> asio::awaitable<std::uint16_t> {
            co_await s->transition_.lock();
            // Lets go of the lock on each way out, including when opening the door throws.
            FifoLockHold hold(s->transition_);
            auto front = co_await s->openFrontHere(port);
            // Already on: the open door's port is returned and a different preferred port has no
            // effect.
            if (s->switchOn_) co_return front->port();
            s->switchOn_ = true;
            // The door may have been open for pairing alone until now, so the device callbacks are
            // set here and not in openFrontHere.
            s->serveDevices(front);
            const auto info = s->infoFor(front->port(), s->readCandidates(*front));
            co_await s->parts_.reach->setFront(front, info, s->mapping_);
            co_await s->startVoru(front);
            co_return front->port();
        }(shared_from_this(), preferred));
}

asio::awaitable<std::shared_ptr<UDPFront>> HostAnywhere::openFront(std::optional<std::uint16_t> preferred) {
    // Takes no lock; the caller is expected to hold it through beginTransition.
    co_return co_await support::onStrand(
        strand_, [](std::shared_ptr<HostAnywhere> s, std::optional<std::uint16_t> port) -> asio::awaitable<std::shared_ptr<UDPFront>> {
            co_return co_await s->openFrontHere(port);
        }(shared_from_this(), preferred));
}

asio::awaitable<std::shared_ptr<UDPFront>> HostAnywhere::openFrontHere(std::optional<std::uint16_t> preferred) {
    if (front_) co_return front_;
    auto server = parts_.server;
    // The listener comes first because its port goes into the door's configuration, which needs to
    // know where to relay.
    const auto quicPort = co_await server->startFrontListener();
    if (front_) co_return front_;  // opened meanwhile (only by a caller that did not take the lock)

    UDPFront::Configuration configuration;
    // The requested port wins, then the one used last, then 0 for whatever is free. After a run on
    // 41000, a call without a preference tries 41000 again, so addresses given out earlier can go
    // on working.
    configuration.port = preferred ? *preferred : lastPort_.value_or(0);
    configuration.quicPort = quicPort;
    configuration.bindsIPv6 = true;
    configuration.loopbackOnly = parts_.loopbackOnly;
    const auto executor = strand_.get_inner_executor();
    std::shared_ptr<UDPFront> front;
    // A handler cannot co_await, so the exception is kept, the listener is stopped after the try
    // block, and then it is thrown on.
    std::exception_ptr failure;
    try {
        front = UDPFront::open(executor, configuration);
    } catch (const std::exception&) {
        // The wanted port may be taken; a second try lets the system choose. If that fails too,
        // its exception is the one reported.
        configuration.port = 0;
        try {
            front = UDPFront::open(executor, configuration);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        co_await server->stopFrontListener();
        std::rethrow_exception(failure);
    }

    auto reply = std::make_shared<ReachReplyState>();
    const auto candidates = readCandidates(*front);
    // Filled before the mapping is made and before a caller gets the door, so the first reply
    // already has the local addresses.
    reply->update([&](ReachReplyState::Fields& fields) {
        fields.ipv6 = candidates.ipv6;
        fields.lan = candidates.lan;
    });
    // Set before the awaits on the server further down, so a caller arriving during them gets this
    // door instead of opening a second one.
    front_ = front;
    lastPort_ = front->port();
    reply_ = reply;
    mapping_ = ReachMapping::make(executor, parts_.mapper, front->port(), reply, parts_.mappingTiming);
    reflector_ = ReachReflector::forFront(front);
    voruListeners_ = std::make_shared<VoruListeners>();
    // The door holds the listener table weakly: after closeFrontHere drops the table, a late
    // datagram is ignored.
    front->onVoru([listeners = std::weak_ptr<VoruListeners>(voruListeners_)](std::span<const std::uint8_t> datagram,
                                                                              const ReachEndpoint& from) {
        if (auto table = listeners.lock()) table->deliver(datagram, from);
    });
    std::weak_ptr<HostAnywhere> weak = shared_from_this();
    std::weak_ptr<UDPFront> weakFront = front;
    // Weak references keep the server's callback from prolonging the life of this object or the
    // door. Once either is gone, the peer is refused.
    transport::wiring::FrontPeerClassifier classify = [weak, weakFront](std::uint16_t port) -> asio::awaitable<FrontPeerKind> {
        auto self = weak.lock();
        auto door = weakFront.lock();
        if (!self || !door) co_return FrontPeerKind::refused();
        co_return co_await self->peerKind(port, door);
    };
    co_await server->setFrontPeerKind(std::move(classify));
    // The front listener counts each relayed peer's set-ups by the address its lane relays.
    transport::wiring::FrontSourceLookup source =
        [weakFront](std::uint16_t port) -> asio::awaitable<std::optional<transport::IPAddress>> {
        auto door = weakFront.lock();
        if (!door) co_return std::nullopt;
        co_return sourceOf(co_await door->innerPeer(port));
    };
    co_await server->setFrontSource(std::move(source));
    co_return front;
}

void HostAnywhere::serveDevices(const std::shared_ptr<UDPFront>& front) {
    if (!reply_ || !mapping_) return;
    // The builder shares the reply state and reads it at each knock, so later changes of addresses
    // or mapping show up without setting it again.
    front->setReplyBuilder([reply = reply_](protocol::KnockReply knockReply) { return reply->fill(knockReply); });
    std::weak_ptr<ReachMapping> weakMapping = mapping_;
    std::weak_ptr<HostAnywhere> weak = weak_from_this();
    const auto executor = strand_.get_inner_executor();
    front->onAdmitted([weak, weakMapping, executor](const transport::DeviceID&, bool ipv4Only) {
        // A device that can use IPv6 needs no router mapping, so the router is asked only on
        // behalf of IPv4-only ones.
        if (!ipv4Only) return;
        auto self = weak.lock();
        auto mapping = weakMapping.lock();
        if (!self || !mapping) return;
        // Spawned because this callback cannot wait. frontTasks_ keeps count of it, and closing
        // the door waits for it to end.
        self->frontTasks_.spawn(executor, mapping->demand());
    });
}

asio::awaitable<void> HostAnywhere::turnOff() {
    co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<void> {
        co_await s->transition_.lock();
        FifoLockHold hold(s->transition_);
        // With the switch off but a door open for pairing, the steps below still run and bring
        // that door to its reduced state.
        if (!s->switchOn_ && !s->front_) co_return;
        s->switchOn_ = false;
        // Stopped while front_ is still set, since stopVoru needs the door to withdraw the device
        // rendezvous addresses.
        co_await s->stopVoru();
        co_await s->parts_.reach->setFront(nullptr, ReachInfo::off(), nullptr);
        // With one pairing still connected the door stays open in reduced form;
        // givePairingHoldBackHere closes it when the count reaches 0.
        if (s->pairingHolds_ > 0) {
            co_await s->keepOnlyPairingHere();
        } else {
            co_await s->closeFrontHere();
        }
    }(shared_from_this()));
}

asio::awaitable<void> HostAnywhere::closeFront() {
    // Closes at once, whatever the switch and the holds say, and takes no lock; the caller has to
    // hold it.
    co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<void> {
        co_await s->closeFrontHere();
    }(shared_from_this()));
}

asio::awaitable<void> HostAnywhere::closeFrontHere() {
    if (!front_) co_return;
    // Emptied before the first await, so a second close returns at once and peerKind refuses peers
    // of this door while it is being taken down.
    auto front = std::exchange(front_, nullptr);
    auto server = parts_.server;
    // The server's questions about peers are withdrawn before the door that answers them stops.
    co_await server->setFrontPeerKind(nullptr);
    co_await server->setFrontSource(nullptr);
    // Turned off while the listener and the door still run; the local copy keeps the mapping alive
    // during the wait.
    if (auto mapping = mapping_) co_await mapping->turnOff();
    mapping_.reset();
    reply_.reset();
    reflector_.reset();
    voruListeners_.reset();
    knowsVoru_ = false;
    // Callbacks are cleared before stop, so no new work is spawned from them while the door winds
    // down.
    front->onVoru(nullptr);
    front->setReplyBuilder(nullptr);
    front->onAdmitted(nullptr);
    front->onStun(nullptr);
    co_await front->stop();
    // Balances the startFrontListener call in openFrontHere.
    co_await server->stopFrontListener();
    // What the door started has ended before it is said closed. Each ends by itself, soon: a router call
    // under way is let finish, and a reflection for pairing runs to its own time limit of under 2 s.
    co_await frontTasks_.ended();
}

// ---- candidates, rendezvous addresses, status

asio::awaitable<bool> HostAnywhere::refreshCandidates() {
    co_return co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<bool> {
        if (!s->front_ || !s->reply_) co_return false;
        auto front = s->front_;
        const auto candidates = s->readCandidates(*front);
        const auto fields = s->reply_->current();
        // Unchanged addresses end here, which spares publishing the same info again. The lists are
        // compared in order, so the same LAN addresses in another order count as a change.
        if (fields.ipv6 == candidates.ipv6 && fields.lan == candidates.lan) co_return false;
        // The reply state changes before the await, so knocks answered in the meantime already
        // carry the new addresses.
        s->reply_->update([&](ReachReplyState::Fields& f) {
            f.ipv6 = candidates.ipv6;
            f.lan = candidates.lan;
        });
        co_await s->parts_.reach->setInfo(s->infoFor(front->port(), candidates), front);
        co_return true;
    }(shared_from_this()));
}

asio::awaitable<std::optional<ReachEndpoint>> HostAnywhere::voruKnown(ReachEndpoint a, ReachEndpoint b,
                                                                      std::uint64_t generation) {
    co_return co_await support::onStrand(
        strand_,
        [](std::shared_ptr<HostAnywhere> s, ReachEndpoint a, ReachEndpoint b,
           std::uint64_t generation) -> asio::awaitable<std::optional<ReachEndpoint>> {
            // A lambda because it is evaluated twice, before and after the reflection. The
            // generation rejects calls from a client that has since been replaced: if client 3
            // asks while 4 is running, it gets nothing.
            const auto current = [&] { return s->switchOn_ && s->voru_ && generation == s->voruGeneration_; };
            if (!current() || !s->front_ || !s->reflector_ || !s->reply_ || !s->voruListeners_) co_return std::nullopt;
            auto front = s->front_;
            auto reflector = s->reflector_;
            auto reply = s->reply_;
            s->giveEndpoints(s->voruListeners_->setEndpoints(VoruListeners::Listener::devices(), {a, b}));
            s->knowsVoru_ = true;
            const auto result = co_await reflector->reflect(a, b, std::nullopt);
            // The switch, the client or the door may have changed during the wait, and an answer
            // measured through an old door says nothing about the new one.
            if (s->front_ != front || !current()) co_return std::nullopt;
            // A failed attempt does not wipe out an earlier result. If nothing was recorded yet,
            // the failure is stored with its router kind, and a later success replaces it.
            if (!result.mapped && reply->current().reflected) co_return std::nullopt;
            reply->update([&](ReachReplyState::Fields& fields) {
                fields.reflected = ReachReplyState::ReflectedState{result.mapped, result.kind};
            });
            co_return result.mapped;
        }(shared_from_this(), a, b, generation));
}

asio::awaitable<HostAnywhere::Status> HostAnywhere::status() {
    co_return co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<Status> {
        Status status;
        // A door kept open for pairing alone is reported as off, with default values throughout.
        if (!s->front_ || !s->switchOn_) co_return status;
        auto front = s->front_;
        if (auto mapping = s->mapping_) {
            const auto state = co_await mapping->state();
            status.isMapped = state.isMapped();
            // Kept apart from isMapped, because a router behind another router can grant a mapping
            // on an address that the internet cannot reach.
            status.isMappedPublic = state.mapped && state.mapped->address().isGlobalUnicast();
            status.routerRefused = state.lastRequestRefused;
        }
        if (auto voru = s->voru_) status.voru = co_await voru->status();
        status.isOn = true;
        status.port = front->port();
        status.knowsVoru = s->knowsVoru_;
        status.voruRegions = s->regionLabels();
        // Looked up after the awaits above, during which a close may have dropped it, hence the
        // test.
        if (auto reply = s->reply_) {
            const auto fields = reply->current();
            status.ipv6 = fields.ipv6;
            if (fields.reflected) {
                status.reflected = fields.reflected->endpoint;
                status.routerKind = fields.reflected->kind;
            }
        }
        if (s->parts_.voru) status.voruDevicesLeftOut = co_await s->parts_.reach->leftOutOfVoru();
        co_return status;
    }(shared_from_this()));
}

asio::awaitable<void> HostAnywhere::routerAnswered(bool accepted) {
    co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s, bool accepted) -> asio::awaitable<void> {
        if (auto mapping = s->mapping_) co_await mapping->routerAnswered(accepted);
    }(shared_from_this(), accepted));
}

asio::awaitable<bool> HostAnywhere::isOn() {
    auto read = [s = shared_from_this()] { return s->switchOn_; };
    co_return co_await support::onStrand(strand_, std::move(read));
}

asio::awaitable<std::shared_ptr<UDPFront>> HostAnywhere::currentFront() {
    // A snapshot: the door may be closed by the time the caller uses it, so callers compare it
    // with front_ on the strand before acting on it.
    auto read = [s = shared_from_this()] { return s->front_; };
    co_return co_await support::onStrand(strand_, std::move(read));
}

// ---- relayed peers

asio::awaitable<FrontPeerKind> HostAnywhere::peerKind(std::uint16_t port, std::shared_ptr<UDPFront> front) {
    co_return co_await support::onStrand(
        strand_,
        [](std::shared_ptr<HostAnywhere> s, std::uint16_t port, std::shared_ptr<UDPFront> front) -> asio::awaitable<FrontPeerKind> {
            // A peer of a door that is no longer current is refused without asking that door.
            if (!front || front != s->front_) co_return FrontPeerKind::refused();
            const auto peer = co_await front->innerPeer(port);
            switch (peer.kind) {
                case UDPFront::InnerPeer::Kind::device:
                    // Tested after the await, so a device that arrives while the switch is being
                    // turned off, or while the door serves pairing alone, is refused.
                    co_return s->switchOn_ && front == s->front_ ? FrontPeerKind::device(sourceOf(peer))
                                                                 : FrontPeerKind::refused();
                case UDPFront::InnerPeer::Kind::pairingEnded:
                case UDPFront::InnerPeer::Kind::unknown:
                    co_return FrontPeerKind::refused();
                case UDPFront::InnerPeer::Kind::pairing:
                    break;
            }
            if (!peer.admission) co_return FrontPeerKind::refused();
            const auto socket = s->pairingSockets_.find(peer.admission->generation);
            if (socket == s->pairingSockets_.end()) co_return FrontPeerKind::refused();
            // Copied out of the map, because removePairingSocket may erase the entry while the
            // gate is awaited.
            auto gates = socket->second;
            auto gate = co_await gates->gate(*peer.admission);
            if (!gate) co_return FrontPeerKind::refused();
            const auto lane = co_await front->lane(port);
            if (!lane) co_return FrontPeerKind::refused();

            // Taking the lock orders this against turnOff. Either the hold is counted before
            // turnOff looks at the holds and the door stays, or the door has closed and the next
            // test refuses the peer.
            co_await s->transition_.lock();
            FifoLockHold hold(s->transition_);
            if (front != s->front_) co_return FrontPeerKind::refused();
            ++s->pairingHolds_;
            // A pairing peer counts as a session of the router mapping for as long as it is connected.
            auto mapping = s->mapping_;
            // Released before the mapping is told, so other transitions need not wait for that
            // call. The mapping was copied first because keepOnlyPairingHere may replace it, and
            // the start and end of a session must reach the same object.
            hold.release();
            if (mapping) co_await mapping->sessionStarted();

            std::weak_ptr<HostAnywhere> weak = s;
            const LaneNumber laneNumber = lane->first;
            // The server must run this when the peer leaves, or the hold stays counted and the
            // door open. The hold goes back last, since that can close the door and its mapping.
            // This object is held weakly, the door and mapping strongly.
            auto onEnd = [weak, front, mapping, laneNumber]() -> asio::awaitable<void> {
                front->closePairingLane(laneNumber);
                if (mapping) co_await mapping->sessionEnded();
                if (auto self = weak.lock()) co_await self->givePairingHoldBack();
            };
            co_return FrontPeerKind::pairing(std::move(*gate), std::move(onEnd), sourceOf(peer));
        }(shared_from_this(), port, std::move(front)));
}

// ---- pairing holds

asio::awaitable<void> HostAnywhere::takePairingHold() {
    // Takes no lock and does not check for a door. Balance each call with one givePairingHoldBack.
    auto add = [s = shared_from_this()] { ++s->pairingHolds_; };
    co_await support::onStrand(strand_, std::move(add));
}

asio::awaitable<void> HostAnywhere::givePairingHoldBack() {
    co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<void> {
        // Waits its turn behind a running transition, so the close it may cause cannot cut into
        // turnOn or turnOff.
        co_await s->transition_.lock();
        FifoLockHold hold(s->transition_);
        co_await s->givePairingHoldBackHere();
    }(shared_from_this()));
}

asio::awaitable<void> HostAnywhere::givePairingHoldBackHere() {
    // Going from 2 to 1 keeps the door, and from 1 to 0 closes it if the switch is off. An extra
    // call leaves the count at 0 instead of making it negative.
    pairingHolds_ = std::max(0, pairingHolds_ - 1);
    if (pairingHolds_ == 0 && !switchOn_) co_await closeFrontHere();
}

asio::awaitable<int> HostAnywhere::pairingHolds() {
    auto read = [s = shared_from_this()] { return s->pairingHolds_; };
    co_return co_await support::onStrand(strand_, std::move(read));
}

asio::awaitable<std::shared_ptr<UDPFront>> HostAnywhere::openFrontForPairing() {
    co_return co_await support::onStrand(
        strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<std::shared_ptr<UDPFront>> {
            co_await s->transition_.lock();
            FifoLockHold hold(s->transition_);
            std::shared_ptr<UDPFront> front;
            // A door that cannot be opened is reported as null and counts no hold, so the caller
            // has nothing to give back in that case.
            try {
                front = co_await s->openFrontHere(std::nullopt);
            } catch (const std::exception&) {
                co_return nullptr;
            }
            // Counted while the lock is still held, so a turnOff waiting in the queue sees it and
            // keeps the door.
            ++s->pairingHolds_;
            co_return front;
        }(shared_from_this()));
}

transport::PairingReplyDetails HostAnywhere::pairingReplyDetails(std::uint16_t port,
                                                                 const ReachReplyState::Fields& fields) {
    using protocol::TypedPairing;
    transport::PairingReplyDetails details;
    details.port = port;
    // Tells that a mapping exists even if its endpoint is left out of the candidates below.
    details.mappingGranted = fields.mapping.has_value();
    if (fields.reflected) details.routerKind = fields.reflected->kind;
    const auto add = [&](TypedPairing::MacCandidateOrigin origin, const ReachEndpoint& endpoint) {
        // The limit cuts from the tail, so the order of the calls below is the order of
        // preference: IPv6, router mapping, reflected address, then LAN. With the list filled by
        // IPv6 addresses, the later kinds are not sent.
        if (details.candidates.size() >= maxPairingCandidates) return;
        const auto made = TypedPairing::Endpoint::make(endpoint.address().bytes(), endpoint.port());
        if (!made) return;
        const TypedPairing::MacCandidate candidate{origin, *made};
        if (std::find(details.candidates.begin(), details.candidates.end(), candidate) != details.candidates.end()) return;
        details.candidates.push_back(candidate);
    };
    for (const auto& endpoint : fields.ipv6) add(TypedPairing::MacCandidateOrigin::ipv6, endpoint);
    if (fields.mapping) add(TypedPairing::MacCandidateOrigin::routerMapping, *fields.mapping);
    if (fields.reflected && fields.reflected->endpoint) {
        add(TypedPairing::MacCandidateOrigin::reflected, *fields.reflected->endpoint);
    }
    for (const auto& endpoint : fields.lan) add(TypedPairing::MacCandidateOrigin::lan, endpoint);
    return details;
}

asio::awaitable<std::optional<transport::PairingReplyDetails>> HostAnywhere::pairingReplyDetails() {
    auto read = [s = shared_from_this()]() -> std::optional<transport::PairingReplyDetails> {
        // No door means no port to offer, so the answer is empty rather than a reply with port 0.
        if (!s->front_ || !s->reply_) return std::nullopt;
        return pairingReplyDetails(s->front_->port(), s->reply_->current());
    };
    co_return co_await support::onStrand(strand_, std::move(read));
}

asio::awaitable<std::vector<ReachEndpoint>> HostAnywhere::replyLANEndpoints() {
    auto read = [s = shared_from_this()] {
        return s->reply_ ? s->reply_->current().lan : std::vector<ReachEndpoint>{};
    };
    co_return co_await support::onStrand(strand_, std::move(read));
}

asio::awaitable<std::shared_ptr<ReachMapping>> HostAnywhere::currentMapping() {
    auto read = [s = shared_from_this()] { return s->mapping_; };
    co_return co_await support::onStrand(strand_, std::move(read));
}

asio::awaitable<void> HostAnywhere::keepOnlyPairing() {
    // Leaves the lock to the caller; turnOff reaches the same work with the lock already held.
    co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<void> {
        co_await s->keepOnlyPairingHere();
    }(shared_from_this()));
}

asio::awaitable<void> HostAnywhere::keepOnlyPairingHere() {
    if (!front_ || !reply_) co_return;
    auto front = front_;
    // Devices get no more replies or mapping requests from the door, even if it goes on running
    // for a pairing.
    front->onAdmitted(nullptr);
    front->setReplyBuilder(nullptr);
    const bool needsIPv4 = co_await front->keepOnlyPairing();
    // A pairing that uses IPv4 may depend on the current mapping, so that mapping is left alone. A
    // door changed during the wait has its own mapping and is left alone too.
    if (needsIPv4 || front != front_) co_return;
    if (auto mapping = mapping_) co_await mapping->turnOff();
    if (front != front_) co_return;
    // The old mapping has been turned off, so a fresh one for the same port and reply state stands
    // ready in case a later pairing needs it.
    mapping_ = ReachMapping::make(strand_.get_inner_executor(), parts_.mapper, front->port(), reply_,
                                  parts_.mappingTiming);
}

asio::awaitable<void> HostAnywhere::enterPairingSocket(std::uint64_t generation, std::shared_ptr<FrontPairingGates> socket) {
    auto enter = [s = shared_from_this(), generation, socket = std::move(socket)]() mutable {
        // Keyed by the generation that peerKind reads from a peer's admission. Entering the same
        // generation again replaces its gates.
        s->pairingSockets_.insert_or_assign(generation, std::move(socket));
    };
    co_await support::onStrand(strand_, std::move(enter));
}

asio::awaitable<void> HostAnywhere::removePairingSocket(std::uint64_t generation) {
    // New peers of this generation are refused from here on; those already let in keep their hold
    // until they end.
    auto remove = [s = shared_from_this(), generation] { s->pairingSockets_.erase(generation); };
    co_await support::onStrand(strand_, std::move(remove));
}

asio::awaitable<std::size_t> HostAnywhere::pairingSocketCount() {
    auto read = [s = shared_from_this()] { return s->pairingSockets_.size(); };
    co_return co_await support::onStrand(strand_, std::move(read));
}

// ---- the rendezvous client

asio::awaitable<void> HostAnywhere::startVoru(std::shared_ptr<UDPFront> front) {
    if (!parts_.voru || voru_) co_return;
    auto reach = parts_.reach;
    co_await reach->pruneUnpaired();
    // Pruning waits, and in that time the switch may have been turned off, the door replaced or
    // another client started.
    if (front != front_ || !switchOn_ || voru_) co_return;
    // Raised for each new client and captured in its hook, so voruKnown can tell the present
    // client from earlier ones.
    const auto generation = ++voruGeneration_;

    auto hooks = parts_.voruClocks;
    hooks.secrets = [reach](std::uint32_t day) { return reach->voruSecrets(day); };
    // This object owns the client, which owns the hooks. A strong reference here would form a
    // cycle and neither would be freed.
    std::weak_ptr<HostAnywhere> weak = shared_from_this();
    hooks.known = [weak, generation](VoruServiceRegion, VoruAddresses addresses)
        -> asio::awaitable<std::optional<ReachEndpoint>> {
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        co_return co_await self->voruKnown(addresses.a, addresses.b, generation);
    };
    std::weak_ptr<UDPFront> weakFront = front;
    hooks.send = [weakFront](std::span<const std::uint8_t> bytes, const ReachEndpoint& to) {
        // The bytes are copied into a vector, so the door does not depend on the client's buffer
        // staying alive.
        if (auto door = weakFront.lock()) door->send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), to);
    };
    auto client = VoruClient::make(strand_.get_inner_executor(), parts_.voru, parts_.voruRegions, std::move(hooks));
    // Set before the awaits below, so that a second call returns at the top and stopVoru can find
    // the client.
    voru_ = client;
    if (voruListeners_) {
        std::weak_ptr<VoruClient> weakClient = client;
        voruListeners_->setHandler(VoruListeners::Listener::devices(),
                                   [weakClient](std::span<const std::uint8_t> datagram, const ReachEndpoint& from) {
                                       if (auto c = weakClient.lock()) c->offer(datagram, from);
                                   });
    }
    const auto executor = strand_.get_inner_executor();
    std::weak_ptr<VoruClient> weakClient = client;
    // Named before it is awaited: g++ 12 destroys a temporary inside a co_await expression twice, which
    // here let go of the client's weak count once too often.
    std::function<void()> tellClient = [weak, weakClient, executor] {
        auto self = weak.lock();
        auto c = weakClient.lock();
        if (self && c) self->voruTasks_.spawn(executor, c->devicesChanged());
    };
    co_await reach->onDevicesChanged(std::move(tellClient));
    // Registering the callback waited, so the client starts only if it still belongs to the
    // current door.
    if (front == front_ && voru_ == client) {
        std::optional<std::chrono::milliseconds> tick;
        // A tick of zero or less is passed on as no value.
        if (parts_.voruTick.count() > 0) tick = parts_.voruTick;
        co_await client->start(tick);
        // stopVoru may have run while start was under way and stopped a client that was still
        // starting, so it is stopped once more.
        if (front != front_ || voru_ != client) co_await client->stop();
    } else {
        co_await client->stop();
        // Cleared only if no newer client took its place, as that one may have registered its own
        // callback, which must stay.
        if (!voru_) co_await reach->onDevicesChanged(nullptr);
    }
}

asio::awaitable<void> HostAnywhere::stopVoru() {
    // Emptied before the wait, so a rendezvous answer that arrives meanwhile fails the test in
    // voruKnown.
    if (auto client = std::exchange(voru_, nullptr)) co_await client->stop();
    auto reach = parts_.reach;
    co_await reach->onDevicesChanged(nullptr);
    // No news of the devices reaches a client any more; what was already on its way has ended.
    co_await voruTasks_.stop();
    // Takes away the device listener alone. Pairing listeners stay in the table, and the door gets
    // the endpoints that remain.
    if (front_ && voruListeners_) giveEndpoints(voruListeners_->remove(VoruListeners::Listener::devices()));
}

asio::awaitable<void> HostAnywhere::networkChanged() {
    co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<void> {
        if (auto voru = s->voru_) co_await voru->networkChanged();
    }(shared_from_this()));
}

asio::awaitable<void> HostAnywhere::wake() {
    co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<void> {
        if (auto voru = s->voru_) co_await voru->wake();
    }(shared_from_this()));
}

asio::awaitable<bool> HostAnywhere::probeVoru() {
    co_return co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<bool> {
        auto voru = s->voru_;
        // No client runs while the switch is off or no service is configured, and that counts as
        // unreachable.
        if (!voru) co_return false;
        co_return co_await voru->probe(std::chrono::milliseconds(3000));
    }(shared_from_this()));
}

asio::awaitable<int> HostAnywhere::voruDevicesLeftOut() {
    co_return co_await support::onStrand(strand_, [](std::shared_ptr<HostAnywhere> s) -> asio::awaitable<int> {
        if (!s->parts_.voru || !s->front_) co_return 0;
        co_return co_await s->parts_.reach->leftOutOfVoru();
    }(shared_from_this()));
}

asio::awaitable<std::pair<std::shared_ptr<VoruClient>, std::uint64_t>> HostAnywhere::currentVoru() {
    // Read in one step on the strand, so the client and the generation belong together.
    auto read = [s = shared_from_this()] { return std::pair{s->voru_, s->voruGeneration_}; };
    co_return co_await support::onStrand(strand_, std::move(read));
}

asio::awaitable<std::optional<std::uint64_t>> HostAnywhere::attachPairingVoru(std::shared_ptr<UDPFront> front,
                                                                               VoruAddresses addresses,
                                                                               VoruListeners::Handler handler) {
    co_return co_await support::onStrand(
        strand_,
        [](std::shared_ptr<HostAnywhere> s, std::shared_ptr<UDPFront> front, VoruAddresses addresses,
           VoruListeners::Handler handler) -> asio::awaitable<std::optional<std::uint64_t>> {
            if (!front || front != s->front_ || !s->voruListeners_) co_return std::nullopt;
            // Numbers rise for the life of this object and outlast a door, so a late detach cannot
            // hit another pairing's listener. The caller keeps the number for detachPairingVoru.
            const auto number = s->nextPairingListener_++;
            const auto listener = VoruListeners::Listener::pairing(number);
            // The handler goes in before its endpoints, so a datagram from them finds it already
            // there.
            s->voruListeners_->setHandler(listener, std::move(handler));
            s->giveEndpoints(s->voruListeners_->setEndpoints(listener, {addresses.a, addresses.b}));
            // With the switch on, voruKnown finds the reflected address. With it off there is no
            // device client, so the pairing has to start that work itself, unless a result is
            // already recorded.
            if (!s->switchOn_ && (!s->reply_ || !s->reply_->current().reflected)) {
                // Run in the background so the caller gets its number at once; closeFrontHere
                // waits for frontTasks_ and so for this.
                s->frontTasks_.spawn(s->strand_, s->reflectForPairing(front, addresses));
            }
            co_return number;
        }(shared_from_this(), std::move(front), addresses, std::move(handler)));
}

asio::awaitable<void> HostAnywhere::reflectForPairing(std::shared_ptr<UDPFront> front, VoruAddresses addresses) {
    auto self = shared_from_this();
    // The task starts some time after it was spawned, so the conditions are tested afresh: the
    // door may be closed or the switch turned on by then.
    if (front != front_ || switchOn_ || !reflector_ || !reply_ || reply_->current().reflected) co_return;
    auto reflector = reflector_;
    auto reply = reply_;
    const auto result = co_await reflector->reflect(addresses.a, addresses.b, std::nullopt);
    // Unlike voruKnown, a failure is not recorded, so a later pairing can try again, and a result
    // stored during the wait is not overwritten.
    if (front != front_ || !result.mapped || reply->current().reflected) co_return;
    reply->update([&](ReachReplyState::Fields& fields) {
        fields.reflected = ReachReplyState::ReflectedState{result.mapped, result.kind};
    });
}

asio::awaitable<void> HostAnywhere::detachPairingVoru(std::uint64_t listener, std::shared_ptr<UDPFront> front) {
    auto detach = [s = shared_from_this(), listener, front = std::move(front)] {
        // The listener table goes away with its door, so a detach that comes after the close, or
        // after a new door opened, has nothing to remove.
        if (!front || front != s->front_ || !s->voruListeners_) return;
        s->giveEndpoints(s->voruListeners_->remove(VoruListeners::Listener::pairing(listener)));
    };
    co_await support::onStrand(strand_, std::move(detach));
}

}  // namespace velmor::reach
