#include "apps/host/host_program.hpp"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <sys/signalfd.h>
#include <unistd.h>
#include <QApplication>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/app/command_line.hpp"
#include "apps/host/app/display_services.hpp"
#include "apps/host/app/live_anywhere.hpp"
#include "apps/host/app/relaunch.hpp"
#include "apps/host/streaming/display_changes.hpp"
#include "apps/host/streaming/live_stream_session.hpp"
#include "apps/host/streaming/session_sound_services.hpp"
#include "apps/host/display/live_display_controller.hpp"
#include "apps/host/display/mutter_virtual_monitor.hpp"
#include "apps/host/input/clipboard_bridge.hpp"
#include "apps/host/input/cursor_image_reader.hpp"
#include "apps/host/input/held_input_registry.hpp"
#include "apps/host/input/key_layout.hpp"
#include "apps/host/input/mutter_pasteboard.hpp"
#include "apps/host/input/system_event_poster.hpp"
#include "apps/host/pairing/notification_server.hpp"
#include "apps/host/pairing/unlock_watch.hpp"
#include "apps/host/sound/mac_playing.hpp"
#include "apps/host/sound/desktop_sound.hpp"
#include "apps/host/sound/pulse_connection.hpp"
#include "apps/host/sound/pulse_sound_outputs.hpp"
#include "apps/host/sound/sound_capture.hpp"
#include "apps/host/system/dbus/computer_name.hpp"
#include "apps/host/system/dbus/dbus_connection.hpp"
#include "apps/host/system/x11/display_awake.hpp"
#include "apps/host/system/network/host_addresses.hpp"
#include "apps/host/system/storage/instance_lock.hpp"
#include "apps/host/system/dbus/live_host_system.hpp"
#include "apps/host/system/storage/open_storage.hpp"
#include "apps/host/system/x11/private_x_server.hpp"
#include "apps/host/system/qr_matrix.hpp"
#include "apps/host/system/session/restore_watchdog.hpp"
#include "apps/host/system/storage/settings_store.hpp"
#include "apps/host/system/storage/start_failure.hpp"
#include "apps/host/system/x11/x_connection.hpp"
#include "apps/host/system/dbus/mutter_session_bus.hpp"
#include "apps/host/system/x11/x_permissions.hpp"
#include "apps/host/ui/host_ui.hpp"
#include "apps/host/ui/setup_window.hpp"
#include "apps/host/ui/system_pasteboard.hpp"
#include "apps/host/ui/qt_platform.hpp"
#include "apps/host/ui/x_connection_loss.hpp"
#include "kit/hostsupport/host_control.hpp"
#include "kit/hostsupport/host_control_client.hpp"
#include "kit/hostsupport/host_server_control.hpp"
#include "kit/support/block_on.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/log.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"

#ifndef VELMOR_VERSION
#define VELMOR_VERSION "0"
#endif

namespace velmor::hostapp {
// A step of the quit that never ends, to show the stop deadline: defined only by a build of the program the
// process tests link for themselves.
[[gnu::weak]] std::function<asio::awaitable<void>()> quitStallForTests();
}  // namespace velmor::hostapp

namespace velmor::hostprogram {

namespace {

// A busy GNOME compositor answers its bus calls late (seconds); none is waited for longer than this.
constexpr std::chrono::milliseconds gnomeCallTimeout = std::chrono::seconds(10);

const support::Logger& log() {
    static const auto* logger = new support::Logger("com.dalvon.velmor.host", "connections");
    return *logger;
}

// The one program of the process, for the handlers that carry no context of their own.
HostProgram* program = nullptr;

// The stop signals are blocked from the program's first moment, before the libraries' initialisers run and
// before any thread exists: one that comes while the program still loads waits for start-up to read it.
void blockStopSignalsAtLoad(int, char**, char**) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const blockStopSignalsEarly)(int, char**, char**) =
    blockStopSignalsAtLoad;

// Prints the pairing link, and its QR code when stdout is a terminal; otherwise says how to make one.
asio::awaitable<void> offerPairing(std::shared_ptr<hostapp::HostModel> model) {
    auto server = model->server();
    if (!server) co_return;
    if (!::isatty(STDOUT_FILENO)) {
        log().notice("ready; `velmorctl pair` makes a pairing link");
        co_return;
    }
    hostsupport::HostServerControl control(server);
    auto made = co_await control.controlPairMade();
    const auto& result = made.result;
    if (const auto* pairing = std::get_if<hostsupport::HostControlPairing>(&result)) {
        if (made.serial) {
            model->pairing().commandLineLinkCreated(
                std::chrono::system_clock::time_point(std::chrono::seconds(pairing->expiresAt)), *made.serial);
        }
        std::string text =
            "\nScan this code with the Velmor app on your phone or tablet, or open the link there:\n\n";
        if (auto matrix = hostsystem::QRMatrix::encode(pairing->link)) text += matrix->terminalText();
        text += "\n" + pairing->link +
                "\n\nThe link works once, for 5 minutes. `velmorctl pair` makes a new one.\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    } else {
        log().error("could not make a pairing link: {}",
                    std::get<hostsupport::HostControlFailure>(result).message);
    }
}

// A second copy: finds the running one before it starts anything, asks it to show itself, and says so.
int showTheRunningCopy() {
    std::optional<hostsupport::HostControlResponse> answer;
    if (const auto path = hostsupport::HostControl::defaultSocketPath()) {
        try {
            answer = hostsupport::HostControlClient::exchange(
                hostsupport::HostControlRequest(hostsupport::HostControlRequest::Command::show), *path);
        } catch (const std::exception&) {
            // It holds the lock but does not answer: it is starting, or could not start.
        }
    }
    if (answer && answer->status) {
        const auto& status = *answer->status;
        std::fprintf(stderr,
                     "velmor-host: another copy of Velmor Host is already running for this user%s; it was "
                     "asked to show its window. `velmorctl status` shows what it does.\n",
                     status.port ? (" (listening on UDP port " + std::to_string(*status.port) + ")").c_str() : "");
    } else {
        std::fprintf(stderr,
                     "velmor-host: another copy of Velmor Host is already running for this user, but it does "
                     "not answer: it is starting, or it could not start (its window says why).\n");
    }
    return 1;
}

void reportOutcome(const hostapp::HostModelState& state) {
    switch (state.phase) {
        case hostapp::Phase::ready:
            log().notice("listening for phones and tablets on UDP port {}", state.port ? *state.port : 0);
            break;
        case hostapp::Phase::alreadyRunning:
            std::fprintf(stderr,
                         "velmor-host: another copy of Velmor Host is already running for this user.\n");
            break;
        case hostapp::Phase::failed: {
            // The words of the popover's card, and its way out as an option of the command line.
            const auto words = hostsystem::words(state.startFailure.value_or(hostsystem::StartFailure::other));
            std::string text = std::string("velmor-host: could not start: ") + words.title + ". " +
                               words.explanation + "\n";
            const auto devicesFile = transport::FilePairedDeviceStore::defaultURL();
            if (words.isFileFailure && devicesFile) {
                text += "  " + support::shownPath(*devicesFile) + "\n";
            } else if (!state.startFailureText.empty()) {
                text += "  " + state.startFailureText + "\n";
            }
            if (words.startsOver) {
                text += "To start with no paired devices, run velmor-host " +
                        std::string(hostapp::HostCommandLine::startOverArgument) +
                        ": it sets the file aside under a dated name next to it (nothing is deleted), and "
                        "every phone or tablet then pairs again.\n";
            }
            std::fputs(text.c_str(), stderr);
            break;
        }
        case hostapp::Phase::starting:
            break;
    }
}

}  // namespace

HostProgram& HostProgram::make(const char* programPath, std::vector<std::string> arguments, bool startOver) {
    program = new HostProgram(programPath, std::move(arguments), startOver);
    return *program;
}

HostProgram::HostProgram(const char* programPath, std::vector<std::string> arguments, bool startOver)
    : programPath_(programPath),
      arguments_(std::move(arguments)),
      startOver_(startOver),
      keyLayout_(std::make_shared<hostinput::KeyLayout>()) {}

int HostProgram::run() {
    if (auto status = refuseOtherWaylandAndTakeTheLock()) return *status;
    if (auto status = startPrivateXServerIfNeeded()) return *status;
    startRestoreWatchdog();
    if (auto status = openPlatform()) return *status;
    armStopDeadline();
    if (stoppedWhileStarting()) return endBeforeStarting();
    auto services = modelServices();
    if (stoppedWhileStarting()) {
        services = {};  // what they hold goes before the loop they were made on
        return endBeforeStarting();
    }
    startModel(std::move(services));
    startViews();
    followDisplayChanges();
    if (!app_) readTerminateRequests();

    mainThread_ = std::this_thread::get_id();
    if (app_) {
        std::atexit(stopInsteadOfExit);
        hostui::stopOnLostXConnection(xConnectionLost);
    }
    for (int i = 0; i < 3; ++i) threads_.emplace_back("velmor-host", [this] { io_->run(); });
    if (app_) {
        // The GUI thread runs Qt; the model runs on the threads above.
        app_->exec();
        pairingLink_->store(nullptr);
        ui_.reset();
        end();
    } else {
        io_->run();
    }
    afterLoops();
    endingOnPurpose_ = true;
    letGo();
    return 0;
}

// A stop signal came while the program was still being put together, before there was a model to hand it
// to: nothing has started yet that a quit would stop or put back (no device, no sound moved, no display
// changed), so the rest of start-up is left out rather than run against the stop's deadline. Start-up looks
// after each of its steps that waits for another program (the buses, the X server, the sound server), any
// of which a busy machine can make slow.
bool HostProgram::stoppedWhileStarting() {
    std::lock_guard lock(signalledMutex_);
    return earlySignal_.has_value();
}

int HostProgram::endBeforeStarting() {
    deadline_->quitFinished(std::chrono::seconds(10));
    // Work start-up handed to the blocking pool posts its answer to the loop, which must still exist then.
    support::BlockingPool::shared().waitUntilIdle();
    endingOnPurpose_ = true;
    letGo();
    log().notice("stopped");
    return 0;
}

void HostProgram::processEnded() {
    if (deadline_) deadline_->processEnded();
}

void HostProgram::letGo() {
    threads_.clear();
    displayChanges_.reset();
    ui_.reset();
    app_.reset();
    model_.reset();
    live_.reset();
    pairingLink_.reset();
    sessionBus_.reset();
    liveSystem_.reset();
    displays_.reset();
    settingsStore_.reset();
    systemBus_.reset();
    work_.reset();
    io_.reset();
    xServer_.reset();
}

std::optional<int> HostProgram::refuseOtherWaylandAndTakeTheLock() {
    // On Wayland only GNOME gives a device a display of its own (through its compositor's interfaces on the
    // session bus); other Wayland desktops are refused before anything starts.
    onGnome_ = hostsystem::isWaylandSession();
    // On a desktop Qt sets the locale from the environment when its application starts, by then beside the
    // sound server's and the blocking pool's threads, which read the locale; setlocale must not run beside
    // them. Set here, while this process has one thread, Qt's own call finds it set and changes nothing.
    if (const char* display = std::getenv("DISPLAY"); onGnome_ || (display && *display)) std::setlocale(LC_ALL, "");
    if (onGnome_ && !hostdisplay::MutterInterfaces::probe(gnomeCallTimeout).usable()) {
        std::fprintf(stderr,
                     "velmor-host: this Wayland desktop cannot give a phone or tablet a display of its own. Velmor "
                     "Host works on GNOME on Wayland and in X11 sessions: on another desktop (KDE Plasma or sway, "
                     "for example), log out, choose an X11 session at the login screen, and start it again.\n");
        return 1;
    }

    // Stop signals are read from a descriptor; block them before any thread starts.
    sigemptyset(&stops_);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops_, signal);
    ::pthread_sigmask(SIG_BLOCK, &stops_, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // One copy serves at a time, and a second one starts nothing of its own. A copy opened by quit and
    // reopen waits for its opener instead; a lock that cannot be taken is the model's start failure.
    if (!hostapp::Relaunch::reopenedAfter(arguments_)) {
        try {
            if (hostsystem::takeInstanceLock() == hostsystem::InstanceLock::heldElsewhere) return showTheRunningCopy();
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

std::optional<int> HostProgram::startPrivateXServerIfNeeded() {
    const char* display = std::getenv("DISPLAY");
    if (onGnome_ || (display && *display)) return std::nullopt;
    std::filesystem::path folder;
    try {
        folder = (support::runtimeFolder() ? *support::runtimeFolder() / "velmor" : support::dataFolder() / "x");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmor-host: %s\n", error.what());
        return 1;
    }
    xServer_ = hostsystem::PrivateXServer::start(folder);
    if (!xServer_) {
        std::fprintf(stderr,
                     "velmor-host: there is no desktop here, and no private X server (Xorg or Xvfb) "
                     "could be started.\n");
        return 1;
    }
    ::setenv("DISPLAY", xServer_->display().c_str(), 1);
    log().notice("no desktop session: started a private {} server on display {}", xServer_->kind(),
                 xServer_->display());
    return std::nullopt;
}

// What a host killed without its own stop path leaves changed is put back by a helper, forked while this
// process still has one thread.
void HostProgram::startRestoreWatchdog() {
    // A private X server ends with the host: only a desktop's displays need putting back. GNOME removes the
    // virtual monitor of a host that is gone by itself and arranges the rest.
    const bool putsBackX = xServer_ == nullptr && !onGnome_;
    hostsystem::RestoreWatchdog::start([putsBackX] {
        if (putsBackX) hostdisplay::putBackDisplaysAfterHost();
        try {
            hostsound::DesktopSound::putBackAfterHost(support::dataFolder());
        } catch (const std::exception&) {
        }
    });
}

std::optional<int> HostProgram::openPlatform() {
    io_ = std::make_unique<asio::io_context>();
    work_.emplace(io_->get_executor());
    try {
        systemBus_ = hostsystem::DBusConnection::open(io_->get_executor(), hostsystem::DBusConnection::Bus::system);
    } catch (const std::exception&) {
        // No system bus: the kernel's host name is used.
    }

    try {
        settingsStore_ = hostsystem::FileSettingsStore::open();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmor-host: %s\n", error.what());
        return 1;
    }

    try {
        auto layout = [settingsStore = settingsStore_] {
            return hostsystem::HostSettings(settingsStore).displayLayout() == hostsystem::DisplayLayoutChoice::separate
                       ? hostdisplay::VirtualDisplayController::Layout::main
                       : hostdisplay::VirtualDisplayController::Layout::mirror;
        };
        displays_ = onGnome_ ? hostdisplay::makeGnomeDisplayController(io_->get_executor(), layout, gnomeCallTimeout)
                             : hostdisplay::makeLiveDisplayController(io_->get_executor(), layout);
    } catch (const std::exception& error) {
        log().error("no device displays on this X server: {}", error.what());
    }
    return std::nullopt;
}

// The stop deadline's thread reads the stop signals; it lives until the process ends, so that it still
// guards the exit itself.
void HostProgram::armStopDeadline() {
    hostapp::StopDeadline::LastSteps lastSteps;
    lastSteps.releaseInput = [this](std::chrono::milliseconds within) { releaseHeldInput(within); };
    lastSteps.restoreSound = [this](std::chrono::milliseconds limit) { sound().restoreNow(limit); };
    if (displays_) lastSteps.closeDisplay = [displays = displays_] { displays->tearDownAtOnce(); };
    const int signals = ::signalfd(-1, &stops_, SFD_CLOEXEC);
    deadline_ = std::make_unique<hostapp::StopDeadline>(
        lastSteps, signals, [this](int signal, hostapp::StopDeadline::Clock::time_point at) { stopSignalled(signal, at); });
}

hostapp::HostModelServices HostProgram::modelServices() {
    hostapp::HostModelServices services;
    services.computerName = [systemBus = systemBus_] { return hostsystem::computerName(systemBus); };
    services.desktop = onGnome_ ? hostapp::DesktopKind::gnome : hostapp::DesktopKind::x11;
    services.permissions = [onGnome = onGnome_] {
        // GNOME asks nothing of the owner: the session's own programs may use its screen-cast interfaces.
        if (onGnome) return hostapp::HostPermissions{true, true};
        const auto granted = hostsystem::probeXPermissions();
        return hostapp::HostPermissions{granted.screenRecording, granted.accessibility};
    };
    // Where the secrets went when no keyring answered: the control status names the file.
    auto secretsFile = std::make_shared<std::atomic<std::shared_ptr<const std::filesystem::path>>>();
    services.openStorage = [secretsFile](std::function<void(hostsupport::HostKeyStorage)> keyStorage) {
        secretsFile->store(nullptr);
        return hostsystem::openStorage(hostsystem::HostStoragePlaces::live(), std::move(keyStorage),
                                       [secretsFile](const std::filesystem::path& file) {
                                           secretsFile->store(std::make_shared<const std::filesystem::path>(file));
                                       });
    };
    services.secretsFile = [secretsFile]() -> std::optional<std::filesystem::path> {
        if (auto file = secretsFile->load()) return *file;
        return std::nullopt;
    };
    services.startOverStorage = []() -> asio::awaitable<void> {
        co_await hostsystem::startOverStorage(hostsystem::HostStoragePlaces::live(), std::chrono::system_clock::now());
    };
    services.devicesFile = transport::FilePairedDeviceStore::defaultURL().value_or(std::filesystem::path());
    services.controlSocketPath = [] { return hostsupport::HostControl::defaultSocketPath(); };
    services.loginItem = std::make_shared<hostsystem::AutostartLoginItem>(hostsystem::AutostartLoginItem::defaultEntry(),
                                                                          hostsystem::runningProgram());
    services.versionText = VELMOR_VERSION;
    // Quit and reopen brings the setup guide back when its window is open.
    services.stopping.isSetupGuideOpen = [] { return hostui::SetupWindow::isAnyOpen(); };
    services.anywhere = hostapp::liveAnywhereServices(io_->get_executor(), settingsStore_, systemBus_);
    liveSystem_ = std::make_shared<hostsystem::LiveHostSystem>();
    services.system = liveSystem_;
    if (stoppedWhileStarting()) return services;
    if (xServer_) {
        // No desktop, so no notification server: the owner reads the notices on the terminal.
        services.pairing.notifications = std::make_shared<hostpairing::TerminalNotices>();
    } else {
        try {
            sessionBus_ =
                hostsystem::DBusConnection::open(io_->get_executor(), hostsystem::DBusConnection::Bus::session);
            services.pairing.notifications = std::make_shared<hostpairing::FreedesktopNotifications>(sessionBus_);
        } catch (const std::exception& error) {
            log().notice("no session bus, so no notifications: {}", error.what());
        }
        if (stoppedWhileStarting()) return services;
    }
    if (systemBus_) {
        services.pairing.screenIsLocked = [systemBus = systemBus_] { return hostsystem::ScreenLock::isLockedNow(systemBus); };
        services.pairing.watchUnlock = [systemBus = systemBus_](std::function<void()> onUnlock) {
            return hostpairing::watchUnlock(systemBus, std::move(onUnlock));
        };
    }
    services.stopping.releaseInput = [this](std::chrono::milliseconds within) { releaseHeldInput(within); };
    services.stopping.startSound = [this] { sound().start(); };
    services.stopping.restoreSound = [this](std::chrono::milliseconds limit) { sound().restoreNow(limit); };
    hostapp::useDisplayController(services, displays_);
    // On GNOME on Wayland the compositor picks the key for each character from its own keymap: there is no X
    // keymap to read (or only Xwayland's copy of it).
    if (!onGnome_) services.startKeyLayout = [layout = keyLayout_] { layout->start(); };
    services.soundStatus = [this] { return sound().status(); };
    // The popover copies pairing links on the GUI thread; taking one back goes there too.
    pairingLink_ = std::make_shared<std::atomic<std::shared_ptr<hostinput::PairingLinkPasteboard>>>();
    services.pairing.endPairing = [pairingLink = pairingLink_]() -> asio::awaitable<void> {
        if (auto link = pairingLink->load(); link && QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), [link] { link->takeBack(); }, Qt::QueuedConnection);
        co_return;
    };
    services.stopping.armDeadline = [this](std::chrono::nanoseconds after, std::string why) {
        deadline_->arm(after, std::move(why));
    };
    // The stop signal's 2 s are for the orderly quit. The windows closing and the loops ending come after it,
    // and on a busy machine they can run past those 2 s: a quit that finished in time must not end as one that
    // hung, with status 1.
    services.stopping.quitFinished = [this] { guardTheEnding(); };
    if (hostapp::quitStallForTests) services.stopping.quitStall = hostapp::quitStallForTests();
    makeSessionServices(services);
    return services;
}

// The streaming session: the first device of each makes one over the live capture, input, sound, pointer
// and clipboard; the clipboard joins once the GUI exists.
void HostProgram::makeSessionServices(hostapp::HostModelServices& services) {
    live_ = std::make_shared<hoststreaming::LiveSessionServices>();
    live_->displays = displays_;
    live_->keyLayout = keyLayout_;
    live_->sharesClipboard = [settingsStore = settingsStore_] {
        return hostsystem::HostSettings(settingsStore).boolean("shareClipboard", true);
    };
    if (onGnome_) live_->desktop = [] { return hoststreaming::gnomeSessionDesktop(gnomeCallTimeout); };
    // On GNOME on Wayland no X server keeps the displays awake: GNOME's session manager does.
    try {
        live_->awake = hostsystem::LiveDisplayAwake::make(
            io_->get_executor(), onGnome_ ? nullptr : hostsystem::XConnection::open(), sessionBus_);
    } catch (const std::exception& error) {
        log().notice("the displays cannot be kept awake: {}", error.what());
    }
    if (stoppedWhileStarting()) return;
    live_->soundCapture = hostsound::SoundCapture::make(io_->get_executor(), pulse(), soundOutputs());
    live_->sound = std::make_shared<hoststreaming::LiveSessionSound>(
        sound(), live_->soundCapture, hostsound::MacPlaying::live(io_->get_executor(), pulse()));
    if (stoppedWhileStarting()) return;
    // On GNOME the pointer is drawn into the pictures.
    try {
        if (!onGnome_) {
            cursor_ = hoststreaming::SessionHelpers::cursorOf(
                std::make_shared<hostinput::CursorImageReader>(hostsystem::XConnection::open()));
        }
    } catch (const std::exception& error) {
        log().notice("the pointer's picture cannot be read: {}", error.what());
    }
    live_->helpers = std::make_shared<hoststreaming::SessionHelpers>(cursor_, nullptr);
    services.makeSession = [executor = io_->get_executor(), live = live_](
                               std::shared_ptr<transport::wiring::HostConnection> connection,
                               std::optional<transport::DeviceID> device) {
        return hoststreaming::LiveStreamSession::maker(executor, *live)(std::move(connection), std::move(device));
    };
}

void HostProgram::startModel(hostapp::HostModelServices services) {
    model_ = hostapp::HostModel::make(io_->get_executor(), std::move(services),
                                      hostsystem::HostSettings(settingsStore_), true, arguments_);
    {
        std::lock_guard lock(signalledMutex_);
        signalled_ = model_;
        if (earlySignal_) model_->quitSequence().stopSignal(earlySignal_->signal, earlySignal_->deadline);
    }
    updater_.start();

    asio::co_spawn(
        *io_,
        [model = model_, startOver = startOver_]() -> asio::awaitable<void> {
            co_await model->startAfterTheCopyThatOpenedThis();
            if (const auto first = model->state(); startOver && first.phase == hostapp::Phase::failed &&
                                                   first.startFailure &&
                                                   hostsystem::allowsStartingOver(*first.startFailure)) {
                reportOutcome(first);
                log().notice("starting over with no paired devices, as the command line asked");
                co_await model->startOverNow();
            }
            const auto state = model->state();
            reportOutcome(state);
            if (state.phase == hostapp::Phase::ready) co_await offerPairing(model);
        },
        asio::detached);
}

// On a desktop the host shows itself in the tray; on the terminal road it prints what the owner needs.
void HostProgram::startViews() {
    if (xServer_) return;
    // Qt keeps the arguments for the program's life.
    static std::string platform = hostui::qtPlatformFor(hostui::QtPlatformEnvironment::live()).value_or("");
    static char platformOption[] = "-platform";
    static int qtArgc = platform.empty() ? 1 : 3;
    static char* qtArgv[] = {const_cast<char*>(programPath_.c_str()), platformOption, platform.data(),
                             nullptr};
    app_ = std::make_unique<QApplication>(qtArgc, qtArgv);
    log().notice("the windows are shown through Qt's {} platform",
                 QGuiApplication::platformName().toStdString());
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Velmor Host"));
    ui_ = std::make_unique<hostui::HostUI>(model_, io_->get_executor(), liveSystem_,
                                           transport::FilePairedDeviceStore::defaultURL());
    pairingLink_->store(ui_->linkPasteboard());
    // A Wayland program reads the clipboard only while it has the focus: on GNOME the bridge works through the
    // compositor's own session instead.
    std::shared_ptr<hostinput::HostPasteboard> pasteboard;
    if (onGnome_) pasteboard = hostinput::MutterPasteboard::open({gnomeCallTimeout, gnomeCallTimeout});
    if (!pasteboard) pasteboard = std::make_shared<hostui::SystemPasteboard>();
    auto bridge = std::make_shared<hostinput::ClipboardBridge>(pasteboard, live_->sharesClipboard);
    live_->helpers = std::make_shared<hoststreaming::SessionHelpers>(cursor_, bridge);
}

// Display changes reach the current session.
void HostProgram::followDisplayChanges() {
    try {
        if (onGnome_) {
            displayChanges_ = std::make_shared<hoststreaming::MutterDisplayChanges>();
        } else {
            displayChanges_ = std::make_shared<hoststreaming::DisplayChanges>();
        }
    } catch (const std::exception& error) {
        log().notice("display changes cannot be followed: {}", error.what());
    }
    if (displayChanges_) {
        asio::co_spawn(
            *io_,
            [model = model_, stream = displayChanges_->changes()]() mutable -> asio::awaitable<void> {
                while (co_await stream.next()) {
                    if (auto session = model->session()) co_await session->displayDidChange();
                }
            },
            asio::detached);
    }
}

// On the terminal road the model's request to end the program is read here; on a desktop the tray hears
// of it and ends the Qt loop.
void HostProgram::readTerminateRequests() {
    asio::co_spawn(
        *io_,
        [this]() -> asio::awaitable<void> {
            auto requests = model_->uiRequests();
            while (auto request = co_await requests.next()) {
                if (*request == hostapp::UIRequest::terminate || *request == hostapp::UIRequest::replyToTerminate)
                    break;
            }
            co_await support::runBlocking([this] { end(); });
        },
        asio::detached);
}

hostsound::DesktopSound& HostProgram::sound() {
    std::call_once(soundMade_, [this] {
        pulse_ = hostsound::PulseConnection::make();
        soundOutputs_ = hostsound::PulseSoundOutputs::make(pulse_);
        sound_ = hostsound::DesktopSound::live(pulse_, soundOutputs_);
    });
    return *sound_;
}

std::shared_ptr<hostsound::PulseConnection> HostProgram::pulse() {
    sound();
    return pulse_;
}

std::shared_ptr<hostsound::PulseSoundOutputs> HostProgram::soundOutputs() {
    sound();
    return soundOutputs_;
}

void HostProgram::releaseHeldInput(std::chrono::milliseconds within) {
    if (hostinput::HeldInputRegistry::shared().count() == 0) return;
    try {
        if (onGnome_) {
            // Keys and buttons held on a compositor that has gone (a log-out) went with it.
            if (!hostsystem::compositorAnswers()) {
                hostsystem::noteDesktopSessionGone();
                return;
            }
            hoststreaming::releaseHeldInputOnGnome(within);
            return;
        }
        // Keys and buttons held on an X server that has gone (a log-out) went with it.
        if (!hostsystem::xServerAnswers()) {
            hostsystem::noteXServerGone();
            return;
        }
        hostinput::SystemEventPoster poster(hostsystem::XConnection::open(), keyLayout_);
        hostinput::HeldInputRegistry::shared().releaseEverything(poster, within);
    } catch (const std::exception& error) {
        log().error("held input could not be released: {}", error.what());
    }
}

void HostProgram::stopSignalled(int signal, hostapp::StopDeadline::Clock::time_point at) {
    std::lock_guard lock(signalledMutex_);
    if (auto model = signalled_.lock()) {
        model->quitSequence().stopSignal(signal, at);
    } else if (!earlySignal_) {
        earlySignal_ = EarlySignal{signal, at};
    }
}

// What follows the quit is the process's own ending; it gets a guard of its own, armed once.
void HostProgram::guardTheEnding() {
    if (endingGuarded_.exchange(true)) return;
    deadline_->quitFinished(std::chrono::seconds(10));
}

// The quit ends the program once it has finished: the last put-back runs and the loops end.
void HostProgram::end() {
    if (ended_.exchange(true)) return;
    model_->quitSequence().willTerminate();
    guardTheEnding();
    // A session whose end the quit stopped waiting for (its budget ran out) ends while the loops still run:
    // stopped halfway, its steps would be left suspended. Bounded well inside the guard.
    if (!model_->quitSequence().waitForSessionsToEnd(std::chrono::seconds(5)))
        log().warning("the streaming session had not ended when the program ended");
    settingsStore_->flush();
    if (displayChanges_) displayChanges_->stop();
    keyLayout_->stop();
    work_.reset();
    io_->stop();
}

// Work still on the blocking pool (a last keep-awake or D-Bus call) posts its answer to the loop when it
// ends, so it finishes while the loop still exists. The stop deadline guards this wait too.
void HostProgram::afterLoops() {
    for (auto& thread : threads_) thread.join();
    support::BlockingPool::shared().waitUntilIdle();
    {
        std::lock_guard lock(signalledMutex_);
        signalled_.reset();
    }
    log().notice("stopped");
}

void HostProgram::lostDisplay() {
    if (losing_.exchange(true)) {
        for (;;) ::pause();  // the first caller ends the process
    }
    if (!ended_) {
        if (onGnome_) {
            hostsystem::noteDesktopSessionGone();
        } else {
            hostsystem::noteXServerGone();
        }
        log().notice("stopping");
        try {
            // The stop deadline guards this wait.
            support::blockOn(io_->get_executor(),
                             [model = model_]() -> asio::awaitable<void> { co_await model->quitSequence().stop(); });
        } catch (const std::exception& error) {
            log().error("the stop after the desktop went away failed: {}", error.what());
        }
        end();
    }
    if (std::this_thread::get_id() == mainThread_) afterLoops();
    std::fflush(nullptr);
    ::_exit(0);
}

// Qt and Xlib end the process with exit(1) from the GUI thread when the X server goes away (a log-out).
// exit() would destroy what the other threads still use; these handlers, set once the loops run, take the
// host's own stop path instead, which ends the process itself.

// Registered with atexit: an exit() the program did not make.
void HostProgram::stopInsteadOfExit() {
    if (!program || program->endingOnPurpose_) return;
    program->lostDisplay();
}

// Xlib's I/O error handler: the X connection broke.
void HostProgram::xConnectionLost() {
    if (program && program->endingOnPurpose_) {
        // The program has stopped already and only lets go of its windows.
        std::fflush(nullptr);
        ::_exit(0);
    }
    if (program) program->lostDisplay();
}

}  // namespace velmor::hostprogram
