/*
 * Charges clipboard and paste text by its size in bytes against one shared limit; add() reserves
 * and remove() gives back, both under the mutex.
 */
#include "kit/transport/session/text_backlog.hpp"

#include <algorithm>

namespace velmor::transport {

std::int64_t TextBacklog::cost(const protocol::Message& message) noexcept {
    if (const auto* clipboard = message.as<protocol::ClipboardText>()) {
        return static_cast<std::int64_t>(clipboard->text.size());
    }
    if (const auto* paste = message.as<protocol::PasteText>()) return static_cast<std::int64_t>(paste->text.size());
    return 0;
}

bool TextBacklog::add(const protocol::Message& message) {
    const auto bytes = cost(message);
    if (bytes == 0) return true;
    std::lock_guard lock(mutex_);
    // Filling the limit exactly is allowed: with limit 10 and 6 waiting, 4 more bytes fit and 5 do
    // not.
    if (waiting_ + bytes > limit_) return false;
    waiting_ += bytes;
    return true;
}

void TextBacklog::remove(const protocol::Message& message) {
    const auto bytes = cost(message);
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    waiting_ = std::max<std::int64_t>(0, waiting_ - bytes);
}

std::int64_t TextBacklog::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace velmor::transport
