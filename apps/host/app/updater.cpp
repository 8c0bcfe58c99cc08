/*
 * One mutex guards the started flag and the replaceable alert callback; it is held just to read or
 * change them, not while logging or running the callback.
 */
#include "apps/host/app/updater.hpp"

namespace velmor::hostapp {

Updater::Updater(std::function<void()> alert) : alert_(std::move(alert)) {}

void Updater::start() {
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
    }
    log_.notice("updates come from the package manager; this program does not update itself");
}

void Updater::checkForUpdates() {
    log_.notice("update checks are off in this build");
    std::function<void()> alert;
    {
        // Copied out so an alert that calls setAlert() cannot deadlock on this non-recursive
        // mutex.
        std::lock_guard lock(mutex_);
        alert = alert_;
    }
    if (alert) alert();
}

void Updater::setAlert(std::function<void()> alert) {
    std::lock_guard lock(mutex_);
    alert_ = std::move(alert);
}

}  // namespace velmor::hostapp
