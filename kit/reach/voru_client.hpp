#pragma once
// Keeps this computer registered with the rendezvous service while reach from anywhere is on: per region
// it resolves the two service addresses, has the public endpoint reflected, registers the day's secrets
// over HTTPS, keeps each registration alive with keepalives from the front door's port, notices loss,
// sleep, network changes and clock skew, and reports a VoruStatus. An actor: its state lives on its strand.
//
// Wiring (the reach controller): make() with the service, the regions and the hooks; give the front
// door's rendezvous handler to offer() (any thread, never blocks); call start(1 s) when the front opens,
// stop() when it closes; devicesChanged(), networkChanged() and wake() as those happen; status() and
// probe() for reports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/reach/reach_now.hpp"
#include "kit/reach/voru_registrar.hpp"
#include "kit/reach/reach_status.hpp"
#include "kit/reach/voru_service.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/owned_tasks.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::reach {

class VoruClient : public std::enable_shared_from_this<VoruClient> {
  public:
    using Bytes = std::vector<std::uint8_t>;

    struct Hooks {
        // The day's secrets of the reach-capable devices, most recently used first.
        std::function<asio::awaitable<std::vector<Bytes>>(std::uint32_t day)> secrets;
        // The region's addresses are known: make them rendezvous endpoints of the front door, reflect the
        // public endpoint off them and answer it (nothing when reflection failed).
        std::function<asio::awaitable<std::optional<protocol::ReachEndpoint>>(VoruServiceRegion,
                                                                              VoruAddresses)>
            known;
        // Sends one datagram from the front door's public port; must not block.
        std::function<void(std::span<const std::uint8_t>, const protocol::ReachEndpoint&)> send;
        std::function<ReachNow()> now = &ReachNow::current;
        std::function<std::uint64_t()> awake = &ReachNow::awakeMillis;  // stops while the machine sleeps
        std::function<double()> random;                                 // [0, 1); uniform when empty
        support::Sleep sleep = &support::sleepContinuous;
        std::function<Bytes()> makeKey = &VoruRegistrar::randomKey;
    };

    struct Region {
        VoruServiceRegion region;
        VoruRegistrar registrar;
        std::optional<VoruAddresses> addresses;
        bool resolving = false;
        bool refreshAgain = false;
        int resolveFailures = 0;
        std::uint64_t resolveDueAt = 0;
        std::optional<protocol::ReachEndpoint> mapped;
        bool reflected = false;
        int reflectFailures = 0;
        std::uint64_t reflectDueAt = 0;
        bool networkVerdictPending = false;
    };

    struct Counters {
        std::uint64_t datagramsSent = 0;
        std::uint64_t registrationsMade = 0;
        std::uint64_t reflectAnswers = 0;
        std::uint64_t datagramsDropped =
            0;  // service datagrams refused by the hand-off (full or wrong shape)
    };

    static constexpr std::size_t handOffLimit = 64;
    static constexpr std::uint64_t sleepSeen = 30'000;
    static constexpr std::uint64_t mergeWithin = 10'000;
    static constexpr std::uint64_t answerFresh = 90'000;
    static constexpr std::uint64_t clockOffBeyond = 120'000;
    static constexpr std::size_t maxSecrets = 32;

    static std::shared_ptr<VoruClient> make(asio::any_io_executor executor,
                                            std::shared_ptr<VoruService> service,
                                            std::vector<VoruServiceRegion> regions, Hooks hooks);
    ~VoruClient();
    VoruClient(const VoruClient&) = delete;
    VoruClient& operator=(const VoruClient&) = delete;

    // From the front door's rendezvous handler, on any thread: keepalive challenges and acknowledgements are
    // queued for the client (the oldest 64 kept); every other datagram is refused at once.
    void offer(std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& from);

    // With an interval the client steps itself on the continuous clock; without, only step() steps it.
    asio::awaitable<void> start(std::optional<std::chrono::milliseconds> tickEvery);
    asio::awaitable<void> stop();
    asio::awaitable<bool> isRunning();
    asio::awaitable<void> devicesChanged();
    asio::awaitable<void> networkChanged();
    asio::awaitable<void> wake();
    // A datagram from a service address (what offer() hands over, awaited directly).
    asio::awaitable<void> received(Bytes datagram, protocol::ReachEndpoint from);
    asio::awaitable<void> step();
    asio::awaitable<VoruStatus> status();
    // Whether the service answers within the timeout: a keepalive for today's registration, else a
    // reflection.
    asio::awaitable<bool> probe(std::chrono::milliseconds timeout);

    // For reports and tests.
    asio::awaitable<std::vector<Region>> regions();
    asio::awaitable<Counters> counters();
    // Work tasks in progress (resolution, reflection, registration), cancelled ones until they have ended.
    asio::awaitable<std::size_t> workInProgress();

  private:
    struct Datagram {
        Bytes bytes;
        protocol::ReachEndpoint from;
    };

    VoruClient(asio::any_io_executor executor, std::shared_ptr<VoruService> service,
               std::vector<VoruServiceRegion> regions, Hooks hooks);

    template <class Body>
    auto onStrand(Body body) -> decltype(body());

    // On the strand.
    void startHere(std::optional<std::chrono::milliseconds> tickEvery);
    void stopHere();
    void stepHere();
    void networkChangedHere(const ReachNow& now);
    void wakeHere();
    void receivedHere(std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& from);
    VoruStatus statusHere() const;
    void resetRegions();
    void refresh(std::size_t index, bool resolve);
    void refreshed(std::size_t index, std::optional<VoruAddresses> addresses,
                   std::optional<protocol::ReachEndpoint> mapped, int run);
    void noteReflect(std::size_t index, std::optional<protocol::ReachEndpoint> mapped, const ReachNow& now);
    void perform(const std::vector<VoruRegistrar::Action>& actions, std::size_t index);
    void finished(std::size_t index, int attempt, const VoruReply& reply, int run);
    template <class Work>
    void track(Work work);
    void drain();
    double random();
    std::uint64_t answerCount() const;

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<VoruService> service_;
    std::vector<VoruServiceRegion> given_;
    Hooks hooks_;
    support::EventStream<Datagram> inbox_;
    std::atomic<bool> drainPosted_{false};
    std::atomic<std::uint64_t> refused_{0};

    std::vector<Region> regions_;
    bool running_ = false;
    support::OwnedTasks ticker_;  // the tick loop; stop() returns once it has ended
    // Resolutions, reflections and registrations; stop() cancels them and returns once they have ended (a
    // call to the service under way is let finish, and its answer, for a stopped run, is dropped).
    support::OwnedTasks work_;
    int generation_ = 0;
    std::optional<std::uint64_t> lastNetworkChange_;
    bool networkChangePending_ = false;
    std::optional<std::uint64_t> lastStep_;
    std::optional<std::uint64_t> lastStepAwake_;
    std::optional<std::uint64_t> lastWake_;
    std::optional<std::uint64_t> lastAnswer_;
    bool clockOff_ = false;
    Counters counters_;
};

}  // namespace velmor::reach
