#pragma once
// For two seconds after a member typed a password, only that member's input reaches the desktop (other
// members may still let go of buttons and keys). Password text from another member is refused meanwhile, so
// nobody submits the typer's half-typed password; the guard ends early when its typer leaves.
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
            if (typer && *typer != member && nowMicros < untilMicros) {
                return false;
            }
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

    // The member left: its guard ends at once.
    void forget(Member member) {
        if (typer && *typer == member) {
            typer.reset();
            untilMicros = 0;
        }
    }

    bool operator==(const PasswordGuard&) const = default;
};

}  // namespace velmor::hostinput
