// The host model's life cycle: making it, start-up (storage, server, control socket, listening), following
// the server's status, serving devices through the streaming session, and starting after the copy that
// opened this one.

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

#include "apps/host/app/anywhere_flow.hpp"
#include "apps/host/app/pairing_flow.hpp"
#include "apps/host/app/quit_sequence.hpp"
#include "apps/host/app/settings_and_guide.hpp"
#include "apps/host/app/relaunch.hpp"
#include "apps/host/app/stop_deadline.hpp"
#include "apps/host/system/storage/instance_lock.hpp"
#include "kit/hostsupport/host_control_server.hpp"
#include "kit/hostsupport/host_server_control.hpp"
#include "kit/protocol/hello.hpp"
#include "kit/protocol/mac_name.hpp"
#include "kit/support/actor_call.hpp"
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
namespace {

// The bind test of the preferred port: an IPv4 UDP socket on the wildcard address, closed at once.
bool udpPortIsFree(std::uint16_t port) {
    // A socket that cannot be made counts as a taken port; start-up then leaves the listener
    // without a preferred port instead of failing.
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
    // The model is held weakly because it owns the control server that is given this service; a
    // strong pointer here could keep the model alive through its own member.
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
        // Only a link that was really made, and that has a serial, is announced; any other result
        // goes back to the tool unannounced.
        if (pairing && made.serial) {
            const auto expiresAt =
                std::chrono::system_clock::time_point(std::chrono::seconds(pairing->expiresAt));
            // Posted rather than called, so that it runs on the model's strand. The model is
            // looked up when the work runs, and a model that has gone by then is skipped.
            asio::post(executor_, [model = model_, expiresAt, serial = *made.serial] {
                if (auto strong = model.lock()) strong->pairing().commandLineLinkCreated(expiresAt, serial);
            });
        }
        co_return std::move(made.result);
    }

    // Starts from the server's answer and adds what the server does not know: key storage, secrets
    // file, sound, reach report and record. Parts that are absent leave their fields as the server
    // filled them. The locked model stays alive across the wait for the reach report.
    asio::awaitable<hostsupport::HostControlStatus> controlStatus() override {
        auto status = co_await server_->controlStatus();
        status.keyStorage = keyStorage_;
        if (secretsFile_) status.secretsFile = secretsFile_->string();
        if (sound_) status.sound = sound_();
        if (auto model = model_.lock()) {
            if (auto anywhere = model->anywhere().controller()) status.reach = co_await anywhere->controlReport();
            if (auto publisher = model->anywhere().reachableMac()) status.iCloudRecord = publisher->controlStatus();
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

// The model as its parts reach it: nothing once it has gone.
std::shared_ptr<HostServer> serverOf(const std::weak_ptr<HostModel>& weak) {
    // The flows call this each time they need the server, since it does not exist until listening
    // has succeeded and the model may have gone. Callers must accept null in both cases.
    auto model = weak.lock();
    return model ? model->server() : nullptr;
}


}  // namespace

// Creation has two steps because create() uses weak_from_this(), which yields nothing until a
// shared_ptr owns the model. Code that needs it must therefore not move into the constructor.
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
    : core_(std::move(executor)),
      strand_(core_.strand()),
      services_(std::move(services)),
      settings_(std::move(settings)),
      startsServer_(startsServer),
      arguments_(std::move(arguments)) {
    if (!services_.system) services_.system = std::make_shared<hostsystem::NoHostSystem>();
    if (!services_.isFree) services_.isFree = udpPortIsFree;
    if (!services_.clock.now) services_.clock.now = support::ContinuousClock::now;
    if (!services_.clock.sleep) services_.clock.sleep = support::sleepContinuous;
    if (!services_.isCopyRunning) services_.isCopyRunning = Relaunch::watchCopy();
}

HostModel::~HostModel() = default;

HostModelState HostModel::state() const { return core_.state(); }

std::shared_ptr<HostServer> HostModel::server() const {
    // handlesMutex_ guards server_ and session_, so both can be read from outside the strand. The
    // returned copy keeps the object alive after the lock is gone, even if the model drops its own
    // pointer.
    support::MutexLock lock(handlesMutex_);
    return server_;
}

std::shared_ptr<StreamSessionHandle> HostModel::session() const {
    support::MutexLock lock(handlesMutex_);
    return session_;
}

bool HostModel::isFree(std::uint16_t udpPort) { return udpPortIsFree(udpPort); }

// Creation: the parts, the settings copied into the published values, the keep-awake hold as the owner
// wants it.
void HostModel::create() {
    // Builds the parts in the order of their needs: the guide comes last because it takes
    // references to the anywhere and pairing flows. The callbacks hold the model weakly, as the
    // model owns the parts that hold them.
    core_.setOwner(weak_from_this());
    std::weak_ptr<HostModel> weak = weak_from_this();
    AnywhereFlow::Model anywhereModel;
    anywhereModel.server = [weak] { return serverOf(weak); };
    anywhereModel.startsServer = startsServer_;
    // guide_ is still empty here. The callback looks it up when called, so the anywhere flow must
    // not call it before create() has made the guide.
    anywhereModel.switchTurnedOff = [weak] {
        if (auto self = weak.lock()) self->guide_->switchTurnedOff();
    };
    anywhereModel.checkSetupIfOpen = [weak] {
        if (auto self = weak.lock()) self->guide_->checkSetupIfOpen();
    };
    anywhereModel.stopped = services_.stopAnywhere;
    anywhereModel.sleep = services_.clock.sleep;
    // The anywhere services are moved out, as are the pairing, stopping and setup-check ones
    // further on, so services_ must not be read for them afterwards. What several parts need, such
    // as system and wallClock, is copied.
    anywhere_ = std::make_unique<AnywhereFlow>(core_, std::move(services_.anywhere), settings_,
                                               std::move(anywhereModel));
    PairingFlow::Model pairingModel;
    pairingModel.server = [weak] { return serverOf(weak); };
    pairingModel.refresh = [weak] { return refreshOf(weak); };
    pairingModel.anywhereFront = [weak] {
        auto self = weak.lock();
        return self ? self->anywhere_->pairingFront() : std::nullopt;
    };
    pairingModel.wallClock = services_.wallClock;
    pairing_ = std::make_unique<PairingFlow>(core_, std::move(services_.pairing), settings_.sharedStore(),
                                             std::move(pairingModel));
    makeQuitSequence();
    SettingsAndGuide::Services guideServices;
    guideServices.system = services_.system;
    guideServices.loginItem = services_.loginItem;
    guideServices.permissions = services_.permissions;
    guideServices.wallClock = services_.wallClock;
    guideServices.removeKeptDisplay = services_.removeKeptDisplay;
    guideServices.setupCheck = std::move(services_.setupCheck);
    guideServices.setupCheckClock = std::move(services_.setupCheckClock);
    guideServices.startsServer = startsServer_;
    guideServices.arguments = arguments_;
    SettingsAndGuide::Model guideModel;
    guideModel.session = [weak] {
        auto self = weak.lock();
        return self ? self->session() : nullptr;
    };
    guideModel.relaunch = [weak] {
        if (auto self = weak.lock()) self->quit_->relaunch();
    };
    guide_ = std::make_unique<SettingsAndGuide>(core_, std::move(guideServices), settings_, std::move(guideModel),
                                                *anywhere_, *pairing_);

    bool keepsReachable = true;
    // Fills the first published values in one change. The order inside matters, because later
    // lines read fields that earlier ones set.
    core_.published().changeQuietly([&](HostModelState& state) {
        state.isWaitingForTheCopyThatOpenedThis = Relaunch::reopenedAfter(arguments_).has_value();
        state.keepsReachable = settings_.boolean("keepReachable", true);
        state.sharesClipboard = settings_.boolean("shareClipboard", true);
        state.displayLayout = settings_.displayLayout();
        state.setupStep = SetupGuide::startingStep(settings_.integer("setupGuideStep"));
        state.anywhereChoice = settings_.reachesFromAnywhere();
        state.anywhere.choice = state.anywhereChoice;
        state.now = services_.wallClock();
        state.desktop = services_.desktop;
        if (services_.permissions) {
            const auto granted = services_.permissions();
            // A granted permission does not count while a session has seen capture refused;
            // runSession() sets and clears that flag.
            state.canCaptureScreen = granted.screenRecording && !state.isScreenRecordingRefused;
            state.isAccessibilityGranted = granted.accessibility;
        }
        // The stored step is checked against the facts in this same state, so it comes after the
        // permissions and the anywhere choice have been filled in.
        state.setupStep = SetupGuide::shown(state.setupStep, state.setupFacts());
        if (services_.loginItem) state.opensAtLogin = services_.loginItem->isEnabled();
        keepsReachable = state.keepsReachable;
    });
    // keepAwake() is a coroutine and create() is not, so the wish is carried out later on the
    // strand. The captured self keeps the model alive until that has finished.
    onStrand([on = keepsReachable](HostModel& model) {
        asio::co_spawn(
            model.strand_,
            [self = model.shared_from_this(), on]() -> asio::awaitable<void> {
                co_await self->guide_->keepAwake(on);
            },
            asio::detached);
    });
}

void HostModel::makeQuitSequence() {
    // The weak pointer is not what the callbacks below use: they take plain this, which holds
    // because quit_ is a member of the model. They must not be handed to anything that can outlive
    // it.
    std::weak_ptr<HostModel> weak = weak_from_this();
    QuitSequence::Model model;
    model.startsServer = startsServer_;
    model.closeControl = [this] { closeControl(); };
    model.stopServing = [this] { return stopServing(); };
    model.saveDevices = [this] { return saveBody(); };
    model.session = [this] { return session(); };
    model.letGoOfKeepAwake = [this]() -> asio::awaitable<void> { co_await guide_->keepAwake(false); };
    model.sessionsEnded = [this] { return sessions_.ended(); };
    model.system = services_.system;
    model.clock = services_.clock;
    quit_ = std::make_unique<QuitSequence>(core_, std::move(services_.stopping), std::move(model));
}

void HostModel::closeControl() {
    // Repeated calls do nothing. Both the quit sequence and start-up's own undoing come here, and
    // either may find the socket already closed or not yet opened.
    if (!control_) return;
    control_->stop();
    control_.reset();
    write(Property::control, &HostModelState::hasControl, false);
}

// The order counts. The link and the anywhere flow are wound down while the server still runs,
// then the waits end, then the server stops. The followers are awaited last, because they loop on
// the server's streams until those give nothing more; awaited before the stop, they could hold up
// the quit for good. A quit before listening finds no server and skips that step.
asio::awaitable<void> HostModel::stopServing() {
    // Closed before the front door goes, which the window's close gives its hold back to.
    if (auto window = pairing_->letGoOfTypedPairing()) co_await window->cancel();
    co_await pairing_->takeLinkBackNow();
    co_await anywhere_->stopOnStrand();
    co_await anywhere_->stopWatchingWakeAndNetwork();
    co_await core_.endWaits();
    if (auto server = this->server()) co_await server->stop();
    co_await followers_.ended();
}

bool HostModel::hasQuitStarted() const { return quit_->hasStarted(); }

std::string HostModel::appVersion() const {
    return protocol::Hello::makeAppVersion(services_.versionText, protocol::PeerCapability::standard());
}

protocol::Capabilities HostModel::capabilities() {
    using protocol::VideoCodecSet;
    protocol::Capabilities capabilities;
    // The set carries feature flags beside the two video codecs, so an ability the host gains is
    // announced by adding its flag here.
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

// Runs on the strand and is reached from start(), starting over, and the start after the opening
// copy. A quit can begin during any wait, so hasQuitStarted() is asked again after the name, the
// storage, the reach keys and the listening; a new wait before the server is published needs the
// same check. Each early return leaves a phase that tells why, except when quitting or when this
// model starts no server.
asio::awaitable<void> HostModel::startBody() {
    if (!startsServer_ || hasQuitStarted()) co_return;
    // One copy serves at a time; the lock comes before the secrets, so two first runs cannot both make them.
    try {
        // A lock held by another copy is not a failure: the phase becomes alreadyRunning, and
        // startOverBody(), which wants a failed phase, does nothing then.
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
    // The exception is kept beside its text so that startFailure() can sort it by its type after
    // the handlers have ended. Two kinds are caught, support::Error and std::system_error; other
    // types leave startBody().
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
        // The kind of failure also decides later whether starting over is allowed, so it must be
        // told apart here and not only logged.
        const auto failure = hostsystem::startFailure(failed);
        storageLog_.error("could not start: {}", failedText);
        failStart(failure, failedText);
        co_return;
    }
    if (hasQuitStarted()) co_return;
    // Kept before the server exists, because saveBody() writes through store_ and refreshes may
    // run from now on even if listening fails.
    store_ = opened->devices;
    write(Property::store, &HostModelState::hasStore, true);

    // The reach keys live where the secrets do, so they are read once the storage is open.
    std::shared_ptr<reach::HostReachController> reachKeys;
    reachKeys = co_await anywhere_->makeReach(state().keyStorage);
    if (hasQuitStarted()) co_return;
    anywhere_->storageOpened(opened->identity, opened->isNewIdentity, name);

    transport::HostConfiguration session(appVersion(), capabilities(), opened->identity.fingerprint());
    session.reach = reachKeys;
    HostServer::Configuration configuration(name, transport::wiring::HostConnectionConfiguration(session));
    // A taken preferred port leaves the port unset and start-up goes on. Nothing may therefore
    // assume preferredPort later: refreshBody() publishes the port that the server reports.
    configuration.listener.port =
        services_.isFree(preferredPort) ? std::optional(preferredPort) : std::nullopt;
    // The name was sanitized after the first test for an empty one, so it is tested again before
    // it is advertised.
    configuration.listener.advertisedName = name.empty() ? std::string(protocol::MacName::fallback) : name;
    configuration.interfaces = services_.interfaces;
    auto tokens = pairing_->makeTokens();
    // The server gets the executor beneath the strand, so work it starts there is not serialized
    // with the model's state. Whatever such work changes in the model has to come back through the
    // strand.
    auto server = HostServer::make(strand_.get_inner_executor(), std::move(configuration), store_, tokens);
    std::shared_ptr<AnywhereController> controller;
    // Without reach keys there is no controller, and anywhere_->start() below is handed null.
    if (reachKeys) controller = anywhere_->makeController(reachKeys, server);

    // The control socket opens before the network does, so a copy that already answers on it stops
    // this start before any listening.
    if (!openControl(server)) {
        write(Property::phase, &HostModelState::phase, Phase::alreadyRunning);
        co_return;
    }
    try {
        co_await server->listen(opened->identity);
    } catch (const std::exception&) {
        // The socket is already open at this point, so it is closed again; otherwise velmorctl
        // would go on reaching a server that does not listen.
        failStart(hostsystem::StartFailure::network, "");
        closeControl();
        co_return;
    }
    if (hasQuitStarted()) {
        // The quit has passed its control and server steps already: undo what start-up opened meanwhile.
        closeControl();
        // server_ is not set yet, so stopServing() could not have seen this server. The local
        // pointer is the one way left to stop it.
        co_await server->stop();
        co_return;
    }
    {
        support::MutexLock lock(handlesMutex_);
        server_ = server;
    }
    // Ready is written last: whoever reacts to the phase then finds the server published and an
    // earlier failure cleared.
    write(Property::server, &HostModelState::hasServer, true);
    write(Property::startFailure, &HostModelState::startFailure, std::optional<hostsystem::StartFailure>());
    write(Property::phase, &HostModelState::phase, Phase::ready);
    anywhere_->start(controller);
    // Runs on the blocking pool, so the strand stays free for other work while the key layout
    // starts.
    if (services_.startKeyLayout) co_await support::runBlocking(services_.startKeyLayout);
    // Ready for the owner's answers before the first connection or pairing can ask a question.
    co_await pairing_->prepare();
    anywhere_->watchForWakeAndNetworkChanges();
    // From here on connections are served and pairings answered, which is why it follows
    // prepare(). The refresh after it publishes port, addresses and devices at once instead of
    // leaving them to the first timer round.
    watch(server);
    co_await refreshBody();
    co_await pairing_->watchForUnlock();
    guide_->openSetupGuideIfNeeded();
}

void HostModel::failStart(hostsystem::StartFailure failure, std::string text) {
    // The text goes in first, so that it is already there when the failure and then the phase are
    // announced.
    core_.published().changeQuietly([&](HostModelState& state) { state.startFailureText = std::move(text); });
    write(Property::startFailure, &HostModelState::startFailure, std::optional(failure));
    write(Property::phase, &HostModelState::phase, Phase::failed);
}

// A host without storage throws here, and startBody() turns that into a start failure like any
// other storage error. The callback passed on may be called from any thread and may outlive the
// model: it holds the model weakly and writes on the strand.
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

// True means that start-up may go on, not that a socket is open: a missing path and a socket that
// fails for another reason both give true, and the host then runs without velmorctl. False is kept
// for one case, another copy answering on the socket.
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
    // Stored only after start() has succeeded, so closeControl() does not meet a control server
    // that failed to start.
    control_ = std::move(control);
    write(Property::control, &HostModelState::hasControl, true);
    return true;
}

// Follows the server: serves each authenticated connection, logs every event, reacts to pairings and
// reads the status again at least once a second.
void HostModel::watch(std::shared_ptr<HostServer> server) {
    auto self = shared_from_this();
    // The coroutine takes its pointers as parameters, not captures: parameters are copied into its
    // frame, while the lambda object itself is gone before the coroutine has finished. Each
    // follower holds the model until its stream ends.
    followers_.spawn(
        strand_,
        [](std::shared_ptr<HostModel> self, std::shared_ptr<HostServer> server) -> asio::awaitable<void> {
            auto connections = server->connections();
            // Connections are taken one after another, and serveBody() is awaited each time. Of
            // two devices arriving together, the first has its session stored before the second is
            // looked at, so the second can join it.
            while (auto connection = co_await connections.next()) {
                co_await self->refreshBody();
                const auto device = co_await (*connection)->device();
                co_await self->serveBody(*connection, device);
            }
        }(self, server));
    followers_.spawn(
        strand_,
        [](std::shared_ptr<HostModel> self, std::shared_ptr<HostServer> server) -> asio::awaitable<void> {
            auto events = server->events();
            // The event itself is only logged; what changed is learned from the full refresh that
            // follows, so a new kind of event needs no handling here.
            while (auto event = co_await events.next()) {
                self->log_.info("{}", event->logLabel());
                co_await self->refreshBody();
            }
        }(self, server));
    followers_.spawn(
        strand_,
        [](std::shared_ptr<HostModel> self, std::shared_ptr<HostServer> server) -> asio::awaitable<void> {
            auto pairings = server->pairings();
            while (auto device = co_await pairings.next()) {
                // Refreshed first, so the new device is in the published list when the pairing
                // flow reacts to it.
                co_await self->refreshBody();
                self->pairing_->devicePaired(*device);
            }
        }(self, server));
    // Unlike the followers, this loop holds the model weakly while it waits: the strong pointer
    // lasts for one round only.
    spawnWait([](std::weak_ptr<HostModel> weak, std::chrono::nanoseconds interval,
                 asio::strand<asio::any_io_executor> strand) -> asio::awaitable<void> {
        asio::steady_timer timer(strand);
        for (;;) {
            timer.expires_after(interval);
            // Cancelled, the wait throws and the loop ends.
            co_await timer.async_wait(asio::use_awaitable);
            auto self = weak.lock();
            if (!self || self->hasQuitStarted()) co_return;
            // The next wait is set after this refresh has finished, so a slow refresh delays the
            // following round and rounds do not pile up.
            co_await support::onStrand(strand, self->refreshBody());
        }
    }(weak_from_this(), services_.refreshInterval, strand_));
}

asio::awaitable<void> HostModel::refreshOf(std::weak_ptr<HostModel> weak) {
    // The strong pointer lives in the coroutine's frame, so the model cannot go while its refresh
    // is suspended. A model already gone makes this a no-op.
    if (auto model = weak.lock()) co_await model->refreshBody();
}

void HostModel::spawn(std::function<asio::awaitable<void>(std::shared_ptr<HostModel>)> work) {
    core_.spawn([self = shared_from_this(), work = std::move(work)] { return work(self); });
}

asio::awaitable<void> HostModel::refresh() {
    co_await asio::co_spawn(strand_, refreshBody(), asio::use_awaitable);
}

// The control service calls this, so everything happens on the strand. A popover already on screen
// is left alone.
void HostModel::showYourself() {
    onStrand([](HostModel& model) {
        model.log_.info("another copy of the program asked this one to show itself");
        if (!model.pairing_->popoverIsShown()) model.core_.published().request(UIRequest::openPopover);
    });
}

// Reads the system state and saves the devices even when there is no server; the rest needs one.
// Because the timer, events and pairings all come through here, a failed save is tried again with
// each refresh.
asio::awaitable<void> HostModel::refreshBody() {
    guide_->readSystemState();
    co_await saveBody();
    auto server = this->server();
    if (!server) co_return;
    // Taken before the wait and handed to statusRead() with the answer, so that a link published
    // while the status was being read can be told from the one the status speaks of.
    const auto publishedBefore = pairing_->publications();
    const auto status = co_await server->status();
    anywhere_->updateRecord(status, false);
    write(Property::port, &HostModelState::port, status.port);
    const auto split = hostsystem::HostAddresses::split(status.addresses);
    write(Property::localAddress, &HostModelState::localAddress,
          split.local ? std::optional(split.local->description()) : std::nullopt);
    write(Property::tailscaleAddress, &HostModelState::tailscaleAddress,
          split.tailscale ? std::optional(split.tailscale->description()) : std::nullopt);
    lookUpTailscaleName();

    auto paired = status.paired;
    // Sorted by pairing time, oldest first. The sort is stable, so devices with equal times keep
    // the server's order and the list does not jump between refreshes.
    std::stable_sort(paired.begin(), paired.end(),
                     [](const auto& a, const auto& b) { return a.pairedAt < b.pairedAt; });
    write(Property::paired, &HostModelState::paired, paired);

    std::vector<ConnectedInfo> connected;
    for (const auto& device : status.connectedDevices) {
        // Starts as a local connection without a name; the name stays empty if the device is no
        // longer among the paired ones.
        ConnectedInfo info{device.id, {}, false, ConnectionRoute::local};
        for (const auto& known : status.paired) {
            if (known.id == device.id) info.name = known.name;
        }
        if (device.address && hostsystem::HostAddresses::isTailscale(*device.address)) {
            info.isOverTailscale = true;
            info.route = ConnectionRoute::tailscale;
        }
        // Comes after the Tailscale test because it overrides the route. A device with a Tailscale
        // address that came through the front ends with isOverTailscale true and route away.
        if (device.throughFront) info.route = ConnectionRoute::away;
        connected.push_back(std::move(info));
    }
    write(Property::connected, &HostModelState::connected, std::move(connected));

    std::vector<std::string> ids;
    for (const auto& device : paired) ids.push_back(device.id.description());
    pairing_->statusRead(status.pairingSerial, publishedBefore, ids);
    // The devices screen has nothing to show once the last device is gone. Other screens are left
    // as they are.
    if (paired.empty() && state().screen == Screen::devices) {
        write(Property::screen, &HostModelState::screen, Screen::main);
    }
}

void HostModel::lookUpTailscaleName() {
    const auto address = state().tailscaleAddress;
    // This runs with every refresh, so the remembered address limits it to one lookup per change
    // of address. A lookup that found no name is not repeated until the address changes.
    if (address == tailscaleNameAddress_) return;
    tailscaleNameAddress_ = address;
    // The old name is cleared at once, so it is not shown beside a new address while the lookup
    // runs.
    write(Property::tailscaleName, &HostModelState::tailscaleName, std::optional<std::string>());
    if (!address) return;
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self, address = *address]() -> asio::awaitable<void> {
            auto found = co_await hostsystem::TailscaleName::lookUp(address);
            // The address may have changed during the lookup. If it went from A to B, the answer
            // for A arrives with B remembered and is dropped, and B's own lookup fills the name.
            if (self->tailscaleNameAddress_ == address) {
                self->write(Property::tailscaleName, &HostModelState::tailscaleName, std::move(found));
            }
        },
        asio::detached);
}

// Returns at once and does the work on the strand. A device that has already gone gives no
// connection, and the refresh still brings the published list up to date.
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
            if (auto session = self->session()) co_await session->dropDisplay(device);
            if (auto server = self->server()) co_await server->revoke(device);
            // Asked for even when no session is running, since a kept display can outlast the
            // session that made it. The device is named by its text form here, not by its
            // DeviceID.
            if (self->services_.removeKeptDisplay)
                co_await self->services_.removeKeptDisplay(device.description());
            // The refresh also saves, so the removal is written to the file without waiting for
            // the next timer round.
            co_await self->refreshBody();
        },
        asio::detached);
}

void HostModel::startOver() { asio::co_spawn(strand_, startOverBody(), asio::detached); }

asio::awaitable<void> HostModel::startOverNow() {
    co_await asio::co_spawn(strand_, startOverBody(), asio::use_awaitable);
}

asio::awaitable<void> HostModel::startOverBody() {
    // startOver() does not wait for this coroutine, so it holds the model itself.
    auto self = shared_from_this();
    const auto now = state();
    // Starting over is open only to a failed start whose kind allows it, and only when a devices
    // file is known. Anything else returns without a change.
    if (!startsServer_ || now.phase != Phase::failed || !now.startFailure ||
        !hostsystem::allowsStartingOver(*now.startFailure) || services_.devicesFile.empty()) {
        co_return;
    }
    // Written before the first wait, so a second request meanwhile finds a phase other than failed
    // and returns.
    write(Property::phase, &HostModelState::phase, Phase::starting);
    if (services_.startOverStorage) {
        try {
            co_await services_.startOverStorage();
        } catch (const std::exception& error) {
            // Only logged, because the start that follows opens the storage again and reports its
            // own failure if it still cannot be used.
            storageLog_.error("starting over: {}", error.what());
        }
    }
    co_await startBody();
}

// Throws notListening until start-up has published the server; callers have to expect that during
// a start and after a failed one.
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

// The current session is offered the device first, and a true from join() means it has taken it.
// Without a way to make sessions, or when none is made, the connection is simply let go here.
asio::awaitable<void> HostModel::serveBody(std::shared_ptr<HostConnection> connection,
                                           std::optional<transport::DeviceID> device) {
    if (!services_.makeSession) co_return;
    if (auto current = session()) {
        // Passed on without a move, because a refused join still needs both for the new session
        // below.
        if (co_await current->join(connection, device)) co_return;
    }
    // No session, or the current one is ending: it finishes on its own and this device gets a new one.
    auto made = services_.makeSession(std::move(connection), std::move(device));
    if (!made) co_return;
    // Stored before it runs, so the next device finds this session and can join it. Running it
    // through sessions_ lets the quit sequence wait for every session, including one that has
    // already been replaced.
    setSession(made);
    sessions_.spawn(strand_, runSession(std::move(made)));
}

asio::awaitable<void> HostModel::runSession(std::shared_ptr<StreamSessionHandle> session) {
    auto self = shared_from_this();
    try {
        co_await session->run();
    } catch (const std::exception& error) {
        log_.error("the streaming session ended with an error: {}", error.what());
    }
    // A session that ended before capture was either refused or started says nothing about the
    // permission, so the flag keeps its earlier value.
    if (session->captureWasRefused()) {
        write(Property::isScreenRecordingRefused, &HostModelState::isScreenRecordingRefused, true);
    } else if (session->captureHasStarted()) {
        write(Property::isScreenRecordingRefused, &HostModelState::isScreenRecordingRefused, false);
    }
    // The slot is emptied only if it still holds this session. If A was ending when a device
    // arrived, serveBody() has put B there, and A's end must not remove B.
    if (this->session() == session) setSession(nullptr);
    co_await refreshBody();
}

void HostModel::setSession(std::shared_ptr<StreamSessionHandle> session) {
    {
        // The lock ends before the change is published, so a follower of the state that calls
        // session() does not meet a lock still held.
        support::MutexLock lock(handlesMutex_);
        session_ = session;
    }
    core_.published().change(Property::session,
                             [&](HostModelState& state) { state.hasSession = session != nullptr; });
}
asio::awaitable<void> HostModel::saveBody() {
    // Gives null both before the storage is open and for a store that is not file-backed, and then
    // there is nothing to save.
    auto file = std::dynamic_pointer_cast<transport::FilePairedDeviceStore>(store_);
    if (!file) co_return;
    const bool reported = state().hasReportedUnsavedDevices;
    // Goes on without unsaved changes if a failure is still reported, because that report has to
    // be withdrawn once a save succeeds.
    if (!file->hasUnsavedChanges() && !reported) co_return;
    auto save = [file] { return file->saveIfNeeded(); };
    // Written on the blocking pool, so a slow disk does not hold up the strand. The lambda's copy
    // of the pointer keeps the store alive there.
    const bool saved = co_await support::runBlocking(save);
    // Read again because another save may have finished during the wait. Comparing with the
    // current report logs each turn once: ten failed saves in a row give one error, and the first
    // success after them gives one notice.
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


asio::awaitable<void> HostModel::startAfterTheCopyThatOpenedThis() {
    co_await asio::co_spawn(strand_, startAfterBody(), asio::use_awaitable);
}

// Waits in two stages. If the opening copy is still there after firstWait, the owner is told that
// one is already running, but this copy keeps asking in rounds of laterWait until the other has
// gone or a quit begins.
asio::awaitable<void> HostModel::startAfterBody() {
    if (!startsServer_) co_return;
    Relaunch::Waiting waiting;
    waiting.now = services_.clock.now;
    waiting.sleep = services_.clock.sleep;
    waiting.isRunning = services_.isCopyRunning;
    std::weak_ptr<HostModel> weak = weak_from_this();
    // Lets a wait in progress end early on a quit. It holds the model weakly and also gives up
    // when the model has gone.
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
    // Written on both paths, whether the other copy has gone or a quit ended the wait, so the
    // waiting notice does not stay up.
    write(Property::isWaitingForTheCopyThatOpenedThis, &HostModelState::isWaitingForTheCopyThatOpenedThis, false);
    if (gone) {
        // Left until the opening copy has gone, since what it has set up is still its own while it
        // runs, and done before this copy starts serving.
        quit_->putBackWhatAnEarlierRunLeft();
        co_await startBody();
    }
    // A start that reached ready has already asked the guide to open if needed. This covers the
    // other endings, such as a failed start, so a reopen meant for the setup still shows it.
    if (state().phase != Phase::ready &&
        std::find(arguments_.begin(), arguments_.end(), Relaunch::reopenSetupArgument) != arguments_.end()) {
        core_.published().request(UIRequest::showSetupGuide);
    }
}

}  // namespace velmor::hostapp
