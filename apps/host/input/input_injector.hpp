#pragma once
// One device's input posted to the desktop: pointer moves and buttons mapped onto the shown display, pixel
// scrolls, keys (through this computer's layout when the device sends the character it typed; where the
// desktop types keys by character and the layout map has none, as that character), text and the paste
// shortcut. Remembers what the device holds down so that it can be let go.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "apps/host/input/display_mapping.hpp"
#include "apps/host/input/input_event_posting.hpp"
#include "apps/host/input/key_layout_map.hpp"
#include "kit/protocol/held_inputs.hpp"
#include "kit/protocol/input_messages.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::hostinput {

class InputInjector {
  public:
    static constexpr std::size_t runLimit = 20;
    static constexpr std::uint16_t returnKey = 36;
    static constexpr std::uint16_t tabKey = 48;
    static constexpr std::uint16_t vKey = 9;
    static constexpr std::uint16_t commandKey = 55;

    InputInjector(DisplayMapping mapping, std::shared_ptr<InputEventPosting> poster,
                  transport::MonotonicMicros now = transport::TransportClock::monotonicMicros);
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    void move(const protocol::PointerMove& message);
    void button(const protocol::PointerButton& message);
    void scroll(const protocol::Scroll& message);
    void key(const protocol::KeyEvent& message);
    void text(const protocol::TextInput& message);
    void pasteShortcut(bool otherHoldsCommand);
    void releaseAll();

    // Devices that send the character of each key get it typed through this computer's layout.
    void setCharacterKeys(KeyLookup lookup) { characterKeys_ = std::move(lookup); }
    // The layout, for the paste shortcut's V key (on Dvorak it is not key 9).
    void setLayoutKeys(KeyLookup lookup) { layoutKeys_ = std::move(lookup); }
    void setMapping(const DisplayMapping& mapping) { mapping_ = mapping; }

    Point position() const { return position_; }
    // The point last posted for this device and the clock reading then.
    const std::optional<std::pair<Point, std::uint64_t>>& lastPointer() const { return lastPointer_; }
    // The modifier keys this device holds down.
    const std::set<std::uint16_t>& heldModifiers() const { return heldModifiers_; }
    const std::shared_ptr<protocol::HeldInputs>& held() const { return held_; }

    static void post(const protocol::HeldInputs::Snapshot& releasing, Point at, InputEventPosting& poster);
    static std::uint32_t flags(const std::set<std::uint16_t>& holding);
    static bool isModifierKey(std::uint16_t code) { return code >= 54 && code <= 63; }
    // The text split into the runs and keys it is typed as: a run of UTF-16 units, or a Return or Tab key.
    struct TypingStep {
        std::optional<std::u16string> run;
        std::uint16_t key = 0;
        bool operator==(const TypingStep&) const = default;
    };
    static std::vector<TypingStep> typingSteps(const std::string& utf8);

  private:
    std::optional<KeyLayoutMap::Key> layoutKey(const protocol::KeyEvent& message);
    bool characterKey(const protocol::KeyEvent& message);
    std::optional<char32_t> typedByCharacter(const protocol::KeyEvent& message) const;
    std::uint32_t mouseFlags() const { return flags(heldModifiers_) & eventflags::mouseMask; }
    void pointerAt(Point p);

    DisplayMapping mapping_;
    std::optional<std::pair<Point, std::uint64_t>> lastPointer_;
    std::shared_ptr<InputEventPosting> poster_;
    std::shared_ptr<protocol::HeldInputs> held_;
    Point position_;
    double scrollRemainderX_ = 0;
    double scrollRemainderY_ = 0;
    std::set<std::uint16_t> heldModifiers_;
    transport::MonotonicMicros now_;
    KeyLookup characterKeys_;
    KeyLookup layoutKeys_;
    // The key posted for each device key that is down, and whether it came from the layout; or the character
    // it was posted as, on a desktop that types keys by character.
    struct PostedKey {
        KeyLayoutMap::Key key;
        bool translated = false;
        std::optional<char32_t> character;
    };
    void letGo(const PostedKey& posted);
    std::map<std::uint16_t, PostedKey> typedKeys_;
};

}  // namespace velmor::hostinput
