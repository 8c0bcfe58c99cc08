#pragma once
// Posts a device's input to the X server with XTest on a connection of its own, without round trips (except
// reading the pointer and binding spare keys). XTest carries no modifier flags with an event, so before a key
// the modifier keys are pressed or released until the server's state matches the event's flags, and the
// temporary ones are undone after. Text is typed with the layout's keys, else with a key anywhere in the
// keymap that has the character, else with spare key codes bound to the run's characters in one mapping
// change (put back after about a second without typing, at the end of input, and when the poster goes).
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "apps/host/input/input_event_posting.hpp"
#include "apps/host/input/key_layout.hpp"
#include "apps/host/input/mac_key_table.hpp"
#include "apps/host/input/posting_steps.hpp"
#include "apps/host/system/x11/x_connection.hpp"
#include "kit/support/owned_thread.hpp"

namespace velmor::hostinput {

class SystemEventPoster : public InputEventPosting {
  public:
    static constexpr int pixelsPerWheelClick = 50;
    static constexpr auto spareKeysIdle = std::chrono::seconds(1);

    // Throws hostsystem::XConnectionError when the server has no XTEST.
    SystemEventPoster(std::unique_ptr<hostsystem::XConnection> connection, std::shared_ptr<KeyLayout> layout,
                      MacKeyTable table = MacKeyTable());
    ~SystemEventPoster() override;

    void postMouse(MouseEventType type, int button, Point at, int clickState, std::uint32_t flags) override;
    void postScroll(std::int32_t pixelsY, std::int32_t pixelsX, Point at, int scrollPhase, int momentumPhase,
                    std::uint32_t flags) override;
    void postKey(std::uint16_t keyCode, bool isDown, std::uint32_t flags, bool flagsChanged) override;
    void postText(const std::u16string& run) override;
    std::optional<Point> cursorLocation() override;
    void endOfInput() override { restoreSpareKeys(); }
    // The X server answers at once: the wait is not bounded.
    bool flush(std::chrono::milliseconds) override {
        sync();
        return true;
    }

    // Waits until the server has handled everything posted so far.
    void sync() { x_->sync(); }
    // Unbinds the spare keys bound for typing, at once.
    void restoreSpareKeys();
    // Key codes bound for typing right now (for tests).
    std::vector<std::uint8_t> boundSpareKeys();

  private:
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
    void typeCodePoint(char32_t c, const std::map<char32_t, std::uint8_t>& spare);
    struct Found {
        std::uint8_t keycode;
        bool shift;
    };
    std::optional<Found> keyInKeymap(std::uint32_t keysym);
    void readCoreMapping();
    void watchSpareKeys();

    std::unique_ptr<hostsystem::XConnection> x_;
    std::shared_ptr<KeyLayout> layout_;
    MacKeyTable table_;
    ModifierKeys keys_;
    int scrollRemainderX_ = 0;
    int scrollRemainderY_ = 0;

    // The core keyboard mapping, read when text first needs it.
    std::uint8_t minKeycode_ = 8;
    std::uint8_t keysymsPerKeycode_ = 0;
    std::vector<std::uint32_t> keysyms_;

    std::mutex spareMutex_;
    std::condition_variable spareChanged_;
    std::vector<std::uint8_t> bound_;
    std::uint8_t boundKeysymsPerKeycode_ = 0;
    std::chrono::steady_clock::time_point lastTyped_;
    bool stopping_ = false;
    support::OwnedThread spareWatcher_;
};

}  // namespace velmor::hostinput
