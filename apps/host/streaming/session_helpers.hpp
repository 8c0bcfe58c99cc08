#pragma once
// The process's pointer reader and clipboard bridge as the streaming session uses them. Their calls may wait
// on the X server or on a slow clipboard owner (the clipboard's own calls wait for the GUI thread), so each
// runs off the session's strand while the caller suspends, one call at a time.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "apps/host/input/clipboard_bridge.hpp"
#include "apps/host/input/cursor_image_reader.hpp"
#include "kit/protocol/input_messages.hpp"
#include "kit/support/off_strand.hpp"

namespace velmor::hoststreaming {

class SessionHelpers {
  public:
    // Where the pointer is and what it looks like; any part may be left empty.
    struct Cursor {
        std::function<std::optional<hostinput::Point>()> location;
        std::function<std::optional<protocol::CursorImage>()> changedImage;
        std::function<void()> forget;
    };
    // Runs blocking work elsewhere and resumes the caller when it is done.
    using Hop = support::RunBlocking;

    // Without a hop the work runs on the shared blocking pool.
    SessionHelpers(Cursor cursor, std::shared_ptr<hostinput::ClipboardBridge> clipboard, Hop hop = {});
    static Cursor cursorOf(std::shared_ptr<hostinput::CursorImageReader> reader);

    asio::awaitable<std::optional<hostinput::Point>> cursorLocation();
    asio::awaitable<std::optional<protocol::CursorImage>> changedCursorImage();
    // The next image is handed out even when unchanged.
    asio::awaitable<void> forgetCursorImage();
    // The clipboard's text when it changed and may be shared.
    asio::awaitable<std::optional<std::string>> changedClipboardText();
    // What the clipboard holds now is never offered.
    asio::awaitable<void> skipClipboard();
    // Writes a device's text while sharing is on (false when off), not offered back.
    asio::awaitable<bool> writeClipboard(std::string text, bool concealed);

  private:
    template <class Work>
    asio::awaitable<std::invoke_result_t<Work&>> apart(Work work);

    Cursor cursor_;
    std::shared_ptr<hostinput::ClipboardBridge> clipboard_;
    Hop hop_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

}  // namespace velmor::hoststreaming
