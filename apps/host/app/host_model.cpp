#include "apps/host/app/host_model.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/hostsupport/host_control_server.hpp"
#include "kit/hostsupport/host_server_control.hpp"
#include "kit/protocol/hello.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "kit/transport/session/display_name.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"

namespace velmor::hostapp {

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
                                                 "isScreenRecordingGranted",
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
                                                 "keyStorage",
                                                 "now",
                                                 "screen",
                                                 "server",
                                                 "control",
                                                 "store",
                                                 "typedPairing"};
    return names[static_cast<std::size_t>(property)];
}

SetupFacts HostModelState::setupFacts() const {
    SetupFacts facts;
    facts.isScreenRecordingGranted = isScreenRecordingGranted;
    facts.isAccessibilityGranted = isAccessibilityGranted;
    facts.pairedCount = static_cast<int>(paired.size());
    facts.isReady = phase == Phase::ready;
    facts.hasPairingOffer = pairing.has_value();
    facts.hasAskedForScreenRecording = hasAskedForScreenRecording;
    facts.hasAnsweredAnywhere = anywhereChoice.has_value();
    return facts;
}

namespace {

// "--reopened-after <pid>" among the arguments.
bool waitsForAnotherCopy(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != "--reopened-after") continue;
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(arguments[i + 1].c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0' && pid > 0) return true;
    }
    return false;
}

// The host's single-instance lock, held for the life of the process once taken.
bool takeInstanceLock() {
    static int held = -1;
    if (held >= 0) return true;
    const auto path = support::dataFolder() / "velmor-host.lock";
    support::makePrivateFolder(path.parent_path());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held = fd;
    return true;
}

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
                            std::weak_ptr<HostModel> model, asio::any_io_executor executor)
        : server_(std::make_shared<hostsupport::HostServerControl>(std::move(server))),
          keyStorage_(keyStorage),
          model_(std::move(model)),
          executor_(std::move(executor)) {}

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
        co_return status;
    }

    asio::awaitable<hostsupport::HostControlUnpairResult> controlUnpair(std::string device) override {
        co_return co_await server_->controlUnpair(std::move(device));
    }

  private:
    std::shared_ptr<hostsupport::HostServerControl> server_;
    std::optional<hostsupport::HostKeyStorage> keyStorage_;
    std::weak_ptr<HostModel> model_;
    asio::any_io_executor executor_;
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

// Creation: the settings copied into the published values, the keep-awake hold as the owner wants it.
void HostModel::create() {
    std::lock_guard lock(stateMutex_);
    state_.isWaitingForTheCopyThatOpenedThis = waitsForAnotherCopy(arguments_);
    state_.newDevices = ledger_.ids();
    state_.keepsReachable = settings_.boolean("keepReachable", true);
    state_.sharesClipboard = settings_.boolean("shareClipboard", true);
    state_.displayLayout = settings_.displayLayout();
    state_.setupStep = SetupGuide::startingStep(settings_.integer("setupGuideStep"));
    state_.anywhereChoice = settings_.reachesFromAnywhere();
    state_.now = services_.wallClock();
    services_.system->keepAwake(state_.keepsReachable);
    if (services_.permissions) {
        const auto granted = services_.permissions();
        state_.isScreenRecordingGranted = granted.screenRecording && !state_.isScreenRecordingRefused;
        state_.isAccessibilityGranted = granted.accessibility;
    }
    if (services_.loginItem) state_.opensAtLogin = services_.loginItem->isEnabled();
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
    if (!startsServer_ || isStopping_) co_return;
    // One copy serves at a time; the lock comes before the secrets, so two first runs cannot both make them.
    try {
        if (!takeInstanceLock()) {
            write(Property::phase, &HostModelState::phase, Phase::alreadyRunning);
            co_return;
        }
    } catch (const std::exception& error) {
        storageLog_.error("could not start: {}", error.what());
        write(Property::startFailure, &HostModelState::startFailure,
              std::optional(hostsystem::StartFailure::keychain));
        write(Property::phase, &HostModelState::phase, Phase::failed);
        co_return;
    }

    std::string name;
    if (services_.computerName) name = co_await services_.computerName();
    if (name.empty()) name = "Mac";
    name = transport::DisplayName::sanitized(name);

    std::optional<hostsupport::HostVault::Opened> opened;
    try {
        opened = co_await openStorage();
    } catch (...) {
        const auto failure = hostsystem::startFailure(std::current_exception());
        try {
            throw;
        } catch (const std::exception& error) {
            storageLog_.error("could not start: {}", error.what());
        } catch (...) {
            storageLog_.error("could not start: unknown error");
        }
        write(Property::startFailure, &HostModelState::startFailure, std::optional(failure));
        write(Property::phase, &HostModelState::phase, Phase::failed);
        co_return;
    }
    if (isStopping_) co_return;
    store_ = opened->devices;
    write(Property::store, &HostModelState::hasStore, true);

    transport::HostConfiguration session(appVersion(), capabilities(), opened->identity.fingerprint());
    HostServer::Configuration configuration(name, transport::wiring::HostConnectionConfiguration(session));
    configuration.listener.port =
        services_.isFree(preferredPort) ? std::optional(preferredPort) : std::nullopt;
    configuration.listener.advertisedName = name.empty() ? std::string("Mac") : name;
    configuration.interfaces = services_.interfaces;
    auto tokens = std::make_shared<transport::PairingTokenStore>(services_.pairingLinkLifetime,
                                                                 services_.wallClock, services_.tokenClock);
    tokens_ = tokens;
    auto server = HostServer::make(strand_.get_inner_executor(), std::move(configuration), store_, tokens);

    if (!openControl(server)) {
        write(Property::phase, &HostModelState::phase, Phase::alreadyRunning);
        co_return;
    }
    try {
        co_await server->listen(opened->identity);
    } catch (const std::exception&) {
        write(Property::startFailure, &HostModelState::startFailure,
              std::optional(hostsystem::StartFailure::network));
        write(Property::phase, &HostModelState::phase, Phase::failed);
        if (control_) control_->stop();
        control_.reset();
        write(Property::control, &HostModelState::hasControl, false);
        co_return;
    }
    if (isStopping_) {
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
    watch(server);
    co_await refreshBody();
    co_await watchForUnlock();
    co_await notifier_->prepare();
    openSetupGuideIfNeeded();
}

asio::awaitable<hostsupport::HostVault::Opened> HostModel::openStorage() {
    if (!services_.openStorage) throw std::runtime_error("this host has no storage");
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
        std::make_shared<AnnouncedControlService>(server, state().keyStorage, weak_from_this(), strand_);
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
                if (self->services_.serve) co_await self->services_.serve(*connection);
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
                if (!self || self->isStopping_) co_return;
                co_await self->refreshBody();
            }
        },
        asio::detached);
}

asio::awaitable<void> HostModel::refresh() {
    co_await asio::co_spawn(strand_, refreshBody(), asio::use_awaitable);
}

void HostModel::refreshSystemState() {
    write(Property::now, &HostModelState::now, services_.wallClock());
    if (services_.permissions) {
        const auto granted = services_.permissions();
        write(Property::isScreenRecordingGranted, &HostModelState::isScreenRecordingGranted,
              granted.screenRecording && !state().isScreenRecordingRefused);
        write(Property::isAccessibilityGranted, &HostModelState::isAccessibilityGranted,
              granted.accessibility);
    }
    if (services_.loginItem) {
        write(Property::opensAtLogin, &HostModelState::opensAtLogin, services_.loginItem->isEnabled());
    }
}

asio::awaitable<void> HostModel::refreshBody() {
    refreshSystemState();
    if (auto file = std::dynamic_pointer_cast<transport::FilePairedDeviceStore>(store_)) {
        auto save = [file] { file->saveIfNeeded(); };
        co_await support::runBlocking(save);
    }
    auto server = this->server();
    if (!server) co_return;
    const auto publishedBefore = pairingPublished_;
    const auto status = co_await server->status();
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
            if (auto server = self->server()) co_await server->revoke(device);
            if (self->services_.removeKeptDisplay)
                co_await self->services_.removeKeptDisplay(device.description());
            co_await self->refreshBody();
        },
        asio::detached);
}

void HostModel::startOver() {
    onStrand([](HostModel& model) {
        const auto now = model.state();
        if (!model.startsServer_ || now.phase != Phase::failed || !now.startFailure ||
            !hostsystem::allowsStartingOver(*now.startFailure) || model.services_.devicesFile.empty()) {
            return;
        }
        model.write(Property::phase, &HostModelState::phase, Phase::starting);
        auto self = model.shared_from_this();
        asio::co_spawn(
            model.strand_,
            [self]() -> asio::awaitable<void> {
                if (self->services_.startOverStorage) {
                    try {
                        co_await self->services_.startOverStorage();
                    } catch (const std::exception& error) {
                        self->storageLog_.error("starting over: {}", error.what());
                    }
                }
                co_await self->startBody();
            },
            asio::detached);
    });
}

void HostModel::setKeepsReachable(bool on) {
    onStrand([on](HostModel& model) {
        if (!model.services_.system->keepAwake(on)) return;
        model.write(Property::keepsReachable, &HostModelState::keepsReachable, on);
        model.settings_.store().store(on, "keepReachable");
    });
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
    onStrand([on](HostModel& model) {
        model.write(Property::anywhereChoice, &HostModelState::anywhereChoice, std::optional(on));
        model.settings_.store().store(on, "reachFromAnywhere");
    });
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
                model.write(Property::anywhereChoice, &HostModelState::anywhereChoice,
                            std::optional(action.answer));
                model.settings_.store().store(action.answer, "reachFromAnywhere");
                if (auto after = next(step)) model.go(*after);
                break;
            case SetupAction::Kind::advance:
                if (auto after = next(step)) model.go(*after);
                break;
            case SetupAction::Kind::back:
                if (auto before = previous(step)) model.go(*before);
                break;
            case SetupAction::Kind::pair:
                model.startPairing(true);
                break;
            case SetupAction::Kind::finish:
            case SetupAction::Kind::relaunch:
                // The guide window and relaunching belong to their own parts of the host.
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
             : facts.isScreenRecordingGranted && facts.isAccessibilityGranted && facts.pairedCount > 0;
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

asio::awaitable<void> HostModel::stop() {
    co_await asio::co_spawn(strand_, stopBody(), asio::use_awaitable);
}

asio::awaitable<void> HostModel::stopBody() {
    if (isStopping_) co_return;
    isStopping_ = true;
    if (control_) control_->stop();
    if (auto server = this->server()) co_await server->stop();
    if (auto file = std::dynamic_pointer_cast<transport::FilePairedDeviceStore>(store_)) {
        auto save = [file] { file->saveIfNeeded(); };
        co_await support::runBlocking(save);
    }
}

}  // namespace velmor::hostapp
