#pragma once
// What the host model uses of the reach-from-anywhere controller, so that the model's rules can run on a
// stand-in; the live one passes each call to the real controller.

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "kit/hostsupport/host_control.hpp"
#include "kit/reach/host_anywhere.hpp"

namespace velmor::hostapp {

class AnywhereController {
  public:
    using Status = reach::HostAnywhere::Status;
    virtual ~AnywhereController() = default;

    // The front door's port, or throws when it cannot open.
    virtual asio::awaitable<std::uint16_t> turnOn(std::optional<std::uint16_t> preferred) = 0;
    virtual asio::awaitable<void> turnOff() = 0;
    // Whether this computer's candidate addresses changed.
    virtual asio::awaitable<bool> refreshCandidates() = 0;
    virtual asio::awaitable<Status> status() = 0;
    virtual asio::awaitable<void> networkChanged() = 0;
    virtual asio::awaitable<void> wake() = 0;
    // The reach part of the control status.
    virtual asio::awaitable<hostsupport::HostReachStatus> controlReport() = 0;
    // The real controller (for the typed-pairing front door); none for a stand-in.
    virtual std::shared_ptr<reach::HostAnywhere> controller() const { return nullptr; }
};

class LiveAnywhereController final : public AnywhereController {
  public:
    explicit LiveAnywhereController(std::shared_ptr<reach::HostAnywhere> anywhere) : anywhere_(std::move(anywhere)) {}

    asio::awaitable<std::uint16_t> turnOn(std::optional<std::uint16_t> preferred) override;
    asio::awaitable<void> turnOff() override;
    asio::awaitable<bool> refreshCandidates() override;
    asio::awaitable<Status> status() override;
    asio::awaitable<void> networkChanged() override;
    asio::awaitable<void> wake() override;
    asio::awaitable<hostsupport::HostReachStatus> controlReport() override;
    std::shared_ptr<reach::HostAnywhere> controller() const override { return anywhere_; }

  private:
    std::shared_ptr<reach::HostAnywhere> anywhere_;
};

}  // namespace velmor::hostapp
