#pragma once
// The owner's settings, the setup guide and Check Setup as the host model keeps them: the switches of the
// popover (keep reachable, open at login, share the clipboard, the display layout, the screen shown), the
// guide's steps and answers, the readings of this computer the guide shows (the clock, the desktop's
// access, the login item), the keep-awake hold, and Check Setup's runs. A part of the model: it runs on the
// model's strand and publishes into the model's state. Every operation for the views returns at once.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "apps/host/app/host_model_state.hpp"
#include "apps/host/app/host_setup_check_sources.hpp"
#include "apps/host/app/model_core.hpp"
#include "apps/host/app/setup_check_state.hpp"
#include "apps/host/app/stream_session_handle.hpp"
#include "apps/host/system/network/host_addresses.hpp"
#include "apps/host/system/session/host_system.hpp"
#include "apps/host/system/storage/host_settings.hpp"
#include "kit/support/log.hpp"
#include "kit/support/one_shot.hpp"

namespace velmor::hostapp {

class AnywhereFlow;
class PairingFlow;

class SettingsAndGuide {
  public:
    // What the settings and the guide work with: this computer's readings, the stored settings and what
    // Check Setup asks beyond the model's own state.
    struct Services {
        std::shared_ptr<hostsystem::HostSystem> system;
        std::shared_ptr<hostsystem::LoginItem> loginItem;
        std::function<HostPermissions()> permissions;
        std::function<std::chrono::system_clock::time_point()> wallClock;
        // Removes a kept virtual display (of one device, or every one).
        std::function<asio::awaitable<void>(std::optional<std::string> device)> removeKeptDisplay;
        SetupCheckHost setupCheck;
        SetupCheckClock setupCheckClock;
        // Whether this model starts a server (one that does not runs no Check Setup), and the program's
        // arguments (quit and reopen may ask for the guide again).
        bool startsServer = true;
        std::vector<std::string> arguments;
    };
    // What the settings and the guide ask of the rest of the model.
    struct Model {
        // The streaming session now; none without one.
        std::function<std::shared_ptr<StreamSessionHandle>()> session;
        // Quit and reopen (the guide's button after a permission change).
        std::function<void()> relaunch;
    };

    SettingsAndGuide(ModelCore& core, Services services, hostsystem::HostSettings settings, Model model,
                     AnywhereFlow& anywhere, PairingFlow& pairing);
    SettingsAndGuide(const SettingsAndGuide&) = delete;
    SettingsAndGuide& operator=(const SettingsAndGuide&) = delete;

    void setKeepsReachable(bool on);
    void setOpensAtLogin(bool on);
    void setSharesClipboard(bool on);
    void setDisplayLayout(hostsystem::DisplayLayoutChoice layout);
    void setScreen(Screen screen);
    // Starts a Check Setup run (superseding one under way) and returns at once; nothing in a model that
    // serves nothing. Its rows show in the published `setupCheck`.
    void runSetupCheck();
    // The Check Setup window came on screen (true) or closed (false). While it is open, switching reach from
    // anywhere on runs Check Setup again once the controller has answered.
    void setCheckSetupOpen(bool open);
    // Moves the setup guide to a step (the popover's "Setup guide" row starts it at the first).
    void goTo(SetupStep step);
    void perform(SetupAction action);
    void setupGuideClosed();
    void request(HostPermission permission);
    // Reads the clock, the permissions and the login item again (the setup guide asks every second).
    void refreshSystemState();

    // For the model, on the strand.
    void readSystemState();
    // Start-up has finished: the guide opens when the owner has not been through it.
    void openSetupGuideIfNeeded();
    // Takes or lets go of the keep-awake hold; whether the system did.
    asio::awaitable<bool> keepAwake(bool on);
    // Check Setup hears of a switch-off of reach from anywhere before the controller does.
    void switchTurnedOff();
    // Runs Check Setup again when its window is open.
    void checkSetupIfOpen();

  private:
    void go(SetupStep step);
    std::shared_ptr<SetupCheckSources> setupCheckSources();
    template <typename T, typename Field>
    void write(Property property, Field HostModelState::*field, T value) {
        core_.published().write(property, field, std::move(value));
    }

    ModelCore& core_;
    Services services_;
    hostsystem::HostSettings settings_;
    Model model_;
    AnywhereFlow& anywhere_;
    PairingFlow& pairing_;
    support::Logger log_{"com.dalvon.velmor.host", "connections"};

    std::deque<std::shared_ptr<support::OneShot<bool>>> keepAwakeTurns_;
    bool holdsKeepAwake_ = false;  // the keep-awake hold is taken
    std::shared_ptr<SetupCheckState> setupCheck_;
    bool checkSetupIsOpen_ = false;
};

}  // namespace velmor::hostapp
