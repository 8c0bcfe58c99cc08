#include "apps/host/input/input_injector.hpp"

#include <chrono>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "apps/host/input/held_input_registry.hpp"
#include "apps/host/input/utf8.hpp"
#include "kit/protocol/input_numbers.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hostinput {

namespace {

using protocol::PointerButton;

constexpr std::chrono::microseconds recentPointer = std::chrono::milliseconds(500);

int buttonNumber(PointerButton::Button b) { return static_cast<int>(b); }

MouseEventType pressType(PointerButton::Button b) {
    switch (b) {
        case PointerButton::Button::left:
            return MouseEventType::leftDown;
        case PointerButton::Button::right:
            return MouseEventType::rightDown;
        case PointerButton::Button::other:
            break;
    }
    return MouseEventType::otherDown;
}

MouseEventType releaseType(PointerButton::Button b) {
    switch (b) {
        case PointerButton::Button::left:
            return MouseEventType::leftUp;
        case PointerButton::Button::right:
            return MouseEventType::rightUp;
        case PointerButton::Button::other:
            break;
    }
    return MouseEventType::otherUp;
}

int phaseField(protocol::Scroll::Phase phase) {
    switch (phase) {
        case protocol::Scroll::Phase::none:
            return 0;
        case protocol::Scroll::Phase::mayBegin:
            return 128;
        case protocol::Scroll::Phase::began:
            return 1;
        case protocol::Scroll::Phase::changed:
            return 2;
        case protocol::Scroll::Phase::ended:
            return 4;
        case protocol::Scroll::Phase::cancelled:
            return 8;
    }
    return 0;
}

bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::u16string utf16(const std::string& utf8) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                         &status);
    std::u16string result(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(result.data()), length, &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) {
        return {};
    }
    return result;
}

}  // namespace

InputInjector::InputInjector(DisplayMapping mapping, std::shared_ptr<InputEventPosting> poster,
                             transport::MonotonicMicros now)
    : mapping_(mapping),
      poster_(std::move(poster)),
      held_(std::make_shared<protocol::HeldInputs>()),
      now_(std::move(now)) {
    HeldInputRegistry::shared().add(held_);
    position_ = poster_->cursorLocation().value_or(Point{mapping_.displayBounds.x, mapping_.displayBounds.y});
}

InputInjector::~InputInjector() { HeldInputRegistry::shared().remove(held_.get()); }

std::uint32_t InputInjector::flags(const std::set<std::uint16_t>& holding) {
    std::uint32_t result = 0;
    for (auto code : holding) {
        switch (code) {
            case 54:
            case 55:
                result |= eventflags::command;
                break;
            case 56:
            case 60:
                result |= eventflags::shift;
                break;
            case 58:
            case 61:
                result |= eventflags::option;
                break;
            case 59:
            case 62:
                result |= eventflags::control;
                break;
            case 63:
                result |= eventflags::function;
                break;
            default:
                break;
        }
    }
    return result;
}

void InputInjector::pointerAt(Point p) {
    position_ = p;
    lastPointer_ = std::make_pair(p, now_());
}

void InputInjector::move(const protocol::PointerMove& message) {
    const Point p = mapping_.map(message.x, message.y);
    MouseEventType type = MouseEventType::moved;
    int number = 0;
    if (held_->isHeld(PointerButton::Button::left)) {
        type = MouseEventType::leftDragged;
    } else if (held_->isHeld(PointerButton::Button::right)) {
        type = MouseEventType::rightDragged;
        number = 1;
    } else if (held_->isHeld(PointerButton::Button::other)) {
        type = MouseEventType::otherDragged;
        number = 2;
    }
    pointerAt(p);
    poster_->postMouse(type, number, p, 0, mouseFlags());
}

void InputInjector::button(const protocol::PointerButton& message) {
    const Point p = mapping_.map(message.x, message.y);
    if (message.isDown) {
        if (!held_->press(message.button)) {
            return;
        }
    } else if (!held_->release(message.button)) {
        return;
    }
    pointerAt(p);
    const int clicks = message.clickCount == 0 ? 1 : message.clickCount;
    poster_->postMouse(message.isDown ? pressType(message.button) : releaseType(message.button),
                       buttonNumber(message.button), p, clicks, mouseFlags());
    // The stop path may have closed the record and let go of everything between the record and the post:
    // then this press would stay down for good.
    if (message.isDown && held_->isClosed() && !held_->isHeld(message.button)) {
        poster_->postMouse(releaseType(message.button), buttonNumber(message.button), p, 1, 0);
    }
}

void InputInjector::scroll(const protocol::Scroll& message) {
    const auto x = protocol::InputNumbers::scrollStep(scrollRemainderX_, message.deltaX);
    const auto y = protocol::InputNumbers::scrollStep(scrollRemainderY_, message.deltaY);
    scrollRemainderX_ = x.remainder;
    scrollRemainderY_ = y.remainder;
    if (message.phase == protocol::Scroll::Phase::none && message.momentumPhase == protocol::Scroll::MomentumPhase::none &&
        x.whole == 0 && y.whole == 0) {
        return;
    }
    Point at = position_;
    const auto now = now_();
    const bool recent =
        lastPointer_ && (now < lastPointer_->second || now - lastPointer_->second < support::wholeMicros(recentPointer));
    if (!recent) {
        at = poster_->cursorLocation().value_or(position_);
    }
    poster_->postScroll(y.whole, x.whole, at, phaseField(message.phase), static_cast<int>(message.momentumPhase),
                        mouseFlags());
}

void InputInjector::letGo(const PostedKey& posted) {
    held_->set(posted.key.code, false);
    if (posted.character) {
        poster_->postCharacterKey(*posted.character, false, flags(heldModifiers_));
        return;
    }
    poster_->postKey(posted.key.code, false, flags(heldModifiers_), false);
}

std::optional<KeyLayoutMap::Key> InputInjector::layoutKey(const protocol::KeyEvent& message) {
    if (isModifierKey(message.keyCode)) {
        return std::nullopt;
    }
    auto stored = typedKeys_.find(message.keyCode);
    if (!message.isDown) {
        if (stored == typedKeys_.end()) {
            return std::nullopt;
        }
        const auto posted = stored->second;
        typedKeys_.erase(stored);
        return posted.translated ? std::optional(posted.key) : std::nullopt;
    }
    std::optional<KeyLayoutMap::Key> found;
    if (message.character && characterKeys_) {
        found = characterKeys_(*message.character);
    }
    const std::uint16_t code = found ? found->code : message.keyCode;
    // A repeated press of a device key that now types with another key (the layout changed, or Shift came
    // in): the key pressed first is let go, or it would stay down and repeat.
    if (stored != typedKeys_.end() && (stored->second.character || stored->second.key.code != code)) {
        letGo(stored->second);
    }
    typedKeys_[message.keyCode] = PostedKey{found.value_or(KeyLayoutMap::Key{code, false}), found.has_value(), {}};
    return found;
}

// The character a key press is typed as on a desktop that types keys by character: one the device sent and
// this computer's layout map has no key for. A device's Option makes characters of its own, while here it is
// the Alt of shortcuts: with Option held the key goes by its place. Controls and white space go by place too.
std::optional<char32_t> InputInjector::typedByCharacter(const protocol::KeyEvent& message) const {
    if (!message.isDown || !message.character || !characterKeys_ || !poster_->typesCharacters() ||
        isModifierKey(message.keyCode) || (flags(heldModifiers_) & eventflags::option) != 0) {
        return std::nullopt;
    }
    const auto c = onlyCodePoint(*message.character);
    if (!c || isControlOrSpace(*c) || characterKeys_(*message.character)) {
        return std::nullopt;
    }
    return c;
}

// A key pressed as its character, or the release of one: true when handled so.
bool InputInjector::characterKey(const protocol::KeyEvent& message) {
    auto stored = typedKeys_.find(message.keyCode);
    if (!message.isDown) {
        if (stored == typedKeys_.end() || !stored->second.character) {
            return false;
        }
        const auto posted = stored->second;
        typedKeys_.erase(stored);
        letGo(posted);
        return true;
    }
    const auto c = typedByCharacter(message);
    if (!c) {
        return false;
    }
    // A repeated press of a device key that typed another character or key: that one is let go first (the
    // same character again repeats on the desktop's own).
    if (stored != typedKeys_.end() && stored->second.character != c) {
        letGo(stored->second);
        typedKeys_.erase(stored);
    }
    if (!held_->set(message.keyCode, true)) {
        return true;
    }
    // The lock states and the keypad bit come from the device, as for any key.
    const std::uint32_t flagsNow =
        flags(heldModifiers_) | (message.modifiers.rawValue & (eventflags::capsLock | eventflags::numericPad));
    if (!poster_->postCharacterKey(*c, true, flagsNow)) {
        return false;
    }
    typedKeys_[message.keyCode] = PostedKey{{message.keyCode, false}, false, c};
    if (held_->isClosed()) {
        poster_->postCharacterKey(*c, false, 0);
    }
    return true;
}

void InputInjector::key(const protocol::KeyEvent& message) {
    if (characterKey(message)) {
        return;
    }
    const auto layout = layoutKey(message);
    const std::uint16_t code = layout ? layout->code : message.keyCode;
    if (!held_->set(code, message.isDown)) {
        return;
    }
    const bool modifier = isModifierKey(code);
    if (modifier) {
        if (message.isDown) {
            heldModifiers_.insert(code);
        } else {
            heldModifiers_.erase(code);
        }
    }
    // The modifier bits follow the keys held (a device's own flags may lag a press); the lock states and the
    // keypad bit come from the device.
    std::uint32_t flagsNow = flags(heldModifiers_) |
                             (message.modifiers.rawValue & (eventflags::capsLock | eventflags::numericPad));
    if (layout) {
        flagsNow = layout->shift ? (flagsNow | eventflags::shift) : (flagsNow & ~eventflags::shift);
    }
    poster_->postKey(code, message.isDown, flagsNow, modifier);
    if (message.isDown && held_->isClosed()) {
        poster_->postKey(code, false, 0, modifier);
    }
}

std::vector<InputInjector::TypingStep> InputInjector::typingSteps(const std::string& utf8) {
    std::vector<TypingStep> steps;
    const std::u16string text = utf16(utf8);
    std::u16string run;
    auto flush = [&] {
        if (!run.empty()) {
            steps.push_back({run, 0});
            run.clear();
        }
    };
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> characters(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                  &status),
        &ubrk_close);
    if (U_FAILURE(status)) {
        return steps;
    }
    int32_t start = ubrk_first(characters.get());
    for (int32_t end = ubrk_next(characters.get()); end != UBRK_DONE; start = end, end = ubrk_next(characters.get())) {
        UChar32 first = 0;
        U16_GET(text.data(), 0, start, static_cast<int32_t>(text.size()), first);
        const std::u16string character = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        if (isLineBreak(first)) {
            flush();
            steps.push_back({std::nullopt, returnKey});
        } else if (first == 0x09) {
            flush();
            steps.push_back({std::nullopt, tabKey});
        } else if (character.size() > runLimit) {
            // One very long character goes in runs of 20 split between code points.
            flush();
            std::size_t at = 0;
            while (at < character.size()) {
                std::size_t take = std::min(runLimit, character.size() - at);
                if (at + take < character.size() && U16_IS_LEAD(character[at + take - 1])) {
                    --take;
                }
                steps.push_back({character.substr(at, take), 0});
                at += take;
            }
        } else {
            if (!run.empty() && run.size() + character.size() > runLimit) {
                flush();
            }
            run += character;
        }
    }
    flush();
    return steps;
}

void InputInjector::text(const protocol::TextInput& message) {
    if (held_->isClosed()) {
        return;
    }
    for (const auto& step : typingSteps(message.text)) {
        if (step.run) {
            poster_->postText(*step.run);
        } else {
            poster_->postKey(step.key, true, 0, false);
            poster_->postKey(step.key, false, 0, false);
        }
    }
}

void InputInjector::pasteShortcut(bool otherHoldsCommand) {
    std::uint16_t v = vKey;
    if (layoutKeys_) {
        if (auto key = layoutKeys_("v"); key && !key->shift) {
            v = key->code;
        }
    }
    if (!held_->set(v, true)) {
        return;
    }
    const std::uint32_t current = flags(heldModifiers_);
    const bool commandDown = (current & eventflags::command) != 0 || otherHoldsCommand;
    if (!commandDown) {
        held_->set(commandKey, true);
        poster_->postKey(commandKey, true, current | eventflags::command, true);
    }
    poster_->postKey(v, true, eventflags::command, false);
    held_->set(v, false);
    poster_->postKey(v, false, eventflags::command, false);
    if (!commandDown) {
        held_->set(commandKey, false);
        poster_->postKey(commandKey, false, current, true);
    }
}

void InputInjector::releaseAll() {
    heldModifiers_.clear();
    auto snapshot = held_->close();
    // Keys typed by their character are let go of as that character, not by their place.
    std::erase_if(typedKeys_, [&](const auto& entry) {
        const auto& [code, posted] = entry;
        if (!posted.character) return false;
        poster_->postCharacterKey(*posted.character, false, 0);
        std::erase(snapshot.keys, code);
        return true;
    });
    post(snapshot, position_, *poster_);
    poster_->endOfInput();
    HeldInputRegistry::shared().remove(held_.get());
}

void InputInjector::post(const protocol::HeldInputs::Snapshot& releasing, Point at, InputEventPosting& poster) {
    for (auto b : releasing.buttons) {
        poster.postMouse(releaseType(b), buttonNumber(b), at, 1, 0);
    }
    for (auto k : releasing.keys) {
        poster.postKey(k, false, 0, isModifierKey(k));
    }
}

}  // namespace velmor::hostinput
