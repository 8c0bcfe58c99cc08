#pragma once
// The owner's choices as the host reads them: the store's interface and its typed reader. Values are JSON
// values (`SettingValue`), declared here only: a caller that builds or reads one includes
// "apps/host/system/storage/settings_store.hpp" (or <nlohmann/json.hpp>), so that the model and its views
// need not compile the JSON library.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/host/system/storage/display_layout_choice.hpp"

namespace velmor::hostsystem {

using SettingValue = nlohmann::json;

class SettingsStore {
  public:
    virtual ~SettingsStore() = default;
    // The stored value of any type, or none.
    virtual std::optional<SettingValue> stored(std::string_view key) const = 0;
    virtual void store(SettingValue value, std::string_view key) = 0;
    // Returns once every store made so far is kept (on disk, for a store that saves in the background);
    // false when they are not, because the save failed.
    virtual bool flush() { return true; }
};

// The typed reader over a settings store.
class HostSettings {
  public:
    explicit HostSettings(std::shared_ptr<SettingsStore> store) : store_(std::move(store)) {}

    SettingsStore& store() const { return *store_; }
    const std::shared_ptr<SettingsStore>& sharedStore() const { return store_; }

    // "reachPort" as an integer in 1...65535.
    std::optional<std::uint16_t> reachPort() const;
    // "virtualDisplayLayout": "main" is separate; anything else mirrored.
    DisplayLayoutChoice displayLayout() const;
    // "reachFromAnywhere" as a Boolean; none when no choice was made.
    std::optional<bool> reachesFromAnywhere() const;

    // A Boolean under the key, or the fallback when missing or of another type.
    bool boolean(std::string_view key, bool fallback) const;
    // An integer under the key (a JSON number without fraction), or none.
    std::optional<std::int64_t> integer(std::string_view key) const;
    // A list of texts under the key; none when missing or not a list of texts.
    std::optional<std::vector<std::string>> texts(std::string_view key) const;

  private:
    std::shared_ptr<SettingsStore> store_;
};

}  // namespace velmor::hostsystem
