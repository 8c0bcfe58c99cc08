#pragma once
// The host model as the popover sees it: its published values and its operations, and its change stream
// read on the model's executor and handed to the watchers.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "apps/host/app/anywhere_words.hpp"
#include "apps/host/app/host_model.hpp"
#include "apps/host/input/clipboard_bridge.hpp"
#include "apps/host/ui/popover_model.hpp"

namespace velmor::hostui {

class HostModelAdapter final : public PopoverModel {
  public:
    // `system` reveals files; `devicesFile` is where the paired-devices file lives, when known.
    HostModelAdapter(std::shared_ptr<hostapp::HostModel> model, asio::any_io_executor executor,
                     std::shared_ptr<hostsystem::HostSystem> system = nullptr,
                     std::optional<std::filesystem::path> devicesFile = std::nullopt);
    ~HostModelAdapter() override;

    HostModelState state() const override { return model_->state(); }
    std::optional<std::string> anywhereWords() const override {
        return hostapp::AnywhereWords::status(model_->state().anywhere);
    }
    bool isSetupCheckRunning() const override { return model_->state().setupCheck.isRunning; }
    void watch(std::function<void(Property)> changed) override;

    void setScreen(hostapp::Screen screen) override { model_->setScreen(screen); }
    void startPairing(bool fromGuide) override;
    void stopPairing(std::optional<std::uint64_t> serial) override;
    void copyPairingLink() override;
    void cancelCommandLinePairing(std::uint64_t serial) override;
    void disconnect(const transport::DeviceID& device) override { model_->disconnect(device); }
    void revoke(const transport::DeviceID& device) override { model_->revoke(device); }
    void markDevicesSeen() override;
    void setDisplayLayout(hostsystem::DisplayLayoutChoice layout) override {
        model_->setDisplayLayout(layout);
    }
    void setKeepsReachable(bool on) override { model_->setKeepsReachable(on); }
    void setOpensAtLogin(bool on) override { model_->setOpensAtLogin(on); }
    void setSharesClipboard(bool on) override { model_->setSharesClipboard(on); }
    void setReachesFromAnywhere(bool on) override { model_->setReachesFromAnywhere(on); }
    void runSetupCheck() override { model_->runSetupCheck(); }
    void setCheckSetupOpen(bool open) override { model_->setCheckSetupOpen(open); }
    void setRecordFolder(const std::filesystem::path& folder) override { model_->setRecordFolder(folder); }
    void go(hostapp::SetupStep step) override { model_->goTo(step); }
    void request(hostapp::HostPermission permission) override { model_->request(permission); }
    void relaunch() override;
    void perform(hostapp::SetupAction action) override { model_->perform(action); }
    void setupGuideClosed() override { model_->setupGuideClosed(); }
    void refreshSystemState() override { model_->refreshSystemState(); }
    void answerTypedPairing(bool pair, hostpairing::WindowID question) override {
        model_->answerTypedPairing(pair, question);
    }
    void startOver() override { model_->startOver(); }
    std::optional<std::filesystem::path> devicesFile() const override { return devicesFile_; }
    void showInFiles(const std::filesystem::path& file) override {
        if (system_) system_->showInFiles(file);
    }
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
