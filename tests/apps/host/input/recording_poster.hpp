/*
 * Posts become strings in `events`, in call order, and flush bounds are kept apart in `flushes`,
 * so a test can compare whole sequences at once. The public fields steer what the caller is told:
 * where the cursor is, whether a flush succeeds and whether character keys are taken. Nothing here
 * is locked, so a test must not post and read at the same time.
 */
#pragma once
// Keeps every posted event as one line of text, for tests that compare what an injector posted.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apps/host/input/input_event_posting.hpp"
#include "apps/host/input/utf8.hpp"

namespace velmor::hostinput::testing {

class RecordingPoster : public InputEventPosting {
  public:
    std::vector<std::string> events;
    std::optional<Point> cursor = Point{10, 20};
    std::function<void()> duringPost;
    // False: a desktop that never takes the events, so every flush runs out its bound.
    bool answers = true;
    std::vector<std::chrono::milliseconds> flushes;
    // True: a desktop that types keys by their character.
    bool typesCharacterKeys = false;

    void postMouse(MouseEventType type, int button, Point at, int clickState, std::uint32_t flags) override {
        events.push_back(fmt::format("mouse {} b{} {},{} c{} f{:x}", static_cast<int>(type), button, at.x, at.y,
                                     clickState, flags));
        // The hook runs once, after the event is recorded. It is emptied before the call, so a
        // hook that posts again does not call itself.
        if (duringPost) {
            std::exchange(duringPost, nullptr)();
        }
    }
    void postScroll(std::int32_t y, std::int32_t x, Point at, int phase, int momentum, std::uint32_t flags) override {
        events.push_back(fmt::format("scroll {} {} at {},{} p{} m{} f{:x}", y, x, at.x, at.y, phase, momentum, flags));
    }
    void postKey(std::uint16_t code, bool isDown, std::uint32_t flags, bool flagsChanged) override {
        events.push_back(
            fmt::format("{} {} {} f{:x}", flagsChanged ? "flags" : "key", code, isDown ? "down" : "up", flags));
        if (duringPost) {
            std::exchange(duringPost, nullptr)();
        }
    }
    void postText(const std::u16string& run) override {
        std::string ascii;
        for (char16_t c : run) {
            ascii += c < 0x80 ? static_cast<char>(c) : '?';
        }
        events.push_back(fmt::format("text {} [{}]", ascii, run.size()));
    }
    bool typesCharacters() const override { return typesCharacterKeys; }
    bool postCharacterKey(char32_t character, bool isDown, std::uint32_t flags) override {
        // A refusal comes before recording, so it leaves no entry in `events`.
        if (!typesCharacterKeys) return false;
        events.push_back(fmt::format("char {} {} f{:x}", utf8(character), isDown ? "down" : "up", flags));
        return true;
    }
    std::optional<Point> cursorLocation() override { return cursor; }
    bool flush(std::chrono::milliseconds within) override {
        flushes.push_back(within);
        return answers;
    }
};

}  // namespace velmor::hostinput::testing
