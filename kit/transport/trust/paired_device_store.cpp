/*
 * Keeps paired devices in a list with a set of revoked identifiers beside it, and wraps both in an
 * in-memory store. Each store method takes the mutex, does its work on the list and finishes
 * without awaiting, so the lock is not held across a suspension.
 */
#include "kit/transport/trust/paired_device_store.hpp"

#include <algorithm>

namespace velmor::transport {

std::string_view name(DeviceRemoval removal) noexcept {
    switch (removal) {
        case DeviceRemoval::notPaired: return "notPaired";
        case DeviceRemoval::removedAndSaved: return "removedAndSaved";
        case DeviceRemoval::removedNotSaved: return "removedNotSaved";
    }
    return "unknown";
}

void PairedDeviceList::add(PairedDevice device) {
    // Copied first, because the device is moved into the list before its identifier is used again.
    const auto id = device.id;
    // Pairing again replaces the old entry, so an identifier appears once and moves to the end.
    std::erase_if(devices_, [&](const PairedDevice& d) { return d.id == id; });
    devices_.push_back(std::move(device));
    revoked_.erase(id);
}

bool PairedDeviceList::remove(const DeviceID& id) {
    // An unknown identifier is not marked as revoked.
    if (std::erase_if(devices_, [&](const PairedDevice& d) { return d.id == id; }) == 0) return false;
    revoked_.insert(id);
    return true;
}

std::optional<PairedDevice> PairedDeviceList::device(const DeviceID& id) const {
    const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const PairedDevice& d) { return d.id == id; });
    if (it == devices_.end()) return std::nullopt;
    return *it;
}

asio::awaitable<std::vector<PairedDevice>> InMemoryPairedDeviceStore::allDevices() {
    std::lock_guard lock(mutex_);
    co_return list_.devices();
}

asio::awaitable<void> InMemoryPairedDeviceStore::add(PairedDevice device) {
    std::lock_guard lock(mutex_);
    list_.add(std::move(device));
    co_return;
}

asio::awaitable<DeviceRemoval> InMemoryPairedDeviceStore::remove(DeviceID id) {
    std::lock_guard lock(mutex_);
    // Nothing is written to disk here, so removedNotSaved does not occur.
    co_return list_.remove(id) ? DeviceRemoval::removedAndSaved : DeviceRemoval::notPaired;
}

asio::awaitable<std::optional<PairedDevice>> InMemoryPairedDeviceStore::device(DeviceID id) {
    std::lock_guard lock(mutex_);
    co_return list_.device(id);
}

asio::awaitable<bool> InMemoryPairedDeviceStore::wasRevoked(DeviceID id) {
    std::lock_guard lock(mutex_);
    co_return list_.wasRevoked(id);
}

}  // namespace velmor::transport
