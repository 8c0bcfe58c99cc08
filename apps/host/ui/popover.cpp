#include "apps/host/ui/popover.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/device_screens.hpp"
#include "apps/host/ui/glyphs.hpp"
#include "apps/host/ui/main_screen.hpp"
#include "apps/host/ui/pairing_screen.hpp"

namespace velmor::hostui {

using hostapp::Screen;
using namespace std::chrono_literals;

ViewClock ViewClock::live() {
    ViewClock clock;
    clock.after = [](std::chrono::milliseconds delay, QObject* context, std::function<void()> work) {
        QTimer::singleShot(delay, context, std::move(work));
    };
    return clock;
}

ModelBridge::ModelBridge(PopoverModel& model, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
    shared_->receiver = this;
    std::weak_ptr<Shared> weak = shared_;
    model.watch([weak](Property) {
        auto shared = weak.lock();
        if (!shared || shared->queued.exchange(true)) return;
        std::lock_guard lock(shared->mutex);
        if (!shared->receiver) return;
        QMetaObject::invokeMethod(
            shared->receiver,
            [raw = shared.get(), receiver = shared->receiver] {
                raw->queued = false;
                Q_EMIT receiver->changed();
            },
            Qt::QueuedConnection);
    });
}

ModelBridge::~ModelBridge() {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver = nullptr;
}

namespace MenuBarPopover {
namespace {
std::atomic<bool> shown{false};
}
bool isShown() {
    return shown;
}
void setShown(bool on) {
    shown = on;
}
}  // namespace MenuBarPopover

int FitsOrScrolls::limit(std::optional<int> room) {
    if (room) return *room;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry().height() - 40;
    return 760;
}

FitsOrScrolls::FitsOrScrolls(QWidget* content, std::optional<int> room, QWidget* parent)
    : QWidget(parent), content_(content), scroll_(new QScrollArea), room_(room) {
    auto* stack = makeStack(this, 0);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidget(content_);
    scroll_->viewport()->setAutoFillBackground(false);
    content_->setAutoFillBackground(false);
    stack->addWidget(scroll_);
    fit();
}

bool FitsOrScrolls::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) fit();
    return QWidget::event(event);
}

void FitsOrScrolls::fit() {
    limit_ = limit(room_);
    const int width = content_->width() > 0 ? content_->width() : content_->sizeHint().width();
    const int ideal =
        content_->hasHeightForWidth() ? content_->heightForWidth(width) : content_->sizeHint().height();
    const int wanted = std::max({ideal, content_->minimumSizeHint().height(), content_->minimumHeight()});
    scrolls_ = wanted > limit_;
    scroll_->setVerticalScrollBarPolicy(scrolls_ ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    setMaximumHeight(limit_);
    setMinimumHeight(std::min(wanted, limit_));
}

PopoverView::PopoverView(PopoverModel& model, UpdaterView& updater, WindowOpeners openers, ViewClock clock,
                         QWidget* parent)
    : QWidget(parent),
      model_(model),
      updater_(updater),
      openers_(std::move(openers)),
      clock_(std::move(clock)),
      bridge_(model) {
    fillWithSurface(this);
    setFixedWidth(380);
    setMinimumHeight(std::min(600, FitsOrScrolls::limit()));
    stack_ = makeStack(this, 0);
    connect(&bridge_, &ModelBridge::changed, this, [this] { refresh(); });
    showScreen(model_.state().screen);
    refresh();
}

PopoverView::~PopoverView() = default;

void PopoverView::showScreen(Screen screen) {
    if (current_) discardLater(stack_, current_);
    main_ = nullptr;
    mainFrame_ = nullptr;
    pairing_ = nullptr;
    devices_ = nullptr;
    display_ = nullptr;
    screen_ = screen;
    QWidget* padded = nullptr;
    switch (screen) {
        case Screen::main: {
            main_ = new MainScreen(model_, updater_, openers_);
            auto* inner = new QWidget;
            auto* innerStack = makeStack(inner, 0);
            innerStack->setContentsMargins(8, 18, 8, 18);
            innerStack->addWidget(main_);
            mainFrame_ = new FitsOrScrolls(inner);
            current_ = mainFrame_;
            break;
        }
        case Screen::pairing:
            pairing_ = new PairingScreen(model_, clock_);
            padded = pairing_;
            break;
        case Screen::devices:
            devices_ = new DevicesScreen(model_, clock_);
            padded = devices_;
            break;
        case Screen::display:
            display_ = new DisplayScreen(model_);
            padded = display_;
            break;
    }
    if (padded) {
        auto* frame = new QWidget;
        auto* frameStack = makeStack(frame, 0);
        frameStack->setContentsMargins(18, 18, 18, 18);
        frameStack->addWidget(padded);
        current_ = frame;
    }
    stack_->addWidget(current_, 0, Qt::AlignTop);
    // The new screen fades in.
    if (isVisible()) fadeIn(current_);
}

void PopoverView::refresh() {
    const auto state = model_.state();
    if (state.screen != screen_) showScreen(state.screen);
    if (main_) {
        main_->refresh(state);
        mainFrame_->fit();
    }
    if (pairing_) pairing_->refresh(state);
    if (devices_) devices_->refresh(state);
    if (display_) display_->refresh(state);
}

PopoverWindow::PopoverWindow(Kind kind, PopoverModel& model, UpdaterView& updater, WindowOpeners openers,
                             ViewClock clock)
    : kind_(kind), model_(model) {
    if (kind == Kind::popup) {
        setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    } else {
        setWindowFlags(Qt::Window);
    }
    setWindowTitle(QStringLiteral("Velmor Host"));
    setWindowIcon(velmorIcon());
    auto* stack = makeStack(this, 0);
    view_ = new PopoverView(model, updater, std::move(openers), std::move(clock));
    stack->addWidget(view_);
    setFixedWidth(380);
}

void PopoverWindow::showBeside(const QRect& anchor) {
    adjustSize();
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    const QSize size = sizeHint().expandedTo(minimumSizeHint());
    int x = anchor.center().x() - size.width() / 2;
    x = std::clamp(x, room.left(), std::max(room.left(), room.right() - size.width() + 1));
    int y = anchor.center().y() < room.center().y() ? anchor.bottom() + 4 : anchor.top() - size.height() - 4;
    y = std::clamp(y, room.top(), std::max(room.top(), room.bottom() - size.height() + 1));
    move(x, y);
    show();
    raise();
    activateWindow();
}

void PopoverWindow::showEvent(QShowEvent*) {
    MenuBarPopover::setShown(true);
    model_.popoverShown(true);
}

void PopoverWindow::hideEvent(QHideEvent*) {
    hiddenAt_ = std::chrono::steady_clock::now();
    MenuBarPopover::setShown(false);
    model_.popoverShown(false);
}

void PopoverWindow::closeEvent(QCloseEvent* event) {
    if (kind_ == Kind::window && !QCoreApplication::closingDown()) {
        // Without a tray the window is the host's only presence: closing it puts it away instead.
        event->ignore();
        showMinimized();
        return;
    }
    QWidget::closeEvent(event);
}

HostTray::HostTray(PopoverModel& model, UpdaterView& updater, WindowOpeners openers, ViewClock clock,
                   std::optional<bool> trayAvailable)
    : model_(model), bridge_(model) {
    const bool tray = trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    popover_ =
        std::make_unique<PopoverWindow>(tray ? PopoverWindow::Kind::popup : PopoverWindow::Kind::window,
                                        model, updater, std::move(openers), std::move(clock));
    if (tray) {
        icon_ = new QSystemTrayIcon(velmorIcon(), this);
        icon_->setToolTip(QStringLiteral("Velmor Host"));
        connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) toggle();
        });
    }
    connect(&bridge_, &ModelBridge::changed, this, [this] { follow(); });
    follow();
    if (!tray) popover_->show();
}

HostTray::~HostTray() = default;

void HostTray::follow() {
    if (!icon_) return;
    icon_->setVisible(!model_.state().isWaitingForTheCopyThatOpenedThis);
}

void HostTray::open() {
    if (popover_->isVisible() && !popover_->isMinimized()) return;
    if (popover_->kind() == PopoverWindow::Kind::window) {
        popover_->showNormal();
        popover_->raise();
        popover_->activateWindow();
        return;
    }
    QRect anchor = icon_ ? icon_->geometry() : QRect();
    if (anchor.isEmpty()) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
        anchor = QRect(room.right() - 24, room.top(), 24, 24);
    }
    popover_->showBeside(anchor);
}

void HostTray::toggle() {
    if (popover_->isVisible() && !popover_->isMinimized()) {
        popover_->hide();
        return;
    }
    // The press on the icon that closed the popup (a click outside it) does not open it again.
    if (popover_->kind() == PopoverWindow::Kind::popup &&
        std::chrono::steady_clock::now() - popover_->hiddenAt() < 300ms) {
        return;
    }
    open();
}

void connectSessionQuit(PopoverModel& model) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    QObject::connect(app, &QGuiApplication::commitDataRequest, app,
                     [&model](QSessionManager&) { model.quit(2000ms); });
}

}  // namespace velmor::hostui
