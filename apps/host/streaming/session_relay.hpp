#pragma once
// The streaming session's pointer and clipboard relay: where the desktop pointer is and what it looks like,
// the desktop's clipboard text to every device, a device's text to the desktop and the other devices, and a
// device's paste. It runs on the session's strand and sees the session only through its `Roster`; it may
// outlive the session, whose roster then reads empty and ended.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "apps/host/input/display_mapping.hpp"
#include "apps/host/streaming/session_helpers.hpp"
#include "apps/host/streaming/session_member.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::hoststreaming {

class SessionRelay : public std::enable_shared_from_this<SessionRelay> {
  public:
    // What the relay reads of the session, on the session's strand.
    struct Roster {
        std::function<std::vector<std::shared_ptr<SessionMember>>()> members;
        // A capture is applied.
        std::function<bool()> isApplied;
        std::function<bool()> isOver;
        std::function<bool()> isEnding;
        // Where the shown display sits on the desktop and its size in the devices' points.
        std::function<hostinput::DisplayMapping()> mapping;
        // Whether text from the member is a password being typed, to be kept from everyone else.
        std::function<bool(const SessionMember&)> isTypingPassword;
        // Tells the members what is shown.
        std::function<asio::awaitable<void>(std::vector<std::shared_ptr<SessionMember>>)> tellConfigured;
    };

    // Without `helpers` there is no pointer or clipboard relay: every step does nothing.
    SessionRelay(asio::strand<asio::any_io_executor> strand, std::shared_ptr<SessionHelpers> helpers,
                 transport::MonotonicMicros now, std::function<bool()> sharesClipboard, Roster roster);

    // Each sends what changed since the last call.
    asio::awaitable<void> reportCursor();
    asio::awaitable<void> reportCursorImage();
    asio::awaitable<void> reportClipboard();
    // A device's clipboard text, and a device's paste.
    asio::awaitable<void> clipboardFromDevice(std::string text, std::shared_ptr<SessionMember> from);
    asio::awaitable<void> paste(std::string text, std::shared_ptr<SessionMember> from);
    // The clipboard-sharing setting changed: members whose devices show it are told the configuration again.
    asio::awaitable<void> clipboardSettingChanged();

  private:
    void offerClipboard(const std::string& text, const std::shared_ptr<SessionMember>& allBut);
    asio::awaitable<void> deliverClipboard(std::shared_ptr<SessionMember> member);

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<SessionHelpers> helpers_;
    transport::MonotonicMicros now_;
    std::function<bool()> sharesClipboard_;
    Roster roster_;
};

}  // namespace velmor::hoststreaming
