#pragma once
// The paired devices kept on disk: one JSON file, rewritten whole after every change through
// support::AtomicFile, so a crash leaves either the old file or the new one. With a seal key
// the file carries an HMAC-SHA256 code and a file edited outside the application is refused on opening
// (integrity only: the device list inside is base64, not enciphered).

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/transport/trust/paired_device_store.hpp"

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
class PairedDeviceFileError : public std::runtime_error {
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

// The persistent store. Every operation holds the store's lock for its whole length, the file write
// included, so two saves never overlap. Pairing times are kept to the microsecond.
class FilePairedDeviceStore final : public PairedDeviceStore {
public:
    // "paired-devices.json" in support::dataFolder(); nothing when no data folder can be found.
    static std::optional<std::filesystem::path> defaultURL();

    // Reads the file when there is one (no file: an empty store). A file that only the earlier seal
    // verifies loads and is re-sealed with the current key at the next save. Throws PairedDeviceFileError.
    FilePairedDeviceStore(std::filesystem::path url, std::optional<PairedDeviceFileSeal> seal,
                          std::optional<PairedDeviceFileSeal> earlierSeal = std::nullopt);

    bool hasUnsavedChanges() const;
    const std::filesystem::path& url() const noexcept { return url_; }

    asio::awaitable<std::vector<PairedDevice>> allDevices() override;
    // Throws std::system_error when the file cannot be written; the store is then as before the call.
    asio::awaitable<void> add(PairedDevice device) override;
    // A removal stays in force when the write fails (answered removedNotSaved); saveIfNeeded() writes it
    // later.
    asio::awaitable<DeviceRemoval> remove(DeviceID id) override;
    asio::awaitable<std::optional<PairedDevice>> device(DeviceID id) override;
    asio::awaitable<bool> wasRevoked(DeviceID id) override;

    // True when nothing was unsaved or the write succeeded.
    bool saveIfNeeded();

private:
    void save();  // throws std::system_error

    const std::filesystem::path url_;
    const std::optional<PairedDeviceFileSeal> seal_;
    mutable std::mutex mutex_;
    PairedDeviceList list_;
    bool hasUnsavedChanges_ = false;
};

}  // namespace velmor::transport
