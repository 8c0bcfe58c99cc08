/*
 * Keeps a set of device identifiers in memory and writes the whole set back to the settings store
 * after a change. Adding an identifier twice leaves one entry, though add() writes each time.
 */
#include "apps/host/app/new_device_ledger.hpp"

#include "apps/host/system/storage/settings_store.hpp"

namespace velmor::hostapp {

NewDeviceLedger::NewDeviceLedger(std::shared_ptr<hostsystem::SettingsStore> store)
    : store_(std::move(store)) {
    if (auto texts = hostsystem::HostSettings(store_).texts("newDeviceIDs"))
        ids_.insert(texts->begin(), texts->end());
}

void NewDeviceLedger::add(const std::string& id) {
    ids_.insert(id);
    save();
}

void NewDeviceLedger::markAllSeen() {
    if (ids_.empty()) return;
    ids_.clear();
    save();
}

void NewDeviceLedger::keepOnly(const std::vector<std::string>& paired) {
    const std::set<std::string> keep(paired.begin(), paired.end());
    std::set<std::string> kept;
    for (const auto& id : ids_) {
        if (keep.count(id)) kept.insert(id);
    }
    // kept is a subset of ids_, so equality means that no device was dropped and the write can be
    // spared.
    if (kept == ids_) return;
    ids_ = std::move(kept);
    save();
}

void NewDeviceLedger::save() const {
    store_->store(hostsystem::SettingValue(std::vector<std::string>(ids_.begin(), ids_.end())),
                  "newDeviceIDs");
}

}  // namespace velmor::hostapp
