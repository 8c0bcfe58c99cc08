#pragma once
// Plain text between the desktop's clipboard and the devices: changes on the desktop are offered once (never
// private contents: concealed, transient or generated ones, or those a password manager marks secret), and
// text from a device is written without being offered back. The pairing link is put on the clipboard marked
// secret and taken back only while the clipboard still holds it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::hostinput {

// The clipboard the bridge works on. Type names are MIME types.
class HostPasteboard {
  public:
    static constexpr int alwaysAllow = 2;
    static constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";

    virtual ~HostPasteboard() = default;
    // Moves on with every change of the contents, ours included.
    virtual std::int64_t changeCount() = 0;
    virtual int accessBehavior() = 0;
    virtual std::vector<std::string> typeNames() = 0;
    virtual std::optional<std::string> text() = 0;
    // The raw contents of one type, when present.
    virtual std::optional<std::string> data(const std::string& type) = 0;
    virtual void clear() = 0;
    // Writes plain text; `secret` adds the password-manager hint so that clipboard managers do not keep it.
    virtual void writeText(const std::string& text, bool secret) = 0;
};

class ClipboardBridge {
  public:
    ClipboardBridge(std::shared_ptr<HostPasteboard> pasteboard, std::function<bool()> isSharing);

    // The desktop's clipboard text when it changed since last seen and may be sent.
    std::optional<std::string> changedText();
    // A device's text, written while sharing is on (false when off); not offered back. Concealed text is
    // marked so that clipboard managers do not keep it.
    bool write(const std::string& text, bool concealed = false);
    // What the clipboard holds now counts as seen: it is never offered.
    void skipCurrent() { seenChangeCount_ = pasteboard_->changeCount(); }
    bool isSharing() const { return isSharing_(); }

  private:
    bool isConcealed(const std::vector<std::string>& types);

    std::shared_ptr<HostPasteboard> pasteboard_;
    std::function<bool()> isSharing_;
    std::int64_t seenChangeCount_;
};

class PairingLinkPasteboard {
  public:
    explicit PairingLinkPasteboard(std::shared_ptr<HostPasteboard> pasteboard) : pasteboard_(std::move(pasteboard)) {}

    void copy(const std::string& link);
    // Clears the clipboard when it still holds the link we put there.
    void takeBack();

  private:
    std::shared_ptr<HostPasteboard> pasteboard_;
    std::optional<std::int64_t> changeCount_;
};

}  // namespace velmor::hostinput
