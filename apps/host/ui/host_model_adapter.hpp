/*
 * Splits the popover's view of the host into three faces, for pairing, reach from anywhere and
 * settings, and an adapter that owns them and adds state, watching and the operations on devices
 * and the process. The adapter hands its own model pointer to each face, so all four act on the
 * same model. The faces are returned by reference and must not be used after the adapter is gone.
 * Beyond the pointers to what it works with, the adapter keeps only the devices file path and the
 * list of watchers.
 */
#pragma once
// The host model as the popover sees it: its published values and its operations, and its change stream
// read on the model's executor and handed to the watchers.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "apps/host/input/clipboard_bridge.hpp"
#include "apps/host/ui/popover_model.hpp"

namespace velmor::hostapp {
// Declared only, since a shared pointer can hold an incomplete type; users of this header do not
// pull in the model's own headers.
class HostModel;
}
namespace velmor::hostsystem {
class HostSystem;
}

namespace velmor::hostui {

// The model's pairing; "Copy link" puts the shown offer's link on the link pasteboard, when there is one.
class HostPairingFace final : public PairingFace {
  public:
    // The model must not be null: the methods use it without a check.
    explicit HostPairingFace(std::shared_ptr<hostapp::HostModel> model) : model_(std::move(model)) {}
    void startPairing(bool fromGuide) override;
    void stopPairing(std::optional<std::uint64_t> serial) override;
    void copyPairingLink() override;
    void cancelCommandLinePairing(std::uint64_t serial) override;
    void answerTypedPairing(bool pair, hostpairing::WindowID question) override;
    void markDevicesSeen() override;
    void popoverShown(bool shown) override;

    // Where "Copy link" puts the shown offer's link (called on the GUI thread); none: copying does nothing.
    void setLinkPasteboard(std::shared_ptr<hostinput::PairingLinkPasteboard> pasteboard) {
        // Replaces any earlier pasteboard; passing null turns copying off again.
        linkPasteboard_ = std::move(pasteboard);
    }
    const std::shared_ptr<hostinput::PairingLinkPasteboard>& linkPasteboard() const { return linkPasteboard_; }

  private:
    std::shared_ptr<hostapp::HostModel> model_;
    // Null until setLinkPasteboard is called, so copyPairingLink tests it first.
    std::shared_ptr<hostinput::PairingLinkPasteboard> linkPasteboard_;
};

class HostAnywhereFace final : public AnywhereFace {
  public:
    explicit HostAnywhereFace(std::shared_ptr<hostapp::HostModel> model) : model_(std::move(model)) {}
    std::optional<std::string> anywhereWords() const override;
    void setReachesFromAnywhere(bool on) override;
    void setRecordFolder(const std::filesystem::path& folder) override;

  private:
    std::shared_ptr<hostapp::HostModel> model_;
};

// Covers both the settings and the setup guide, which the model keeps behind one object; only
// isSetupCheckRunning reads the published state instead.
class HostSettingsFace final : public SettingsFace {
  public:
    explicit HostSettingsFace(std::shared_ptr<hostapp::HostModel> model) : model_(std::move(model)) {}
    void setScreen(hostapp::Screen screen) override;
    void setDisplayLayout(hostsystem::DisplayLayoutChoice layout) override;
    void setKeepsReachable(bool on) override;
    void setOpensAtLogin(bool on) override;
    void setSharesClipboard(bool on) override;
    bool isSetupCheckRunning() const override;
    void runSetupCheck() override;
    void setCheckSetupOpen(bool open) override;
    void go(hostapp::SetupStep step) override;
    void request(hostapp::HostPermission permission) override;
    void perform(hostapp::SetupAction action) override;
    void setupGuideClosed() override;
    void refreshSystemState() override;

  private:
    std::shared_ptr<hostapp::HostModel> model_;
};

class HostModelAdapter final : public PopoverModel {
  public:
    // `system` reveals files; `devicesFile` is where the paired-devices file lives, when known.
    HostModelAdapter(std::shared_ptr<hostapp::HostModel> model, asio::any_io_executor executor,
                     std::shared_ptr<hostsystem::HostSystem> system = nullptr,
                     std::optional<std::filesystem::path> devicesFile = std::nullopt);
    // Empties the watcher list under its lock; it does not wait for the reading coroutine to end.
    ~HostModelAdapter() override;

    // A snapshot by value. Two calls can give different states, so take one and read related
    // values from it.
    HostModelState state() const override;
    // The callback runs on the executor given to the constructor, not on the thread that calls
    // this; one that touches widgets has to pass the work to the GUI thread.
    void watch(std::function<void(Property)> changed) override;
    // Returns the concrete type where the base promises only PairingFace, so whoever holds the
    // adapter itself can reach setLinkPasteboard without a cast.
    HostPairingFace& pairing() override { return pairing_; }
    const HostPairingFace& pairing() const { return pairing_; }
    AnywhereFace& anywhere() override { return anywhere_; }
    SettingsFace& settings() override { return settings_; }

    void disconnect(const transport::DeviceID& device) override;
    void revoke(const transport::DeviceID& device) override;
    void startOver() override;
    // Gives back the constructor's path as it was, without looking whether the file exists.
    std::optional<std::filesystem::path> devicesFile() const override { return devicesFile_; }
    void showInFiles(const std::filesystem::path& file) override;
    void relaunch() override;
    void quit(std::chrono::milliseconds inputReleaseLimit) override;

  private:
    // Defined in the source file, which keeps the lock and the list out of this header.
    struct Watchers;
    // Has to stay above the three faces: members are initialised in declaration order, and the
    // faces copy this pointer after the constructor's argument has been moved into it.
    std::shared_ptr<hostapp::HostModel> model_;
    asio::any_io_executor executor_;
    std::shared_ptr<hostsystem::HostSystem> system_;
    std::optional<std::filesystem::path> devicesFile_;
    // Shared so that the reading coroutine can hold a weak pointer to it and notice when the
    // adapter has gone.
    std::shared_ptr<Watchers> watchers_;
    HostPairingFace pairing_;
    HostAnywhereFace anywhere_;
    HostSettingsFace settings_;
};

}  // namespace velmor::hostui
