/*
 * Keeps secrets as base64url texts in one versioned JSON document. Each operation locks the mutex
 * and loads the whole file afresh; those that change something edit the map in memory and write
 * the whole document back. Nothing is cached between calls. Since loading comes first and throws
 * on a damaged file, a change never replaces such a file with a fresh one.
 */
#include "apps/host/system/storage/host_secrets_file.hpp"

#include <cerrno>
#include <map>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "apps/host/system/storage/host_storage_error.hpp"
#include "kit/support/atomic_file.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::hostsystem {

using hostsupport::HostSecret;
using Items = std::map<std::string, std::vector<std::uint8_t>>;
using Json = nlohmann::json;

namespace {

// {"version": 1, "items": {"<account>": "<base64url>", ...}}
constexpr int fileVersion = 1;

// A missing file gives an empty map, which is the normal state before the first save. A file that
// is there but does not have the expected shape throws instead, so damage is not mistaken for "no
// secrets yet".
Items load(const std::filesystem::path& path) {
    std::optional<std::string> text;
    try {
        text = support::AtomicFile(path).readText();
    } catch (const std::system_error& error) {
        throw HostStorageError::secretsFile(error.code().value(),
                                            "cannot read " + support::shownPath(path) + ": " + error.code().message());
    }
    Items items;
    if (!text) return items;
    // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object
    // test below.
    const auto document = Json::parse(*text, nullptr, false);
    const auto malformed = [&] {
        return HostStorageError::secretsFile(0, support::shownPath(path) + " is damaged: it is not a host secrets file");
    };
    // A missing version reads as 0 and is refused, as is a version 2: this code accepts only the
    // layout it writes.
    if (!document.is_object() || document.value("version", 0) != fileVersion) throw malformed();
    const auto found = document.find("items");
    if (found == document.end() || !found->is_object()) throw malformed();
    for (const auto& [name, value] : found->items()) {
        if (!value.is_string()) throw malformed();
        auto bytes = transport::Base64URL::decode(value.get_ref<const std::string&>());
        // One undecodable item condemns the whole file; skipping it would lose it for good at the
        // next save.
        if (!bytes) throw malformed();
        items.emplace(name, std::move(*bytes));
    }
    return items;
}

void save(const std::filesystem::path& path, const Items& items) {
    Json encoded = Json::object();
    for (const auto& [name, bytes] : items) encoded[name] = transport::Base64URL::encode(bytes);
    const Json document = {{"version", fileVersion}, {"items", encoded}};
    try {
        // The folder has to exist before the atomic write can put a file in it.
        support::makePrivateFolder(path.parent_path());
        support::AtomicFile(path).write(document.dump());
    } catch (const std::system_error& error) {
        throw HostStorageError::dataFolderUnusable(
            error.code().value(), "cannot save " + support::shownPath(path) + ": " + error.code().message());
    } catch (const support::DataFolderError& error) {
        // A DataFolderError is given EPERM as its code, so that the result still carries a nonzero
        // errno.
        throw HostStorageError::dataFolderUnusable(EPERM, error.what());
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> HostSecretsFile::read(HostSecret secret) {
    std::lock_guard lock(mutex_);
    auto items = load(path_);
    const auto found = items.find(std::string(rawValue(secret)));
    if (found == items.end()) return std::nullopt;
    // The map is a local copy, so its bytes can be moved out.
    return std::move(found->second);
}

void HostSecretsFile::add(std::span<const std::uint8_t> bytes, HostSecret secret) {
    std::lock_guard lock(mutex_);
    auto items = load(path_);
    // emplace leaves an existing item alone and returns its position, so `at` names the clashing
    // item and nothing is saved.
    const auto [at, added] =
        items.emplace(std::string(rawValue(secret)), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (!added) throw HostStorageError::keychain(EEXIST, "an item " + at->first + " exists already");
    save(path_, items);
}

// Adds the item when it is missing, unlike add, which insists on a new one. The lock spans load
// and save, so two changes through this object cannot lose each other's item.
void HostSecretsFile::replace(std::span<const std::uint8_t> bytes, HostSecret secret) {
    std::lock_guard lock(mutex_);
    auto items = load(path_);
    items[std::string(rawValue(secret))] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    save(path_, items);
}

// Decodes the whole file, so a damaged one throws here rather than answering false.
bool HostSecretsFile::contains(HostSecret secret) {
    std::lock_guard lock(mutex_);
    return load(path_).contains(std::string(rawValue(secret)));
}

void HostSecretsFile::remove(HostSecret secret) {
    std::lock_guard lock(mutex_);
    auto items = load(path_);
    // Removing an absent item writes nothing and so does not create the file.
    if (items.erase(std::string(rawValue(secret))) == 0) return;
    save(path_, items);
}

}  // namespace velmor::hostsystem
