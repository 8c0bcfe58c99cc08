/*
 * Keeps signed records as JSON files in one subfolder of a configured folder, and tracks in the
 * settings which of them this host wrote. Saving notes the name, flushes the settings and only
 * then writes the file; deleting goes the other way, file first and name last, so a failure
 * between the steps leaves a name too many rather than an untracked file. File work runs on the
 * blocking pool through lambdas that use the store directly, so the store must outlive each
 * awaited call. The function at the end binds clocks and saved publisher state to the same
 * settings.
 */
#include "apps/host/system/storage/record_folder_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kit/protocol/reachable_mac_record.hpp"
#include "kit/support/atomic_file.hpp"
#include "kit/support/base64.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostsystem {

namespace fs = std::filesystem;
using reach::ReachableMacCloudStatus;
using reach::ReachableMacFields;

namespace {
// Allocated once and never deleted, so logging still works while other static objects are being
// destroyed at exit.
const support::Logger& recordLog = *new support::Logger("com.dalvon.velmor.reach", "record");

constexpr std::string_view sequenceSetting = "reachableMacSequence";
constexpr std::string_view clearPendingSetting = "reachableMacClearPending";

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Saving and deleting one record throw EINVAL on a bad name, whereas fetching and deleting all
// records test the name themselves and pass over it.
void checkName(std::string_view name) {
    if (!RecordFolderStore::isRecordName(name)) fail(EINVAL, "not a record name");
}

// True when the subfolder is there; throws when something other than a real folder stands in its place.
bool subfolderExists(const fs::path& subfolder) {
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link, even one to a folder, fails the S_ISDIR
    // test below and raises ENOTDIR. Only ENOENT counts as absent; an error such as EACCES throws,
    // so it cannot pass for an empty store.
    if (::lstat(subfolder.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        fail(errno, "cannot look at " + support::shownPath(subfolder));
    }
    if (!S_ISDIR(info.st_mode)) fail(ENOTDIR, support::shownPath(subfolder) + " is not a folder");
    return true;
}

// A missing or non-array setting reads as an empty list and non-string entries are dropped. The
// strings are not checked as record names here, so a caller must do that before building a path
// from one.
std::vector<std::string> writtenNames(const SettingsStore& settings) {
    std::vector<std::string> names;
    const auto value = settings.stored(RecordFolderStore::writtenSetting);
    if (!value || !value->is_array()) return names;
    for (const auto& name : *value) {
        if (name.is_string()) names.push_back(name.get<std::string>());
    }
    return names;
}
}  // namespace

std::shared_ptr<RecordFolderStore> RecordFolderStore::make(
    std::shared_ptr<SettingsStore> settings) {
    const auto value = settings->stored(folderSetting);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return nullptr;
    fs::path folder(value->get<std::string>());
    if (!folder.is_absolute()) {
        recordLog.warning("the folder for the reachable record is not an absolute path; no record is kept");
        return nullptr;
    }
    return std::make_shared<RecordFolderStore>(std::move(folder), std::move(settings));
}

RecordFolderStore::RecordFolderStore(fs::path folder, std::shared_ptr<SettingsStore> settings)
    : folder_(std::move(folder)), settings_(std::move(settings)) {}

bool RecordFolderStore::isRecordName(std::string_view name) noexcept {
    // With neither a dot nor a slash allowed, a name cannot lead out of the subfolder: "0aF3"
    // passes, "../x" fails at its first character.
    return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    });
}

// Does no checking of its own: the name must have passed isRecordName first.
fs::path RecordFolderStore::recordPath(std::string_view recordName) const {
    return subfolder() / (std::string(recordName) + ".json");
}

void RecordFolderStore::remember(const std::string& recordName, bool written) {
    auto names = writtenNames(*settings_);
    const bool known = std::find(names.begin(), names.end(), recordName) != names.end();
    // Stores only on a change: saving a known record again (true, true) or forgetting an unknown
    // one (false, false) leaves the setting alone, which also keeps names from being listed twice.
    if (written == known) return;
    if (written) {
        names.push_back(recordName);
    } else {
        std::erase(names, recordName);
    }
    settings_->store(SettingValue(names), writtenSetting);
}

asio::awaitable<ReachableMacCloudStatus> RecordFolderStore::status() {
    auto look = [this] {
        struct stat info {};
        // stat follows links, so the chosen folder may itself be a symbolic link, unlike the
        // subfolder. Creating entries in a folder takes both write and search permission, hence
        // the two access bits.
        const bool usable = ::stat(folder_.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                            ::access(folder_.c_str(), W_OK | X_OK) == 0;
        // Settings that cannot be saved could not keep the names of the records written, nor the sequence.
        return usable && settings_->flush() ? ReachableMacCloudStatus::available : ReachableMacCloudStatus::unavailable;
    };
    co_return co_await support::runBlocking(look);
}

asio::awaitable<void> RecordFolderStore::save(std::string recordName, ReachableMacFields fields) {
    // Capturing the parameters by reference works because they live in the coroutine frame, which
    // stays in place while the co_await is suspended.
    co_await support::runBlocking([this, &recordName, &fields] {
        checkName(recordName);
        struct stat info {};
        // The chosen folder is never created here, only the subfolder in it: an absent folder,
        // such as an unmounted drive, ends in ENOENT.
        if (::stat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            fail(ENOENT, "the folder " + support::shownPath(folder_) + " is not there");
        }
        if (!subfolderExists(subfolder())) support::makePrivateFolder(subfolder());
        const nlohmann::json record = {
            {"type", protocol::ReachableMacRecord::recordType},
            {"payload", support::base64(fields.payload)},
            {"signature", support::base64(fields.signature)},
        };
        // The name is kept before the record exists: a host that ends between the two still knows what to
        // delete later.
        remember(recordName, true);
        // A record the stored settings do not know of (its name, its sequence) is never written.
        if (!settings_->flush()) fail(EIO, "the settings could not be saved, so the record is not written");
        support::AtomicFile(recordPath(recordName)).write(record.dump());
    });
}

asio::awaitable<void> RecordFolderStore::deleteRecord(std::string recordName) {
    co_await support::runBlocking([this, &recordName] {
        checkName(recordName);
        // If the removal throws, the name stays listed and a later deletion can still find the
        // file. Without a subfolder there is no file, and the name is simply forgotten.
        if (subfolderExists(subfolder())) support::AtomicFile(recordPath(recordName)).remove();
        remember(recordName, false);
    });
}

asio::awaitable<void> RecordFolderStore::deleteAllRecords() {
    co_await support::runBlocking([this] {
        const auto names = writtenNames(*settings_);
        if (subfolderExists(subfolder())) {
            for (const auto& name : names) {
                // The list comes from the settings, so each name is checked again before it
                // becomes a path to delete.
                if (isRecordName(name)) support::AtomicFile(recordPath(name)).remove();
            }
        }
        // Reached only when no removal threw; otherwise the whole list is kept for another
        // attempt. Entries skipped as invalid are dropped here too.
        settings_->store(SettingValue::array(), writtenSetting);
    });
}

asio::awaitable<std::optional<ReachableMacFields>> RecordFolderStore::fetch(std::string recordName) {
    co_return co_await support::runBlocking([this, &recordName]() -> std::optional<ReachableMacFields> {
        try {
            if (!isRecordName(recordName) || !subfolderExists(subfolder())) return std::nullopt;
            const auto text = support::AtomicFile(recordPath(recordName)).readText();
            if (!text) return std::nullopt;
            // With exceptions turned off, malformed text gives a discarded value, which is not an
            // object and so fails the next test.
            const auto record = nlohmann::json::parse(*text, nullptr, false);
            if (!record.is_object()) return std::nullopt;
            const auto type = record.find("type");
            const auto payload = record.find("payload");
            const auto signature = record.find("signature");
            // The end checks come first because the iterators may not be dereferenced until all
            // three fields are known to exist.
            if (type == record.end() || payload == record.end() || signature == record.end() ||
                !type->is_string() || !payload->is_string() || !signature->is_string() ||
                type->get<std::string>() != protocol::ReachableMacRecord::recordType) {
                return std::nullopt;
            }
            auto payloadBytes = support::fromBase64(payload->get<std::string>());
            auto signatureBytes = support::fromBase64(signature->get<std::string>());
            if (!payloadBytes || !signatureBytes) return std::nullopt;
            return ReachableMacFields{std::move(*payloadBytes), std::move(*signatureBytes)};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
}

hostsupport::ReachableMacPublisher::Surroundings reachableMacSurroundings(
    std::shared_ptr<SettingsStore> settings) {
    hostsupport::ReachableMacPublisher::Surroundings s;
    s.wallMillis = [] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        // A clock set before 1970 gives a negative count, and casting -1 would yield
        // 18446744073709551615, so it is clamped to 0.
        return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
    };
    s.elapsed = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            support::UptimeClock::now().time_since_epoch());
    };
    // Each closure holds its own shared pointer, so the settings live as long as the returned
    // callbacks do.
    s.loadSequence = [settings]() -> std::optional<std::uint64_t> {
        const auto value = settings->stored(sequenceSetting);
        if (!value) return std::nullopt;
        if (value->is_number_unsigned()) return value->get<std::uint64_t>();
        // A non-negative number may also be held as a signed integer, so 7 is accepted in either
        // form, while -5, 7.0 or "7" count as no sequence.
        if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
        return std::nullopt;
    };
    s.saveSequence = [settings](std::uint64_t sequence) {
        settings->store(SettingValue(sequence), sequenceSetting);
    };
    s.loadClearPending = [settings] {
        const auto value = settings->stored(clearPendingSetting);
        // A missing or non-boolean setting reads as not pending.
        return value && value->is_boolean() && value->get<bool>();
    };
    s.saveClearPending = [settings](bool pending) {
        settings->store(SettingValue(pending), clearPendingSetting);
    };
    return s;
}

}  // namespace velmor::hostsystem
