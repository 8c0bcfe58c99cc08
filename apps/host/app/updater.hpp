#pragma once
// Updates of the host. The host is installed from a package, so it never replaces its own files: a program
// rewriting files a package manager owns breaks the next upgrade. The updater only says so: start() logs
// once where updates come from, a check on request logs that checks are off and asks for the alert sound,
// and no update is ever waiting.
#include <functional>
#include <mutex>

#include "kit/support/log.hpp"

namespace velmor::hostapp {

// What the tray popover reads to show an update row; nothing in this build sets it.
class UpdateReminders {
  public:
    bool isUpdateWaiting() const { return false; }
};

class Updater {
  public:

    // `alert` plays the desktop's alert sound (the UI gives it); none: nothing is played.
    explicit Updater(std::function<void()> alert = {});

    // Whether this build can update itself: never.
    bool isUsable() const { return false; }
    const UpdateReminders& reminders() const { return reminders_; }

    // Once, when the program starts.
    void start();
    // The popover's "Check for updates…" row.
    void checkForUpdates();
    void setAlert(std::function<void()> alert);

  private:
    UpdateReminders reminders_;
    support::Logger log_{"com.dalvon.velmor.host", "updates"};
    std::mutex mutex_;
    std::function<void()> alert_;
    bool started_ = false;
};

}  // namespace velmor::hostapp
