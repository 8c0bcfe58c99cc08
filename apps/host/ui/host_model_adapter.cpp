/*
 * Forwards the popover's calls to the host model and passes the model's changes on to registered
 * callbacks. The constructor starts a coroutine that waits on the change stream; for each change
 * it copies the callback list under the mutex, then calls the copies with the mutex released. The
 * coroutine knows the list only through a weak pointer, so it does not depend on the adapter
 * staying alive. State is not cached here: each read asks the model again.
 */
#include "apps/host/ui/host_model_adapter.hpp"

#include "apps/host/app/anywhere_words.hpp"
#include "apps/host/app/host_model.hpp"
#include "apps/host/app/settings_and_guide.hpp"
#include "apps/host/system/session/host_system.hpp"

#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace velmor::hostui {

// The watchers of the one change stream; the reader goes on until the model finishes the stream.
struct HostModelAdapter::Watchers {
    // Guards `callbacks`, which watch() and the destructor change while the reader may be copying
    // it on the executor.
    std::mutex mutex;
    std::vector<std::function<void(Property)>> callbacks;
};

HostModelAdapter::HostModelAdapter(std::shared_ptr<hostapp::HostModel> model, asio::any_io_executor executor,
                                   std::shared_ptr<hostsystem::HostSystem> system,
                                   std::optional<std::filesystem::path> devicesFile)
    : model_(std::move(model)),
      executor_(std::move(executor)),
      system_(std::move(system)),
      devicesFile_(std::move(devicesFile)),
      watchers_(std::make_shared<Watchers>()),
      pairing_(model_),
      anywhere_(model_),
      settings_(model_) {
    // The coroutine can outlive the adapter, so it captures this weak pointer and not `this`.
    std::weak_ptr<Watchers> weak = watchers_;
    // The stream is obtained in the capture, while the constructor runs, and not later when the
    // executor first gets to the coroutine. co_spawn keeps the lambda and its captures alive as
    // long as the coroutine runs.
    asio::co_spawn(
        executor_,
        [changes = model_->changes(), weak]() mutable -> asio::awaitable<void> {
            while (auto property = co_await changes.next()) {
                auto watchers = weak.lock();
                // Checked only when a change arrives, so after the adapter is gone the coroutine
                // stays suspended until the next change or the end of the stream.
                if (!watchers) co_return;
                std::vector<std::function<void(Property)>> callbacks;
                {
                    std::lock_guard lock(watchers->mutex);
                    callbacks = watchers->callbacks;
                }
                // Called in the order of registration and without the lock, so a callback may
                // itself call watch() without a deadlock; the callback it adds first hears the
                // following change.
                for (auto& callback : callbacks) callback(*property);
            }
        },
        asio::detached);
}

HostModelAdapter::~HostModelAdapter() {
    std::lock_guard lock(watchers_->mutex);
    // Dropping the pointer alone would not be enough: the reader may just have locked its weak
    // pointer and not yet copied the list. Clearing it makes that copy empty.
    watchers_->callbacks.clear();
}

// Earlier changes are not replayed, so a new watcher reads state() for the current values. A
// callback stays registered until the adapter is destroyed.
void HostModelAdapter::watch(std::function<void(Property)> changed) {
    std::lock_guard lock(watchers_->mutex);
    watchers_->callbacks.push_back(std::move(changed));
}

void HostPairingFace::startPairing(bool fromGuide) { model_->pairing().startPairing(fromGuide); }
void HostPairingFace::stopPairing(std::optional<std::uint64_t> serial) { model_->pairing().stopPairing(serial); }
void HostPairingFace::cancelCommandLinePairing(std::uint64_t serial) {
    model_->pairing().cancelCommandLinePairing(serial);
}
void HostPairingFace::popoverShown(bool shown) { model_->pairing().setPopoverShown(shown); }
void HostPairingFace::markDevicesSeen() { model_->pairing().markDevicesSeen(); }

// Copying the link comes with its own part of the host; until then it does nothing.
void HostPairingFace::copyPairingLink() {
    if (!linkPasteboard_) return;
    // The offer is copied out of the temporary state, so its link outlives that state during the
    // copy. With no offer on show, the pasteboard keeps what it had.
    if (const auto offer = model_->state().pairing) linkPasteboard_->copy(offer->link);
}
void HostModelAdapter::relaunch() { model_->quitSequence().relaunch(); }
void HostModelAdapter::quit(std::chrono::milliseconds inputReleaseLimit) {
    model_->quitSequence().quit(inputReleaseLimit);
}

HostModelState HostModelAdapter::state() const {
    return model_->state();
}

std::optional<std::string> HostAnywhereFace::anywhereWords() const {
    // Worked out from the model's current state at each call, so the words need no refresh of
    // their own.
    return hostapp::AnywhereWords::status(model_->state().anywhere);
}

bool HostSettingsFace::isSetupCheckRunning() const {
    return model_->state().setupCheck.isRunning;
}

void HostSettingsFace::setScreen(hostapp::Screen screen) {
    model_->settingsAndGuide().setScreen(screen);
}

void HostModelAdapter::disconnect(const transport::DeviceID& device) {
    model_->disconnect(device);
}

void HostModelAdapter::revoke(const transport::DeviceID& device) {
    model_->revoke(device);
}

void HostSettingsFace::setDisplayLayout(hostsystem::DisplayLayoutChoice layout) {
    model_->settingsAndGuide().setDisplayLayout(layout);
}

void HostSettingsFace::setKeepsReachable(bool on) {
    model_->settingsAndGuide().setKeepsReachable(on);
}

void HostSettingsFace::setOpensAtLogin(bool on) {
    model_->settingsAndGuide().setOpensAtLogin(on);
}

void HostSettingsFace::setSharesClipboard(bool on) {
    model_->settingsAndGuide().setSharesClipboard(on);
}

void HostAnywhereFace::setReachesFromAnywhere(bool on) {
    model_->anywhere().setReachesFromAnywhere(on);
}

void HostSettingsFace::runSetupCheck() {
    model_->settingsAndGuide().runSetupCheck();
}

void HostSettingsFace::setCheckSetupOpen(bool open) {
    model_->settingsAndGuide().setCheckSetupOpen(open);
}

void HostAnywhereFace::setRecordFolder(const std::filesystem::path& folder) {
    model_->anywhere().setRecordFolder(folder);
}

void HostSettingsFace::go(hostapp::SetupStep step) {
    model_->settingsAndGuide().goTo(step);
}

void HostSettingsFace::request(hostapp::HostPermission permission) {
    model_->settingsAndGuide().request(permission);
}

void HostSettingsFace::perform(hostapp::SetupAction action) {
    model_->settingsAndGuide().perform(action);
}

void HostSettingsFace::setupGuideClosed() {
    model_->settingsAndGuide().setupGuideClosed();
}

void HostSettingsFace::refreshSystemState() {
    model_->settingsAndGuide().refreshSystemState();
}

void HostPairingFace::answerTypedPairing(bool pair, hostpairing::WindowID question) {
    model_->pairing().answerTypedPairing(pair, question);
}

void HostModelAdapter::startOver() {
    model_->startOver();
}

void HostModelAdapter::showInFiles(const std::filesystem::path& file) {
    // The system is optional in the constructor; without one the request is dropped silently.
    if (system_) system_->showInFiles(file);
}

}  // namespace velmor::hostui
