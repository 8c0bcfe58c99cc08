#pragma once
// For two seconds after a member typed a password, only that member's input reaches the desktop (other
// members may still let go of buttons and keys). Password text from another member is refused meanwhile, so
// nobody submits the typer's half-typed password. The guard belongs to the typer's device: when its
// connection drops for a reconnect the guard stays, and the device's new connection is the same typer. It
// ends when its time runs out, when a typer without a device leaves, or when the device leaves for good.
#include <chrono>
#include <cstdint>
#include <optional>

#include "kit/support/whole_micros.hpp"
#include "kit/transport/core/identity.hpp"

namespace velmor::hostinput {

struct PasswordGuard {
    using Member = std::uint64_t;
    static constexpr std::chrono::microseconds exclusive = std::chrono::seconds(2);

    enum class Input { pointerMove, pointerButton, scroll, key, text, pasteText, other };

    // A member's connection, and the device behind it when it is known.
    struct Who {
        Who(Member member, std::optional<transport::DeviceID> device = std::nullopt)
            : member(member), device(std::move(device)) {}
        Member member;
        std::optional<transport::DeviceID> device;
        bool operator==(const Who&) const = default;
    };

    std::optional<Who> typer;
    std::uint64_t untilMicros = 0;

    // The typer is this member, or another connection of the same device.
    bool isTyper(const Who& who) const {
        return typer && (typer->member == who.member || (typer->device && who.device && *typer->device == *who.device));
    }
    // Whether text from `who` at `nowMicros` is the password being typed.
    bool holdsFor(const Who& who, std::uint64_t nowMicros) const { return isTyper(who) && nowMicros < untilMicros; }

    // Whether the member's input is let through at `nowMicros`; a password text from a member that sends
    // passwords makes it the typer.
    bool admits(const Who& who, Input input, bool isRelease, bool isPasswordText, bool sendsPasswords,
                std::uint64_t nowMicros) {
        const bool guarded = typer && !isTyper(who) && nowMicros < untilMicros;
        if (input == Input::text && isPasswordText && sendsPasswords) {
            if (guarded) return false;
            typer = who;
            untilMicros = nowMicros + support::wholeMicros(exclusive);
            return true;
        }
        if (!guarded) return true;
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

    // The member's connection ended. A typer without a device ends its guard at once; a device's guard
    // stays for the device, which may be reconnecting.
    void memberLeft(Member member) {
        if (typer && typer->member == member && !typer->device) end();
    }
    // The device left for good.
    void deviceLeft(const transport::DeviceID& device) {
        if (typer && typer->device == device) end();
    }
    // Whether the guard stands for this device.
    bool belongsTo(const transport::DeviceID& device) const { return typer && typer->device == device; }

    bool operator==(const PasswordGuard&) const = default;

private:
    void end() {
        typer.reset();
        untilMicros = 0;
    }
};

}  // namespace velmor::hostinput
