#pragma once
// The reachable-Mac record kept in a folder the owner chooses (setting "reachableMacFolder", for example a
// folder a sync service shares with the owner's devices): one file `<folder>/Velmor/<record name>.json`
// holding the record type and the base64 payload and signature, 0600, replaced whole by an atomic save.
// The record is signed, not enciphered: whoever can read the folder reads the addresses. The store touches
// only files named as records in its own subfolder, follows no symbolic link there, and "deleting all
// records" removes only the records this host wrote (their names are kept in the settings), so hosts
// sharing one folder never remove each other's.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "apps/host/system/storage/settings_store.hpp"
#include "kit/hostsupport/reachable_mac_publisher.hpp"
#include "kit/reach/reachable_mac_cloud_store.hpp"

namespace velmor::hostsystem {

class RecordFolderStore final : public reach::ReachableMacCloudStore, public reach::ReachableMacSource {
  public:
    static constexpr std::string_view folderSetting = "reachableMacFolder";
    static constexpr std::string_view writtenSetting = "reachableMacWrittenRecords";
    static constexpr std::string_view subfolderName = "Velmor";

    // The store of the folder the settings name; none when no folder is set (no record is kept then) or the
    // setting is not an absolute path.
    static std::shared_ptr<RecordFolderStore> make(std::shared_ptr<SettingsStore> settings);
    RecordFolderStore(std::filesystem::path folder, std::shared_ptr<SettingsStore> settings);

    const std::filesystem::path& folder() const noexcept { return folder_; }
    std::filesystem::path recordPath(std::string_view recordName) const;
    // 1 to 128 hexadecimal digits: the only names the store reads, writes or removes.
    static bool isRecordName(std::string_view name) noexcept;

    // available when the folder exists and this user may write in it; else unavailable.
    asio::awaitable<reach::ReachableMacCloudStatus> status() override;
    asio::awaitable<void> save(std::string recordName, reach::ReachableMacFields fields) override;
    asio::awaitable<void> deleteRecord(std::string recordName) override;
    asio::awaitable<void> deleteAllRecords() override;
    asio::awaitable<std::optional<reach::ReachableMacFields>> fetch(std::string recordName) override;

  private:
    std::filesystem::path subfolder() const { return folder_ / subfolderName; }
    void remember(const std::string& recordName, bool written);

    std::filesystem::path folder_;
    std::shared_ptr<SettingsStore> settings_;
};

// The publisher's clocks (the wall clock, and the uptime clock for its waits) and what it keeps between runs,
// in the settings: "reachableMacSequence" (the last record sequence) and "reachableMacClearPending".
hostsupport::ReachableMacPublisher::Surroundings reachableMacSurroundings(
    std::shared_ptr<SettingsStore> settings);

}  // namespace velmor::hostsystem
