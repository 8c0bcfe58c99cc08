/*
 * Forwards the AnywhereController calls to the shared reach::HostAnywhere and awaits them in the
 * caller's coroutine, so results and exceptions pass through unchanged. The pointer given at
 * construction must not be null, since these methods dereference it unchecked.
 */
#include "apps/host/app/anywhere_controller.hpp"

#include "kit/hostsupport/control_report.hpp"

namespace velmor::hostapp {

asio::awaitable<std::uint16_t> LiveAnywhereController::turnOn(std::optional<std::uint16_t> preferred) {
    co_return co_await anywhere_->turnOn(preferred);
}

asio::awaitable<void> LiveAnywhereController::turnOff() { co_await anywhere_->turnOff(); }

asio::awaitable<bool> LiveAnywhereController::refreshCandidates() { co_return co_await anywhere_->refreshCandidates(); }

asio::awaitable<LiveAnywhereController::Status> LiveAnywhereController::status() { co_return co_await anywhere_->status(); }

asio::awaitable<void> LiveAnywhereController::networkChanged() { co_await anywhere_->networkChanged(); }

asio::awaitable<void> LiveAnywhereController::wake() { co_await anywhere_->wake(); }

asio::awaitable<hostsupport::HostReachStatus> LiveAnywhereController::controlReport() {
    // The namespace is needed: the bare name would find this member first.
    co_return co_await hostsupport::controlReport(*anywhere_);
}

}  // namespace velmor::hostapp
