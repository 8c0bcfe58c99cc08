#pragma once
// What a host session uses of the reach-from-anywhere controller: the reach messages to hand a device once
// it is authenticated, the host's current reach information, and a change callback per transport.

#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/protocol/message.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/core/transport.hpp"

namespace velmor::transport {

class HostReach {
public:
    virtual ~HostReach() = default;
    // The reach messages for this device on this transport, in sending order (a reach key, the reach
    // information and, for a session that came through the front door, a move token).
    virtual asio::awaitable<std::vector<protocol::Message>> messages(DeviceID device,
                                                                      std::shared_ptr<Transport> transport) = 0;
    // The host's current reach information.
    virtual asio::awaitable<protocol::ReachInfo> info() = 0;
    // Stores the callback for the transport, replacing an earlier one; the controller calls it, from any
    // thread, after its reach information changes, and drops it when the transport ends.
    virtual asio::awaitable<void> watchInfo(const Transport* transport, std::function<void()> callback) = 0;
};

}  // namespace velmor::transport
