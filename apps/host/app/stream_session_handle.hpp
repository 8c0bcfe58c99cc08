#pragma once
// What the host model needs of the one streaming session the connected devices share: run it, hand it more
// devices, and read, from any thread, how many members still hold keys or buttons down and how its capture
// went. The handle is what the model holds; the session itself is hoststreaming::StreamSession, handed to
// the model by hoststreaming::LiveStreamSession; tests give fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "kit/transport/core/identity.hpp"
#include "kit/wiring/host_connection.hpp"

namespace velmor::hostapp {

class StreamSessionHandle {
  public:
    virtual ~StreamSessionHandle() = default;
    // Serves the session; returns once it has ended.
    virtual asio::awaitable<void> run() = 0;
    // Makes the connection a member; false at once (the connection not taken) when the session is ending.
    virtual asio::awaitable<bool> join(std::shared_ptr<transport::wiring::HostConnection> connection,
                                       std::optional<transport::DeviceID> device) = 0;
    // Members whose held keys and buttons are not yet released; any thread, without waiting for the session.
    virtual std::int64_t unreleased() const = 0;
    // Read once run() has returned: capture was refused (at its start, or by the owner while it ran), and
    // capture started at least once.
    virtual bool captureWasRefused() const = 0;
    virtual bool captureHasStarted() const = 0;
    // This computer's display configuration changed.
    virtual asio::awaitable<void> displayDidChange() { co_return; }
    // The device was unpaired: the display made for it is not kept after the session.
    virtual asio::awaitable<void> dropDisplay(transport::DeviceID) { co_return; }
    // The clipboard-sharing setting changed: devices that show it are told again.
    virtual asio::awaitable<void> sendConfigured() { co_return; }
};

// Makes the session for its first device.
using MakeStreamSessionHandle = std::function<std::shared_ptr<StreamSessionHandle>(
    std::shared_ptr<transport::wiring::HostConnection> connection, std::optional<transport::DeviceID> device)>;

}  // namespace velmor::hostapp
