#pragma once
// The host's router port mapper: asks the home router over NAT-PMP and UPnP at once for a UDP port
// mapping, reports the public endpoint of the first usable grant, and keeps the lease renewed at half its
// granted lifetime until it is released. One mapping is held at a time and shared by every caller; each
// grant has its own lease handle, so a late release cannot withdraw a newer grant.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "kit/hostsupport/router_mapping_protocol.hpp"
#include "kit/reach/port_mapping.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::hostsupport {

class DNSServicePortMapper final : public reach::PortMapping {
  public:
    struct Answer {
        std::int32_t error = 0;
        std::uint32_t address = 0;  // network byte order
        std::uint16_t externalPort = 0;
        std::uint32_t lifetimeSeconds = 0;
        bool usable() const { return error == 0 && externalPort != 0 && address != 0; }
    };

    // Receives the replies of one mapping request (and of its renewals) from the protocols' threads.
    class Box {
      public:
        explicit Box(std::size_t asked) : outstanding_(asked) {}
        std::optional<Answer> answer() const;
        std::uint64_t answerCount() const;
        bool isReleased() const;
        // Stores a reply of protocol `from`; true when that reply is a grant to withdraw at once (a
        // second grant, or one arriving after release).
        bool deliver(std::size_t from, const RouterReply& reply);
        // Marks the box released and wakes its renewal; gives the protocol and external port of a grant to
        // withdraw.
        std::optional<std::pair<std::size_t, std::uint16_t>> release();
        std::optional<std::size_t> winner() const;

      private:
        mutable std::mutex lock_;
        std::optional<Answer> answer_;
        std::uint64_t answers_ = 0;
        std::size_t outstanding_;
        std::optional<std::size_t> winner_;
        std::uint16_t grantedPort_ = 0;
        bool released_ = false;
        bool renewing_ = false;
        // The running renewal's stop and the executor it runs on; a release cancels it there, so that its
        // sleep towards the next renewal ends at once.
        std::shared_ptr<asio::cancellation_signal> renewalStop_;
        asio::any_io_executor renewalExecutor_;
        friend class DNSServicePortMapper;
    };

    struct Held {
        std::uint64_t lease = 0;
        std::uint16_t internalPort = 0;
        std::uint32_t ttlSeconds = 0;
        std::shared_ptr<Box> box;
    };

    using Now = std::function<support::ContinuousClock::time_point()>;
    static constexpr std::chrono::milliseconds pollInterval{50};

    // `protocols` are asked together for every new mapping.
    DNSServicePortMapper(std::vector<std::shared_ptr<RouterMappingProtocol>> protocols,
                         std::chrono::nanoseconds answerWait, Now now = &support::ContinuousClock::now,
                         support::Sleep sleep = &support::sleepContinuous);
    // NAT-PMP and UPnP.
    explicit DNSServicePortMapper(std::chrono::nanoseconds answerWait);
    // NAT-PMP and UPnP, ending on a thread of its own once its last owner lets it go: the end waits for the
    // protocols' threads, and a library call there may wait minutes for a router that never answers (NAT-PMP
    // asks again for about two minutes), which the owner's strand must not stand still for.
    static std::shared_ptr<reach::PortMapping> live(std::chrono::nanoseconds answerWait);
    ~DNSServicePortMapper() override;
    DNSServicePortMapper(const DNSServicePortMapper&) = delete;
    DNSServicePortMapper& operator=(const DNSServicePortMapper&) = delete;

    asio::awaitable<std::optional<Mapped>> map(std::uint16_t internalPort, std::uint32_t ttlSeconds) override;
    asio::awaitable<void> release(std::uint64_t lease) override;

  private:
    void ask(const Held& held);
    void withdraw(const Held& held);
    static asio::awaitable<void> renew(std::shared_ptr<Box> box,
                                       std::shared_ptr<RouterMappingProtocol> protocol, std::size_t index,
                                       std::uint16_t internalPort, std::uint32_t ttlSeconds,
                                       support::Sleep sleep);

    std::vector<std::shared_ptr<RouterMappingProtocol>> protocols_;
    std::chrono::nanoseconds answerWait_;
    Now now_;
    support::Sleep sleep_;
    std::mutex heldLock_;
    std::optional<Held> held_;
    std::uint64_t nextLease_ = 1;
};

}  // namespace velmor::hostsupport
