#include "apps/host/input/clipboard_bridge.hpp"

#include <algorithm>

#include "kit/protocol/control_messages.hpp"

namespace velmor::hostinput {

ClipboardBridge::ClipboardBridge(std::shared_ptr<HostPasteboard> pasteboard, std::function<bool()> isSharing)
    : pasteboard_(std::move(pasteboard)), isSharing_(std::move(isSharing)), seenChangeCount_(pasteboard_->changeCount()) {}

bool ClipboardBridge::isConcealed(const std::vector<std::string>& types) {
    if (std::find(types.begin(), types.end(), HostPasteboard::passwordManagerHint) == types.end()) {
        return false;
    }
    auto hint = pasteboard_->data(HostPasteboard::passwordManagerHint);
    return hint && hint->starts_with("secret");
}

std::optional<std::string> ClipboardBridge::changedText() {
    const auto count = pasteboard_->changeCount();
    if (count == seenChangeCount_) {
        return std::nullopt;
    }
    seenChangeCount_ = count;
    if (!isSharing_() || pasteboard_->accessBehavior() != HostPasteboard::alwaysAllow) {
        return std::nullopt;
    }
    const auto types = pasteboard_->typeNames();
    if (!protocol::ClipboardPolicy::maySend(types, 1) || isConcealed(types)) {
        return std::nullopt;
    }
    auto text = pasteboard_->text();
    if (!text) {
        return std::nullopt;
    }
    // The types and the text are two reads: contents replaced in between (perhaps by a concealed item) are
    // left to the next poll, which sees the newer change.
    if (pasteboard_->changeCount() != count) {
        return std::nullopt;
    }
    if (!protocol::ClipboardPolicy::maySend(types, text->size())) {
        return std::nullopt;
    }
    return text;
}

bool ClipboardBridge::write(const std::string& text, bool concealed) {
    if (!isSharing_()) {
        return false;
    }
    pasteboard_->clear();
    pasteboard_->writeText(text, concealed);
    seenChangeCount_ = pasteboard_->changeCount();
    return true;
}

void PairingLinkPasteboard::copy(const std::string& link) {
    pasteboard_->clear();
    pasteboard_->writeText(link, true);
    changeCount_ = pasteboard_->changeCount();
}

void PairingLinkPasteboard::takeBack() {
    if (!changeCount_) {
        return;
    }
    const auto remembered = *std::exchange(changeCount_, std::nullopt);
    if (pasteboard_->changeCount() == remembered) {
        pasteboard_->clear();
    }
}

}  // namespace velmor::hostinput
