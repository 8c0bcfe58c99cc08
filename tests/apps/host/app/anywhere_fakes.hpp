#pragma once
// Reach-from-anywhere stand-ins for the host model's tests: time that moves only when the test moves it
// (sleeps wait for it, and a cancelled sleep ends at once), and a controller that records each call and
// answers as the test says, holding a switch-on until released when asked to.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/app/anywhere_controller.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::hostapp::testing {

// Used on the test's one loop thread only. Destroy it before the loop: waits still pending end unrun.
class SteppedTime {
  public:
    using TimePoint = support::ContinuousClock::time_point;

    TimePoint now() const { return TimePoint(now_); }
    support::Sleep sleep() {
        return [this](std::chrono::nanoseconds duration) { return wait(duration); };
    }
    // Moves time on; every wait then due ends (posted to its own executor).
    void advance(std::chrono::nanoseconds by) {
        now_ += by;
        std::vector<Waiter> due;
        std::erase_if(waiters_, [&](Waiter& waiter) {
            if (waiter.due > now_) return false;
            due.push_back(std::move(waiter));
            return true;
        });
        for (auto& waiter : due) waiter.wake(std::error_code());
    }
    std::size_t waiting() const { return waiters_.size(); }
    // How long until each pending wait is due, soonest first.
    std::vector<std::chrono::nanoseconds> dueIn() const {
        std::vector<std::chrono::nanoseconds> out;
        for (const auto& waiter : waiters_) out.push_back(waiter.due - now_);
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    struct Waiter {
        std::chrono::nanoseconds due;
        std::uint64_t id;
        std::function<void(std::error_code)> wake;
    };

    asio::awaitable<void> wait(std::chrono::nanoseconds duration) {
        // A cancelled wait ends with operation_aborted, which use_awaitable throws.
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
            [this, duration](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto executor = asio::get_associated_executor(handler);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                const auto id = ++serial_;
                waiters_.push_back({now_ + duration, id, [shared, executor](std::error_code error) {
                                        asio::post(executor, [shared, error] { std::move (*shared)(error); });
                                    }});
                if (slot.is_connected()) {
                    slot.assign([this, id](asio::cancellation_type) {
                        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                            if (it->id != id) continue;
                            auto wake = std::move(it->wake);
                            waiters_.erase(it);
                            wake(asio::error::operation_aborted);
                            return;
                        }
                    });
                }
            },
            asio::use_awaitable);
    }

    std::chrono::nanoseconds now_{std::chrono::seconds(1000)};
    std::uint64_t serial_ = 0;
    std::vector<Waiter> waiters_;
};

class FakeAnywhere final : public AnywhereController {
  public:
    // Every call by name, in order ("turnOn" with its preferred port: "turnOn 47000" / "turnOn none").
    std::vector<std::string> calls;
    // What a switch-on answers: a port, or throws.
    std::function<std::uint16_t(std::optional<std::uint16_t>)> opens = [](auto preferred) {
        return preferred.value_or(std::uint16_t(40001));
    };
    // While set, a switch-on waits for release() (or for ever).
    bool holdsTurnOn = false;
    Status current;
    // Added to `calls` as they happen, for tests that record other steps beside them.
    std::function<void(const std::string&)> onCall;
    // Calls by name that fail (throw) once recorded.
    std::vector<std::string> fails;

    void release() {
        if (held_) held_->resolveValue(true);
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& call : calls) n += call == name || call.rfind(name + " ", 0) == 0;
        return n;
    }

    asio::awaitable<std::uint16_t> turnOn(std::optional<std::uint16_t> preferred) override {
        note("turnOn " + (preferred ? std::to_string(*preferred) : std::string("none")));
        if (holdsTurnOn) {
            held_ = std::make_shared<support::OneShot<bool>>();
            auto held = held_;
            co_await held->value();
        }
        const auto port = opens(preferred);
        current.isOn = true;
        current.port = port;
        co_return port;
    }
    asio::awaitable<void> turnOff() override {
        note("turnOff");
        current = Status();
        co_return;
    }
    asio::awaitable<bool> refreshCandidates() override {
        note("refreshCandidates");
        co_return false;
    }
    asio::awaitable<Status> status() override {
        note("status");
        co_return current;
    }
    asio::awaitable<void> networkChanged() override {
        note("networkChanged");
        co_return;
    }
    asio::awaitable<void> wake() override {
        note("wake");
        co_return;
    }
    asio::awaitable<hostsupport::HostReachStatus> controlReport() override {
        note("controlReport");
        co_return hostsupport::HostReachStatus{};
    }

  private:
    void note(const std::string& call) {
        calls.push_back(call);
        if (onCall) onCall(call);
        const auto name = call.substr(0, call.find(' '));
        if (std::find(fails.begin(), fails.end(), name) != fails.end()) throw std::runtime_error(name + " failed");
    }
    std::shared_ptr<support::OneShot<bool>> held_;
};

}  // namespace velmor::hostapp::testing
