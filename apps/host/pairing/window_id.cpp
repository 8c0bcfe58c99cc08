/*
 * Copies sixteen bytes between the class and libsystemd's identifier type, which does the random
 * generation, the reading and the formatting.
 */
#include "apps/host/pairing/window_id.hpp"
#include "kit/support/error.hpp"

#include <cstring>
#include <stdexcept>

#include <systemd/sd-id128.h>

namespace velmor::hostpairing {

WindowID WindowID::random() {
    sd_id128_t id;
    if (sd_id128_randomize(&id) < 0) throw support::Error("no random identifier");
    WindowID made;
    std::memcpy(made.bytes_.data(), id.bytes, made.bytes_.size());
    return made;
}

std::optional<WindowID> WindowID::parse(std::string_view text) {
    // The accepted forms have 32 or 36 characters, so longer text is refused before copying; the
    // copy supplies the ending zero that a view may lack.
    if (text.size() > 64) return std::nullopt;
    const std::string owned(text);
    sd_id128_t id;
    if (sd_id128_from_string(owned.c_str(), &id) < 0) return std::nullopt;
    WindowID parsed;
    std::memcpy(parsed.bytes_.data(), id.bytes, parsed.bytes_.size());
    return parsed;
}

std::string WindowID::text() const {
    sd_id128_t id;
    std::memcpy(id.bytes, bytes_.data(), bytes_.size());
    char buffer[SD_ID128_UUID_STRING_MAX];
    return sd_id128_to_uuid_string(id, buffer);
}

}  // namespace velmor::hostpairing
