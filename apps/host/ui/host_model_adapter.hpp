#pragma once
// The host model as the popover sees it: its published values and its operations, and its change stream
// read on the model's executor and handed to the watchers.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "apps/host/input/clipboard_bridge.hpp"
#include "apps/host/ui/popover_model.hpp"

namespace velmor::hostapp {
class HostModel;
}
namespace velmor::hostsystem {
class HostSystem;
}

namespace velmor::hostui {

class HostModelAdapter final : public PopoverModel {
  public:
    // `system` reveals files; `devicesFile` is where the paired-devices file lives, when known.
    HostModelAdapter(std::shared_ptr<hostapp::HostModel> model, asio::any_io_executor executor,
                     std::shared_ptr<hostsystem::HostSystem> system = nullptr,
                     std::optional<std::filesystem::path> devicesFile = std::nullopt);
    ~HostModelAdapter() override;

    HostModelState state() const override;
    std::optional<std::string> anywhereWords() const override;
    bool isSetupCheckRunning() const override;
    void watch(std::function<void(Property)> changed) override;

    void setScreen(hostapp::Screen screen) override;
    void startPairing(bool fromGuide) override;
    void stopPairing(std::optional<std::uint64_t> serial) override;
    void copyPairingLink() override;
    void cancelCommandLinePairing(std::uint64_t serial) override;
    void disconnect(const transport::DeviceID& device) override;
    void revoke(const transport::DeviceID& device) override;
    void markDevicesSeen() override;
    void setDisplayLayout(hostsystem::DisplayLayoutChoice layout) override;
    void setKeepsReachable(bool on) override;
    void setOpensAtLogin(bool on) override;
    void setSharesClipboard(bool on) override;
    void setReachesFromAnywhere(bool on) override;
    void runSetupCheck() override;
    void setCheckSetupOpen(bool open) override;
    void setRecordFolder(const std::filesystem::path& folder) override;
    void go(hostapp::SetupStep step) override;
    void request(hostapp::HostPermission permission) override;
    void relaunch() override;
    void perform(hostapp::SetupAction action) override;
    void setupGuideClosed() override;
    void refreshSystemState() override;
    void answerTypedPairing(bool pair, hostpairing::WindowID question) override;
    void startOver() override;
    std::optional<std::filesystem::path> devicesFile() const override { return devicesFile_; }
    void showInFiles(const std::filesystem::path& file) override;
    void quit(std::chrono::milliseconds inputReleaseLimit) override;
    void popoverShown(bool shown) override;

    // Where "Copy link" puts the shown offer's link (called on the GUI thread); none: copying does nothing.
    void setLinkPasteboard(std::shared_ptr<hostinput::PairingLinkPasteboard> pasteboard) {
        linkPasteboard_ = std::move(pasteboard);
    }
    const std::shared_ptr<hostinput::PairingLinkPasteboard>& linkPasteboard() const { return linkPasteboard_; }

  private:
    struct Watchers;
    std::shared_ptr<hostapp::HostModel> model_;
    asio::any_io_executor executor_;
    std::shared_ptr<hostsystem::HostSystem> system_;
    std::optional<std::filesystem::path> devicesFile_;
    std::shared_ptr<Watchers> watchers_;
    std::shared_ptr<hostinput::PairingLinkPasteboard> linkPasteboard_;
};

}  // namespace velmor::hostui
