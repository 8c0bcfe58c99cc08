/*
 * Keeps the devices' keys in a map and writes the whole map as one blob through the save callback
 * after a change. Operations on the map run on the strand and also take `turn_`, because the
 * strand alone would let another operation in while a save is suspended. store() saves first and
 * changes the map afterwards; remove() and retain() change the map first and note a failed save in
 * hasUnsavedChanges_, which a later retain() acts on.
 */
#include "kit/reach/reach_key_store.hpp"

#include <algorithm>

#include "kit/support/actor_call.hpp"

namespace velmor::reach {

using protocol::ReachKey;
using transport::DeviceID;

std::shared_ptr<BlobReachKeyStore> BlobReachKeyStore::make(asio::any_io_executor executor,
                                                           std::optional<std::vector<std::uint8_t>> saved,
                                                           Save save) {
    ReachKeys keys;
    // A blob that decode() rejects gives the same empty start as no blob at all.
    if (saved) keys = decode(*saved);
    return std::make_shared<BlobReachKeyStore>(Private{}, std::move(executor), std::move(keys), std::move(save));
}

// The Private tag steers creation through make(), whose shared_ptr the shared_from_this() calls
// below depend on.
BlobReachKeyStore::BlobReachKeyStore(Private, asio::any_io_executor executor, ReachKeys keys, Save save)
    : strand_(asio::make_strand(std::move(executor))), keys_(std::move(keys)), save_(std::move(save)) {}

// Writes the version byte, then one fixed-size record per device: identifier first, key after it.
// The fixed order makes equal maps give equal blobs.
std::vector<std::uint8_t> BlobReachKeyStore::encode(const ReachKeys& keys) {
    // The map is ordered by identifier, which orders as the identifier bytes do.
    std::vector<std::uint8_t> blob;
    blob.reserve(1 + recordBytes * keys.size());
    blob.push_back(formatVersion);
    for (const auto& [device, key] : keys) {
        const auto id = device.bytes();
        blob.insert(blob.end(), id.begin(), id.end());
        const auto bytes = key.bytes();
        blob.insert(blob.end(), bytes.begin(), bytes.end());
    }
    return blob;
}

ReachKeys BlobReachKeyStore::decode(std::span<const std::uint8_t> blob) {
    ReachKeys keys;
    // The empty test must come first, as it guards both blob[0] and the subtraction. A wrong
    // version or a partial record rejects the whole blob, while a blob of the version byte alone
    // is a valid empty map.
    if (blob.empty() || blob[0] != formatVersion || (blob.size() - 1) % recordBytes != 0) return keys;
    for (std::size_t at = 1; at < blob.size(); at += recordBytes) {
        const auto record = blob.subspan(at, recordBytes);
        const auto device = DeviceID::fromBytes(record.first(16));
        const auto key = ReachKey::fromBytes(record.subspan(16));
        // One unreadable record is skipped without losing the rest.
        if (!device || !key) continue;
        keys.insert_or_assign(*device, *key);
    }
    return keys;
}

asio::awaitable<std::optional<ReachKey>> BlobReachKeyStore::key(DeviceID device) {
    // The store and the arguments are passed as parameters, not captured, so the coroutine's own
    // frame keeps them alive across each suspension.
    co_return co_await support::onStrand(
        strand_, [](std::shared_ptr<BlobReachKeyStore> s, DeviceID d) -> asio::awaitable<std::optional<ReachKey>> {
            co_await s->turn_.lock();
            FifoLockHold hold(s->turn_);
            const auto found = s->keys_.find(d);
            if (found == s->keys_.end()) co_return std::nullopt;
            co_return found->second;
        }(shared_from_this(), device));
}

asio::awaitable<void> BlobReachKeyStore::store(ReachKey key, DeviceID device) {
    co_await support::onStrand(
        strand_, [](std::shared_ptr<BlobReachKeyStore> s, ReachKey k, DeviceID d) -> asio::awaitable<void> {
            co_await s->turn_.lock();
            FifoLockHold hold(s->turn_);
            // A key already held is kept and the new one ignored without an error; replacing a key
            // takes a remove() first.
            if (s->keys_.contains(d)) co_return;
            // The key joins the map only once the blob holding it is saved.
            auto next = s->keys_;
            next.insert_or_assign(d, k);
            const bool saved = co_await s->save_(encode(next));
            // The map is still untouched here, so after a failed save the caller can simply call
            // store() again.
            if (!saved) throw Failure(Failure::Kind::saveFailed);
            s->keys_ = std::move(next);
            // The blob just saved held the whole map, so it also carried any removal whose own
            // save had failed.
            s->hasUnsavedChanges_ = false;
        }(shared_from_this(), key, device));
}

asio::awaitable<void> BlobReachKeyStore::remove(DeviceID device) {
    co_await support::onStrand(strand_,
                               [](std::shared_ptr<BlobReachKeyStore> s, DeviceID d) -> asio::awaitable<void> {
                                   co_await s->turn_.lock();
                                   FifoLockHold hold(s->turn_);
                                   // The key is gone from memory even if the save then fails, and
                                   // the caller is not told. A second remove() of the same device
                                   // returns here without saving again.
                                   if (s->keys_.erase(d) == 0) co_return;
                                   s->hasUnsavedChanges_ = !(co_await s->save_(encode(s->keys_)));
                               }(shared_from_this(), device));
}

asio::awaitable<ReachKeys> BlobReachKeyStore::allKeys() {
    co_return co_await support::onStrand(strand_,
                                         [](std::shared_ptr<BlobReachKeyStore> s) -> asio::awaitable<ReachKeys> {
                                             co_await s->turn_.lock();
                                             FifoLockHold hold(s->turn_);
                                             // Returns a copy made under the lock, so a key whose
                                             // save is still running is not in it.
                                             co_return s->keys_;
                                         }(shared_from_this()));
}

asio::awaitable<void> BlobReachKeyStore::retain(std::set<DeviceID> only) {
    co_await support::onStrand(
        strand_, [](std::shared_ptr<BlobReachKeyStore> s, std::set<DeviceID> keep) -> asio::awaitable<void> {
            co_await s->turn_.lock();
            FifoLockHold hold(s->turn_);
            const auto dropped = std::erase_if(s->keys_, [&](const auto& entry) { return !keep.contains(entry.first); });
            // A call that drops nothing retries a write that failed before.
            if (dropped == 0 && !s->hasUnsavedChanges_) co_return;
            s->hasUnsavedChanges_ = !(co_await s->save_(encode(s->keys_)));
        }(shared_from_this(), std::move(only)));
}

asio::awaitable<bool> BlobReachKeyStore::hasUnsavedChanges() {
    // Reads the flag without taking `turn_`, so it does not wait for a running save and shows what
    // finished ones left.
    auto read = [s = shared_from_this()] { return s->hasUnsavedChanges_; };
    co_return co_await support::onStrand(strand_, std::move(read));
}

// The callback reports success without writing anything, so store() never fails for want of a save
// and no change is ever left unsaved.
std::shared_ptr<BlobReachKeyStore> inMemoryReachKeyStore(asio::any_io_executor executor) {
    return BlobReachKeyStore::make(std::move(executor), std::nullopt,
                                   [](std::vector<std::uint8_t>) -> asio::awaitable<bool> { co_return true; });
}

}  // namespace velmor::reach
