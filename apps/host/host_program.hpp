#pragma once
// The host program's composition root: it makes the live platform pieces in the order start-up needs them,
// wires them into the host model and the views, runs the loops and stops them. It owns what the program
// shares among its parts: the event loop, the buses, the settings, the sound service and its sound server
// connection, the keyboard layout, the updater and the stop deadline.
//
// One program is made per process and never destroyed: the stop deadline's thread, the exit handler and
// Xlib's error handler reach it until the process has ended, and threads still read the sound service
// and the keyboard layout while exit() runs.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "apps/host/app/host_model.hpp"
#include "apps/host/app/stop_deadline.hpp"
#include "apps/host/app/updater.hpp"
#include "apps/host/streaming/session_helpers.hpp"
#include "kit/support/owned_thread.hpp"

class QApplication;

namespace velmor::hostsystem {
class DBusConnection;
class FileSettingsStore;
class LiveHostSystem;
class PrivateXServer;
}  // namespace velmor::hostsystem
namespace velmor::hostdisplay {
class VirtualDisplayController;
}
namespace velmor::hostinput {
class KeyLayout;
class PairingLinkPasteboard;
}  // namespace velmor::hostinput
namespace velmor::hostsound {
class DesktopSound;
class PulseConnection;
class PulseSoundOutputs;
}  // namespace velmor::hostsound
namespace velmor::hoststreaming {
class DisplayChangeWatching;
struct LiveSessionServices;
}  // namespace velmor::hoststreaming
namespace velmor::hostui {
class HostUI;
}

namespace velmor::hostprogram {

class HostProgram {
  public:
    // `programPath` is argv[0]; `arguments` the rest of the command line, already read as a run.
    // Made once; see above.
    static HostProgram& make(const char* programPath, std::vector<std::string> arguments, bool startOver);

    // Runs the host until it has stopped; the process's exit status.
    int run();
    // Called once the process-wide pools have been joined, the last work of the program's own: the guard
    // over the process's ending is lifted, as only the C runtime's exit is left.
    void processEnded();

  private:
    HostProgram(const char* programPath, std::vector<std::string> arguments, bool startOver);
    HostProgram(const HostProgram&) = delete;
    HostProgram& operator=(const HostProgram&) = delete;

    // Start-up, in this order; each answers an exit status when the program cannot go on.
    std::optional<int> refuseOtherWaylandAndTakeTheLock();
    std::optional<int> startPrivateXServerIfNeeded();
    void startRestoreWatchdog();
    std::optional<int> openPlatform();
    void armStopDeadline();
    hostapp::HostModelServices modelServices();
    void makeSessionServices(hostapp::HostModelServices& services);
    void startModel(hostapp::HostModelServices services);
    void startViews();
    void followDisplayChanges();
    void readTerminateRequests();
    // Whether a stop signal came before the model was made; the program then ends without starting it. Asked
    // after each step of start-up that waits for another program.
    bool stoppedWhileStarting();
    int endBeforeStarting();

    // The sound service, made on first use over the program's sound server connection.
    hostsound::DesktopSound& sound();
    std::shared_ptr<hostsound::PulseConnection> pulse();
    std::shared_ptr<hostsound::PulseSoundOutputs> soundOutputs();
    // Lets go of every key and button a device still holds, through a poster of its own on this desktop.
    void releaseHeldInput(std::chrono::milliseconds within);

    // A stop signal, from the stop deadline's thread: to the model, or kept until the model exists.
    void stopSignalled(int signal, hostapp::StopDeadline::Clock::time_point at);
    // The quit has finished: the last put-back runs and the loops end (once).
    void end();
    // The quit has finished, or the program ends without one: its deadlines give way to one guard for the
    // process's own ending (armed once).
    void guardTheEnding();
    // After the loops have ended: the threads are joined and the blocking pool has gone idle.
    void afterLoops();
    // What the program made as it started is let go of once it has stopped, the last made first; the
    // sound service, the keyboard layout and the stop deadline stay to the process's end.
    void letGo();
    // The X server went away: stop through the host's own path and end the process.
    [[noreturn]] void lostDisplay();
    static void stopInsteadOfExit();
    static void xConnectionLost();

    const std::string programPath_;
    const std::vector<std::string> arguments_;
    const bool startOver_;
    // A GNOME on Wayland session: the compositor gives the device its display, there is no X server.
    bool onGnome_ = false;
    sigset_t stops_{};

    std::unique_ptr<hostsystem::PrivateXServer> xServer_;
    // Made once the restore watchdog is forked, so that the helper holds none of its descriptors.
    std::unique_ptr<asio::io_context> io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::shared_ptr<hostsystem::DBusConnection> systemBus_;
    std::shared_ptr<hostsystem::DBusConnection> sessionBus_;
    std::shared_ptr<hostsystem::FileSettingsStore> settingsStore_;
    std::shared_ptr<hostdisplay::VirtualDisplayController> displays_;
    std::shared_ptr<hostsystem::LiveHostSystem> liveSystem_;
    std::shared_ptr<hostinput::KeyLayout> keyLayout_;
    hostapp::Updater updater_;

    std::once_flag soundMade_;
    std::shared_ptr<hostsound::PulseConnection> pulse_;
    std::shared_ptr<hostsound::PulseSoundOutputs> soundOutputs_;
    std::unique_ptr<hostsound::DesktopSound> sound_;

    std::unique_ptr<hostapp::StopDeadline> deadline_;
    // The model a stop signal goes to, while there is one. A signal that comes before the model exists
    // is kept here: start-up then ends before making one, or hands it to the model as it is made.
    std::mutex signalledMutex_;
    std::weak_ptr<hostapp::HostModel> signalled_;
    struct EarlySignal {
        int signal;
        hostapp::StopDeadline::Clock::time_point deadline;
    };
    std::optional<EarlySignal> earlySignal_;

    // Pairing links the popover copied; taking one back goes to the GUI thread.
    std::shared_ptr<std::atomic<std::shared_ptr<hostinput::PairingLinkPasteboard>>> pairingLink_;
    std::shared_ptr<hoststreaming::LiveSessionServices> live_;
    hoststreaming::SessionHelpers::Cursor cursor_;
    std::shared_ptr<hostapp::HostModel> model_;
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<hostui::HostUI> ui_;
    std::shared_ptr<hoststreaming::DisplayChangeWatching> displayChanges_;

    std::atomic<bool> ended_{false};
    std::atomic<bool> endingGuarded_{false};
    std::atomic<bool> losing_{false};
    // Set once the program ends on purpose; until then an exit() it did not make stops through its path.
    std::atomic<bool> endingOnPurpose_{false};
    std::vector<support::OwnedThread> threads_;
    std::thread::id mainThread_;
};

}  // namespace velmor::hostprogram
