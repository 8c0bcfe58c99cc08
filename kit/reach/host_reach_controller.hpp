#pragma once
// Everything a paired device needs to reach this computer from away: one reach key per device (made on
// a device's first authenticated session), the current reach information, and, for a session that came
// through the front door, a move token bound to its lane. It keeps the front door's knock gate supplied
// with the keys of the devices still paired, orders the devices by recent use for the rendezvous
// secrets of the first 32, and relays a front-door session's offered video port to its video lane.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/reach_messages.hpp"
#include "kit/reach/move_gate.hpp"
#include "kit/reach/reach_key_store.hpp"
#include "kit/reach/reach_mapping.hpp"
#include "kit/reach/udp_front.hpp"
#include "kit/transport/session/host_reach.hpp"
#include "kit/wiring/host_server.hpp"

namespace velmor::reach {

// One transport that came through the front door.
struct FrontEntry {
    std::optional<SessionID> sessionID;      // of the move token bound for it; none until bound
    std::shared_ptr<UDPFront> front;         // the front door the binding was made on
    std::shared_ptr<ReachMapping> mapping;   // the router mapping counted as used by its session
    std::optional<std::uint16_t> videoPort;  // the session's offered video port
};

class HostReachController final : public transport::HostReach,
                                  public transport::wiring::HostServerReach,
                                  public std::enable_shared_from_this<HostReachController> {
  public:
    using PairedSource = std::function<asio::awaitable<std::vector<transport::DeviceID>>()>;
    using Transport = transport::Transport;

    // Devices beyond this many (by recent use) have no rendezvous secrets registered.
    static constexpr std::size_t voruLimit = 32;

    static std::shared_ptr<HostReachController> make(asio::any_io_executor executor,
                                                     std::shared_ptr<ReachKeyStore> keys);

    // Serves the front door (none: reach is off, the info becomes off) with that info and mapping.
    asio::awaitable<void> setFront(std::shared_ptr<UDPFront> front, protocol::ReachInfo info,
                                   std::shared_ptr<ReachMapping> mapping);
    // Taken only for the front door served, and only when it differs.
    asio::awaitable<void> setInfo(protocol::ReachInfo info, std::shared_ptr<UDPFront> front);
    asio::awaitable<void> pruneUnpaired();
    // Run (on the keeper's strand; it must only start work) after the set of usable keys changed.
    asio::awaitable<void> onDevicesChanged(std::function<void()> action);
    asio::awaitable<std::vector<std::vector<std::uint8_t>>> voruSecrets(std::uint32_t day);
    asio::awaitable<int> leftOutOfVoru();
    asio::awaitable<std::optional<FrontEntry>> frontEntry(const Transport* transport);

    // What a host session asks.
    asio::awaitable<std::vector<protocol::Message>> messages(transport::DeviceID device,
                                                              std::shared_ptr<Transport> transport) override;
    asio::awaitable<protocol::ReachInfo> info() override;
    asio::awaitable<void> watchInfo(const Transport* transport, std::function<void()> callback) override;

    // What the host server tells.
    asio::awaitable<void> arrivedThroughFront(std::shared_ptr<Transport> transport) override;
    asio::awaitable<void> ended(std::shared_ptr<Transport> transport) override;
    asio::awaitable<void> revoked(transport::DeviceID device) override;
    asio::awaitable<void> setPairedDevices(PairedSource source) override;
    asio::awaitable<void> videoPort(std::optional<std::uint16_t> port, std::shared_ptr<Transport> transport) override;

private:
    struct Private {};

public:
  HostReachController(Private, asio::any_io_executor executor, std::shared_ptr<ReachKeyStore> keys);

private:
    asio::awaitable<ReachKeys> usableKeys();
    asio::awaitable<std::vector<std::pair<transport::DeviceID, protocol::ReachKey>>> voruOrder();
    asio::awaitable<std::optional<protocol::MoveToken>> bindFront(std::shared_ptr<Transport> transport,
                                                                  transport::DeviceID device);
    asio::awaitable<void> changed();
    asio::awaitable<void> pushDevices();
    void infoChanged();
    void noteUse(const transport::DeviceID& device);
    void aimVideo(const FrontEntry& entry);

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<ReachKeyStore> keys_;
    std::shared_ptr<UDPFront> front_;
    std::shared_ptr<ReachMapping> mapping_;
    protocol::ReachInfo info_ = protocol::ReachInfo::off();
    std::map<const Transport*, FrontEntry> frontTransports_;
    std::map<const Transport*, std::function<void()>> infoWatchers_;
    PairedSource paired_;
    std::map<transport::DeviceID, std::int64_t> used_;
    std::int64_t uses_ = 0;
    std::function<void()> devicesChanged_;
};

}  // namespace velmor::reach
