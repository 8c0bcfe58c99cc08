#pragma once
// The set of devices that have paired with this host, and the identifiers of those removed since.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/transport/core/identity.hpp"
#include "kit/transport/trust/paired_device.hpp"

namespace velmor::transport {

// What removing a device came to. A removal that could not be written is in force for this run only:
// unless a later save succeeds, the device is paired again after a restart, so its owner must be told.
enum class DeviceRemoval : std::uint8_t {
    notPaired,        // the device was not in the store; nothing changed
    removedAndSaved,  // removed, and the removal is stored (or the store keeps nothing beyond this run)
    removedNotSaved,  // removed for now, but writing the removal failed
};
constexpr bool wasRemoved(DeviceRemoval removal) noexcept { return removal != DeviceRemoval::notPaired; }
std::string_view name(DeviceRemoval removal) noexcept;

// Where paired devices live. Every operation is atomic with respect to the others.
class PairedDeviceStore {
public:
    virtual ~PairedDeviceStore() = default;
    // In the order they were added (a replaced device moves to the end).
    virtual asio::awaitable<std::vector<PairedDevice>> allDevices() = 0;
    // Adds or replaces the device and clears it from the revoked set; throws when it cannot be stored.
    virtual asio::awaitable<void> add(PairedDevice device) = 0;
    // When the device was there it is removed and recorded as revoked; the answer says whether that was
    // also stored.
    virtual asio::awaitable<DeviceRemoval> remove(DeviceID id) = 0;
    virtual asio::awaitable<std::optional<PairedDevice>> device(DeviceID id) = 0;
    virtual asio::awaitable<bool> wasRevoked(DeviceID id) = 0;
};

// The list-and-set rules every store shares, as a plain value; stores wrap it with their own locking
// and saving.
class PairedDeviceList {
public:
    const std::vector<PairedDevice>& devices() const noexcept { return devices_; }
    const std::unordered_set<DeviceID>& revoked() const noexcept { return revoked_; }

    void add(PairedDevice device);
    bool remove(const DeviceID& id);
    std::optional<PairedDevice> device(const DeviceID& id) const;
    bool wasRevoked(const DeviceID& id) const { return revoked_.contains(id); }

    friend bool operator==(const PairedDeviceList&, const PairedDeviceList&) = default;

private:
    std::vector<PairedDevice> devices_;
    std::unordered_set<DeviceID> revoked_;
};

// A store that keeps everything in memory and forgets it when released. Never fails to add.
class InMemoryPairedDeviceStore final : public PairedDeviceStore {
public:
    asio::awaitable<std::vector<PairedDevice>> allDevices() override;
    asio::awaitable<void> add(PairedDevice device) override;
    asio::awaitable<DeviceRemoval> remove(DeviceID id) override;
    asio::awaitable<std::optional<PairedDevice>> device(DeviceID id) override;
    asio::awaitable<bool> wasRevoked(DeviceID id) override;

private:
    std::mutex mutex_;
    PairedDeviceList list_;
};

}  // namespace velmor::transport
