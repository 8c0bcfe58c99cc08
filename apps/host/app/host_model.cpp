#include "apps/host/app/host_model.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/app/relaunch.hpp"
#include "apps/host/app/stop_deadline.hpp"
#include "apps/host/system/instance_lock.hpp"
#include "kit/hostsupport/host_control_server.hpp"
#include "kit/hostsupport/host_server_control.hpp"
#include "kit/protocol/hello.hpp"
#include "kit/protocol/mac_name.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "kit/transport/core/display_name.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"
#include "kit/support/error.hpp"

namespace velmor::hostapp {

using transport::wiring::HostConnection;
using transport::wiring::HostServer;

std::string_view name(Phase phase) {
    switch (phase) {
        case Phase::starting:
            return "starting";
        case Phase::ready:
            return "ready";
        case Phase::alreadyRunning:
            return "alreadyRunning";
        case Phase::failed:
            return "failed";
    }
    return "starting";
}

std::string_view name(Property property) {
    static constexpr std::string_view names[] = {"phase",
                                                 "port",
                                                 "localAddress",
                                                 "tailscaleAddress",
                                                 "connected",
                                                 "paired",
                                                 "startFailure",
                                                 "tailscaleName",
                                                 "canCaptureScreen",
                                                 "isScreenRecordingRefused",
                                                 "isAccessibilityGranted",
                                                 "hasAskedForScreenRecording",
                                                 "couldNotReopen",
                                                 "isWaitingForTheCopyThatOpenedThis",
                                                 "pairing",
                                                 "pairingIsFromGuide",
                                                 "commandLinePairing",
                                                 "newDevices",
                                                 "keepsReachable",
                                                 "opensAtLogin",
                                                 "sharesClipboard",
                                                 "displayLayout",
                                                 "setupStep",
                                                 "anywhereChoice",
                                                 "anywhere",
                                                 "keyStorage",
                                                 "now",
                                                 "screen",
                                                 "server",
                                                 "control",
                                                 "store",
                                                 "typedPairing",
                                                 "session",
                                                 "quitting",
                                                 "hasReportedUnsavedDevices",
                                                 "setupCheck",
                                                 "hasUnsavedRemoval",
                                                 "isRecordStoreOff",
                                                 "cannotKeepAwake"};
    static_assert(std::size(names) == static_cast<std::size_t>(Property::cannotKeepAwake) + 1,
                  "every property has a name, in order");
    return names[static_cast<std::size_t>(property)];
}

SetupFacts HostModelState::setupFacts() const {
    SetupFacts facts;
    facts.canCaptureScreen = canCaptureScreen;
    facts.isAccessibilityGranted = isAccessibilityGranted;
    facts.pairedCount = static_cast<int>(paired.size());
    facts.isReady = phase == Phase::ready;
    facts.hasPairingOffer = pairing.has_value();
    facts.hasAskedForScreenRecording = hasAskedForScreenRecording;
    facts.hasAnsweredAnywhere = anywhereChoice.has_value();
    return facts;
}

namespace {

// The bind test of the preferred port: an IPv4 UDP socket on the wildcard address, closed at once.
bool udpPortIsFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// What the control socket answers through: the server's own answers, the key storage, and the owner told
// of every link the command line makes. The link is announced after the tool has its answer.
class AnnouncedControlService final : public hostsupport::HostControlService {
  public:
    AnnouncedControlService(std::shared_ptr<HostServer> server,
                            std::optional<hostsupport::HostKeyStorage> keyStorage,
                            std::optional<std::filesystem::path> secretsFile, std::weak_ptr<HostModel> model,
                            asio::any_io_executor executor,
                            std::function<std::optional<hostsupport::HostSoundStatus>()> sound)
        : server_(std::make_shared<hostsupport::HostServerControl>(std::move(server))),
          keyStorage_(keyStorage),
          secretsFile_(std::move(secretsFile)),
          model_(std::move(model)),
          executor_(std::move(executor)),
          sound_(std::move(sound)) {}

    asio::awaitable<hostsupport::HostControlPairResult> controlPair() override {
        auto made = co_await server_->controlPairMade();
        const auto* pairing = std::get_if<hostsupport::HostControlPairing>(&made.result);
        if (pairing && made.serial) {
            const auto expiresAt =
                std::chrono::system_clock::time_point(std::chrono::seconds(pairing->expiresAt));
            asio::post(executor_, [model = model_, expiresAt, serial = *made.serial] {
                if (auto strong = model.lock()) strong->commandLineLinkCreated(expiresAt, serial);
            });
        }
        co_return std::move(made.result);
    }

    asio::awaitable<hostsupport::HostControlStatus> controlStatus() override {
        auto status = co_await server_->controlStatus();
        status.keyStorage = keyStorage_;
        if (secretsFile_) status.secretsFile = secretsFile_->string();
        if (sound_) status.sound = sound_();
        if (auto model = model_.lock()) {
            if (auto anywhere = model->anywhereController()) status.reach = co_await anywhere->controlReport();
            if (auto publisher = model->reachableMac()) status.iCloudRecord = publisher->controlStatus();
        }
        co_return status;
    }

    asio::awaitable<hostsupport::HostControlStatus> controlShow() override {
        if (auto model = model_.lock()) model->showYourself();
        co_return co_await controlStatus();
    }

    asio::awaitable<hostsupport::HostControlUnpairResult> controlUnpair(std::string device) override {
        co_return co_await server_->controlUnpair(std::move(device));
    }

  private:
    std::shared_ptr<hostsupport::HostServerControl> server_;
    std::optional<hostsupport::HostKeyStorage> keyStorage_;
    std::optional<std::filesystem::path> secretsFile_;
    std::weak_ptr<HostModel> model_;
    asio::any_io_executor executor_;
    std::function<std::optional<hostsupport::HostSoundStatus>()> sound_;
};

}  // namespace

std::shared_ptr<HostModel> HostModel::make(asio::any_io_executor executor, HostModelServices services,
                                           hostsystem::HostSettings settings, bool startsServer,
                                           std::vector<std::string> arguments) {
    auto model = std::make_shared<HostModel>(Private{}, std::move(executor), std::move(services),
                                             std::move(settings), startsServer, std::move(arguments));
    model->create();
    return model;
}

HostModel::HostModel(Private, asio::any_io_executor executor, HostModelServices services,
                     hostsystem::HostSettings settings, bool startsServer, std::vector<std::string> arguments)
    : strand_(asio::make_strand(executor)),
      services_(std::move(services)),
      settings_(std::move(settings)),
      startsServer_(startsServer),
      arguments_(std::move(arguments)),
      ledger_(settings_.sharedStore()) {
    if (!services_.system) services_.system = std::make_shared<hostsystem::NoHostSystem>();
    if (!services_.isFree) services_.isFree = udpPortIsFree;
    notifier_ = std::make_shared<hostpairing::PairingNotifier>(strand_, services_.notifications,
                                                              services_.questionRecord);
    if (!services_.clock.now) services_.clock.now = support::ContinuousClock::now;
    if (!services_.clock.sleep) services_.clock.sleep = support::sleepContinuous;
    if (!services_.isCopyRunning) services_.isCopyRunning = Relaunch::isRunning;
}

HostModel::~HostModel() {
    changes_.finish();
    uiRequests_.finish();
}

HostModelState HostModel::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

std::shared_ptr<HostServer> HostModel::server() const {
    std::lock_guard lock(stateMutex_);
    return server_;
}

std::shared_ptr<StreamSessionHandle> HostModel::session() const {
    std::lock_guard lock(stateMutex_);
    return session_;
}

bool HostModel::isFree(std::uint16_t udpPort) { return udpPortIsFree(udpPort); }

// Creation: the settings copied into the published values, the keep-awake hold as the owner wants it.
void HostModel::create() {
    std::lock_guard lock(stateMutex_);
    state_.isWaitingForTheCopyThatOpenedThis = Relaunch::reopenedAfter(arguments_).has_value();
    state_.newDevices = ledger_.ids();
    state_.keepsReachable = settings_.boolean("keepReachable", true);
    state_.sharesClipboard = settings_.boolean("shareClipboard", true);
    state_.displayLayout = settings_.displayLayout();
    state_.setupStep = SetupGuide::startingStep(settings_.integer("setupGuideStep"));
    state_.anywhereChoice = settings_.reachesFromAnywhere();
    state_.anywhere.choice = state_.anywhereChoice;
    state_.now = services_.wallClock();
    if (services_.permissions) {
        const auto granted = services_.permissions();
        state_.canCaptureScreen = granted.screenRecording && !state_.isScreenRecordingRefused;
        state_.isAccessibilityGranted = granted.accessibility;
    }
    if (services_.loginItem) state_.opensAtLogin = services_.loginItem->isEnabled();
    setupCheck_ = SetupCheckState::make(strand_, services_.setupCheckClock,
                                        [weak = weak_from_this()](const SetupCheckState::Snapshot& snapshot) {
                                            if (auto self = weak.lock())
                                                self->write(Property::setupCheck, &HostModelState::setupCheck,
                                                            snapshot);
                                        });
    onStrand([on = state_.keepsReachable](HostModel& model) {
        asio::co_spawn(
            model.strand_,
            [self = model.shared_from_this(), on]() -> asio::awaitable<void> { co_await self->keepAwake(on); },
            asio::detached);
    });
}

// The keep-awake hold may wait on the system bus, so it is asked off the strand, one request at a time in
// the order they were made (a quick on and off must not end held).
asio::awaitable<bool> HostModel::keepAwake(bool on) {
    auto mine = std::make_shared<support::OneShot<bool>>();
    const bool waits = !keepAwakeTurns_.empty();
    keepAwakeTurns_.push_back(mine);
    if (waits) co_await mine->value();
    auto system = services_.system;
    bool done = false;
    try {
        auto ask = [system, on] { return system->keepAwake(on); };
        done = co_await support::runBlocking(ask);
        if (done) holdsKeepAwake_ = on;
    } catch (const std::exception& error) {
        log_.warning("keep-awake: {}", error.what());
    }
    // The switch says so while this computer cannot be kept awake; letting go always succeeds.
    if (on || done) write(Property::cannotKeepAwake, &HostModelState::cannotKeepAwake, on && !done);
    keepAwakeTurns_.pop_front();
    if (!keepAwakeTurns_.empty()) keepAwakeTurns_.front()->resolveValue(true);
    co_return done;
}

std::string HostModel::appVersion() const {
    return protocol::Hello::makeAppVersion(services_.versionText, protocol::PeerCapability::standard());
}

protocol::Capabilities HostModel::capabilities() {
    using protocol::VideoCodecSet;
    protocol::Capabilities capabilities;
    capabilities.codecs = VideoCodecSet::hevc | VideoCodecSet::h264 | VideoCodecSet::severalDevices |
                          VideoCodecSet::multipleDisplays | VideoCodecSet::macSound |
                          VideoCodecSet::clipboardState | VideoCodecSet::clientDrawsPointer |
                          VideoCodecSet::displayOptions;
    capabilities.maxFPS = 60;
    return capabilities;
}

// Public operations enter the strand with a member coroutine: the caller holds the model meanwhile.
asio::awaitable<void> HostModel::start() {
    co_await asio::co_spawn(strand_, startBody(), asio::use_awaitable);
}

asio::awaitable<void> HostModel::startBody() {
    if (!startsServer_ || hasQuitStarted()) co_return;
    // One copy serves at a time; the lock comes before the secrets, so two first runs cannot both make them.
    try {
        if (hostsystem::takeInstanceLock() == hostsystem::InstanceLock::heldElsewhere) {
            write(Property::phase, &HostModelState::phase, Phase::alreadyRunning);
            co_return;
        }
    } catch (const std::exception& error) {
        // The lock lives in the data folder: one that is not a folder, or is read-only, fails here.
        storageLog_.error("could not start: {}", error.what());
        failStart(hostsystem::StartFailure::dataFolder, error.what());
        co_return;
    }

    std::string name;
    if (services_.computerName) name = co_await services_.computerName();
    if (hasQuitStarted()) co_return;
    if (name.empty()) name = std::string(protocol::MacName::fallback);
    name = transport::DisplayName::sanitized(name);

    std::optional<hostsupport::HostVault::Opened> opened;
    std::exception_ptr failed;
    std::string failedText;
    try {
        opened = co_await openStorage();
    } catch (const support::Error& error) {
        failed = std::current_exception();
        failedText = error.what();
    } catch (const std::system_error& error) {
        failed = std::current_exception();
        failedText = error.what();
    }
    if (failed) {
        const auto failure = hostsystem::startFailure(failed);
        storageLog_.error("could not start: {}", failedText);
        failStart(failure, failedText);
        co_return;
    }
    if (hasQuitStarted()) co_return;
    store_ = opened->devices;
    write(Property::store, &HostModelState::hasStore, true);
    computerName_ = name;

    // The reach keys live where the secrets do, so they are read once the storage is open.
    std::shared_ptr<reach::HostReachController> reachKeys;
    if (services_.anywhere.makeReach) reachKeys = co_await services_.anywhere.makeReach(state().keyStorage);
    if (hasQuitStarted()) co_return;
    {
        recordIdentity_ = opened->identity;
        auto publisher = makeReachableMac(opened->identity, opened->isNewIdentity);
        std::lock_guard lock(stateMutex_);
        reachableMac_ = std::move(publisher);
    }

    transport::HostConfiguration session(appVersion(), capabilities(), opened->identity.fingerprint());
    session.reach = reachKeys;
    HostServer::Configuration configuration(name, transport::wiring::HostConnectionConfiguration(session));
    configuration.listener.port =
        services_.isFree(preferredPort) ? std::optional(preferredPort) : std::nullopt;
    configuration.listener.advertisedName = name.empty() ? std::string(protocol::MacName::fallback) : name;
    configuration.interfaces = services_.interfaces;
    auto tokens = std::make_shared<transport::PairingTokenStore>(services_.pairingLinkLifetime,
                                                                 services_.wallClock, services_.tokenClock);
    tokens_ = tokens;
    auto server = HostServer::make(strand_.get_inner_executor(), std::move(configuration), store_, tokens);
    std::shared_ptr<AnywhereController> controller;
    if (reachKeys && services_.anywhere.makeController) controller = services_.anywhere.makeController(reachKeys, server);

    if (!openControl(server)) {
        write(Property::phase, &HostModelState::phase, Phase::alreadyRunning);
        co_return;
    }
    try {
        co_await server->listen(opened->identity);
    } catch (const std::exception&) {
        failStart(hostsystem::StartFailure::network, "");
        if (control_) control_->stop();
        control_.reset();
        write(Property::control, &HostModelState::hasControl, false);
        co_return;
    }
    if (hasQuitStarted()) {
        // The quit has passed its control and server steps already: undo what start-up opened meanwhile.
        if (control_) control_->stop();
        control_.reset();
        write(Property::control, &HostModelState::hasControl, false);
        co_await server->stop();
        co_return;
    }
    {
        std::lock_guard lock(stateMutex_);
        server_ = server;
    }
    write(Property::server, &HostModelState::hasServer, true);
    write(Property::startFailure, &HostModelState::startFailure, std::optional<hostsystem::StartFailure>());
    write(Property::phase, &HostModelState::phase, Phase::ready);
    startAnywhere(controller);
    if (services_.startKeyLayout) co_await support::runBlocking(services_.startKeyLayout);
    // Ready for the owner's answers before the first connection or pairing can ask a question.
    co_await notifier_->prepare();
    watchForWakeAndNetworkChanges();
    watch(server);
    co_await refreshBody();
    co_await watchForUnlock();
    openSetupGuideIfNeeded();
}

void HostModel::failStart(hostsystem::StartFailure failure, std::string text) {
    {
        std::lock_guard lock(stateMutex_);
        state_.startFailureText = std::move(text);
    }
    write(Property::startFailure, &HostModelState::startFailure, std::optional(failure));
    write(Property::phase, &HostModelState::phase, Phase::failed);
}

asio::awaitable<hostsupport::HostVault::Opened> HostModel::openStorage() {
    if (!services_.openStorage) throw support::Error("this host has no storage");
    std::weak_ptr<HostModel> weak = weak_from_this();
    std::function<void(hostsupport::HostKeyStorage)> keyStorage =
        [weak](hostsupport::HostKeyStorage storage) {
            if (auto self = weak.lock()) {
                self->onStrand([storage](HostModel& model) {
                    model.write(Property::keyStorage, &HostModelState::keyStorage, std::optional(storage));
                });
            }
        };
    auto opened = co_await services_.openStorage(std::move(keyStorage));
    co_return opened;
}

bool HostModel::openControl(const std::shared_ptr<HostServer>& server) {
    const auto path = services_.controlSocketPath ? services_.controlSocketPath() : std::nullopt;
    if (!path) return true;
    auto service =
        std::make_shared<AnnouncedControlService>(server, state().keyStorage,
                                                  services_.secretsFile ? services_.secretsFile() : std::nullopt,
                                                  weak_from_this(), strand_, services_.soundStatus);
    auto control =
        std::make_shared<hostsupport::HostControlServer>(*path, service, strand_.get_inner_executor());
    try {
        control->start();
    } catch (const hostsupport::HostControlError& error) {
        if (error.kind() == hostsupport::HostControlError::Kind::alreadyRunning) return false;
        log_.error("velmorctl socket unavailable");
        return true;
    }
    control_ = std::move(control);
    write(Property::control, &HostModelState::hasControl, true);
    return true;
}

// Follows the server: serves each authenticated connection, logs every event, reacts to pairings and
// reads the status again at least once a second.
void HostModel::watch(std::shared_ptr<HostServer> server) {
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self, server]() -> asio::awaitable<void> {
            auto connections = server->connections();
            while (auto connection = co_await connections.next()) {
                co_await self->refreshBody();
                const auto device = co_await (*connection)->device();
                co_await self->serveBody(*connection, device);
            }
        },
        asio::detached);
    asio::co_spawn(
        strand_,
        [self, server]() -> asio::awaitable<void> {
            auto events = server->events();
            while (auto event = co_await events.next()) {
                self->log_.info("{}", event->logLabel());
                co_await self->refreshBody();
            }
        },
        asio::detached);
    asio::co_spawn(
        strand_,
        [self, server]() -> asio::awaitable<void> {
            auto pairings = server->pairings();
            while (auto device = co_await pairings.next()) {
                co_await self->refreshBody();
                self->devicePaired(*device);
            }
        },
        asio::detached);
    std::weak_ptr<HostModel> weak = self;
    asio::co_spawn(
        strand_,
        [weak, interval = services_.refreshInterval, strand = strand_]() -> asio::awaitable<void> {
            asio::steady_timer timer(strand);
            for (;;) {
                timer.expires_after(interval);
                co_await timer.async_wait(asio::use_awaitable);
                auto self = weak.lock();
                if (!self || self->hasQuitStarted()) co_return;
                co_await self->refreshBody();
            }
        },
        asio::detached);
}

asio::awaitable<void> HostModel::refresh() {
    co_await asio::co_spawn(strand_, refreshBody(), asio::use_awaitable);
}

void HostModel::refreshSystemState() {
    onStrand([](HostModel& model) { model.readSystemState(); });
}

void HostModel::readSystemState() {
    write(Property::now, &HostModelState::now, services_.wallClock());
    if (services_.permissions) {
        const auto granted = services_.permissions();
        write(Property::canCaptureScreen, &HostModelState::canCaptureScreen,
              granted.screenRecording && !state().isScreenRecordingRefused);
        write(Property::isAccessibilityGranted, &HostModelState::isAccessibilityGranted,
              granted.accessibility);
    }
    if (services_.loginItem) {
        write(Property::opensAtLogin, &HostModelState::opensAtLogin, services_.loginItem->isEnabled());
    }
}

asio::awaitable<void> HostModel::refreshBody() {
    readSystemState();
    co_await saveBody();
    auto server = this->server();
    if (!server) co_return;
    const auto publishedBefore = pairingPublished_;
    const auto status = co_await server->status();
    updateReachableMac(status, false);
    write(Property::port, &HostModelState::port, status.port);
    const auto split = hostsystem::HostAddresses::split(status.addresses);
    write(Property::localAddress, &HostModelState::localAddress,
          split.local ? std::optional(split.local->description()) : std::nullopt);
    write(Property::tailscaleAddress, &HostModelState::tailscaleAddress,
          split.tailscale ? std::optional(split.tailscale->description()) : std::nullopt);
    lookUpTailscaleName();

    auto paired = status.paired;
    std::stable_sort(paired.begin(), paired.end(),
                     [](const auto& a, const auto& b) { return a.pairedAt < b.pairedAt; });
    write(Property::paired, &HostModelState::paired, paired);

    std::vector<ConnectedInfo> connected;
    for (const auto& device : status.connectedDevices) {
        ConnectedInfo info{device.id, {}, false, ConnectionRoute::local};
        for (const auto& known : status.paired) {
            if (known.id == device.id) info.name = known.name;
        }
        if (device.address && hostsystem::HostAddresses::isTailscale(*device.address)) {
            info.isOverTailscale = true;
            info.route = ConnectionRoute::tailscale;
        }
        if (device.throughFront) info.route = ConnectionRoute::away;
        connected.push_back(std::move(info));
    }
    write(Property::connected, &HostModelState::connected, std::move(connected));

    std::vector<std::string> ids;
    for (const auto& device : paired) ids.push_back(device.id.description());
    pairingStateChanged(status.pairingSerial, publishedBefore);
    ledger_.keepOnly(ids);
    write(Property::newDevices, &HostModelState::newDevices, ledger_.ids());
    if (paired.empty() && state().screen == Screen::devices) {
        write(Property::screen, &HostModelState::screen, Screen::main);
    }
}

void HostModel::lookUpTailscaleName() {
    const auto address = state().tailscaleAddress;
    if (address == tailscaleNameAddress_) return;
    tailscaleNameAddress_ = address;
    write(Property::tailscaleName, &HostModelState::tailscaleName, std::optional<std::string>());
    if (!address) return;
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self, address = *address]() -> asio::awaitable<void> {
            auto found = co_await hostsystem::TailscaleName::lookUp(address);
            if (self->tailscaleNameAddress_ == address) {
                self->write(Property::tailscaleName, &HostModelState::tailscaleName, std::move(found));
            }
        },
        asio::detached);
}

void HostModel::disconnect(transport::DeviceID device) {
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self, device]() -> asio::awaitable<void> {
            if (auto server = self->server()) {
                if (auto connection = co_await server->connection(device)) {
                    co_await connection->close(protocol::Disconnect::Reason::userRequested);
                }
            }
            co_await self->refreshBody();
        },
        asio::detached);
}

void HostModel::revoke(transport::DeviceID device) {
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self, device]() -> asio::awaitable<void> {
            // The display made for the device is not kept for its return.
            if (auto session = self->session_) co_await session->dropDisplay(device);
            if (auto server = self->server()) co_await server->revoke(device);
            if (self->services_.removeKeptDisplay)
                co_await self->services_.removeKeptDisplay(device.description());
            co_await self->refreshBody();
        },
        asio::detached);
}

void HostModel::startOver() { asio::co_spawn(strand_, startOverBody(), asio::detached); }

asio::awaitable<void> HostModel::startOverNow() {
    co_await asio::co_spawn(strand_, startOverBody(), asio::use_awaitable);
}

asio::awaitable<void> HostModel::startOverBody() {
    auto self = shared_from_this();
    const auto now = state();
    if (!startsServer_ || now.phase != Phase::failed || !now.startFailure ||
        !hostsystem::allowsStartingOver(*now.startFailure) || services_.devicesFile.empty()) {
        co_return;
    }
    write(Property::phase, &HostModelState::phase, Phase::starting);
    if (services_.startOverStorage) {
        try {
            co_await services_.startOverStorage();
        } catch (const std::exception& error) {
            storageLog_.error("starting over: {}", error.what());
        }
    }
    co_await startBody();
}

void HostModel::setKeepsReachable(bool on) {
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self, on]() -> asio::awaitable<void> {
            if (!co_await self->keepAwake(on)) co_return;
            self->write(Property::keepsReachable, &HostModelState::keepsReachable, on);
            self->settings_.store().store(on, "keepReachable");
        },
        asio::detached);
}

void HostModel::setOpensAtLogin(bool on) {
    onStrand([on](HostModel& model) {
        if (!model.services_.loginItem) return;
        model.services_.loginItem->set(on);
        model.write(Property::opensAtLogin, &HostModelState::opensAtLogin,
                    model.services_.loginItem->isEnabled());
    });
}

void HostModel::setSharesClipboard(bool on) {
    onStrand([on](HostModel& model) {
        model.write(Property::sharesClipboard, &HostModelState::sharesClipboard, on);
        model.settings_.store().store(on, "shareClipboard");
        // Devices that show whether the clipboard is shared are told again.
        if (auto session = model.session_) asio::co_spawn(model.strand_, session->sendConfigured(), asio::detached);
    });
}

void HostModel::setDisplayLayout(hostsystem::DisplayLayoutChoice layout) {
    onStrand([layout](HostModel& model) {
        model.write(Property::displayLayout, &HostModelState::displayLayout, layout);
        model.settings_.store().store(std::string(hostsystem::rawValue(layout)), "virtualDisplayLayout");
        if (model.services_.removeKeptDisplay) {
            asio::co_spawn(model.strand_, model.services_.removeKeptDisplay(std::nullopt), asio::detached);
        }
    });
}

void HostModel::setScreen(Screen screen) {
    onStrand([screen](HostModel& model) { model.write(Property::screen, &HostModelState::screen, screen); });
}

void HostModel::setReachesFromAnywhere(bool on) {
    onStrand([on](HostModel& model) { model.chooseAnywhere(on); });
}

void HostModel::setCheckSetupOpen(bool open) {
    onStrand([open](HostModel& model) { model.checkSetupIsOpen_ = open; });
}

void HostModel::runSetupCheck() {
    if (!startsServer_) return;
    onStrand([](HostModel& model) {
        asio::co_spawn(
            model.strand_,
            [self = model.shared_from_this()]() -> asio::awaitable<void> {
                auto sources = self->setupCheckSources();
                co_await self->setupCheck_->run(std::move(sources));
            },
            asio::detached);
    });
}

// The model's answers; reach and the shared folder come from the services when they are given.
std::shared_ptr<SetupCheckSources> HostModel::setupCheckSources() {
    auto host = services_.setupCheck;
    std::weak_ptr<HostModel> weak = weak_from_this();
    if (!host.refreshAnywhere) {
        host.refreshAnywhere = [weak]() -> asio::awaitable<SetupCheckReach> {
            SetupCheckReach reach;
            auto self = weak.lock();
            if (!self) co_return reach;
            co_await self->refreshAnywhereStatus();
            const auto state = self->state();
            reach.choice = state.anywhereChoice;
            reach.status = state.anywhere.status;
            reach.couldNotOpen = state.anywhere.couldNotOpen;
            co_return reach;
        };
    }
    auto controller = [weak]() -> std::shared_ptr<reach::HostAnywhere> {
        auto self = weak.lock();
        auto held = self ? self->anywhereController() : nullptr;
        return held ? held->controller() : nullptr;
    };
    if (!host.probeVoru && controller()) {
        host.probeVoru = [controller]() -> asio::awaitable<bool> {
            auto anywhere = controller();
            if (!anywhere) co_return false;
            co_return co_await anywhere->probeVoru();
        };
    }
    if (!host.routerAnswered && controller()) {
        host.routerAnswered = [controller](bool accepted) -> asio::awaitable<void> {
            if (auto anywhere = controller()) co_await anywhere->routerAnswered(accepted);
        };
    }
    if (!host.reachPort) host.reachPort = [weak]() -> std::optional<std::uint16_t> {
        auto self = weak.lock();
        return self ? self->settings_.reachPort() : std::nullopt;
    };
    // The publisher asks its record store; without one no record is kept and the answer is "not used".
    if (!host.checkAccount) {
        if (auto publisher = reachableMac()) {
            host.checkAccount = [publisher]() -> asio::awaitable<reach::ReachableMacCloudStatus> {
                co_return co_await publisher->checkAccount();
            };
        }
    }
    if (!host.wasSignedOut)
        host.wasSignedOut = [weak] {
            auto self = weak.lock();
            return self && self->state().isRecordStoreOff;
        };
    if (!host.keepsAwake) host.keepsAwake = [weak] {
        auto self = weak.lock();
        return self && self->holdsKeepAwake_;
    };
    return std::make_shared<HostSetupCheckSources>(std::move(host));
}

void HostModel::goTo(SetupStep step) {
    onStrand([step](HostModel& model) { model.go(step); });
}

void HostModel::go(SetupStep step) {
    write(Property::setupStep, &HostModelState::setupStep, step);
    settings_.store().store(static_cast<int>(step), "setupGuideStep");
}

void HostModel::perform(SetupAction action) {
    onStrand([action](HostModel& model) {
        const auto step = model.state().setupStep;
        switch (action.kind) {
            case SetupAction::Kind::openSettings:
                model.request(action.permission);
                break;
            case SetupAction::Kind::answerAnywhere:
                model.chooseAnywhere(action.answer);
                if (auto after = next(step)) model.go(*after);
                break;
            case SetupAction::Kind::advance:
                if (auto after = next(step)) model.go(*after);
                break;
            case SetupAction::Kind::back:
                if (auto before = previous(step)) model.go(*before);
                break;
            case SetupAction::Kind::relaunch:
                model.relaunch();
                break;
            case SetupAction::Kind::pair:
                model.startPairing(true);
                break;
            case SetupAction::Kind::finish:
                // Closing the window reports back through setupGuideClosed().
                model.uiRequests_.push(UIRequest::closeSetupGuide);
                break;
        }
    });
}

void HostModel::setupGuideClosed() {
    onStrand([](HostModel& model) {
        // An offer the guide started goes with the guide.
        if (model.state().pairing && model.state().pairingIsFromGuide) model.stopPairing();
        model.settings_.store().store(true, "setupGuideSeen");
        model.settings_.store().store(0, "setupGuideStep");
    });
}

void HostModel::request(HostPermission permission) {
    onStrand([permission](HostModel& model) {
        if (permission == HostPermission::screenRecording) {
            model.write(Property::hasAskedForScreenRecording, &HostModelState::hasAskedForScreenRecording,
                        true);
        }
        // The X server asks no grant of its clients: there is nothing to request.
        model.log_.info("the {} permission needs no grant on this desktop", rawValue(permission));
    });
}

void HostModel::openSetupGuideIfNeeded() {
    if (std::find(arguments_.begin(), arguments_.end(), "--reopen-setup") != arguments_.end()) {
        uiRequests_.push(UIRequest::showSetupGuide);
        return;
    }
    const bool seen = settings_.boolean("setupGuideSeen", false);
    const auto facts = state().setupFacts();
    const bool done =
        seen ? facts.hasAnsweredAnywhere
             : facts.canCaptureScreen && facts.isAccessibilityGranted && facts.pairedCount > 0;
    if (done) {
        settings_.store().store(true, "setupGuideSeen");
        return;
    }
    if (seen) go(SetupStep::anywhere);
    uiRequests_.push(UIRequest::showSetupGuide);
}

asio::awaitable<std::string> HostModel::makePairingLink() {
    auto server = this->server();
    if (!server)
        throw transport::wiring::HostServerError(transport::wiring::HostServerError::Kind::notListening);
    auto code = co_await server->makePairingPayload();
    co_return transport::PairingLink::url(code.payload);
}

// Serving devices.

asio::awaitable<void> HostModel::serve(std::shared_ptr<HostConnection> connection,
                                       std::optional<transport::DeviceID> device) {
    co_await asio::co_spawn(strand_, serveBody(std::move(connection), std::move(device)), asio::use_awaitable);
}

asio::awaitable<void> HostModel::serveBody(std::shared_ptr<HostConnection> connection,
                                           std::optional<transport::DeviceID> device) {
    if (!services_.makeSession) co_return;
    if (auto current = session_) {
        if (co_await current->join(connection, device)) co_return;
    }
    // No session, or the current one is ending: it finishes on its own and this device gets a new one.
    auto made = services_.makeSession(std::move(connection), std::move(device));
    if (!made) co_return;
    setSession(made);
    asio::co_spawn(strand_, runSession(std::move(made)), asio::detached);
}

asio::awaitable<void> HostModel::runSession(std::shared_ptr<StreamSessionHandle> session) {
    auto self = shared_from_this();
    try {
        co_await session->run();
    } catch (const std::exception& error) {
        log_.error("the streaming session ended with an error: {}", error.what());
    }
    if (session->captureWasRefused()) {
        write(Property::isScreenRecordingRefused, &HostModelState::isScreenRecordingRefused, true);
    } else if (session->captureHasStarted()) {
        write(Property::isScreenRecordingRefused, &HostModelState::isScreenRecordingRefused, false);
    }
    if (session_ == session) setSession(nullptr);
    co_await refreshBody();
}

void HostModel::setSession(std::shared_ptr<StreamSessionHandle> session) {
    {
        std::lock_guard lock(stateMutex_);
        session_ = session;
        state_.hasSession = session != nullptr;
    }
    changes_.push(Property::session);
}

asio::awaitable<void> HostModel::sleep(std::chrono::nanoseconds duration) {
    try {
        co_await services_.clock.sleep(duration);
    } catch (const std::system_error&) {
        // A cancelled sleep changes nothing: the waits end only on their condition or deadline.
    }
}

asio::awaitable<void> HostModel::waitForInputRelease(std::shared_ptr<StreamSessionHandle> session,
                                                     TimePoint deadline) {
    if (!session) co_return;
    while (session->unreleased() != 0 && services_.clock.now() < deadline) co_await sleep(pollInterval);
}

asio::awaitable<void> HostModel::waitForSessionEnd(TimePoint deadline) {
    while (session_ && services_.clock.now() < deadline) co_await sleep(pollInterval);
}

// Stopping and quitting.

bool HostModel::hasQuitStarted() const {
    std::lock_guard lock(stateMutex_);
    return state_.quitting.hasStarted;
}

void HostModel::setQuitting(const std::function<void(QuitProgress&)>& change) {
    {
        std::lock_guard lock(stateMutex_);
        change(state_.quitting);
    }
    changes_.push(Property::quitting);
}

HostModel::TimePoint HostModel::budgetEnd() const {
    std::lock_guard lock(stateMutex_);
    return deadline_ ? *deadline_ - deadlineReserve : TimePoint::max();
}

std::chrono::milliseconds HostModel::left(std::chrono::milliseconds limit) const {
    const auto end = budgetEnd();
    if (end == TimePoint::max()) return limit;
    const auto now = services_.clock.now();
    if (end <= now) return std::chrono::milliseconds(0);
    return std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
}

void HostModel::showYourself() {
    onStrand([](HostModel& model) {
        model.log_.info("another copy of the program asked this one to show itself");
        if (!model.popoverIsShown_) model.uiRequests_.push(UIRequest::openPopover);
    });
}

TerminateReply HostModel::shouldTerminate() {
    {
        std::lock_guard lock(stateMutex_);
        if (!startsServer_ || state_.quitting.hasFinished) return TerminateReply::now;
    }
    setQuitting([](QuitProgress& q) { q.isTerminationPending = true; });
    quit(quitInputLimit);
    return TerminateReply::later;
}

void HostModel::quit(std::chrono::nanoseconds inputReleaseLimit) {
    onStrand([inputReleaseLimit](HostModel& model) { model.startQuit(inputReleaseLimit); });
}

void HostModel::startQuit(std::chrono::nanoseconds inputReleaseLimit) {
    if (hasQuitStarted()) return;
    setQuitting([](QuitProgress& q) { q.hasStarted = true; });
    // Every quit has a deadline: one no signal started gets the longer one.
    bool arms = false;
    {
        std::lock_guard lock(stateMutex_);
        if (!deadline_) {
            deadline_ = services_.clock.now() + StopDeadline::afterQuit;
            arms = true;
        }
    }
    if (arms && services_.stopping.armDeadline) {
        services_.stopping.armDeadline(StopDeadline::afterQuit,
                                       "the app did not stop within 10 s of quitting; exiting now");
    }
    log_.notice("quitting");
    asio::co_spawn(strand_, quitBody(inputReleaseLimit), asio::detached);
}

asio::awaitable<void> HostModel::quitBody(std::chrono::nanoseconds inputReleaseLimit) {
    auto self = shared_from_this();
    const auto& stopping = services_.stopping;
    if (control_) {
        control_->stop();
        control_.reset();
        write(Property::control, &HostModelState::hasControl, false);
    }
    if (services_.quitStall) co_await services_.quitStall();
    endTypedPairing();
    if (services_.endPairing) co_await services_.endPairing();
    co_await stopAnywhereBody();
    if (auto server = this->server()) co_await server->stop();
    // Saved now as well: the waits below can outlast the stop deadline, and a removed device must not
    // come back.
    co_await saveBody();

    const auto inputDeadline = std::min(services_.clock.now() + inputReleaseLimit, budgetEnd());
    co_await waitForInputRelease(session_, inputDeadline);
    const auto sessionDeadline = std::min(services_.clock.now() + sessionEndLimit, inputDeadline);
    co_await waitForSessionEnd(sessionDeadline);

    if (stopping.releaseInput) {
        auto release = stopping.releaseInput;
        co_await support::runBlocking(release);
    }
    if (stopping.restoreSound) {
        auto restore = [restore = stopping.restoreSound, limit = left(quitSoundLimit)] { restore(limit); };
        co_await support::runBlocking(restore);
    }
    co_await saveBody();
    co_await keepAwake(false);
    if (stopping.closeDisplay) {
        auto close = stopping.closeDisplay;
        co_await support::runBlocking(close);
    }

    bool pending = false;
    setQuitting([&](QuitProgress& q) {
        q.hasFinished = true;
        pending = q.isTerminationPending;
    });
    log_.notice("quit finished");
    uiRequests_.push(pending ? UIRequest::replyToTerminate : UIRequest::terminate);
    auto waiters = std::move(quitWaiters_);
    quitWaiters_.clear();
    for (auto& waiter : waiters) waiter->resolveValue(true);
}

asio::awaitable<void> HostModel::stop() {
    auto finished = co_await asio::co_spawn(strand_, stopBody(), asio::use_awaitable);
    if (finished) co_await finished->value();
}

asio::awaitable<std::shared_ptr<support::OneShot<bool>>> HostModel::stopBody() {
    if (state().quitting.hasFinished) co_return nullptr;
    auto waiter = std::make_shared<support::OneShot<bool>>();
    quitWaiters_.push_back(waiter);
    startQuit(quitInputLimit);
    co_return waiter;
}

void HostModel::stopSignal(int signal, TimePoint deadline) {
    onStrand([signal, deadline](HostModel& model) {
        {
            std::lock_guard lock(model.stateMutex_);
            if (!model.deadline_ || deadline < *model.deadline_) model.deadline_ = deadline;
        }
        model.log_.info("stop signal {}: putting input and sound back, then quitting", signal);
        asio::co_spawn(model.strand_, model.stopSignalBody(), asio::detached);
    });
}

asio::awaitable<void> HostModel::stopSignalBody() {
    auto self = shared_from_this();
    const auto& stopping = services_.stopping;
    if (stopping.releaseInput) {
        auto release = stopping.releaseInput;
        co_await support::runBlocking(release);
    }
    if (stopping.restoreSound) {
        auto restore = [restore = stopping.restoreSound, limit = left(signalSoundLimit)] { restore(limit); };
        co_await support::runBlocking(restore);
    }
    startQuit(signalInputLimit);
}

void HostModel::willTerminate() {
    const auto& stopping = services_.stopping;
    if (stopping.releaseInput) stopping.releaseInput();
    if (stopping.restoreSound) stopping.restoreSound(left(terminateSoundLimit));
    if (stopping.closeDisplay) stopping.closeDisplay();
}

asio::awaitable<void> HostModel::saveDevicesIfNeeded() {
    co_await asio::co_spawn(strand_, saveBody(), asio::use_awaitable);
}

asio::awaitable<void> HostModel::saveBody() {
    auto file = std::dynamic_pointer_cast<transport::FilePairedDeviceStore>(store_);
    if (!file) co_return;
    const bool reported = state().hasReportedUnsavedDevices;
    if (!file->hasUnsavedChanges() && !reported) co_return;
    auto save = [file] { return file->saveIfNeeded(); };
    const bool saved = co_await support::runBlocking(save);
    const bool reportedNow = state().hasReportedUnsavedDevices;
    if (saved && reportedNow) storageLog_.notice("paired devices saved");
    if (!saved && !reportedNow) {
        storageLog_.error("paired devices could not be saved; a removed device would return after a restart");
    }
    // Before the report, so that the notice it brings up is worded for what is unsaved.
    write(Property::hasUnsavedRemoval, &HostModelState::hasUnsavedRemoval,
          !saved && file->hasUnsavedRemoval());
    write(Property::hasReportedUnsavedDevices, &HostModelState::hasReportedUnsavedDevices, !saved);
}

// Quit and reopen.

void HostModel::relaunch() {
    onStrand([](HostModel& model) {
        const auto quitting = model.state().quitting;
        if (quitting.hasStarted || quitting.isOpeningNewCopy) return;
        model.setQuitting([](QuitProgress& q) { q.isOpeningNewCopy = true; });
        model.write(Property::couldNotReopen, &HostModelState::couldNotReopen, false);
        asio::co_spawn(model.strand_, model.relaunchBody(), asio::detached);
    });
}

asio::awaitable<void> HostModel::relaunchBody() {
    auto self = shared_from_this();
    const bool reopeningSetup = services_.isSetupGuideOpen && services_.isSetupGuideOpen();
    auto system = services_.system;
    auto arguments = Relaunch::arguments(reopeningSetup, static_cast<std::int32_t>(::getpid()));
    bool opened = false;
    try {
        auto open = [system, arguments] { return system->openNewCopy(arguments); };
        opened = co_await support::runBlocking(open);
    } catch (const std::exception&) {
    }
    setQuitting([](QuitProgress& q) { q.isOpeningNewCopy = false; });
    if (opened) {
        startQuit(quitInputLimit);
        co_return;
    }
    storageLog_.error("Quit and reopen Velmor: the new copy could not be opened; this one keeps running");
    write(Property::couldNotReopen, &HostModelState::couldNotReopen, true);
}

void HostModel::releaseInputWhenTheAppStops() {
    const auto& stopping = services_.stopping;
    if (stopping.putBackDisplays) asio::co_spawn(strand_, stopping.putBackDisplays(), asio::detached);
    if (stopping.startSound) {
        asio::co_spawn(
            strand_,
            [start = stopping.startSound]() -> asio::awaitable<void> {
                auto work = start;
                co_await support::runBlocking(work);
            },
            asio::detached);
    }
}

asio::awaitable<void> HostModel::startAfterTheCopyThatOpenedThis() {
    co_await asio::co_spawn(strand_, startAfterBody(), asio::use_awaitable);
}

asio::awaitable<void> HostModel::startAfterBody() {
    if (!startsServer_) co_return;
    Relaunch::Waiting waiting;
    waiting.now = services_.clock.now;
    waiting.sleep = services_.clock.sleep;
    waiting.isRunning = services_.isCopyRunning;
    std::weak_ptr<HostModel> weak = weak_from_this();
    waiting.givesUp = [weak] {
        auto model = weak.lock();
        return !model || model->hasQuitStarted();
    };
    if (const auto opener = Relaunch::reopenedAfter(arguments_); opener && *opener != ::getpid()) {
        log_.notice("waiting for the copy that opened this one (process {}) to end", *opener);
    }
    bool gone = co_await Relaunch::waitForTheCopyThatOpenedThis(arguments_, Relaunch::firstWait, waiting);
    if (!gone && !hasQuitStarted()) {
        write(Property::phase, &HostModelState::phase, Phase::alreadyRunning);
        write(Property::isWaitingForTheCopyThatOpenedThis, &HostModelState::isWaitingForTheCopyThatOpenedThis,
              false);
        while (!gone && !hasQuitStarted()) {
            gone = co_await Relaunch::waitForTheCopyThatOpenedThis(arguments_, Relaunch::laterWait, waiting);
        }
        // The copy this one waited for is gone: this one starts after all.
        if (gone) write(Property::phase, &HostModelState::phase, Phase::starting);
    }
    write(Property::isWaitingForTheCopyThatOpenedThis, &HostModelState::isWaitingForTheCopyThatOpenedThis, false);
    if (gone) {
        releaseInputWhenTheAppStops();
        co_await startBody();
    }
    if (state().phase != Phase::ready &&
        std::find(arguments_.begin(), arguments_.end(), Relaunch::reopenSetupArgument) != arguments_.end()) {
        uiRequests_.push(UIRequest::showSetupGuide);
    }
}

}  // namespace velmor::hostapp
