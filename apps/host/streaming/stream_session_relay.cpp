// The streaming session's pointer and clipboard relay: where the desktop pointer is and what it looks like,
// the desktop's clipboard text to every device, a device's text to the desktop and the other devices, and
// a device's paste. Messages are named before they are sent: g++ 12 destroys a temporary that owns heap
// memory twice when it stands inside a co_await expression.
#include <algorithm>
#include <cmath>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apps/host/streaming/stream_session.hpp"
#include "apps/host/streaming/stream_session_internal.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hoststreaming {

using namespace std::chrono_literals;

namespace {

// These two limits work together in reportCursor: movement this recent, or this close to where the
// device last put the pointer, counts as the device's own.
constexpr std::chrono::microseconds ownMovementSpan = 150ms;
constexpr double ownMovementPoints = 1.0;
constexpr std::uint16_t rightCommandKey = 54;
constexpr std::uint16_t leftCommandKey = 55;

protocol::CursorPosition positionFor(hostinput::Point location, const hostinput::DisplayMapping& mapping) {
    const auto& b = mapping.displayBounds;
    // The right and lower edges are outside, so neighbouring displays do not both claim a point.
    // Requiring a positive size also rules out a division by zero below.
    bool inside = b.width > 0 && b.height > 0 && location.x >= b.x && location.x < b.x + b.width &&
                  location.y >= b.y && location.y < b.y + b.height && std::isfinite(mapping.clientWidth) &&
                  std::isfinite(mapping.clientHeight);
    protocol::CursorPosition position;
    if (!inside) return position;
    // Scales from the display's bounds to the client's size: with x 100, width 200 and a client
    // width of 1000, a pointer at 150 becomes 250.
    position.x = static_cast<float>(mapping.clientWidth * (location.x - b.x) / b.width);
    position.y = static_cast<float>(mapping.clientHeight * (location.y - b.y) / b.height);
    position.isVisible = true;
    return position;
}

}  // namespace

asio::awaitable<void> StreamSession::reportCursor() {
    auto self = shared_from_this();
    if (!state_.applied || !platform_.helpers) co_return;
    auto location = co_await platform_.helpers->cursorLocation();
    if (!location || isOver()) co_return;
    auto now = platform_.now();
    // A copy, because sending suspends and the session's member list may change before the loop
    // ends.
    auto members = state_.members;
    for (const auto& m : members) {
        if (m->lastReportedCursor == *location) continue;
        if (m->injector) {
            if (const auto& last = m->injector->lastPointer()) {
                auto [point, at] = *last;
                // A report is skipped 100 ms after the device's own move, and at 300 ms if the
                // pointer is half a point away; at 300 ms and five points away it is sent. A clock
                // that appears to run backwards counts as recent.
                bool isOwnMovement = now < at || now - at <= support::wholeMicros(ownMovementSpan) ||
                                     std::hypot(location->x - point.x, location->y - point.y) <= ownMovementPoints;
                // The device moves the pointer itself and already knows where it is.
                if (isOwnMovement) continue;
            }
        }
        // Not updated when the report was skipped above, so a pointer that something else moved is
        // still reported once the span has passed.
        m->lastReportedCursor = *location;
        protocol::Message message(positionFor(*location, state_.mapping));
        co_await bestEffort(m->connection->send(std::move(message)));
    }
}

asio::awaitable<void> StreamSession::reportCursorImage() {
    auto self = shared_from_this();
    if (!state_.applied || !platform_.helpers) co_return;
    auto image = co_await platform_.helpers->changedCursorImage();
    if (!image) co_return;
    auto members = state_.members;
    for (const auto& m : members) {
        // Built anew for each member, because the send takes the message by move.
        protocol::Message message(*image);
        co_await bestEffort(m->connection->send(std::move(message)));
    }
}

asio::awaitable<void> StreamSession::reportClipboard() {
    auto self = shared_from_this();
    if (!platform_.helpers) co_return;
    auto text = co_await platform_.helpers->changedClipboardText();
    if (!text) co_return;
    auto members = state_.members;
    for (const auto& m : members) {
        protocol::Message message(protocol::ClipboardText{*text});
        co_await bestEffort(m->connection->send(std::move(message)));
    }
}

asio::awaitable<void> StreamSession::clipboardFromDevice(std::string text, std::shared_ptr<SessionMember> from) {
    auto self = shared_from_this();
    if (!platform_.helpers) co_return;
    // If the text could not be written here, the other devices are not offered it either.
    if (!co_await platform_.helpers->writeClipboard(text, false)) co_return;
    if (state_.isEnding) co_return;
    offerClipboard(text, from);
}

asio::awaitable<void> StreamSession::paste(std::string text, std::shared_ptr<SessionMember> from) {
    auto self = shared_from_this();
    if (text.empty() || !platform_.helpers) co_return;
    // Text pasted while its device types a password is that password: kept from clipboard managers and
    // from the other devices.
    bool concealed = state_.passwordGuard.holdsFor({from->number, from->device}, platform_.now());
    if (!co_await platform_.helpers->writeClipboard(text, concealed)) co_return;
    // Input of this device may have been discarded while the clipboard was written. Then neither
    // the shortcut nor the offer follows, though the text is already on the clipboard.
    if (state_.isEnding || from->connection->hasDiscardedInput()) co_return;
    // Looks for a command key held by some other device and passes the answer to pasteShortcut;
    // the pasting device itself is left out.
    bool otherHoldsCommand = std::any_of(state_.members.begin(), state_.members.end(), [&](const auto& m) {
        if (m == from || !m->injector) return false;
        const auto& held = m->injector->heldModifiers();
        return held.count(rightCommandKey) > 0 || held.count(leftCommandKey) > 0;
    });
    if (from->injector) from->injector->pasteShortcut(otherHoldsCommand);
    // A concealed text stops here and does not reach the other devices.
    if (!concealed) offerClipboard(text, from);
}

void StreamSession::offerClipboard(const std::string& text, const std::shared_ptr<SessionMember>& allBut) {
    auto self = shared_from_this();
    for (const auto& m : state_.members) {
        if (m == allBut) continue;
        // A device still taking an earlier offer gets only the newest text after it.
        m->waitingClipboard = text;
        // A single delivery runs per member. If A is being sent while B and then C arrive, C
        // overwrites B and the device gets A and C.
        if (m->isOfferingClipboard) continue;
        m->isOfferingClipboard = true;
        asio::co_spawn(strand_, [self, m] { return self->deliverClipboard(m); }, asio::detached);
    }
}

asio::awaitable<void> StreamSession::clipboardSettingChanged() {
    auto self = shared_from_this();
    std::vector<std::shared_ptr<SessionMember>> told;
    auto members = state_.members;
    for (const auto& m : members) {
        auto caps = co_await m->connection->capabilities();
        // Only devices that announce both features are told again; for the others the changed
        // setting is no reason to send the configuration.
        if (caps && caps->codecs.contains(protocol::VideoCodecSet::displayOptions) &&
            caps->codecs.contains(protocol::VideoCodecSet::clipboardState)) {
            told.push_back(m);
        }
    }
    co_await sendConfigured(std::move(told));
}

asio::awaitable<void> StreamSession::deliverClipboard(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    while (member->waitingClipboard) {
        auto text = std::move(*member->waitingClipboard);
        // Moving the text out leaves the optional engaged, so without this reset the loop would
        // never end. It comes before the send so that a newer offer arriving meanwhile is seen.
        member->waitingClipboard.reset();
        // The member may have left while the previous text was being sent.
        bool isMember = std::find(state_.members.begin(), state_.members.end(), member) != state_.members.end();
        if (!isMember) break;
        // Sharing may have been switched off while the offer waited.
        if (!platform_.sharesClipboard() || member->connection->hasDiscardedInput()) continue;
        protocol::Message message(protocol::ClipboardText{std::move(text)});
        co_await bestEffort(member->connection->send(std::move(message)));
    }
    // After leaving by break a newer text may still be waiting; it is dropped here. No suspension
    // lies between the end of the loop and clearing the flag, so an offer made on the strand is
    // not lost in between.
    member->waitingClipboard.reset();
    member->isOfferingClipboard = false;
}

}  // namespace velmor::hoststreaming
