#pragma once
// The Check Setup window: one row per item with its mark and sentence, a note while reach from anywhere is
// off, and a button that runs the checks again (disabled while a run is under way). It shows the rows the
// model publishes; a run goes on, and its rows stay in the model, when the window closes. One window per
// process; the model is told whether it is open.

#include <array>
#include <chrono>

#include <QPointer>
#include <QWidget>

#include "apps/host/app/setup_check_items.hpp"
#include "apps/host/ui/popover_model.hpp"

class QLabel;
class QVBoxLayout;

namespace velmor::hostui {

class PrimaryButton;
class SecondaryButton;

// One item: its mark, its name and, when shown, its result's sentence, on a rounded panel.
class SetupCheckRow final : public QWidget {
  public:
    // `limit`: the longest the item's check may take, said while it runs.
    explicit SetupCheckRow(const QString& name, std::chrono::nanoseconds limit = {}, QWidget* parent = nullptr);
    void setResult(const hostapp::SetupCheckResult& result, bool showsLine);

    const hostapp::SetupCheckResult& result() const { return result_; }
    // The mark drawn for the result: CheckGlyph, AttentionGlyph, StatusDot or CheckingGlyph.
    QWidget* mark() const { return mark_; }
    QLabel* label() const { return label_; }
    QLabel* line() const { return line_; }
    // Puts a control under the sentence.
    void addControl(QWidget* control);

    // The sentence as shown ("Checking (at most 10 seconds)" while checking, with the limit when there is
    // one); "NAT-PMP" keeps to one line.
    static QString sentence(const hostapp::SetupCheckResult& result, std::chrono::nanoseconds limit = {});

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void showMark();

    std::chrono::nanoseconds limit_;
    hostapp::SetupCheckResult result_;
    bool showsLine_ = true;
    bool hasResult_ = false;
    QVBoxLayout* markSlot_;
    QWidget* mark_ = nullptr;
    QLabel* label_;
    QLabel* line_;
    QVBoxLayout* column_;
};

// The window's content over the model.
class CheckSetupView final : public QWidget {
  public:
    explicit CheckSetupView(PopoverModel& model, QWidget* parent = nullptr);
    void refresh();
    // Return: runs the checks unless a run is under way.
    void pressDefault();
    // Takes the button out of the view, for the window to keep it in view under the scrolling rows.
    QWidget* takeFooter();
    // Gives the first focus to the button, or, while a run keeps it disabled, holds it for the button.
    void focusFirst();

    QLabel* note() const { return note_; }
    QLabel* caption() const { return caption_; }
    PrimaryButton* button() const { return button_; }
    // On the shared folder's row: chooses the folder the reachable-computer record is kept in.
    SecondaryButton* folderButton() const { return folder_; }
    SetupCheckRow* row(hostapp::SetupCheckItem item) const { return rows_[static_cast<std::size_t>(item)]; }

  private:
    PopoverModel& model_;
    ModelBridge bridge_;
    QVBoxLayout* outer_;
    QWidget* footer_;
    QLabel* note_;
    std::array<SetupCheckRow*, hostapp::allSetupCheckItems.size()> rows_{};
    QLabel* caption_;
    PrimaryButton* button_;
    SecondaryButton* folder_;
};

// The window and its one instance.
class CheckSetupWindow final {
  public:
    explicit CheckSetupWindow(PopoverModel& model);
    ~CheckSetupWindow();
    CheckSetupWindow(const CheckSetupWindow&) = delete;
    CheckSetupWindow& operator=(const CheckSetupWindow&) = delete;

    // Opens the window, or brings the open one to the front.
    void show();
    bool isOpen() const;
    // The open window; none when none is open.
    QWidget* window() const;
    CheckSetupView* view() const;

  private:
    class Frame;
    PopoverModel& model_;
    QPointer<Frame> frame_;
};

}  // namespace velmor::hostui
