#include "apps/host/ui/host_model_adapter.hpp"

#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace velmor::hostui {

// The watchers of the one change stream; the reader goes on until the model finishes the stream.
struct HostModelAdapter::Watchers {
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
      watchers_(std::make_shared<Watchers>()) {
    std::weak_ptr<Watchers> weak = watchers_;
    asio::co_spawn(
        executor_,
        [changes = model_->changes(), weak]() mutable -> asio::awaitable<void> {
            while (auto property = co_await changes.next()) {
                auto watchers = weak.lock();
                if (!watchers) co_return;
                std::vector<std::function<void(Property)>> callbacks;
                {
                    std::lock_guard lock(watchers->mutex);
                    callbacks = watchers->callbacks;
                }
                for (auto& callback : callbacks) callback(*property);
            }
        },
        asio::detached);
}

HostModelAdapter::~HostModelAdapter() {
    std::lock_guard lock(watchers_->mutex);
    watchers_->callbacks.clear();
}

void HostModelAdapter::watch(std::function<void(Property)> changed) {
    std::lock_guard lock(watchers_->mutex);
    watchers_->callbacks.push_back(std::move(changed));
}

void HostModelAdapter::startPairing(bool fromGuide) { model_->startPairing(fromGuide); }
void HostModelAdapter::stopPairing(std::optional<std::uint64_t> serial) { model_->stopPairing(serial); }
void HostModelAdapter::cancelCommandLinePairing(std::uint64_t serial) { model_->cancelCommandLinePairing(serial); }
void HostModelAdapter::popoverShown(bool shown) { model_->setPopoverShown(shown); }
void HostModelAdapter::markDevicesSeen() { model_->markDevicesSeen(); }

// Copying the link comes with its own part of the host; until then it does nothing.
void HostModelAdapter::copyPairingLink() {
    if (!linkPasteboard_) return;
    if (const auto offer = model_->state().pairing) linkPasteboard_->copy(offer->link);
}
void HostModelAdapter::relaunch() { model_->relaunch(); }
void HostModelAdapter::quit(std::chrono::milliseconds inputReleaseLimit) { model_->quit(inputReleaseLimit); }

}  // namespace velmor::hostui
