#pragma once
// The desktop's clipboard (the CLIPBOARD selection) through QClipboard, for the clipboard bridge and the
// pairing link. Qt speaks the selection protocol; this class only counts changes and names types by MIME
// type. Its Qt calls run on the Qt GUI thread: a call from another thread waits there for its turn.
#include <atomic>

#include "apps/host/input/clipboard_bridge.hpp"

class QClipboard;
class QMimeData;

namespace velmor::hostui {

class SystemPasteboard : public hostinput::HostPasteboard {
  public:
    // Made on the GUI thread, once a QGuiApplication exists; the clipboard of that application by default.
    explicit SystemPasteboard(QClipboard* clipboard = nullptr);
    ~SystemPasteboard() override;

    std::int64_t changeCount() override { return changes_; }
    // Nothing asks the user before reading.
    int accessBehavior() override { return alwaysAllow; }
    std::vector<std::string> typeNames() override;
    std::optional<std::string> text() override;
    std::optional<std::string> data(const std::string& type) override;
    void clear() override;
    void writeText(const std::string& text, bool secret) override;

  private:
    // Puts contents of ours on the clipboard (GUI thread).
    void own(QMimeData* data);

    QClipboard* clipboard_;
    bool writing_ = false;
    std::atomic<std::int64_t> changes_{0};
    struct Connection;
    Connection* connection_;
};

}  // namespace velmor::hostui
