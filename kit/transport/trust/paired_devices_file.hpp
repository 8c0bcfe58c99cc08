#pragma once
// The paired devices kept on disk: one JSON file, rewritten whole after every change through
// support::AtomicFile, so a crash leaves either the old file or the new one. With a seal key
// the file carries an HMAC-SHA256 code and a file edited outside the application is refused on opening
// (integrity only: the device list inside is base64, not enciphered).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/support/error.hpp"

namespace velmor::transport {

// The key that seals the paired-devices file. Its owner (the host's vault) keeps it; prints only as
// "PairedDeviceFileSeal(redacted)".
class PairedDeviceFileSeal {
public:
    explicit PairedDeviceFileSeal(std::vector<std::uint8_t> key) : key_(std::move(key)) {}
    const std::vector<std::uint8_t>& key() const noexcept { return key_; }
    std::string description() const { return "PairedDeviceFileSeal(redacted)"; }

private:
    std::vector<std::uint8_t> key_;
};
std::ostream& operator<<(std::ostream& out, const PairedDeviceFileSeal& seal);

// Why the file could not be opened.
class PairedDeviceFileError : public support::Error {
public:
    enum class Kind : std::uint8_t {
        unreadable,            // not readable, not our JSON, or a sealed file whose inside is not a device list
        failedIntegrityCheck,  // the code verifies with no key given, or sealing and the file disagree
    };
    explicit PairedDeviceFileError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    friend bool operator==(const PairedDeviceFileError& a, const PairedDeviceFileError& b) noexcept {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

// The persistent store. Readers only take a short lock on the list in memory; every write of the file
// runs on the blocking pool (support::runBlocking), one change at a time in the order they came, so a
// strand that asks for a device never waits for a save. A device is in the list once its save succeeded;
// a removal is in force as soon as its turn comes, before its write. Pairing times are kept to the microsecond. The store must outlive its calls.
class FilePairedDeviceStore final : public PairedDeviceStore {
public:
    // Puts the whole content in the file (support::AtomicFile by default); throws std::system_error.
    using FileWriter = std::function<void(const std::filesystem::path& url, std::string_view content)>;

    // "paired-devices.json" in support::dataFolder(); nothing when no data folder can be found.
    static std::optional<std::filesystem::path> defaultURL();

    // Reads the file when there is one (no file: an empty store). A file that only the earlier seal
    // verifies loads and is re-sealed with the current key at the next save. Throws PairedDeviceFileError.
    FilePairedDeviceStore(std::filesystem::path url, std::optional<PairedDeviceFileSeal> seal,
                          std::optional<PairedDeviceFileSeal> earlierSeal = std::nullopt, FileWriter writer = {});

    bool hasUnsavedChanges() const;
    // Whether what the file does not hold yet includes a removed device. A file opened with the earlier
    // seal and not re-sealed yet has unsaved changes but no unsaved removal.
    bool hasUnsavedRemoval() const;
    const std::filesystem::path& url() const noexcept { return url_; }

    asio::awaitable<std::vector<PairedDevice>> allDevices() override;
    // Throws std::system_error when the file cannot be written; the store is then as before the call.
    asio::awaitable<void> add(PairedDevice device) override;
    // A removal stays in force when the write fails (answered removedNotSaved); saveIfNeeded() writes it
    // later.
    asio::awaitable<DeviceRemoval> remove(DeviceID id) override;
    asio::awaitable<std::optional<PairedDevice>> device(DeviceID id) override;
    asio::awaitable<bool> wasRevoked(DeviceID id) override;

    // True when nothing was unsaved or the write succeeded. Blocks: for the quit path, not a strand.
    bool saveIfNeeded();

private:
    // With writing_ held: writes the list unless the file already holds it; true when it does after.
    bool saveLocked();
    void write(const PairedDeviceList& list) const;  // throws std::system_error

    const std::filesystem::path url_;
    const std::optional<PairedDeviceFileSeal> seal_;
    const FileWriter writer_;
    std::mutex writing_;  // held by the one write in progress
    mutable std::mutex mutex_;  // guards the fields below, never held across a write
    PairedDeviceList list_;
    std::uint64_t version_ = 0;       // counts the changes of list_
    std::uint64_t savedVersion_ = 0;  // the version the file holds
    std::uint64_t removedVersion_ = 0;  // the version of the latest removal
};

}  // namespace velmor::transport
