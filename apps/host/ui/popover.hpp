#pragma once
// The tray popover: the root view that switches between the model's screens, the scroll rule of the main
// screen, the popover window, and the tray icon that opens it beside itself.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/popover_model.hpp"

class QAction;
class QMenu;
class QScrollArea;
class QSystemTrayIcon;
class QVBoxLayout;

namespace velmor::hostui {

class DevicesScreen;
class DisplayScreen;
class MainScreen;
class PairingScreen;

// Whether the popover is on screen; read by the parts of the host that remind the owner of a question.
namespace MenuBarPopover {
bool isShown();
void setShown(bool shown);
}  // namespace MenuBarPopover

// The popover's content: the screen the model names, 380 px wide, on the surface colour. Its height follows
// the screen's content: at least 600 px (less on a shorter screen), at most the screen's available height
// less 40; taller content scrolls.
class PopoverView final : public QWidget {
  public:
    PopoverView(PopoverModel& model, UpdaterView& updater, WindowOpeners openers, ViewClock clock,
                QWidget* parent = nullptr);
    ~PopoverView() override;
    // Reads the model again and shows what it holds.
    void refresh();
    // Goes back from a sub-screen as its back button does; false on the main screen.
    bool back();

    QSize sizeHint() const override;

    hostapp::Screen screen() const { return screen_; }
    MainScreen* mainScreen() const { return main_; }
    PairingScreen* pairingScreen() const { return pairing_; }
    DevicesScreen* devicesScreen() const { return devices_; }
    DisplayScreen* displayScreen() const { return display_; }
    FitsOrScrolls* mainFrame() const { return screen_ == hostapp::Screen::main ? frame_ : nullptr; }
    // The frame around the screen shown, which scrolls it when it is too tall.
    FitsOrScrolls* frame() const { return frame_; }
    QWidget* current() const { return current_; }

  private:
    void showScreen(hostapp::Screen screen);

    PopoverModel& model_;
    UpdaterView& updater_;
    WindowOpeners openers_;
    ViewClock clock_;
    ModelBridge bridge_;
    QVBoxLayout* stack_;
    hostapp::Screen screen_ = hostapp::Screen::main;
    QWidget* current_ = nullptr;
    MainScreen* main_ = nullptr;
    FitsOrScrolls* frame_ = nullptr;
    PairingScreen* pairing_ = nullptr;
    DevicesScreen* devices_ = nullptr;
    DisplayScreen* display_ = nullptr;
};

// The colour of the popup's one-pixel edge, which sets it apart from what lies behind it in either palette.
QColor popupEdgeColour();

// The window holding the popover: a frameless popup beside the tray icon with an edge of its own, or,
// without a tray, an ordinary window that minimises when closed.
class PopoverWindow final : public QWidget {
  public:
    enum class Kind { popup, window };
    PopoverWindow(Kind kind, PopoverModel& model, UpdaterView& updater, WindowOpeners openers,
                  ViewClock clock);
    PopoverView* view() const { return view_; }
    Kind kind() const { return kind_; }
    // Shows the popup beside `anchor` (the tray icon's rectangle on screen) on `anchor`'s screen.
    void showBeside(const QRect& anchor);
    // When the popup last hid itself (a click outside it).
    std::chrono::steady_clock::time_point hiddenAt() const { return hiddenAt_; }

  protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Escape goes back from a sub-screen, and closes the popup on the main screen.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void place();

    Kind kind_;
    std::optional<QRect> anchor_;
    PopoverModel& model_;
    PopoverView* view_;
    QWidget* edge_ = nullptr;
    std::chrono::steady_clock::time_point hiddenAt_;
};

// The host's presence on the desktop: the tray icon and its popover, or the popover as a window when the
// desktop has no tray. The icon is withheld while the model waits for the copy that opened it; its context
// menu offers the main actions.
class HostTray final : public QObject {
  public:
    HostTray(PopoverModel& model, UpdaterView& updater, WindowOpeners openers, ViewClock clock,
             std::optional<bool> trayAvailable = std::nullopt);
    ~HostTray() override;
    PopoverWindow* popover() const { return popover_.get(); }
    QSystemTrayIcon* icon() const { return icon_; }
    // The icon's context menu: Open, Pair a device, Quit Velmor.
    QMenu* menu() const { return menu_.get(); }
    // Opens the popover when it is not shown.
    void open();
    void toggle();

  private:
    void follow();

    PopoverModel& model_;
    std::unique_ptr<PopoverWindow> popover_;
    QSystemTrayIcon* icon_ = nullptr;
    std::unique_ptr<QMenu> menu_;
    QAction* pairAction_ = nullptr;
    ModelBridge bridge_;
};

// The desktop session's quit request reaches the model's orderly quit.
void connectSessionQuit(PopoverModel& model);

}  // namespace velmor::hostui
