/*
 * Obtains a port mapping from the router by asking several protocols at once and keeping the first
 * usable grant. The current mapping is held_, guarded by heldLock_; its Box, shared with the reply
 * callbacks and the renewal, collects the answers under a lock of its own. map creates or reuses
 * the held mapping, waits for an answer and starts one renewal, which asks again at half of each
 * lease. Release, failure and destruction all take held_ out under the lock and withdraw it
 * afterwards, outside it.
 */
#include "kit/hostsupport/dns_service_port_mapper.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "kit/support/log.hpp"

namespace velmor::hostsupport {

namespace {
// Never destroyed, so a thread or coroutine still running at exit can log.
const support::Logger& log = *new support::Logger("com.dalvon.velmor.host", "portmapping");

// A reply without an error but with a zero port or address is not a mapping either.
bool usableReply(const RouterReply& reply) {
    return reply.error == 0 && reply.externalPort != 0 && reply.address != 0;
}

DNSServicePortMapper::Answer toAnswer(const RouterReply& reply) {
    return {reply.error, reply.address, reply.externalPort, reply.lifetimeSeconds};
}
}  // namespace

std::optional<DNSServicePortMapper::Answer> DNSServicePortMapper::Box::answer() const {
    std::lock_guard guard(lock_);
    return answer_;
}

std::uint64_t DNSServicePortMapper::Box::answerCount() const {
    std::lock_guard guard(lock_);
    return answers_;
}

bool DNSServicePortMapper::Box::isReleased() const {
    std::lock_guard guard(lock_);
    return released_;
}

std::optional<std::size_t> DNSServicePortMapper::Box::winner() const {
    std::lock_guard guard(lock_);
    return winner_;
}

// Takes in one reply and returns true when the caller must withdraw the grant it carries. Say
// protocol 0 wins with port 40000: a later grant of 40001 from protocol 1 gives true, one of 40000
// gives false.
bool DNSServicePortMapper::Box::deliver(std::size_t from, const RouterReply& reply) {
    std::lock_guard guard(lock_);
    const bool usable = usableReply(reply);
    // Nobody will use a grant that arrives after the release, so it is handed back.
    if (released_) return usable;
    if (winner_) {
        // The other protocol granted too: keep only the first. A grant of the same external port is the
        // same mapping at a router that serves both protocols from one table; withdrawing it would take
        // the first grant's mapping away, so it is left to lapse with its lease.
        if (*winner_ != from) return usable && reply.externalPort != grantedPort_;
        // A renewal: its reply, granted or refused, is the current answer.
        answer_ = toAnswer(reply);
        ++answers_;
        // A refused renewal leaves the earlier port in place, so release can still withdraw that
        // mapping.
        if (usable) grantedPort_ = reply.externalPort;
        return false;
    }
    // With two requests outstanding, the first failure only lowers the count to 1 and map keeps
    // waiting; the second brings it to 0 and becomes the answer.
    if (outstanding_ > 0) --outstanding_;
    if (usable) {
        winner_ = from;
        grantedPort_ = reply.externalPort;
        answer_ = toAnswer(reply);
        ++answers_;
    } else if (outstanding_ == 0) {
        // Every protocol failed: the last failure is the answer.
        answer_ = toAnswer(reply);
        ++answers_;
    }
    return false;
}

// Ends the mapping and returns the protocol index and external port to withdraw, or none when
// nothing was granted.
std::optional<std::pair<std::size_t, std::uint16_t>> DNSServicePortMapper::Box::release() {
    std::shared_ptr<asio::cancellation_signal> stop;
    asio::any_io_executor executor;
    std::optional<std::pair<std::size_t, std::uint16_t>> granted;
    {
        std::lock_guard guard(lock_);
        released_ = true;
        stop = std::exchange(renewalStop_, nullptr);
        executor = std::exchange(renewalExecutor_, {});
        // Zeroing the port makes a second release return none, so a mapping is withdrawn once.
        if (winner_ && grantedPort_ != 0) granted = std::pair{*winner_, std::exchange(grantedPort_, 0)};
    }
    // The signal belongs to the renewal's executor: it is raised there, never from the releasing thread.
    if (stop) asio::post(executor, [stop] { stop->emit(asio::cancellation_type::terminal); });
    return granted;
}

DNSServicePortMapper::DNSServicePortMapper(std::vector<std::shared_ptr<RouterMappingProtocol>> protocols,
                                           std::chrono::nanoseconds answerWait, Now now, support::Sleep sleep)
    : protocols_(std::move(protocols)),
      answerWait_(answerWait),
      now_(std::move(now)),
      sleep_(std::move(sleep)) {}

DNSServicePortMapper::DNSServicePortMapper(std::chrono::nanoseconds answerWait)
    : DNSServicePortMapper({makeNatPmpProtocol(), makeUpnpProtocol()}, answerWait) {}

// The deleter destroys the mapper on a thread of its own, so whoever drops the last reference does
// not wait for the withdrawal in the destructor.
std::shared_ptr<reach::PortMapping> DNSServicePortMapper::live(std::chrono::nanoseconds answerWait) {
    return std::shared_ptr<reach::PortMapping>(new DNSServicePortMapper(answerWait), [](reach::PortMapping* mapper) {
        std::thread([mapper] { delete mapper; }).detach();
    });
}

DNSServicePortMapper::~DNSServicePortMapper() {
    std::optional<Held> held;
    {
        std::lock_guard guard(heldLock_);
        held = std::exchange(held_, std::nullopt);
    }
    if (held) withdraw(*held);
}

// Sends the request to every protocol. The index tells deliver who replied, and the callback
// shares the box, so a reply can still arrive after the mapper is gone.
void DNSServicePortMapper::ask(const Held& held) {
    for (std::size_t i = 0; i < protocols_.size(); ++i) {
        // The reply callback holds the protocol weakly: a pending request must not keep its protocol alive.
        std::weak_ptr<RouterMappingProtocol> weak = protocols_[i];
        protocols_[i]->request(held.internalPort, held.ttlSeconds,
                               [box = held.box, weak, i, port = held.internalPort](const RouterReply& reply) {
                                   if (!box->deliver(i, reply)) return;
                                   if (auto protocol = weak.lock())
                                       protocol->withdraw(port, reply.externalPort);
                               });
    }
}

// release marks the box first. A request still pending is then covered by its own callback, which
// withdraws a late grant.
void DNSServicePortMapper::withdraw(const Held& held) {
    if (auto granted = held.box->release())
        protocols_[granted->first]->withdraw(held.internalPort, granted->second);
}

// Returns the held mapping when there is one, so the port and lifetime passed in count only when a
// new one is requested. Gives none after a refusal, a time-out or a cancellation without a usable
// answer.
asio::awaitable<std::optional<reach::PortMapping::Mapped>> DNSServicePortMapper::map(
    std::uint16_t internalPort, std::uint32_t ttlSeconds) {
    std::optional<Held> refused;
    std::optional<Held> fresh;
    std::shared_ptr<Box> box;
    std::uint64_t lease = 0;
    std::uint16_t heldPort = internalPort;
    std::uint32_t heldTtl = ttlSeconds;
    {
        std::lock_guard guard(heldLock_);
        if (held_) {
            // A held mapping whose renewal was refused is given up and asked for afresh.
            auto answer = held_->box->answer();
            if (answer && !answer->usable()) refused = std::exchange(held_, std::nullopt);
        }
        if (!held_ && !protocols_.empty()) {
            held_ = Held{nextLease_++, internalPort, ttlSeconds, std::make_shared<Box>(protocols_.size())};
            // A copy, so that ask can run after the lock is released.
            fresh = held_;
        }
        if (held_) {
            box = held_->box;
            lease = held_->lease;
            heldPort = held_->internalPort;
            heldTtl = held_->ttlSeconds;
        }
    }
    // The old mapping is withdrawn before the new request goes out, so that the withdrawal cannot
    // hit the new grant.
    if (refused) withdraw(*refused);
    if (!box) co_return std::nullopt;
    if (fresh) ask(*fresh);

    const auto deadline = now_() + answerWait_;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    // Replies arrive through callbacks, so the box is polled until it has an answer, time runs out
    // or the caller cancels.
    while (!box->answer() && now_() < deadline && cancellation.cancelled() == asio::cancellation_type::none) {
        try {
            co_await sleep_(pollInterval);
        } catch (const std::exception&) {
            // Ended by cancellation: the loop condition sees it.
        }
    }

    // Read once more, so an answer that came during the last sleep still counts.
    auto answer = box->answer();
    if (answer && answer->usable()) {
        const auto address = answer->address;  // network byte order: its bytes are in address order
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &address, 4);
        if (auto endpoint = protocol::ReachEndpoint::normalizing(bytes, answer->externalPort)) {
            const auto executor = co_await asio::this_coro::executor;
            auto stop = std::make_shared<asio::cancellation_signal>();
            bool startsRenewal = false;
            std::optional<std::size_t> winner;
            {
                std::lock_guard guard(box->lock_);
                winner = box->winner_;
                // One renewal per box: a second map call on the same mapping finds renewing_ set
                // and just returns the same lease. Flag and signal are set under one lock, so a
                // release sees both or neither.
                startsRenewal = winner && !box->renewing_ && !box->released_;
                if (startsRenewal) {
                    box->renewing_ = true;
                    box->renewalStop_ = stop;
                    box->renewalExecutor_ = executor;
                }
            }
            if (startsRenewal) {
                // The completion handler keeps the signal for as long as the renewal can be cancelled.
                asio::co_spawn(executor, renew(box, protocols_[*winner], *winner, heldPort, heldTtl, sleep_),
                               asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
            }
            co_return Mapped{lease, *endpoint};
        }
    }

    if (!answer) {
        log.info("The router did not answer the port mapping request in time");
    } else {
        // Also reached when the reply was usable but gave no valid endpoint; the logged error is
        // then 0.
        log.info("The router gave no usable port mapping (error {})", answer->error);
    }
    std::optional<Held> failed;
    {
        std::lock_guard guard(heldLock_);
        // held_ may have changed during the wait. If lease 3 failed but lease 4 is now held, lease
        // 4 stays.
        if (held_ && held_->lease == lease) failed = std::exchange(held_, std::nullopt);
    }
    if (failed) withdraw(*failed);
    co_return std::nullopt;
}

asio::awaitable<void> DNSServicePortMapper::release(std::uint64_t lease) {
    std::optional<Held> held;
    {
        std::lock_guard guard(heldLock_);
        // A lease that is no longer held is ignored, so an outdated release cannot end a newer
        // mapping.
        if (held_ && held_->lease == lease) held = std::exchange(held_, std::nullopt);
    }
    if (held) withdraw(*held);
    co_return;
}

// Repeats the request with the winning protocol until a release, a refusal or a cancelled sleep
// ends it. A refusal stays in the box as the answer, and the next map call gives that mapping up.
asio::awaitable<void> DNSServicePortMapper::renew(std::shared_ptr<Box> box,
                                                  std::shared_ptr<RouterMappingProtocol> protocol,
                                                  std::size_t index, std::uint16_t internalPort,
                                                  std::uint32_t ttlSeconds, support::Sleep sleep) {
    // However the renewal ends (a release, a refusal, or its executor going away), a later release has
    // nothing to wake.
    struct Ended {
        std::shared_ptr<Box> box;
        ~Ended() {
            std::lock_guard guard(box->lock_);
            box->renewalStop_.reset();
            box->renewalExecutor_ = {};
        }
    } ended{box};
    for (;;) {
        auto answer = box->answer();
        if (!answer || !answer->usable() || box->isReleased()) co_return;
        const auto seen = box->answerCount();
        // Follows the lifetime the router granted, not the one requested: 3600 s means renewing
        // after 1800 s. The floor of 2 keeps a reply of 0 or 1 from causing a loop without a
        // pause.
        const auto lifetime = std::max<std::uint32_t>(answer->lifetimeSeconds, 2);
        try {
            co_await sleep(std::chrono::seconds(lifetime / 2));
        } catch (const std::exception&) {
            co_return;
        }
        if (box->isReleased()) co_return;
        std::weak_ptr<RouterMappingProtocol> weak = protocol;
        protocol->request(internalPort, ttlSeconds,
                          [box, weak, index, internalPort](const RouterReply& reply) {
                              if (!box->deliver(index, reply)) return;
                              if (auto protocol = weak.lock())
                                  protocol->withdraw(internalPort, reply.externalPort);
                          });
        // Compares the count because a renewed answer can equal the old one. There is no deadline
        // here: only a reply, a release or a cancelled sleep ends the wait.
        while (box->answerCount() == seen && !box->isReleased()) {
            try {
                co_await sleep(pollInterval);
            } catch (const std::exception&) {
                co_return;
            }
        }
        // After the notice, the check at the top of the loop ends the renewal.
        if (auto renewed = box->answer(); renewed && !renewed->usable()) {
            log.notice("The router refused to renew the port mapping (error {})", renewed->error);
        }
    }
}

}  // namespace velmor::hostsupport
