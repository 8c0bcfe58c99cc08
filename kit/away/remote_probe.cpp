/*
 * Tests whether a host can be reached by running a dial that is cancelled as soon as its gate is
 * asked to admit. The gate remembers that it was asked and always answers no, while its hook stops
 * the dial. The dial runs as its own task and hands its report back through a one-shot value.
 */
#include "kit/away/remote_probe.hpp"

#include <memory>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/this_coro.hpp>

#include "kit/support/error.hpp"
#include "kit/support/one_shot.hpp"

namespace velmor::away {

bool ProbeGate::admit() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        admitted_ = true;
        hook = hook_;
    }
    // Called after the lock is released, so a hook may call back into the gate.
    if (hook) hook();
    return false;
}

void ProbeGate::onAdmit(std::function<void()> hook) {
    bool run = false;
    {
        // Storing the hook and reading the flag under one lock covers both orders: after an
        // earlier admission the hook runs below, and a later one runs it from admit.
        std::lock_guard lock(mutex_);
        hook_ = hook;
        run = admitted_;
    }
    if (run && hook) hook();
}

bool ProbeGate::wasAdmitted() const {
    std::lock_guard lock(mutex_);
    return admitted_;
}

asio::awaitable<RemoteProbeResult> RemoteProbe::run(transport::wiring::ClientConnectionConfiguration configuration,
                                                    Dial dial) {
    const auto executor = co_await asio::this_coro::executor;
    auto gate = std::make_shared<ProbeGate>();
    configuration.gate = gate;
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto report = std::make_shared<support::OneShot<RemoteReport>>();
    asio::co_spawn(
        executor,
        [dial = std::move(dial), configuration = std::move(configuration), report, keep = signal]() mutable
        -> asio::awaitable<void> {
            RemoteReport got;
            try {
                got = co_await dial(std::move(configuration));
            } catch (const support::Error&) {
            } catch (const std::system_error&) {
            }
            // Also reached after either caught exception, then with a default report, so the wait
            // in run still ends.
            report->resolveValue(std::move(got));
        },
        asio::bind_cancellation_slot(signal->slot(), asio::detached));
    // The gate may be admitted on any thread; the cancellation is emitted on the dial's executor.
    gate->onAdmit([executor, weak = std::weak_ptr(signal)] {
        asio::dispatch(executor, [weak] {
            if (const auto s = weak.lock()) s->emit(asio::cancellation_type::terminal);
        });
    });
    // A probe cancelled while it waits cancels its dial, and returns once the dial has ended.
    report->setCancelHandler([executor, weak = std::weak_ptr(signal)] {
        asio::dispatch(executor, [weak] {
            if (const auto s = weak.lock()) s->emit(asio::cancellation_type::terminal);
        });
    });
    const auto finished = co_await report->value();
    // The gate is asked first because admission cancels the dial, whose outcome then no longer
    // tells whether the host was reached.
    if (gate->wasAdmitted()) co_return RemoteProbeResult::reached();
    co_return RemoteProbeResult::failed(finished.outcome);
}

}  // namespace velmor::away
