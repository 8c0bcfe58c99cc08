#pragma once
// Reach from anywhere as the host model drives it: the owner's switch brought to the controller one pass
// at a time, its status read every few seconds, network changes and wakes passed on, the
// reachable-computer record kept in line, and the controller turned off at quit. Every call into the
// controller has a time limit, so a controller that hangs cannot freeze the switch. A part of the model:
// it runs on the model's strand and publishes `anywhereChoice`, `anywhere` and `isRecordStoreOff`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "apps/host/app/anywhere_controller.hpp"
#include "apps/host/app/model_core.hpp"
#include "apps/host/pairing/typed_pairing_front.hpp"
#include "apps/host/system/storage/host_settings.hpp"
#include "kit/hostsupport/reachable_mac_publisher.hpp"
#include "kit/support/log.hpp"
#include "kit/support/sleep.hpp"
#include "kit/support/thread_safety.hpp"
#include "kit/transport/quic/host_identity.hpp"

namespace velmor::transport::wiring {
class HostServer;
struct HostStatus;
}  // namespace velmor::transport::wiring

namespace velmor::hostapp {

// Reach from anywhere: making the reach keys and the controller, and what the model tells Check Setup.
struct HostAnywhereServices {
    // The reach keys over the keyring place the secrets live in; absent or none: no reach from anywhere.
    std::function<asio::awaitable<std::shared_ptr<reach::HostReachController>>(
        std::optional<hostsupport::HostKeyStorage>)>
        makeReach;
    // The controller over the reach keys and the host server, still off.
    std::function<std::shared_ptr<AnywhereController>(std::shared_ptr<reach::HostReachController>,
                                                      std::shared_ptr<transport::wiring::HostServer>)>
        makeController;
    // How often the controller's status is read again, and how long one call into it may take before it
    // counts as failed.
    std::chrono::nanoseconds refreshInterval = std::chrono::seconds(5);
    std::chrono::nanoseconds callLimit = std::chrono::seconds(10);
    // Starts watching for wakes and network changes (the functions are called on any thread); the watch
    // lasts as long as the handle. Absent: neither is watched.
    std::function<std::shared_ptr<void>(std::function<void()> onWake, std::function<void(AnywhereNetwork)> onNetwork)>
        watchWakeAndNetwork;
    // The store of the reachable-computer record; none: no record is published.
    std::function<std::shared_ptr<reach::ReachableMacCloudStore>()> reachableMacStore;
    hostsupport::ReachableMacPublisher::Surroundings reachableMacSurroundings;
};

class AnywhereFlow {
  public:
    // What the flow asks of the rest of the model.
    struct Model {
        // The listening server; none before start-up has finished.
        std::function<std::shared_ptr<transport::wiring::HostServer>()> server;
        // Whether this model starts a server (one that does not keeps no Check Setup request pending).
        bool startsServer = true;
        // Check Setup hears of a switch-off before the controller does.
        std::function<void()> switchTurnedOff;
        // Runs Check Setup again when its window is open.
        std::function<void()> checkSetupIfOpen;
        // Runs in the quit once the controller is off.
        std::function<asio::awaitable<void>()> stopped;
        // The waits of the controller's calls and of the status loop.
        support::Sleep sleep = support::sleepContinuous;
    };

    // Publishes nothing yet: the model copies the stored choice into its state when it is made.
    AnywhereFlow(ModelCore& core, HostAnywhereServices services, hostsystem::HostSettings settings, Model model);
    AnywhereFlow(const AnywhereFlow&) = delete;
    AnywhereFlow& operator=(const AnywhereFlow&) = delete;

    // Any thread. The owner's choice, stored under "reachFromAnywhere".
    void setReachesFromAnywhere(bool on);
    // The owner chose the folder the reachable-computer record is kept in (an absolute path): it is stored
    // in the settings, the record is kept there from now on, and an open Check Setup checks again.
    void setRecordFolder(std::filesystem::path folder);
    std::shared_ptr<AnywhereController> controller() const;
    // The reachable-computer record's publisher; none without a record store.
    std::shared_ptr<hostsupport::ReachableMacPublisher> reachableMac() const;

    // Keeps the controller (none: nothing), applies the choice and reads its status every few seconds.
    void start(std::shared_ptr<AnywhereController> controller);
    // These enter the strand and return once done. Brings the controller to the switch one pass at a time.
    asio::awaitable<void> apply();
    asio::awaitable<void> refreshStatus();
    // A network reading of the watch.
    asio::awaitable<void> networkChanged(AnywhereNetwork network);
    // The computer woke.
    asio::awaitable<void> woke();
    // Turns the controller off and lets it go (the quit).
    asio::awaitable<void> stop();
    // The controller's status as it is now (the stored one ages); the stored one without a controller.
    asio::awaitable<AnywhereController::Status> currentStatus();

    // For the model, on the strand.
    // The owner's choice (the setup guide's answer).
    void choose(bool on);
    asio::awaitable<std::shared_ptr<reach::HostReachController>> makeReach(
        std::optional<hostsupport::HostKeyStorage> keyStorage);
    std::shared_ptr<AnywhereController> makeController(std::shared_ptr<reach::HostReachController> reachKeys,
                                                       std::shared_ptr<transport::wiring::HostServer> server);
    // The storage is open: the record is signed with its identity and names the computer.
    void storageOpened(const transport::quic::HostIdentity& identity, bool isNewIdentity, std::string computerName);
    void watchForWakeAndNetworkChanges();
    // The server's status was read: the record is brought in line (at once when forced).
    void updateRecord(const transport::wiring::HostStatus& status, bool force);
    // The quit: the controller off and the watch ended.
    asio::awaitable<void> stopOnStrand();
    asio::awaitable<void> stopWatchingWakeAndNetwork();
    // The typed code's front door through the controller's pairing socket; none without a controller.
    std::optional<hostpairing::TypedPairingFront> pairingFront();

  private:
    void change(const std::function<void(AnywhereState&)>& change);
    asio::awaitable<void> applyBody();
    asio::awaitable<void> refreshStatusBody();
    asio::awaitable<void> networkChangedBody(AnywhereNetwork network);
    asio::awaitable<void> wokeBody();
    std::shared_ptr<hostsupport::ReachableMacPublisher> makeReachableMac(const transport::quic::HostIdentity& identity,
                                                                         bool isNewIdentity);
    asio::awaitable<void> afterWakeOrNetwork();
    // Tells the controller within the call limit; a controller that fails or does not answer in time is
    // logged ("was not told <what>") and passed over, so the wake, the network change and the quit go on.
    asio::awaitable<void> tell(std::shared_ptr<AnywhereController> controller,
                               asio::awaitable<void> (AnywhereController::*call)(), std::string_view what);
    // A switch-on that could not open is tried again (after a wake, or on a network to open on).
    void retrySwitchOnIfItCouldNotOpen();
    bool hasQuitStarted() const;
    // Runs one controller call within the call limit; none when the limit passed first, and the call's
    // error is rethrown.
    template <typename T>
    asio::awaitable<std::optional<T>> withinLimit(std::function<asio::awaitable<T>()> call);

    ModelCore& core_;
    PublishedState& published_;
    HostAnywhereServices services_;
    hostsystem::HostSettings settings_;
    Model model_;
    support::Logger log_{"com.dalvon.velmor.host", "connections"};
    support::Logger storageLog_{"com.dalvon.velmor.host", "storage"};

    // What other threads ask for: written on the strand, read anywhere under the mutex.
    mutable support::Mutex mutex_;
    std::shared_ptr<AnywhereController> controller_ VELMOR_GUARDED_BY(mutex_);
    std::shared_ptr<hostsupport::ReachableMacPublisher> reachableMac_ VELMOR_GUARDED_BY(mutex_);
    std::uint64_t switchChanges_ = 0;
    // The identity the record is signed with, once the storage is open, and the name it gives.
    std::optional<transport::quic::HostIdentity> recordIdentity_;
    std::string computerName_;
    std::shared_ptr<void> wakeAndNetworkWatch_;
};

}  // namespace velmor::hostapp
