#pragma once
// For two seconds after a member typed a password, only that member's input reaches the desktop (other
// members may still let go of buttons and keys).
#include <cstdint>
#include <optional>

namespace velmor::hostinput {

struct PasswordGuard {
    using Member = std::uint64_t;
    static constexpr std::uint64_t exclusiveMicros = 2'000'000;

    enum class Input { pointerMove, pointerButton, scroll, key, text, pasteText, other };

    std::optional<Member> typer;
    std::uint64_t untilMicros = 0;

    // Whether the member's input is let through at `nowMicros`; a password text from a member that sends
    // passwords makes it the typer.
    bool admits(Member member, Input input, bool isRelease, bool isPasswordText, bool sendsPasswords,
                std::uint64_t nowMicros) {
        if (input == Input::text && isPasswordText && sendsPasswords) {
            typer = member;
            untilMicros = nowMicros + exclusiveMicros;
            return true;
        }
        if (!typer || *typer == member || nowMicros >= untilMicros) {
            return true;
        }
        switch (input) {
            case Input::pointerMove:
            case Input::scroll:
            case Input::text:
            case Input::pasteText:
                return false;
            case Input::pointerButton:
            case Input::key:
                return isRelease;
            case Input::other:
                return true;
        }
        return true;
    }

    bool operator==(const PasswordGuard&) const = default;
};

}  // namespace velmor::hostinput
