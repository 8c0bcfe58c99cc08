#pragma once
// When to put the typed-pairing owner question on screen again: after the screen was unlocked, after a
// "Pair" from a notification was held because the screen was locked, or one second after a check that
// asked to look again. It takes the facts of one moment and decides; it reads no clock and posts nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "apps/host/pairing/window_id.hpp"

namespace velmor::hostpairing {

struct TypedQuestionReask {
    enum class Trigger : std::uint8_t { lockedAnswer, unlocked, recheck };
    enum class Step : std::uint8_t { postAgain, checkSoon, wait };

    struct Moment {
        std::optional<WindowID> window;  // the current window
        bool hasQuestion = false;        // an owner question is pending
        bool isDelivered = false;        // this window's question notification is still shown
        bool isLocked = false;
        bool popoverIsShown = false;
        std::chrono::system_clock::time_point now;
        friend bool operator==(const Moment&, const Moment&) = default;
    };

    struct Post {
        WindowID window;
        std::chrono::system_clock::time_point at;
        friend bool operator==(const Post&, const Post&) = default;
    };

    // The same window's question is posted again at most this often.
    static constexpr std::chrono::seconds repostSpacing{5};

    std::optional<WindowID> held;    // a "Pair" held while the screen was locked, for this window
    bool isChecking = false;         // a check is running
    bool unlockedMeanwhile = false;  // an unlock came while a check was running
    std::optional<Post> lastPost;    // the last question this machine posted again

    Step step(Trigger trigger, const Moment& moment);

    friend bool operator==(const TypedQuestionReask&, const TypedQuestionReask&) = default;
};

std::string_view name(TypedQuestionReask::Trigger trigger);
std::string_view name(TypedQuestionReask::Step step);

}  // namespace velmor::hostpairing
