#pragma once
// The tray popover: the root view that switches between the model's screens, the scroll rule of the main
// screen, the popover window, and the tray icon that opens it beside itself.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "apps/host/ui/popover_model.hpp"

class QScrollArea;
class QSystemTrayIcon;
class QVBoxLayout;

namespace velmor::hostui {

class DevicesScreen;
class DisplayScreen;
class MainScreen;
class PairingScreen;

// Shows its content as it is when the content's height fits the limit, else in a vertical scroll area;
// never taller than the limit.
class FitsOrScrolls final : public QWidget {
  public:
    // The limit: `room` when given, else the primary screen's available height less 40, else 760.
    static int limit(std::optional<int> room = std::nullopt);

    FitsOrScrolls(QWidget* content, std::optional<int> room = std::nullopt, QWidget* parent = nullptr);
    bool scrolls() const { return scrolls_; }
    int heightLimit() const { return limit_; }
    // Evaluates the rule again (the content's height changed).
    void fit();

  protected:
    bool event(QEvent* event) override;

  private:
    QWidget* content_;
    QScrollArea* scroll_;
    std::optional<int> room_;
    int limit_ = 0;
    bool scrolls_ = false;
};

// Whether the popover is on screen; read by the parts of the host that remind the owner of a question.
namespace MenuBarPopover {
bool isShown();
void setShown(bool shown);
}  // namespace MenuBarPopover

// The popover's content: the screen the model names, 380 px wide, on the surface colour.
class PopoverView final : public QWidget {
  public:
    PopoverView(PopoverModel& model, UpdaterView& updater, WindowOpeners openers, ViewClock clock,
                QWidget* parent = nullptr);
    ~PopoverView() override;
    // Reads the model again and shows what it holds.
    void refresh();

    hostapp::Screen screen() const { return screen_; }
    MainScreen* mainScreen() const { return main_; }
    PairingScreen* pairingScreen() const { return pairing_; }
    DevicesScreen* devicesScreen() const { return devices_; }
    DisplayScreen* displayScreen() const { return display_; }
    FitsOrScrolls* mainFrame() const { return mainFrame_; }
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
    FitsOrScrolls* mainFrame_ = nullptr;
    PairingScreen* pairing_ = nullptr;
    DevicesScreen* devices_ = nullptr;
    DisplayScreen* display_ = nullptr;
};

// The window holding the popover: a frameless popup beside the tray icon, or, without a tray, an
// ordinary window that minimises when closed.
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

  private:
    Kind kind_;
    PopoverModel& model_;
    PopoverView* view_;
    std::chrono::steady_clock::time_point hiddenAt_;
};

// The host's presence on the desktop: the tray icon and its popover, or the popover as a window when the
// desktop has no tray. The icon is withheld while the model waits for the copy that opened it.
class HostTray final : public QObject {
  public:
    HostTray(PopoverModel& model, UpdaterView& updater, WindowOpeners openers, ViewClock clock,
             std::optional<bool> trayAvailable = std::nullopt);
    ~HostTray() override;
    PopoverWindow* popover() const { return popover_.get(); }
    QSystemTrayIcon* icon() const { return icon_; }
    // Opens the popover when it is not shown.
    void open();
    void toggle();

  private:
    void follow();

    PopoverModel& model_;
    std::unique_ptr<PopoverWindow> popover_;
    QSystemTrayIcon* icon_ = nullptr;
    ModelBridge bridge_;
};

// The desktop session's quit request reaches the model's orderly quit.
void connectSessionQuit(PopoverModel& model);

}  // namespace velmor::hostui
