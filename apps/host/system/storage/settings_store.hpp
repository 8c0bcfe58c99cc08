#pragma once
// The owner's choices, kept as loosely typed values by key. The host keeps them in one JSON file,
// $XDG_CONFIG_HOME/Velmor/settings.json, whose values keep their JSON types; a reader that finds a missing
// value or one of another type falls back to the key's default.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// Settings in memory, for tests and for a host that keeps nothing.
class MemorySettingsStore : public SettingsStore {
  public:
    std::optional<SettingValue> stored(std::string_view key) const override;
    void store(SettingValue value, std::string_view key) override;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, SettingValue, std::less<>> values_;
};

// Settings in a JSON file. Reads answer from memory; every store saves the whole file atomically on the
// blocking pool (saves coalesce), so a caller on a strand never waits for the disk. Safe from any thread.
// A file that cannot be read as a JSON object is kept aside as "settings.json.unreadable" at the first
// store rather than overwritten.
class FileSettingsStore final : public SettingsStore, public std::enable_shared_from_this<FileSettingsStore> {
  public:
    // $XDG_CONFIG_HOME/Velmor/settings.json.
    static std::filesystem::path defaultPath();
    static std::shared_ptr<FileSettingsStore> open(std::filesystem::path path = defaultPath());
    ~FileSettingsStore() override;

    std::optional<SettingValue> stored(std::string_view key) const override;
    void store(SettingValue value, std::string_view key) override;
    // Waits until every store made so far is on disk; false when the save failed. Dropping the store also
    // saves what is left, but on whichever thread lets go of it last: flush before reading the file elsewhere.
    bool flush() override;

    const std::filesystem::path& path() const { return path_; }

  private:
    struct Private {};

  public:
    FileSettingsStore(Private, std::filesystem::path path);

  private:
    // False when the file could not be written.
    bool saveNow();

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    SettingValue values_ = SettingValue::object();
    bool wasUnreadable_ = false;
    std::uint64_t changes_ = 0;  // stores made
    std::uint64_t saved_ = 0;    // stores on disk
    bool saveQueued_ = false;
    bool lastSaveFailed_ = false;
    std::mutex saveMutex_;  // one save at a time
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
