/*
 * Keeps keyed JSON values in memory, one form with nothing behind it and one backed by a file, and
 * reads them back as typed settings. The file form loads once in its constructor; after that a
 * change goes into the map, raises a counter and queues a job that copies the map and writes the
 * copy. mutex_ guards the map, counters and flags, while saveMutex_ orders whole saves and is
 * taken first. The HostSettings readers at the end share the stored() call and check the type of
 * what it returns.
 */
#include "apps/host/system/storage/settings_store.hpp"

#include <asio/post.hpp>

#include "kit/support/atomic_file.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostsystem {
namespace {

const support::Logger& settingsLog() {
    // Never destroyed: a save on the blocking pool may log while the process exits.
    static const auto* logger = new support::Logger("com.dalvon.velmor.host", "settings");
    return *logger;
}

}  // namespace

std::optional<SettingValue> MemorySettingsStore::stored(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void MemorySettingsStore::store(SettingValue value, std::string_view key) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

std::filesystem::path FileSettingsStore::defaultPath() {
    return support::configFolder() / "settings.json";
}

std::shared_ptr<FileSettingsStore> FileSettingsStore::open(std::filesystem::path path) {
    // store() relies on weak_from_this(), which stays empty unless a shared_ptr owns the object.
    return std::make_shared<FileSettingsStore>(Private{}, std::move(path));
}

FileSettingsStore::FileSettingsStore(Private, std::filesystem::path path) : path_(std::move(path)) {
    try {
        auto text = support::AtomicFile(path_).readText();
        // No text leaves the empty object in place and flags nothing, so a later save sets nothing
        // aside.
        if (!text) return;
        // With exceptions off, bad JSON comes back as a discarded value, which is not an object. A
        // valid file holding [1] fails the same check, so values_ stays an object and lookups by
        // key keep working.
        auto parsed = SettingValue::parse(*text, nullptr, false);
        if (parsed.is_object()) {
            values_ = std::move(parsed);
        } else {
            wasUnreadable_ = true;
            settingsLog().error("the settings file {} is not readable; using the defaults",
                        support::shownPath(path_));
        }
    } catch (const std::exception& error) {
        wasUnreadable_ = true;
        settingsLog().error("the settings file {} is not readable ({}); using the defaults",
                    support::shownPath(path_), error.what());
    }
}

FileSettingsStore::~FileSettingsStore() {
    // Anything stored but not yet saved is written before the store goes.
    std::unique_lock lock(mutex_);
    if (saved_ != changes_) {
        // saveNow() locks mutex_ itself and the mutex is not recursive, so keeping it here would
        // deadlock.
        lock.unlock();
        saveNow();
    }
}

std::optional<SettingValue> FileSettingsStore::stored(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return *found;
}

void FileSettingsStore::store(SettingValue value, std::string_view key) {
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::move(value);
    ++changes_;
    // A queued job has not copied the map yet and will carry this change too: three stores before
    // it runs raise changes_ by 3 but cost one write.
    if (saveQueued_) return;
    saveQueued_ = true;
    asio::post(support::BlockingPool::shared().executor(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->saveNow();
    });
}

bool FileSettingsStore::saveNow() {
    std::lock_guard saving(saveMutex_);
    SettingValue snapshot;
    std::uint64_t upTo = 0;
    bool setAside = false;
    {
        std::lock_guard lock(mutex_);
        // Cleared under the same lock as the copy, because a store that comes later is not in the
        // snapshot and must queue its own job.
        saveQueued_ = false;
        // With nothing new to write, the answer is the outcome of the last save, so a flush()
        // after a failed background save still returns false.
        if (saved_ == changes_) return !lastSaveFailed_;
        snapshot = values_;
        upTo = changes_;
        setAside = wasUnreadable_;
        wasUnreadable_ = false;
    }
    bool failed = false;
    try {
        // The old file moves away before the write, which would otherwise replace its content.
        if (setAside) {
            std::error_code ignored;
            std::filesystem::rename(path_, std::filesystem::path(path_).concat(".unreadable"), ignored);
        }
        support::AtomicFile(path_).write(snapshot.dump(2) + "\n");
    } catch (const std::exception& error) {
        settingsLog().error("could not save the settings to {}: {}", support::shownPath(path_), error.what());
        failed = true;
    }
    {
        std::lock_guard lock(mutex_);
        // Counts just the changes in the snapshot. If upTo is 5 and a store arrives during the
        // write, changes_ is 6 and the next save still has work.
        saved_ = std::max(saved_, upTo);
        lastSaveFailed_ = failed;
    }
    return !failed;
}

bool FileSettingsStore::flush() {
    return saveNow();
}

// displayLayout() compares against the same strings, so the two must change together.
std::string_view rawValue(DisplayLayoutChoice choice) {
    return choice == DisplayLayoutChoice::separate ? "main" : "mirror";
}

std::optional<std::uint16_t> HostSettings::reachPort() const {
    auto value = integer("reachPort");
    // Checked before the narrowing cast, which would turn 65536 into port 0.
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

DisplayLayoutChoice HostSettings::displayLayout() const {
    auto value = store_->stored("virtualDisplayLayout");
    if (value && value->is_string() && value->get<std::string>() == "main")
        return DisplayLayoutChoice::separate;
    return DisplayLayoutChoice::mirrored;
}

std::optional<bool> HostSettings::reachesFromAnywhere() const {
    auto value = store_->stored("reachFromAnywhere");
    if (value && value->is_boolean()) return value->get<bool>();
    return std::nullopt;
}

bool HostSettings::boolean(std::string_view key, bool fallback) const {
    auto value = store_->stored(key);
    if (value && value->is_boolean()) return value->get<bool>();
    return fallback;
}

std::optional<std::int64_t> HostSettings::integer(std::string_view key) const {
    auto value = store_->stored(key);
    if (!value) return std::nullopt;
    if (value->is_number_integer()) {
        // Unsigned numbers count as integers too, and the parser makes non-negative ones unsigned.
        // One above INT64_MAX, such as 9223372036854775808, does not fit the result and reads as
        // missing.
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return value->get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> HostSettings::texts(std::string_view key) const {
    auto value = store_->stored(key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> result;
    for (const auto& item : *value) {
        // One item of another type rejects the whole list, while an empty array gives an empty
        // list, not a missing one.
        if (!item.is_string()) return std::nullopt;
        result.push_back(item.get<std::string>());
    }
    return result;
}

}  // namespace velmor::hostsystem
