#pragma once
// Which store holds the host's secrets, as the control status reports it.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmor::hostsupport {

// Raw values "protected" and "loginKeychain" (the first case is named protectedStore because `protected`
// is a C++ keyword). Older tools know only these two values.
enum class HostKeyStorage : std::uint8_t { protectedStore, loginKeychain };

std::string_view rawValue(HostKeyStorage storage);
std::optional<HostKeyStorage> hostKeyStorageFromRaw(std::string_view raw);

// Encoded and decoded as the raw string; an unknown string fails to decode (nlohmann::json::other_error).
void to_json(nlohmann::json& json, HostKeyStorage storage);
void from_json(const nlohmann::json& json, HostKeyStorage& storage);

}  // namespace velmor::hostsupport
