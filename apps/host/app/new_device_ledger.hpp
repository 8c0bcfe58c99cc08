#pragma once
// The paired devices the owner has not looked at yet, kept under "newDeviceIDs" as a sorted list of
// device identifiers.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/host/system/storage/host_settings.hpp"

namespace velmor::hostapp {

class NewDeviceLedger {
  public:
    // Loads the set from the store (empty when absent or not a list of texts).
    explicit NewDeviceLedger(std::shared_ptr<hostsystem::SettingsStore> store);

    const std::set<std::string>& ids() const { return ids_; }
    void add(const std::string& id);
    // Empties the set; writes only when it was not empty.
    void markAllSeen();
    // Keeps only the given devices; writes only when the set changed.
    void keepOnly(const std::vector<std::string>& paired);
    void save() const;

    friend bool operator==(const NewDeviceLedger& a, const NewDeviceLedger& b) { return a.ids_ == b.ids_; }

  private:
    std::shared_ptr<hostsystem::SettingsStore> store_;
    std::set<std::string> ids_;
};

}  // namespace velmor::hostapp
