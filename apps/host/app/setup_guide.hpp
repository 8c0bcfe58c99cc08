#pragma once
// The setup guide's steps, the facts its buttons are decided on, the actions they carry, and the two
// permissions the host needs. Pure values and functions; the current step lives in the host model.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::hostapp {

enum class SetupStep : std::uint8_t {
    screenRecording = 0,
    accessibility,
    reachability,
    tailscale,
    anywhere,
    pair
};
inline constexpr int setupStepCount = 6;
std::optional<SetupStep> setupStepFromRaw(std::int64_t raw);
std::optional<SetupStep> next(SetupStep step);
std::optional<SetupStep> previous(SetupStep step);

// The permissions the host needs of the desktop: capturing the screen and posting input.
enum class HostPermission : std::uint8_t { screenRecording, accessibility };
std::string_view rawValue(HostPermission permission);  // "screenRecording", "accessibility"

// The desktop the host runs on, which decides what capturing the screen and posting input need: an X
// display this user may open (with MIT-SHM and XTEST), or GNOME's screen-cast and remote-desktop interfaces.
enum class DesktopKind : std::uint8_t { x11, gnome };

struct SetupAction {
    enum class Kind : std::uint8_t { openSettings, answerAnywhere, advance, back, pair, finish, relaunch };
    Kind kind = Kind::advance;
    HostPermission permission = HostPermission::screenRecording;  // openSettings
    bool answer = false;                                          // answerAnywhere

    static SetupAction openSettings(HostPermission p) { return {Kind::openSettings, p, false}; }
    static SetupAction answerAnywhere(bool on) {
        return {Kind::answerAnywhere, HostPermission::screenRecording, on};
    }
    static SetupAction of(Kind kind) { return {kind, HostPermission::screenRecording, false}; }
    friend bool operator==(const SetupAction&, const SetupAction&) = default;
};

struct SetupFacts {
    bool canCaptureScreen = false;
    bool isAccessibilityGranted = false;
    int pairedCount = 0;
    bool isReady = false;
    bool hasPairingOffer = false;
    bool hasAskedForScreenRecording = false;
    bool hasAnsweredAnywhere = false;
    friend bool operator==(const SetupFacts&, const SetupFacts&) = default;
};

// Where a step stands among the steps the guide shows: the `index`-th (from 1) of `count`.
struct SetupPosition {
    int index = 1;
    int count = setupStepCount;
    friend bool operator==(const SetupPosition&, const SetupPosition&) = default;
};

struct SetupGuide {
    // The saved step when it is 0...5, else the first.
    static SetupStep startingStep(std::optional<std::int64_t> saved);
    // Whether the step asks something of the owner on this desktop: a permission step only while the
    // permission is missing (the desktop grants it by itself, or not at all); every other step always.
    static bool asksOwner(SetupStep step, const SetupFacts& facts);
    // The step the guide shows for `step`: itself when it asks something, else the next one that does.
    static SetupStep shown(SetupStep step, const SetupFacts& facts);
    // The neighbouring steps the guide shows, skipping those that ask nothing.
    static std::optional<SetupStep> next(SetupStep step, const SetupFacts& facts);
    static std::optional<SetupStep> previous(SetupStep step, const SetupFacts& facts);
    // The step's place among the steps shown (those that ask, and `step` itself).
    static SetupPosition position(SetupStep step, const SetupFacts& facts);
    static std::optional<SetupAction> primary(SetupStep step, const SetupFacts& facts);
    static std::optional<SetupAction> secondary(SetupStep step, const SetupFacts& facts);
};

}  // namespace velmor::hostapp
