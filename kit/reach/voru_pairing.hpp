#pragma once
// Keeps one typed pairing code registered with the rendezvous service of every region while the code is
// open, so that a phone typing it away from home finds this computer: per region it resolves the service,
// routes the region's datagrams from the front door here, registers over HTTPS, keeps the registration
// alive with keepalives from the front door's public port and registers again when it is lost or its lease
// ends. A code is registered at most once (never again after it ended, as long as it is among the last 8
// ended) and for at most 5 minutes.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "kit/reach/host_anywhere.hpp"
#include "kit/reach/pairing_keepalive.hpp"
#include "kit/reach/reach_now.hpp"
#include "kit/reach/udp_front.hpp"
#include "kit/reach/voru_service.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/pairing/pairing_front_socket.hpp"

namespace velmor::reach {

class VoruPairing final : public transport::TypedPairingVoruRegistering,
                          public std::enable_shared_from_this<VoruPairing> {
public:
    using Bytes = std::vector<std::uint8_t>;

    struct Timings {
        std::chrono::milliseconds tick{1000};
        std::uint64_t lifetimeMillis = 300'000;
    };
    struct Parts {
        std::shared_ptr<VoruService> service;
        std::vector<VoruServiceRegion> regions;
        std::shared_ptr<PairingVoruHooks> hooks;
        Timings timings;
        std::function<ReachNow()> now = &ReachNow::current;
        std::function<double()> random;  // 0 to 1; uniform by default
        std::function<Bytes()> makeKey;  // 32 random bytes by default
        support::Sleep sleep = support::sleepContinuous;
    };

    static constexpr std::size_t endedKept = 8;
    static constexpr std::size_t inboxLimit = 64;
    static constexpr std::uint64_t unansweredLostAfter = 55'000;
    static constexpr int routedLostAfterUnanswered = 3;
    static constexpr std::uint64_t routedLostAfter = 5'000;

    static std::shared_ptr<VoruPairing> make(asio::any_io_executor executor, Parts parts);
    // Over the controller's service and regions, with the controller routing the datagrams; none when the
    // controller has no rendezvous service.
    static std::shared_ptr<VoruPairing> forAnywhere(asio::any_io_executor executor,
                                                    std::shared_ptr<HostAnywhere> anywhere);

    // Returns at once; the registration runs on its own.
    asio::awaitable<void> registerKeys(const protocol::TypedPairingKeys& keys, std::shared_ptr<UDPFront> front) override;
    // Stops the code's registration at once (its regions' waits are cancelled; a call to the service under
    // way is let finish) and returns once none of its work remains.
    asio::awaitable<void> unregisterKeys(const protocol::TypedPairingKeys& keys) override;

    // Regions holding a registration, and those of them the service has acknowledged.
    asio::awaitable<int> registeredCount();
    asio::awaitable<int> routedCount();

private:
    struct Private {};

public:
    VoruPairing(Private, asio::any_io_executor executor, Parts parts);

private:
    using Lookup = std::array<std::uint8_t, 16>;
    struct Window {
        bool cancelled = false;
        int running = 0;
        std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;  // one per region
        std::vector<std::shared_ptr<support::OneShot<bool>>> finished;
    };
    struct Run {
        std::shared_ptr<UDPFront> front;
        protocol::ReachEndpoint a;
        std::optional<PairingKeepalive> keepalive;
    };
    struct Datagram {
        int run = 0;
        Bytes bytes;
        protocol::ReachEndpoint from;
    };

    asio::awaitable<void> drive(protocol::TypedPairingKeys keys, VoruServiceRegion region,
                                std::shared_ptr<UDPFront> front, std::uint64_t deadline, std::shared_ptr<Window> window);
    asio::awaitable<std::optional<VoruAddresses>> resolve(VoruServiceRegion region, std::uint64_t deadline,
                                                          std::shared_ptr<Window> window);
    asio::awaitable<void> keepRegistered(protocol::TypedPairingKeys keys, VoruServiceRegion region,
                                         std::shared_ptr<UDPFront> front, int run, std::uint64_t deadline,
                                         std::shared_ptr<Window> window);
    asio::awaitable<void> pause();
    void offer(int run, std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& from);
    void drain();
    void received(const Bytes& datagram, const protocol::ReachEndpoint& from, int run);
    void finished(const std::shared_ptr<Window>& window);

    asio::strand<asio::any_io_executor> strand_;
    Parts parts_;
    std::map<Lookup, std::shared_ptr<Window>> windows_;
    std::deque<Lookup> ended_;
    std::map<int, Run> runs_;
    int nextRun_ = 0;
    support::EventStream<Datagram> inbox_{support::Buffering::oldest(inboxLimit)};
    std::atomic<bool> drainPosted_{false};
};

}  // namespace velmor::reach
