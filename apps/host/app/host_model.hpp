#pragma once
// The host program's one model: it starts the host (storage, server, control socket), follows the server,
// keeps the owner's settings and publishes everything the tray popover, the setup guide and the terminal
// show. It is an actor: every operation runs on its strand. Views read a snapshot of its state from any
// thread and learn of changes through its change stream, which names each published value that changed
// (an equatable value only when it really changed).
//
// What it publishes is in host_model_state.hpp (all a view needs); the platform pieces it is given are in
// host_model_services.hpp. Its parts share one strand, the published state and the model's waits
// (model_core.hpp). Pairing (pairing_flow.hpp), reach from anywhere (anywhere_flow.hpp) and the quit
// sequence (quit_sequence.hpp) are objects of their own, which the views reach through pairing(),
// anywhere() and quitSequence(), and so are the owner's settings with the setup guide
// (settings_and_guide.hpp), reached through settingsAndGuide(); the model itself is the life cycle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "apps/host/app/host_model_services.hpp"
#include "apps/host/app/host_model_state.hpp"
#include "apps/host/app/model_core.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/log.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/owned_tasks.hpp"
#include "kit/support/thread_safety.hpp"

namespace velmor::hostsupport {
class HostControlServer;
}

namespace velmor::hostapp {

class AnywhereFlow;
class PairingFlow;
class QuitSequence;
class SettingsAndGuide;

class HostModel : public std::enable_shared_from_this<HostModel> {
  public:
    using TimePoint = support::ContinuousClock::time_point;
    static constexpr std::uint16_t preferredPort = 47860;
    // Input release limits of the quit: a stop signal's, and every other one's.
    static std::shared_ptr<HostModel> make(asio::any_io_executor executor, HostModelServices services,
                                           hostsystem::HostSettings settings, bool startsServer,
                                           std::vector<std::string> arguments = {});
    ~HostModel();

    // Any thread.
    HostModelState state() const;
    // One event per published value that changed; keeps the newest 256 unread.
    support::EventStream<Property> changes() const { return core_.published().changes(); }
    support::EventStream<UIRequest> uiRequests() const { return core_.published().uiRequests(); }
    // Pairing: the offer, the command-line link, the typed-code question and the new devices.
    PairingFlow& pairing() const { return *pairing_; }
    // Reach from anywhere: the owner's switch, the controller and the reachable-computer record.
    AnywhereFlow& anywhere() const { return *anywhere_; }
    // The quit sequence: the ordered quit, stop signals, the terminate answer, quit and reopen.
    QuitSequence& quitSequence() const { return *quit_; }
    // The owner's settings, the setup guide and Check Setup.
    SettingsAndGuide& settingsAndGuide() const { return *guide_; }

    // The version text of the host's hello and the capabilities it offers.
    std::string appVersion() const;
    static protocol::Capabilities capabilities();

    // Whether a UDP port can be bound on the wildcard address now.
    static bool isFree(std::uint16_t udpPort);

    // The start entry of the program: waits for a copy that opened this one to be gone, then starts.
    asio::awaitable<void> startAfterTheCopyThatOpenedThis();
    // Start-up: storage, server, control socket, listening.
    asio::awaitable<void> start();
    asio::awaitable<void> refresh();

    // Hands an authenticated connection to the shared streaming session, making one when there is none or
    // the current one is ending.
    asio::awaitable<void> serve(std::shared_ptr<transport::wiring::HostConnection> connection,
                                std::optional<transport::DeviceID> device);

    void disconnect(transport::DeviceID device);
    void revoke(transport::DeviceID device);
    void startOver();
    // The same, returning once the new start-up has ended (the command line's --start-over).
    asio::awaitable<void> startOverNow();
    // Any thread: another copy of the program, started while this one runs, asks it to come forward; the
    // popover opens.
    void showYourself();

    // A pairing link as the control tool would print it; throws HostServerError without a server.
    asio::awaitable<std::string> makePairingLink();

    // Test access.
    std::shared_ptr<transport::wiring::HostServer> server() const;
    std::shared_ptr<StreamSessionHandle> session() const;

  private:
    struct Private {};

  public:
    HostModel(Private, asio::any_io_executor executor, HostModelServices services,
              hostsystem::HostSettings settings, bool startsServer, std::vector<std::string> arguments);

  private:
    template <typename T, typename Field>
    void write(Property property, Field HostModelState::*field, T value) {
        core_.published().write(property, field, std::move(value));
    }
    template <typename F>
    void onStrand(F work);

    void create();
    asio::awaitable<void> startBody();
    asio::awaitable<hostsupport::HostVault::Opened> openStorage();
    bool openControl(const std::shared_ptr<transport::wiring::HostServer>& server);
    void watch(std::shared_ptr<transport::wiring::HostServer> server);
    asio::awaitable<void> refreshBody();
    // The refresh as the model's parts call it, on the strand: nothing once the model has gone.
    static asio::awaitable<void> refreshOf(std::weak_ptr<HostModel> weak);
    void lookUpTailscaleName();
    asio::awaitable<void> serveBody(std::shared_ptr<transport::wiring::HostConnection> connection,
                                    std::optional<transport::DeviceID> device);
    asio::awaitable<void> runSession(std::shared_ptr<StreamSessionHandle> session);
    void setSession(std::shared_ptr<StreamSessionHandle> session);
    bool hasQuitStarted() const;
    asio::awaitable<void> startOverBody();
    // Start-up ends in the phase failed, with the failure and what failed in the error's own words.
    void failStart(hostsystem::StartFailure failure, std::string text);
    asio::awaitable<void> startAfterBody();
    void makeQuitSequence();
    // The quit's steps that end serving, in order.
    void closeControl();
    asio::awaitable<void> stopServing();
    asio::awaitable<void> saveBody();

    // Runs a one-off step as one of the model's waits (the quit ends it and waits for it). From any thread.
    void spawn(std::function<asio::awaitable<void>(std::shared_ptr<HostModel>)> work);
    // The model's own waits (the refresh timer, the anywhere status loop, a one-off step): each is
    // cancelled through a signal of its own and ends at once, a step under way finishing first. The quit
    // cancels them all and waits until each has ended; after it, none starts. On the strand.
    void spawnWait(asio::awaitable<void> work) { core_.spawnWait(std::move(work)); }

    ModelCore core_;
    const asio::strand<asio::any_io_executor> strand_;
    HostModelServices services_;
    hostsystem::HostSettings settings_;
    const bool startsServer_;
    const std::vector<std::string> arguments_;
    support::Logger log_{"com.dalvon.velmor.host", "connections"};
    support::Logger storageLog_{"com.dalvon.velmor.host", "storage"};

    // What other threads ask for: written on the strand, read anywhere under the mutex.
    mutable support::Mutex handlesMutex_;
    std::unique_ptr<PairingFlow> pairing_;
    std::unique_ptr<AnywhereFlow> anywhere_;
    std::unique_ptr<QuitSequence> quit_;
    std::unique_ptr<SettingsAndGuide> guide_;
    std::shared_ptr<transport::PairedDeviceStore> store_;
    std::shared_ptr<transport::wiring::HostServer> server_;
    std::shared_ptr<hostsupport::HostControlServer> control_;
    // The loops following the server's streams; they end with the streams, which the server's stop ends.
    support::OwnedTasks followers_;
    // The streaming sessions' runs; each ends once its last device has left.
    support::OwnedTasks sessions_;
    std::optional<std::string> tailscaleNameAddress_;
    std::shared_ptr<StreamSessionHandle> session_ VELMOR_GUARDED_BY(handlesMutex_);
};

template <typename F>
void HostModel::onStrand(F work) {
    asio::post(strand_, [weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

}  // namespace velmor::hostapp
