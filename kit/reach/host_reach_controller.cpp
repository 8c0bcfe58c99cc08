/*
 * Keeps a secret key per device, picks which keys the open front door and the rendezvous service
 * work with, and ties sessions that came through the door to move tokens. Its state belongs to one
 * strand: the entry points hop onto it, while helpers such as usableKeys, pushDevices and
 * bindFront expect to run there already. Other work may run on the strand during each wait, so
 * code after a wait looks things up again or uses local copies. For a session, arrivedThroughFront
 * must come before messages, or no token is given; ended then releases what messages took. Changes
 * to the keys go through changed, which updates the door first and then tells the listener.
 */
#include "kit/reach/host_reach_controller.hpp"

#include <algorithm>
#include <set>

#include "kit/protocol/reach_crypto.hpp"
#include "kit/support/actor_call.hpp"

namespace velmor::reach {

using protocol::Message;
using protocol::ReachInfo;
using protocol::ReachKey;
using transport::DeviceID;

std::shared_ptr<HostReachController> HostReachController::make(asio::any_io_executor executor,
                                                               std::shared_ptr<ReachKeyStore> keys) {
    // The controller must be owned by a shared_ptr from the start: its methods call
    // shared_from_this so that work queued on the strand keeps it alive.
    return std::make_shared<HostReachController>(Private{}, std::move(executor), std::move(keys));
}

HostReachController::HostReachController(Private, asio::any_io_executor executor,
                                         std::shared_ptr<ReachKeyStore> keys)
    : strand_(asio::make_strand(std::move(executor))), keys_(std::move(keys)) {}

// ---- front door and info

asio::awaitable<void> HostReachController::setFront(std::shared_ptr<UDPFront> front, ReachInfo info,
                                                    std::shared_ptr<ReachMapping> mapping) {
    // The values go in as parameters because a coroutine's frame holds its parameters, while
    // captures would stay behind in the closure object.
    co_await support::onStrand(strand_,
                               [](std::shared_ptr<HostReachController> s, std::shared_ptr<UDPFront> f,
                                  ReachInfo i, std::shared_ptr<ReachMapping> m) -> asio::awaitable<void> {
                                   s->front_ = f;
                                   // A null front means the door is closed: the mapping and info
                                   // passed along are then ignored, and the stored info becomes
                                   // the off value.
                                   s->mapping_ = f ? std::move(m) : nullptr;
                                   const auto old = s->info_;
                                   s->info_ = f ? std::move(i) : ReachInfo::off();
                                   // The door is handed its devices before the watchers hear of
                                   // the new info, so the info is not announced ahead of the keys.
                                   co_await s->pushDevices();
                                   if (s->info_ != old) s->infoChanged();
                               }(shared_from_this(), std::move(front), std::move(info), std::move(mapping)));
}

asio::awaitable<void> HostReachController::setInfo(ReachInfo info, std::shared_ptr<UDPFront> front) {
    auto apply = [s = shared_from_this(), i = std::move(info), f = std::move(front)] {
        // Info is accepted only for the door that is current now. If door A was replaced by B
        // while A's info was on its way, that info is dropped. Equal info is not announced twice.
        if (!s->front_ || s->front_ != f || s->info_ == i) return;
        s->info_ = i;
        s->infoChanged();
    };
    co_await support::onStrand(strand_, std::move(apply));
}

asio::awaitable<void> HostReachController::watchInfo(const Transport* transport,
                                                     std::function<void()> callback) {
    auto store = [s = shared_from_this(), transport, c = std::move(callback)]() mutable {
        // One callback per transport: a second call replaces the first. The key is the bare
        // address and keeps nothing alive, and the entry stays until ended removes it. The
        // callback is not run for the info already in place.
        s->infoWatchers_[transport] = std::move(c);
    };
    co_await support::onStrand(strand_, std::move(store));
}

void HostReachController::infoChanged() {
    // Callbacks run directly on the strand, so a slow one holds up all other work of the
    // controller.
    for (const auto& [transport, action] : infoWatchers_) {
        if (action) action();
    }
}

asio::awaitable<ReachInfo> HostReachController::info() {
    auto read = [s = shared_from_this()] { return s->info_; };
    co_return co_await support::onStrand(strand_, std::move(read));
}

// ---- devices and their keys

asio::awaitable<void> HostReachController::setPairedDevices(PairedSource source) {
    auto store = [s = shared_from_this(), p = std::move(source)]() mutable { s->paired_ = std::move(p); };
    co_await support::onStrand(strand_, std::move(store));
    co_await pruneUnpaired();
}

asio::awaitable<void> HostReachController::pruneUnpaired() {
    co_await support::onStrand(strand_, [](std::shared_ptr<HostReachController> s) -> asio::awaitable<void> {
        // Without a paired list nothing can be told apart, so every key is kept.
        if (!s->paired_) co_return;
        const auto before = (co_await s->keys_->allKeys()).size();
        // The copy keeps the function alive during the wait, when setPairedDevices may replace the
        // member.
        auto source = s->paired_;
        const auto listed = co_await source();
        co_await s->keys_->retain(std::set<DeviceID>(listed.begin(), listed.end()));
        const auto after = (co_await s->keys_->allKeys()).size();
        // Three keys before and three after disturb nobody; three before and two after update the
        // door and the listener.
        if (after != before) co_await s->changed();
    }(shared_from_this()));
}

asio::awaitable<void> HostReachController::onDevicesChanged(std::function<void()> action) {
    auto store = [s = shared_from_this(), a = std::move(action)]() mutable { s->devicesChanged_ = std::move(a); };
    co_await support::onStrand(strand_, std::move(store));
}

// Filters on each read, so the key of a device no longer paired is held back even before
// pruneUnpaired has removed it from the store. Without a paired list all keys count as usable.
asio::awaitable<ReachKeys> HostReachController::usableKeys() {
    auto all = co_await keys_->allKeys();
    if (!paired_) co_return all;
    auto source = paired_;
    const auto listed = co_await source();
    const std::set<DeviceID> pairedNow(listed.begin(), listed.end());
    std::erase_if(all, [&](const auto& entry) { return !pairedNow.contains(entry.first); });
    co_return all;
}

asio::awaitable<std::vector<std::pair<DeviceID, ReachKey>>> HostReachController::voruOrder() {
    const auto keys = co_await usableKeys();
    std::map<DeviceID, std::size_t> position;
    if (paired_) {
        auto source = paired_;
        const auto listed = co_await source();
        // A device listed twice keeps its first place, since try_emplace leaves an existing entry
        // alone.
        for (std::size_t i = 0; i < listed.size(); ++i) position.try_emplace(listed[i], i);
    }
    std::vector<std::pair<DeviceID, ReachKey>> order(keys.begin(), keys.end());
    const auto stamp = [&](const DeviceID& d) {
        const auto found = used_.find(d);
        // A device without a recorded use counts as -1 and falls behind those with a stamp of zero
        // or more. Stamps 4 and 7 and two unused devices at places 0 and 2 give the order 7, 4,
        // place 0, place 2.
        return found == used_.end() ? std::int64_t{-1} : found->second;
    };
    const auto place = [&](const DeviceID& d) {
        const auto found = position.find(d);
        // Without a paired list the map is empty and every device gets place 1, so the identifier
        // bytes decide among equal stamps.
        return found == position.end() ? position.size() + 1 : found->second;
    };
    // Most recently used first, then the paired list's order, then the identifier bytes.
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        if (stamp(a.first) != stamp(b.first)) return stamp(a.first) > stamp(b.first);
        if (place(a.first) != place(b.first)) return place(a.first) < place(b.first);
        return a.first < b.first;
    });
    co_return order;
}

asio::awaitable<std::vector<std::vector<std::uint8_t>>> HostReachController::voruSecrets(std::uint32_t day) {
    co_return co_await support::onStrand(
        strand_,
        [](std::shared_ptr<HostReachController> s,
           std::uint32_t d) -> asio::awaitable<std::vector<std::vector<std::uint8_t>>> {
            const auto order = co_await s->voruOrder();
            std::vector<std::vector<std::uint8_t>> secrets;
            // Only the first voruLimit devices get a secret, so a use that moves one device to the
            // front can push another out.
            for (std::size_t i = 0; i < order.size() && i < voruLimit; ++i) {
                secrets.push_back(protocol::ReachDerivation(order[i].second).voruSecret(d));
            }
            co_return secrets;
        }(shared_from_this(), day));
}

asio::awaitable<int> HostReachController::leftOutOfVoru() {
    co_return co_await support::onStrand(
        strand_, [](std::shared_ptr<HostReachController> s) -> asio::awaitable<int> {
            const auto usable = (co_await s->usableKeys()).size();
            // The comparison comes first because the sizes are unsigned and the subtraction would
            // wrap. With a limit of 8, ten usable keys give 2 and five give 0.
            co_return usable > voruLimit ? static_cast<int>(usable - voruLimit) : 0;
        }(shared_from_this()));
}

asio::awaitable<void> HostReachController::pushDevices() {
    if (!front_) co_return;
    // The local copy keeps this door alive through the wait even if front_ is replaced; setFront
    // pushes the devices to a new door itself.
    auto front = front_;
    auto keys = co_await usableKeys();
    front->setDevices(std::move(keys));
}

asio::awaitable<void> HostReachController::changed() {
    co_await pushDevices();
    if (devicesChanged_) devicesChanged_();
}

void HostReachController::noteUse(const DeviceID& device) {
    // A rising counter instead of a clock gives each use its own stamp, so two uses never tie.
    used_[device] = uses_++;
}

// ---- sessions

asio::awaitable<void> HostReachController::arrivedThroughFront(std::shared_ptr<Transport> transport) {
    // The empty entry marks the transport as one that came through the door; bindFront gives no
    // token without it. Session, door and mapping are filled in on binding.
    auto note = [s = shared_from_this(), t = transport.get()] { s->frontTransports_[t] = FrontEntry{}; };
    co_await support::onStrand(strand_, std::move(note));
}

asio::awaitable<std::vector<Message>> HostReachController::messages(DeviceID device,
                                                                    std::shared_ptr<Transport> transport) {
    co_return co_await support::onStrand(
        strand_,
        [](std::shared_ptr<HostReachController> s, DeviceID d,
           std::shared_ptr<Transport> t) -> asio::awaitable<std::vector<Message>> {
            auto key = co_await s->keys_->key(d);
            if (key) {
                const auto order = co_await s->voruOrder();
                const auto limit = std::min(order.size(), voruLimit);
                // Must be worked out before noteUse, which moves the device to the front. With a
                // limit of 3, a device at place 4 pushes another out, so changed is needed; one at
                // place 1 only reorders the same three.
                const bool wasRegistered = std::any_of(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit),
                                                       [&](const auto& entry) { return entry.first == d; });
                s->noteUse(d);
                // Now first in the use order: the devices with rendezvous secrets changed.
                if (!wasRegistered) co_await s->changed();
            } else {
                try {
                    co_await s->keys_->store(ReachKey::random(), d);
                } catch (const std::exception&) {
                    // When the key can't be stored the device gets no messages at all, so it never
                    // holds a key this computer has not kept.
                    co_return std::vector<Message>{};
                }
                // Another session of the device may have stored its key first: that one holds.
                key = co_await s->keys_->key(d);
                s->noteUse(d);
                // Awaited before the messages are returned, so an open door is given the new key
                // before the device is.
                co_await s->changed();
                if (!key) co_return std::vector<Message>{};
            }
            std::vector<Message> out{Message(*key), Message(s->info_)};
            // The token follows the key and info only when the session could be bound; otherwise
            // the device still gets the first two.
            if (auto token = co_await s->bindFront(t, d)) {
                out.emplace_back(*token);
                const auto entry = s->frontTransports_.find(t.get());
                if (entry != s->frontTransports_.end() && entry->second.mapping) {
                    auto mapping = entry->second.mapping;
                    // Counterpart of the sessionEnded call in ended. Both use the mapping saved in
                    // the entry, so a later change of mapping_ does not send them to different
                    // ones.
                    co_await mapping->sessionStarted();
                }
            }
            co_return out;
        }(shared_from_this(), device, std::move(transport)));
}

// Binds a session to its lane at the front door and gives the token for it. None when the
// transport did not come through the door, no door is open, the remote port is unknown, or the
// door refuses.
asio::awaitable<std::optional<protocol::MoveToken>> HostReachController::bindFront(
    std::shared_ptr<Transport> transport, DeviceID device) {
    if (!frontTransports_.contains(transport.get()) || !front_) co_return std::nullopt;
    const auto* reporting = dynamic_cast<const transport::RemotePortReporting*>(transport.get());
    const auto innerPort = reporting ? reporting->remotePort() : std::nullopt;
    if (!innerPort) co_return std::nullopt;
    auto front = front_;
    const auto lane = co_await front->lane(*innerPort);
    // A lane without a device may be claimed, and one already held by this device may be bound
    // again. A lane held by device A gives device B nothing.
    if (!lane || (lane->second && *lane->second != device)) co_return std::nullopt;

    SessionID sessionID{};
    std::array<std::uint8_t, protocol::MoveToken::fieldBytes> secret{};
    protocol::ReachRandom::fill(sessionID);
    protocol::ReachRandom::fill(secret);
    const auto token = protocol::MoveToken::make(sessionID, secret);
    if (!token) co_return std::nullopt;
    if (!co_await front->bind(lane->first, *token, device)) co_return std::nullopt;

    // The transport may have ended while the front door bound it: its session is then unbound at once.
    const auto entry = frontTransports_.find(transport.get());
    if (entry == frontTransports_.end()) {
        front->unbind(sessionID);
        co_return std::nullopt;
    }
    // The video port may have been reported before the binding, when aimVideo could not act on it.
    // It is carried into the new entry and applied now.
    const auto videoPort = entry->second.videoPort;
    entry->second = FrontEntry{sessionID, front, mapping_, videoPort};
    aimVideo(entry->second);
    co_return token;
}

asio::awaitable<void> HostReachController::videoPort(std::optional<std::uint16_t> port,
                                                     std::shared_ptr<Transport> transport) {
    auto note = [s = shared_from_this(), port, t = transport.get()] {
        const auto entry = s->frontTransports_.find(t);
        if (entry == s->frontTransports_.end()) return;
        // Kept even when the session is not bound yet; bindFront picks it up later. An empty port
        // is passed on too and replaces the earlier one.
        entry->second.videoPort = port;
        s->aimVideo(entry->second);
    };
    co_await support::onStrand(strand_, std::move(note));
}

void HostReachController::aimVideo(const FrontEntry& entry) {
    if (!entry.sessionID || !entry.front) return;
    entry.front->setVideoTarget(*entry.sessionID, entry.videoPort);
}

asio::awaitable<void> HostReachController::ended(std::shared_ptr<Transport> transport) {
    co_await support::onStrand(
        strand_,
        [](std::shared_ptr<HostReachController> s, std::shared_ptr<Transport> t) -> asio::awaitable<void> {
            // Done before the lookup below, because transports that did not come through the door
            // can have watchers as well.
            s->infoWatchers_.erase(t.get());
            const auto found = s->frontTransports_.find(t.get());
            if (found == s->frontTransports_.end()) co_return;
            const auto entry = std::move(found->second);
            // Erased before any wait, so a second call finds nothing and does not end the session
            // twice, and a bindFront still waiting on the door sees that the transport is gone.
            s->frontTransports_.erase(found);
            if (!entry.sessionID) co_return;
            // Unbinds at the door the session was bound to, which need not be the current one.
            if (entry.front) entry.front->unbind(*entry.sessionID);
            if (entry.mapping) co_await entry.mapping->sessionEnded();
        }(shared_from_this(), std::move(transport)));
}

asio::awaitable<void> HostReachController::revoked(DeviceID device) {
    co_await support::onStrand(
        strand_, [](std::shared_ptr<HostReachController> s, DeviceID d) -> asio::awaitable<void> {
            // The key goes first, so that the device set pushed by changed at the end no longer
            // holds it.
            co_await s->keys_->remove(d);
            s->used_.erase(d);
            if (s->front_) s->front_->forget(d);
            co_await s->changed();
        }(shared_from_this(), device));
}

// Gives a copy that can be read off the strand. None means the transport is unknown here; an entry
// without a session identifier means it arrived but is not bound.
asio::awaitable<std::optional<FrontEntry>> HostReachController::frontEntry(const Transport* transport) {
    auto read = [s = shared_from_this(), transport]() -> std::optional<FrontEntry> {
        const auto found = s->frontTransports_.find(transport);
        if (found == s->frontTransports_.end()) return std::nullopt;
        return found->second;
    };
    co_return co_await support::onStrand(strand_, std::move(read));
}

}  // namespace velmor::reach
