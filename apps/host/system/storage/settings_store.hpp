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

#include "apps/host/system/storage/host_settings.hpp"

namespace velmor::hostsystem {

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

}  // namespace velmor::hostsystem
