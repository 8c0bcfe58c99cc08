#pragma once
// Base64 in its two spellings: standard with padding (files) and URL-safe without padding (links and
// service requests). Readers take only the one canonical spelling of a value: the alphabet, the padding
// and the spare low bits must all be as the writer would put them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::support {

std::string base64(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> fromBase64(std::string_view text);

std::string base64URL(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> fromBase64URL(std::string_view text);

}  // namespace velmor::support
