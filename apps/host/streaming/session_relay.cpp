// Messages are named before they are sent: g++ 12 destroys a temporary that owns heap memory twice when it
// stands inside a co_await expression.
#include "apps/host/streaming/session_relay.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apps/host/streaming/stream_session_internal.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hoststreaming {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::microseconds ownMovementSpan = 150ms;
constexpr double ownMovementPoints = 1.0;
constexpr std::uint16_t rightCommandKey = 54;
constexpr std::uint16_t leftCommandKey = 55;

// Scales a root position into the device's points. With a display at x 1920, 1920 wide, and a
// client width of 960, location 2400 gives 960 * 480 / 1920 = 240. The right and bottom edges are
// outside, so 3840 belongs to the next display. Outside the display, or with an empty display or a
// client size that isn't finite, the default-built position is returned untouched.
protocol::CursorPosition positionFor(hostinput::Point location, const hostinput::DisplayMapping& mapping) {
    const auto& b = mapping.displayBounds;
    bool inside = b.width > 0 && b.height > 0 && location.x >= b.x && location.x < b.x + b.width &&
                  location.y >= b.y && location.y < b.y + b.height && std::isfinite(mapping.clientWidth) &&
                  std::isfinite(mapping.clientHeight);
    protocol::CursorPosition position;
    if (!inside) return position;
    position.x = static_cast<float>(mapping.clientWidth * (location.x - b.x) / b.width);
    position.y = static_cast<float>(mapping.clientHeight * (location.y - b.y) / b.height);
    position.isVisible = true;
    return position;
}

}  // namespace

SessionRelay::SessionRelay(asio::strand<asio::any_io_executor> strand,
                           std::shared_ptr<SessionHelpers> helpers, transport::MonotonicMicros now,
                           std::function<bool()> sharesClipboard, Roster roster)
    : strand_(std::move(strand)),
      helpers_(std::move(helpers)),
      now_(std::move(now)),
      sharesClipboard_(std::move(sharesClipboard)),
      roster_(std::move(roster)) {}

// Compares one reading of the pointer with what each member was last told, so members can be at
// different stages: one may be sent the position while another is skipped. A skipped own movement
// leaves `lastReportedCursor` as it was, which lets a later call report the place if it still
// differs by then.
asio::awaitable<void> SessionRelay::reportCursor() {
    auto self = shared_from_this();
    if (!roster_.isApplied() || !helpers_) co_return;
    auto location = co_await helpers_->cursorLocation();
    if (!location || roster_.isOver()) co_return;
    auto now = now_();
    auto members = roster_.members();
    for (const auto& m : members) {
        if (m->lastReportedCursor == *location) continue;
        if (m->injector) {
            if (const auto& last = m->injector->lastPointer()) {
                auto [point, at] = *last;
                // With a pointer injected at (100, 100), any reading within 150 ms counts as the
                // device's own. After that, (100, 101) is at distance 1 and still does, while
                // (103, 104) is at distance 5 and is reported. `now` was taken before the loop,
                // and input may arrive while an earlier member's send is awaited, so `at` can be
                // later than `now`; testing that first keeps the subtraction from going below
                // zero.
                bool isOwnMovement =
                    now < at || now - at <= support::wholeMicros(ownMovementSpan) ||
                    std::hypot(location->x - point.x, location->y - point.y) <= ownMovementPoints;
                // The device moves the pointer itself and already knows where it is.
                if (isOwnMovement) continue;
            }
        }
        // Recorded before the send suspends, so another call that runs meanwhile doesn't send the
        // same position again.
        m->lastReportedCursor = *location;
        protocol::Message message(positionFor(*location, roster_.mapping()));
        co_await bestEffort(m->connection->send(std::move(message)));
    }
}

asio::awaitable<void> SessionRelay::reportCursorImage() {
    auto self = shared_from_this();
    if (!roster_.isApplied() || !helpers_) co_return;
    auto image = co_await helpers_->changedCursorImage();
    if (!image) co_return;
    // Read after the wait for the helper, so the image goes to the members of this moment and not
    // to those present when the call began.
    auto members = roster_.members();
    for (const auto& m : members) {
        protocol::Message message(*image);
        co_await bestEffort(m->connection->send(std::move(message)));
    }
}

// Text that comes from the desktop itself is sent to each member in turn, without the waiting slot
// that `offerClipboard` uses for text coming from a device.
asio::awaitable<void> SessionRelay::reportClipboard() {
    auto self = shared_from_this();
    if (!helpers_) co_return;
    auto text = co_await helpers_->changedClipboardText();
    if (!text) co_return;
    auto members = roster_.members();
    for (const auto& m : members) {
        protocol::Message message(protocol::ClipboardText{*text});
        co_await bestEffort(m->connection->send(std::move(message)));
    }
}

asio::awaitable<void> SessionRelay::clipboardFromDevice(std::string text,
                                                        std::shared_ptr<SessionMember> from) {
    auto self = shared_from_this();
    if (!helpers_) co_return;
    if (!co_await helpers_->writeClipboard(text, false)) co_return;
    // The write suspended this coroutine, so the session may have begun to end since it was
    // called.
    if (roster_.isEnding()) co_return;
    offerClipboard(text, from);
}

asio::awaitable<void> SessionRelay::paste(std::string text, std::shared_ptr<SessionMember> from) {
    auto self = shared_from_this();
    if (text.empty() || !helpers_) co_return;
    // Text pasted while its device types a password is that password: kept from clipboard managers and
    // from the other devices.
    bool concealed = roster_.isTypingPassword(*from);
    // The text must be on the clipboard before the shortcut is pressed, or the desktop would paste
    // what was there before. A failed write therefore ends the paste without a key being pressed.
    if (!co_await helpers_->writeClipboard(text, concealed)) co_return;
    if (roster_.isEnding() || from->connection->hasDiscardedInput()) co_return;
    auto members = roster_.members();
    // Looks for either command key among the keys held by the other members. The pasting member is
    // left out, and one without an injector counts as holding nothing.
    bool otherHoldsCommand = std::any_of(members.begin(), members.end(), [&](const auto& m) {
        if (m == from || !m->injector) return false;
        const auto& held = m->injector->heldModifiers();
        return held.count(rightCommandKey) > 0 || held.count(leftCommandKey) > 0;
    });
    if (from->injector) from->injector->pasteShortcut(otherHoldsCommand);
    if (!concealed) offerClipboard(text, from);
}

// Leaves the text in each member's single waiting slot and starts a delivery where none is
// running. If "a" is being sent when "b" and then "c" arrive, "c" replaces "b" in the slot and the
// running delivery sends it next; "b" is never sent to that member.
void SessionRelay::offerClipboard(const std::string& text, const std::shared_ptr<SessionMember>& allBut) {
    auto self = shared_from_this();
    for (const auto& m : roster_.members()) {
        if (m == allBut) continue;
        // A device still taking an earlier offer gets only the newest text after it.
        m->waitingClipboard = text;
        if (m->isOfferingClipboard) continue;
        // Set before the coroutine is spawned, not inside it, so a second offer made before it
        // first runs doesn't start another delivery for the same member.
        m->isOfferingClipboard = true;
        asio::co_spawn(
            strand_, [self, m] { return self->deliverClipboard(m); }, asio::detached);
    }
}

asio::awaitable<void> SessionRelay::clipboardSettingChanged() {
    auto self = shared_from_this();
    std::vector<std::shared_ptr<SessionMember>> told;
    auto members = roster_.members();
    for (const auto& m : members) {
        // A member whose capabilities are not known, or that lacks either of the two flags, is
        // passed over.
        auto caps = co_await m->connection->capabilities();
        if (caps && caps->codecs.contains(protocol::VideoCodecSet::displayOptions) &&
            caps->codecs.contains(protocol::VideoCodecSet::clipboardState)) {
            told.push_back(m);
        }
    }
    auto telling = roster_.tellConfigured(std::move(told));
    co_await std::move(telling);
}

asio::awaitable<void> SessionRelay::deliverClipboard(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    while (member->waitingClipboard) {
        auto text = std::move(*member->waitingClipboard);
        // The slot is emptied before the send, so text that arrives during the send is seen as new
        // by the next turn of the loop and isn't wiped afterwards.
        member->waitingClipboard.reset();
        auto members = roster_.members();
        bool isMember = std::find(members.begin(), members.end(), member) != members.end();
        // Membership is checked again for each text, because the member may have left during the
        // previous send.
        if (!isMember) break;
        // Sharing may have been switched off while the offer waited.
        if (!sharesClipboard_() || member->connection->hasDiscardedInput()) continue;
        protocol::Message message(protocol::ClipboardText{std::move(text)});
        co_await bestEffort(member->connection->send(std::move(message)));
    }
    // Nothing suspends between the loop's last test and these two lines, so on the strand no offer
    // can slip in between. A later offer finds the flag down and spawns a fresh delivery.
    member->waitingClipboard.reset();
    member->isOfferingClipboard = false;
}

}  // namespace velmor::hoststreaming
