#pragma once
// The setup guide's window: a header with the step counter, a progress bar, the current step's view and
// the row of buttons the guide's decision table gives for the step. One window per process; closing it by
// the owner tells the model, ending the program does not.

#include <chrono>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "apps/host/ui/popover_model.hpp"

class QLabel;
class QVBoxLayout;

namespace velmor::hostui {

class PrimaryButton;
class SecondaryButton;
class StepView;

// One capsule per step shown, lit up to the current one.
class SetupProgress final : public QWidget {
  public:
    explicit SetupProgress(QWidget* parent = nullptr);
    void setPosition(hostapp::SetupPosition position);
    int litCount() const;
    int count() const { return position_.count; }

    QSize sizeHint() const override { return {200, 4}; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    hostapp::SetupPosition position_;
};

// The notes and buttons under a step.
class SetupButtons final : public QWidget {
  public:
    // Presses this soon after the step changed are ignored: the next step's button may sit under the
    // pointer of a double-click.
    static constexpr std::chrono::milliseconds stepSettle{500};

    SetupButtons(PopoverModel& model, ViewClock clock, QWidget* parent = nullptr);
    void refresh(const HostModelState& state);
    // Return: presses the primary button unless it answers the reach-from-anywhere question.
    void pressDefault();

    QLabel* relaunchNote() const { return relaunchNote_; }
    QLabel* pairingNote() const { return pairingNote_; }
    PrimaryButton* primary() const { return primary_; }
    SecondaryButton* back() const { return back_; }
    SecondaryButton* reopen() const { return reopen_; }
    SecondaryButton* secondary() const { return secondary_; }
    std::optional<hostapp::SetupAction> primaryAction() const { return primaryAction_; }

  private:
    bool settled() const;
    void perform(const std::optional<hostapp::SetupAction>& action);

    PopoverModel& model_;
    ViewClock clock_;
    QLabel* relaunchNote_;
    QLabel* pairingNote_;
    PrimaryButton* primary_;
    SecondaryButton* back_;
    SecondaryButton* reopen_;
    SecondaryButton* secondary_;
    std::optional<hostapp::SetupAction> primaryAction_;
    std::optional<hostapp::SetupAction> secondaryAction_;
    std::optional<hostapp::SetupStep> shownStep_;
    std::chrono::system_clock::time_point stepChangedAt_{};
    hostapp::SetupStep step_ = hostapp::SetupStep::screenRecording;
};

// The window's content: header, progress, the step and, under them, its buttons. While shown it asks the
// model to read the system's state again every second, so a permission granted meanwhile shows.
class SetupView final : public QWidget {
  public:
    static constexpr std::chrono::milliseconds refreshInterval{1000};
    // The least height of the guide, buttons included, so that it keeps its size from step to step.
    static constexpr int steadyHeight = 560;

    SetupView(PopoverModel& model, ViewClock clock, QWidget* parent = nullptr);
    ~SetupView() override;
    void refresh();
    // Takes the buttons out of the view, for the window to keep them in view under the scrolling step.
    QWidget* takeFooter();

    QLabel* counter() const { return counter_; }
    SetupProgress* progress() const { return progress_; }
    StepView* stepView() const { return stepView_; }
    SetupButtons* buttons() const { return buttons_; }

  protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    void showStep(hostapp::SetupStep step);
    void tick(int generation);

    PopoverModel& model_;
    ViewClock clock_;
    ModelBridge bridge_;
    QVBoxLayout* outer_;
    QWidget* footer_;
    QLabel* counter_;
    SetupProgress* progress_;
    QVBoxLayout* stepSlot_;
    StepView* stepView_ = nullptr;
    std::optional<hostapp::SetupStep> step_;
    SetupButtons* buttons_;
    int tickGeneration_ = 0;
};

// The guide's window and its one instance.
class SetupWindow final {
  public:
    SetupWindow(PopoverModel& model, ViewClock clock);
    ~SetupWindow();
    SetupWindow(const SetupWindow&) = delete;
    SetupWindow& operator=(const SetupWindow&) = delete;

    // Opens the window, or brings the open one to the front.
    void show();
    // Closes the open window as the owner would (the guide's "Done").
    void close();
    bool isOpen() const;
    // The open window; none when none is open.
    QWidget* window() const;
    SetupView* view() const;

    // Whether a guide window is open in this process; any thread.
    static bool isAnyOpen();

  private:
    class Frame;
    PopoverModel& model_;
    ViewClock clock_;
    QPointer<Frame> frame_;
};

}  // namespace velmor::hostui
