#pragma once
// What the tray popover and the windows read of the host model and the operations they call on it, the
// features' operations each on a face of their own. The host model satisfies it through HostModelAdapter;
// tests give the views a fake with the same surface.
// Views run on the Qt GUI thread; ModelBridge brings the model's change notices there.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QObject>

#include "apps/host/app/host_model_state.hpp"

namespace velmor::hostui {

using hostapp::HostModelState;
using hostapp::Property;

// Pairing as the views drive it: the offer, the command-line link, the typed-code question and the marks
// of new devices.
class PairingFace {
  public:
    virtual ~PairingFace() = default;
    virtual void startPairing(bool fromGuide) = 0;
    // Leaves pairing: ends the typed-code window and the offer with this serial (the one the view showed;
    // a newer offer stays), and returns to the main screen. No serial: no offer was on screen.
    virtual void stopPairing(std::optional<std::uint64_t> serial) = 0;
    virtual void copyPairingLink() = 0;
    virtual void cancelCommandLinePairing(std::uint64_t serial) = 0;
    // The owner's answer to the typed-code question with this id (an answer to a replaced one is dropped).
    virtual void answerTypedPairing(bool pair, hostpairing::WindowID question) = 0;
    // The owner has looked at the paired devices: the new marks go.
    virtual void markDevicesSeen() = 0;
    // The popover came on screen or left it.
    virtual void popoverShown(bool shown) = 0;
};

// Reach from anywhere as the views drive it.
class AnywhereFace {
  public:
    virtual ~AnywhereFace() = default;
    // The status words shown under its switch; none when there is nothing to say.
    virtual std::optional<std::string> anywhereWords() const = 0;
    virtual void setReachesFromAnywhere(bool on) = 0;
    // The owner chose the folder the reachable-computer record is kept in.
    virtual void setRecordFolder(const std::filesystem::path& folder) = 0;
};

// The owner's settings, the setup guide and Check Setup as the views drive them.
class SettingsFace {
  public:
    virtual ~SettingsFace() = default;
    virtual void setScreen(hostapp::Screen screen) = 0;
    virtual void setDisplayLayout(hostsystem::DisplayLayoutChoice layout) = 0;
    virtual void setKeepsReachable(bool on) = 0;
    virtual void setOpensAtLogin(bool on) = 0;
    virtual void setSharesClipboard(bool on) = 0;
    // Whether a Check Setup run is under way.
    virtual bool isSetupCheckRunning() const = 0;
    virtual void runSetupCheck() = 0;
    // The Check Setup window opened or closed (switching reach on runs the checks again while it is open).
    virtual void setCheckSetupOpen(bool open) = 0;
    virtual void go(hostapp::SetupStep step) = 0;
    virtual void request(hostapp::HostPermission permission) = 0;
    // What a setup guide button carries out; `finish` asks for the guide's window to close.
    virtual void perform(hostapp::SetupAction action) = 0;
    // The owner closed the setup guide: it counts as seen, starts at its first step next time, and an offer
    // it made ends.
    virtual void setupGuideClosed() = 0;
    // Reads the clock, the permissions and the login item again.
    virtual void refreshSystemState() = 0;
};

class PopoverModel {
  public:
    virtual ~PopoverModel() = default;

    // A copy of every published value; any thread.
    virtual HostModelState state() const = 0;
    // Calls `changed` after each published change, from any thread, until the model goes.
    virtual void watch(std::function<void(Property)> changed) = 0;
    // The model's features as the views drive them.
    virtual PairingFace& pairing() = 0;
    virtual AnywhereFace& anywhere() = 0;
    virtual SettingsFace& settings() = 0;

    virtual void disconnect(const transport::DeviceID& device) = 0;
    virtual void revoke(const transport::DeviceID& device) = 0;
    // Sets the unreadable paired-devices file aside and starts again (only after a start failure that
    // allows it).
    virtual void startOver() = 0;
    // Where the paired-devices file lives; none when that cannot be known.
    virtual std::optional<std::filesystem::path> devicesFile() const = 0;
    // Opens the file manager at a file (or its folder when the file is gone).
    virtual void showInFiles(const std::filesystem::path& file) = 0;
    virtual void relaunch() = 0;
    // The orderly quit, waiting at most this long for held input to be released.
    virtual void quit(std::chrono::milliseconds inputReleaseLimit) = 0;
};

// The software updater as the popover sees it.
class UpdaterView {
  public:
    virtual ~UpdaterView() = default;
    virtual bool isUsable() const = 0;
    virtual bool isUpdateWaiting() const = 0;
    virtual void checkForUpdates() = 0;
};

// Updates come from the package manager: there is nothing to check from here.
class PackageManagerUpdates final : public UpdaterView {
  public:
    bool isUsable() const override { return false; }
    bool isUpdateWaiting() const override { return false; }
    void checkForUpdates() override {}
};

// The windows the popover opens that belong to other parts of the host program.
struct WindowOpeners {
    // The setup guide: whether its window is open, and showing it.
    std::function<bool()> isSetupGuideOpen = [] { return false; };
    std::function<void()> showSetupGuide = [] {};
    std::function<void()> showCheckSetup = [] {};
    std::function<void()> showLicences = [] {};
};

// The clock and timers of the views, injectable so that tests run without waiting.
struct ViewClock {
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    // Runs `work` once after `delay` on the GUI thread, unless `context` is gone by then.
    std::function<void(std::chrono::milliseconds delay, QObject* context, std::function<void()> work)> after;

    static ViewClock live();
};

// Turns the model's change notices (any thread) into one queued `changed` signal on the GUI thread;
// notices that come while one is queued are folded into it.
class ModelBridge : public QObject {
    Q_OBJECT
  public:
    explicit ModelBridge(PopoverModel& model, QObject* parent = nullptr);
    ~ModelBridge() override;

  Q_SIGNALS:
    void changed();

  private:
    struct Shared {
        std::mutex mutex;
        ModelBridge* receiver = nullptr;
        std::atomic<bool> queued{false};
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace velmor::hostui
