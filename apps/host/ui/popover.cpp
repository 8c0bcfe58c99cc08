/*
 * Connects the model to the popover and decides where and when the popover appears. A model change
 * reaches the bridge, which gathers changes into one queued signal; the view then reads a fresh
 * state, swaps the screen if the state names another one, and passes the state on. The window
 * around the view takes its size, places itself beside an anchor and tells the model when it shows
 * or hides. The tray object owns that window and opens it from the icon or, where there is no
 * tray, puts it up as an ordinary window.
 */
#include "apps/host/ui/popover.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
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
#include "apps/host/ui/popover_words.hpp"

namespace velmor::hostui {

using hostapp::Screen;
using namespace std::chrono_literals;

// The timer is tied to context: if that object is destroyed before the delay ends, the work never
// runs. Callers rely on this when their work captures `this`.
ViewClock ViewClock::live() {
    ViewClock clock;
    clock.after = [](std::chrono::milliseconds delay, QObject* context, std::function<void()> work) {
        QTimer::singleShot(delay, context, std::move(work));
    };
    return clock;
}

// The watcher is given to the model and may outlive the bridge, so it holds a weak pointer and
// gives up when the shared part is gone. Of ten changes before the event loop turns, the first
// sets queued and posts a call; the other nine find it set and return.
ModelBridge::ModelBridge(PopoverModel& model, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
    shared_->receiver = this;
    std::weak_ptr<Shared> weak = shared_;
    model.watch([weak](Property) {
        auto shared = weak.lock();
        if (!shared || shared->queued.exchange(true)) return;
        // Held across the null check and the post, so the destructor cannot finish between them
        // and leave a dead receiver.
        std::lock_guard lock(shared->mutex);
        if (!shared->receiver) return;
        QMetaObject::invokeMethod(
            shared->receiver,
            [raw = shared.get(), receiver = shared->receiver] {
                // Cleared before the signal: a change made while the slots run then queues another
                // round. Cleared afterwards, it would be lost. The raw pointer holds because the
                // receiver owns the shared part, and Qt drops calls queued for a destroyed
                // receiver.
                raw->queued = false;
                Q_EMIT receiver->changed();
            },
            Qt::QueuedConnection);
    });
}

// Waits for a watcher that is just posting; later ones find no receiver.
ModelBridge::~ModelBridge() {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver = nullptr;
}

namespace {

// The popup's edge: a one-pixel line drawn over its border, so that it stands apart from a desktop or a
// window of the same colour behind it.
class PopupEdge final : public QWidget {
  public:
    // Lies over the whole popup, so it must let the mouse through and never take the focus, or the
    // controls below could not be used.
    explicit PopupEdge(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(QPen(popupEdgeColour(), 1));
        painter.setBrush(Qt::NoBrush);
        // The half-pixel inset puts the line on pixel centres: at a width of 380 it runs from 0.5
        // to 379.5 and fills columns 0 and 379. Without it, half of the line would fall outside
        // the widget.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

}  // namespace

QColor popupEdgeColour() {
    return Theme::blend(Theme::text, Theme::surface, 0.4);
}

namespace MenuBarPopover {
namespace {
// One flag for the whole process, set by the window's show and hide events; being atomic, it can
// be read from any thread.
std::atomic<bool> shown{false};
}
bool isShown() {
    return shown;
}
void setShown(bool on) {
    shown = on;
}
}  // namespace MenuBarPopover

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
    setMinimumHeight(std::min(600, FitsOrScrolls::limit(std::nullopt, this)));
    // Holds the focus while nothing else does, so that the first Tab reaches the first control; it is given
    // the focus, never tabbed to (it draws no mark of its own).
    setFocusPolicy(Qt::NoFocus);
    stack_ = makeStack(this, 0);
    connect(&bridge_, &ModelBridge::changed, this, [this] { refresh(); });
    // Must come before refresh(), which uses frame_ and compares the state's screen with screen_;
    // both are set here.
    showScreen(model_.state().screen);
    refresh();
}

PopoverView::~PopoverView() = default;

void PopoverView::showScreen(Screen screen) {
    // Asked before the old screen goes, as the answer is lost with it. If the view itself has the
    // focus this is false, and the view simply keeps it.
    const bool hadFocus = isAncestorOf(QApplication::focusWidget());
    if (frame_) discardLater(stack_, frame_);
    // refresh() and back() find the current screen by which of these pointers is set, so all are
    // cleared and the switch sets one.
    main_ = nullptr;
    pairing_ = nullptr;
    devices_ = nullptr;
    display_ = nullptr;
    screen_ = screen;
    // Every screen sits in 18 px of padding; the main screen's menu rows reach 10 px into it.
    int side = 18;
    switch (screen) {
        case Screen::main:
            main_ = new MainScreen(model_, updater_, openers_);
            current_ = main_;
            side = 8;
            break;
        case Screen::pairing:
            pairing_ = new PairingScreen(model_, clock_);
            current_ = pairing_;
            break;
        case Screen::devices:
            devices_ = new DevicesScreen(model_, clock_);
            current_ = devices_;
            break;
        case Screen::display:
            display_ = new DisplayScreen(model_);
            current_ = display_;
            break;
    }
    auto* padded = new QWidget;
    auto* paddedStack = makeStack(padded, 0);
    paddedStack->setContentsMargins(side, 18, side, 18);
    paddedStack->addWidget(current_);
    frame_ = new FitsOrScrolls(padded);
    // A change in the fitted height reaches the window through the view's size hint.
    frame_->fitted = [this] { updateGeometry(); };
    stack_->addWidget(frame_, 0, Qt::AlignTop);
    updateGeometry();
    // The control that had the focus went with the old screen: the new screen's first control takes it, once
    // the screen is on show (its controls are shown by the next turn of the event loop).
    if (hadFocus) {
        setFocus(Qt::OtherFocusReason);
        // Tied to frame_, so another screen change before the next turn cancels it. If the focus
        // has moved off the view by then, it stays where it went.
        QTimer::singleShot(0, frame_, [this] {
            if (hasFocus()) focusNextChild();
        });
    }
    // The new screen fades in.
    if (isVisible()) fadeIn(frame_);
}

// The height follows the content between a floor of 600 and the screen's limit. With a limit of
// 900, content of 450 gives 600 and content of 1200 gives 900, where the frame has to scroll. With
// a limit of 500 the floor drops to 500 too, so the height is always 500.
QSize PopoverView::sizeHint() const {
    const int limit = FitsOrScrolls::limit(std::nullopt, this);
    const int floor = std::min(600, limit);
    const int content = frame_ ? frame_->minimumHeight() : floor;
    return {380, std::clamp(content, floor, std::max(floor, limit))};
}

// Presses the screen's own back button, so leaving by key does the same work as leaving by mouse.
// The main screen has none, and false tells the caller that the key is still unused.
bool PopoverView::back() {
    QAbstractButton* button = nullptr;
    if (pairing_) button = pairing_->header()->backButton();
    if (devices_) button = devices_->header()->backButton();
    if (display_) button = display_->header()->backButton();
    if (!button) return false;
    button->click();
    return true;
}

void PopoverView::refresh() {
    const auto state = model_.state();
    // Swapped first, so that the new screen receives this same state below. fit() comes last
    // because the screens' updates can change the content's height.
    if (state.screen != screen_) showScreen(state.screen);
    if (main_) main_->refresh(state);
    if (pairing_) pairing_->refresh(state);
    if (devices_) devices_->refresh(state);
    if (display_) display_->refresh(state);
    frame_->fit();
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
    // The window takes the view's size, which follows the screen's content.
    stack->setSizeConstraint(QLayout::SetFixedSize);
    view_ = new PopoverView(model, updater, std::move(openers), std::move(clock));
    stack->addWidget(view_);
    // Made after the view, so it lies on top of it; resizeEvent() keeps it there and at full size.
    if (kind == Kind::popup) edge_ = new PopupEdge(this);
}

void PopoverWindow::showBeside(const QRect& anchor) {
    anchor_ = anchor;
    // place() works from the window's size, so the size has to be settled first. The anchor is
    // kept, because later size changes place the popup again.
    adjustSize();
    place();
    show();
    raise();
    activateWindow();
}

// Beside the anchor, below it when it is in the upper half of its screen and above it otherwise, inside
// the screen's available area.
void PopoverWindow::place() {
    // A resize can arrive before the first showBeside(); there is nothing to stand beside yet.
    if (!anchor_) return;
    QScreen* screen = QGuiApplication::screenAt(anchor_->center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    const QSize size = this->size();
    int x = anchor_->center().x() - size.width() / 2;
    // QRect::right() is the last column inside, hence the + 1. In a room from 0 to 1919, a 380 px
    // window centred on 1900 would start at 1710 and is moved to 1540. If the window is wider than
    // the room, the inner max keeps the bounds in order and the left edge in view.
    x = std::clamp(x, room.left(), std::max(room.left(), room.right() - size.width() + 1));
    int y = anchor_->center().y() < room.center().y() ? anchor_->bottom() + 4
                                                       : anchor_->top() - size.height() - 4;
    y = std::clamp(y, room.top(), std::max(room.top(), room.bottom() - size.height() + 1));
    if (pos() != QPoint(x, y)) move(x, y);
}

void PopoverWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (edge_) {
        edge_->setGeometry(rect());
        edge_->raise();
    }
    // The popup is placed again at each new size: one that stands above its anchor has to move up
    // as it grows. The ordinary window stays where the owner put it and is checked against the
    // screen in the next turn, after this resize is done.
    if (kind_ == Kind::popup) {
        place();
    } else if (isVisible()) {
        QTimer::singleShot(0, this, [this] { keepOnScreen(this); });
    }
}

void PopoverWindow::keyPressEvent(QKeyEvent* event) {
    // Escape first leaves a sub-screen, and on the main screen closes the popup. The ordinary
    // window stays open, and the key goes no further.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (view_->back()) return;
        if (kind_ == Kind::popup) hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PopoverWindow::showEvent(QShowEvent*) {
    MenuBarPopover::setShown(true);
    model_.pairing().popoverShown(true);
    // The view takes the focus without a mark, so the first Tab reaches the first control.
    view_->setFocus(Qt::PopupFocusReason);
}

void PopoverWindow::hideEvent(QHideEvent*) {
    // toggle() uses this time to recognise the press that has just closed the popup.
    hiddenAt_ = std::chrono::steady_clock::now();
    MenuBarPopover::setShown(false);
    model_.pairing().popoverShown(false);
}

void PopoverWindow::closeEvent(QCloseEvent* event) {
    // Once the application is closing down, the close goes through, so the window does not hold up
    // the exit.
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
    // A given value replaces the check of the desktop. The choice is made once: it fixes the
    // window's kind and whether an icon and menu exist at all.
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
        menu_ = std::make_unique<QMenu>();
        connect(menu_->addAction(QStringLiteral("Open Velmor")), &QAction::triggered, this, [this] { open(); });
        pairAction_ = menu_->addAction(QStringLiteral("Pair a device"));
        connect(pairAction_, &QAction::triggered, this, [this] {
            model_.pairing().startPairing(false);
            open();
        });
        menu_->addSeparator();
        connect(menu_->addAction(QStringLiteral("Quit Velmor")), &QAction::triggered, this,
                [this] { model_.quit(2000ms); });
        // The icon does not take ownership of the menu, so menu_ keeps it alive.
        icon_->setContextMenu(menu_.get());
    }
    connect(&bridge_, &ModelBridge::changed, this, [this] { follow(); });
    follow();
    // With no icon to press, the window has to come up by itself.
    if (!tray) bringToFront(popover_.get(), true);
}

// The icon is a child, deleted by QObject after this class's members, so for a moment it outlives
// menu_. Taking the menu away here leaves it no dangling pointer.
HostTray::~HostTray() {
    if (icon_) icon_->setContextMenu(nullptr);
}

void HostTray::follow() {
    if (!icon_) return;
    const auto state = model_.state();
    // The icon first appears through this line, since the constructor never shows it. The menu's
    // pairing entry needs a ready host and no reason that blocks pairing.
    icon_->setVisible(!state.isWaitingForTheCopyThatOpenedThis);
    pairAction_->setEnabled(state.phase == hostapp::Phase::ready && !MainWords::pairingBlockedText(state));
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
    // Some desktops do not report where the icon is. A 24 px square at the top right of the
    // primary screen then serves as the anchor.
    if (anchor.isEmpty()) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
        anchor = QRect(room.right() - 24, room.top(), 24, 24);
    }
    popover_->showBeside(anchor);
}

// A press outside a popup closes it before the icon reports the press. If that report comes 120 ms
// later, the popup is already hidden and would open again at once; under 300 ms it is therefore
// ignored. The ordinary window does not close that way and needs no such wait.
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

// Quits through the model when the desktop session ends. The connection keeps a reference to the
// model, which must therefore live as long as the application can send this signal. Without a
// QGuiApplication nothing is connected.
void connectSessionQuit(PopoverModel& model) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    QObject::connect(app, &QGuiApplication::commitDataRequest, app,
                     [&model](QSessionManager&) { model.quit(2000ms); });
}

}  // namespace velmor::hostui
