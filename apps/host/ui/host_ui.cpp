#include "apps/host/ui/host_ui.hpp"

#include <mutex>

#include <QApplication>
#include <QClipboard>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apps/host/ui/system_pasteboard.hpp"

namespace velmor::hostui {

// Lets the model's reader reach this object on the GUI thread while it exists, and never after.
struct HostUI::Guard {
    std::mutex mutex;
    HostUI* owner = nullptr;
    QObject* context = nullptr;
};

HostUI::HostUI(std::shared_ptr<hostapp::HostModel> model, asio::any_io_executor executor,
               std::shared_ptr<hostsystem::HostSystem> system,
               std::optional<std::filesystem::path> devicesFile)
    : adapter_(model, executor, std::move(system), std::move(devicesFile)),
      setupGuide_(adapter_, ViewClock::live()),
      checkSetup_(adapter_),
      guard_(std::make_shared<Guard>()) {
    adapter_.setLinkPasteboard(std::make_shared<hostinput::PairingLinkPasteboard>(
        std::make_shared<SystemPasteboard>(QApplication::clipboard())));
    WindowOpeners openers;
    openers.showLicences = [this] { licences_.show(); };
    openers.isSetupGuideOpen = [this] { return setupGuide_.isOpen(); };
    openers.showSetupGuide = [this] { setupGuide_.show(); };
    openers.showCheckSetup = [this] { checkSetup_.show(); };
    tray_ = std::make_unique<HostTray>(adapter_, updater_, std::move(openers), ViewClock::live());
    connectSessionQuit(adapter_);
    guard_->owner = this;
    guard_->context = tray_.get();
    std::weak_ptr<Guard> weak = guard_;
    asio::co_spawn(
        executor,
        [requests = model->uiRequests(), weak]() mutable -> asio::awaitable<void> {
            while (auto request = co_await requests.next()) {
                auto guard = weak.lock();
                if (!guard) co_return;
                std::lock_guard lock(guard->mutex);
                if (!guard->owner) co_return;
                QMetaObject::invokeMethod(
                    guard->context, [owner = guard->owner, request = *request] { owner->handle(request); },
                    Qt::QueuedConnection);
            }
        },
        asio::detached);
}

HostUI::~HostUI() {
    std::lock_guard lock(guard_->mutex);
    guard_->owner = nullptr;
}

void HostUI::handle(hostapp::UIRequest request) {
    switch (request) {
        case hostapp::UIRequest::openPopover:
            tray_->open();
            break;
        case hostapp::UIRequest::beep:
            QApplication::beep();
            break;
        case hostapp::UIRequest::showSetupGuide:
            setupGuide_.show();
            break;
        case hostapp::UIRequest::closeSetupGuide:
            setupGuide_.close();
            break;
        case hostapp::UIRequest::terminate:
        case hostapp::UIRequest::replyToTerminate:
            // The quit has finished: the program ends once the Qt loop does. exit(), not quit(): Qt asks
            // every window to close before a quit, and the popover window that stands in for a missing tray
            // refuses, which would keep the program running until the stop deadline.
            QCoreApplication::exit(0);
            break;
    }
}

}  // namespace velmor::hostui
