/*
 * Maps the storage kind to its wire string and back, with the JSON conversions built on that pair,
 * so both directions must keep the same spellings.
 */
#include "kit/hostsupport/host_key_storage.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace velmor::hostsupport {

std::string_view rawValue(HostKeyStorage storage) {
    switch (storage) {
        case HostKeyStorage::protectedStore:
            return "protected";
        case HostKeyStorage::loginKeychain:
            return "loginKeychain";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "loginKeychain";
}

std::optional<HostKeyStorage> hostKeyStorageFromRaw(std::string_view raw) {
    if (raw == "protected") return HostKeyStorage::protectedStore;
    if (raw == "loginKeychain") return HostKeyStorage::loginKeychain;
    return std::nullopt;
}

void to_json(nlohmann::json& json, HostKeyStorage storage) {
    json = std::string(rawValue(storage));
}

void from_json(const nlohmann::json& json, HostKeyStorage& storage) {
    const auto parsed =
        json.is_string() ? hostKeyStorageFromRaw(json.get_ref<const std::string&>()) : std::nullopt;
    // A non-string and an unknown string both end here, before the output is assigned, so a failed
    // decode leaves it unchanged.
    if (!parsed) throw nlohmann::json::other_error::create(501, "not a key storage value", &json);
    storage = *parsed;
}

}  // namespace velmor::hostsupport
