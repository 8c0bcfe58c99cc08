#include "apps/host/ui/host_ui.hpp"

#include <mutex>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QSaveFile>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apps/host/app/host_model.hpp"
#include "apps/host/system/network/host_addresses.hpp"
#include "apps/host/ui/glyphs.hpp"
#include "apps/host/ui/system_pasteboard.hpp"
#include "apps/host/ui/theme.hpp"
#include "kit/support/data_folder.hpp"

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
    // The desktop's light or dark preference is read once, before any view is made.
    Theme::use(Theme::desktopScheme() == Theme::Scheme::light ? Theme::light : Theme::dark);
    QApplication::setPalette(Theme::qtPalette());
    installAppIcon();
    // The entry the notifications name: without it the desktop can neither name, group nor set them.
    try {
        hostsystem::ApplicationEntry::install(hostsystem::ApplicationEntry::defaultPath(), hostsystem::runningProgram());
    } catch (const std::exception&) {
        // No home folder: the notifications go without it.
    }
    adapter_.pairing().setLinkPasteboard(std::make_shared<hostinput::PairingLinkPasteboard>(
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

void installAppIcon(const std::filesystem::path& dataHome) {
    const auto file = dataHome / "icons" / "hicolor" / "128x128" / "apps" / "velmor-host.png";
    QByteArray drawn;
    QBuffer buffer(&drawn);
    buffer.open(QIODevice::WriteOnly);
    velmorIcon().pixmap(128, 128).toImage().save(&buffer, "PNG");
    QFile existing(QString::fromStdString(file.string()));
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == drawn) return;
    existing.close();
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly)) return;
    out.write(drawn);
    out.commit();
}

void installAppIcon() {
    try {
        installAppIcon(support::dataHome());
    } catch (const std::exception&) {
        // No home folder: the notifications go without the icon.
    }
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
