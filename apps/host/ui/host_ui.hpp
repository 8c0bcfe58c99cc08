#pragma once
// The host program's face on the desktop: the tray icon with its popover, the licences window, the setup
// guide, Check Setup, and the desktop session's quit request, over the live host model. Made on the GUI
// thread once a QApplication exists; the model's requests to the views (open the popover or the guide,
// beep) are carried out there.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "apps/host/app/host_model_state.hpp"
#include "apps/host/ui/check_setup_window.hpp"
#include "apps/host/ui/host_model_adapter.hpp"
#include "apps/host/ui/licences.hpp"
#include "apps/host/ui/popover.hpp"
#include "apps/host/ui/setup_window.hpp"

namespace velmor::hostui {

class HostUI {
  public:
    HostUI(std::shared_ptr<hostapp::HostModel> model, asio::any_io_executor executor,
           std::shared_ptr<hostsystem::HostSystem> system, std::optional<std::filesystem::path> devicesFile);
    ~HostUI();
    HostUI(const HostUI&) = delete;
    HostUI& operator=(const HostUI&) = delete;

    HostTray& tray() { return *tray_; }
    SetupWindow& setupGuide() { return setupGuide_; }
    CheckSetupWindow& checkSetup() { return checkSetup_; }
    // Where the popover copies a pairing link (GUI thread only).
    std::shared_ptr<hostinput::PairingLinkPasteboard> linkPasteboard() const {
        return adapter_.pairing().linkPasteboard();
    }

  private:
    void handle(hostapp::UIRequest request);

    HostModelAdapter adapter_;
    PackageManagerUpdates updater_;
    LicencesWindow licences_;
    SetupWindow setupGuide_;
    CheckSetupWindow checkSetup_;
    std::unique_ptr<HostTray> tray_;
    struct Guard;
    std::shared_ptr<Guard> guard_;
};

// Puts the program's icon where the desktop looks for the icon "velmor-host" of this user
// (<data home>/icons/hicolor/128x128/apps), so that notifications and menus show it; a file with the same
// picture is left alone.
void installAppIcon(const std::filesystem::path& dataHome);
// The same under the data home ($XDG_DATA_HOME, else ~/.local/share).
void installAppIcon();

}  // namespace velmor::hostui
