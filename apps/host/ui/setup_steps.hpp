#pragma once
// The setup guide's six step views and the blocks they share: a titled block of paragraphs, a card that
// shows a state with a check or an empty ring, and the reach-from-anywhere switch. The views show what the
// model holds and write only through its setters.

#include <optional>
#include <string>

#include <QStringList>
#include <QWidget>

class QScrollArea;

#include "apps/host/ui/popover_model.hpp"

class QLabel;

namespace velmor::hostui {

class AnimatedValue;
class LabeledSwitch;
class PairingCode;
class ToggleText;

// A title over its paragraphs.
class StepText final : public QWidget {
  public:
    StepText(const QString& title, const QStringList& paragraphs, QWidget* parent = nullptr);
    QLabel* title() const { return title_; }

  private:
    QLabel* title_;
};

// The mark of a state card: a check when on, an empty ring when off, cross-fading.
class StateMark final : public QWidget {
  public:
    explicit StateMark(bool isOn, QWidget* parent = nullptr);
    ~StateMark() override;
    void setOn(bool on);
    bool isOn() const { return on_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool on_;
    std::unique_ptr<AnimatedValue> level_;
};

// A card with a mark, a line of text and an optional detail under them.
class StateCard final : public QWidget {
  public:
    StateCard(bool isOn, const QString& text, QWidget* detail = nullptr, QWidget* parent = nullptr);
    void setOn(bool on);
    void setText(const QString& text);
    bool isOn() const;
    QString text() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    StateMark* mark_;
    QLabel* text_;
};

// A step's view: shows the model's values when told.
class StepView : public QWidget {
  public:
    using QWidget::QWidget;
    virtual void refresh(const HostModelState& state, const std::optional<std::string>& anywhereWords) = 0;
};

// Screen capture or pointer and keyboard: what the host needs of this desktop for it, and whether it has
// it. The guide shows the step only while it is missing (the desktop gives it or not; nobody grants it);
// once the desktop gives it the step says so in one line.
class PermissionStep final : public StepView {
  public:
    PermissionStep(hostapp::HostPermission permission, hostapp::DesktopKind desktop, QWidget* parent = nullptr);
    void refresh(const HostModelState& state, const std::optional<std::string>& anywhereWords) override;
    StateCard* card() const { return card_; }
    StepText* asking() const { return asking_; }
    StepText* granted() const { return granted_; }

  private:
    hostapp::HostPermission permission_;
    StepText* asking_;
    StepText* granted_;
    StateCard* card_;
};

// Open at login and keep this computer awake.
class ReachabilityStep final : public StepView {
  public:
    explicit ReachabilityStep(PopoverModel& model, QWidget* parent = nullptr);
    void refresh(const HostModelState& state, const std::optional<std::string>& anywhereWords) override;
    LabeledSwitch* opensAtLogin() const { return login_; }
    LabeledSwitch* keepsReachable() const { return awake_; }

  private:
    LabeledSwitch* login_;
    LabeledSwitch* awake_;
};

// Whether Tailscale reaches this computer, with its name and address when it does.
class TailscaleStep final : public StepView {
  public:
    explicit TailscaleStep(QWidget* parent = nullptr);
    void refresh(const HostModelState& state, const std::optional<std::string>& anywhereWords) override;
    StateCard* onCard() const { return on_; }
    StateCard* offCard() const { return off_; }
    QLabel* nameLine() const { return name_; }
    QLabel* addressLine() const { return address_; }

  private:
    StateCard* on_;
    StateCard* off_;
    QLabel* name_;
    QLabel* address_;
};

// The reach-from-anywhere switch with its status words under the title.
class AnywhereToggle final : public QWidget {
  public:
    explicit AnywhereToggle(PopoverModel& model, QWidget* parent = nullptr);
    void refresh(const HostModelState& state, const std::optional<std::string>& anywhereWords);
    LabeledSwitch* control() const { return switch_; }
    ToggleText* label() const { return text_; }

  private:
    ToggleText* text_;
    LabeledSwitch* switch_;
};

// The question whether to reach this computer from anywhere; once answered, the switch.
class AnywhereStep final : public StepView {
  public:
    explicit AnywhereStep(PopoverModel& model, QWidget* parent = nullptr);
    void refresh(const HostModelState& state, const std::optional<std::string>& anywhereWords) override;
    AnywhereToggle* toggle() const { return toggle_; }

  private:
    AnywhereToggle* toggle_;
};

// Pairing the first device: which devices are paired, and the open offer's code with its time left.
class PairStep final : public StepView {
  public:
    explicit PairStep(QWidget* parent = nullptr);
    void refresh(const HostModelState& state, const std::optional<std::string>& anywhereWords) override;
    StateCard* pairedCard() const { return paired_; }
    PairingCode* code() const { return code_; }
    QLabel* remaining() const { return remaining_; }
    QWidget* offer() const { return offer_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // On a screen too short for the whole step, scrolls the code and its time into view: it is what the
    // person came to this step for.
    void bringCodeIntoView();

    StateCard* paired_;
    QWidget* offer_;
    PairingCode* code_;
    QLabel* remaining_;
    QScrollArea* area_ = nullptr;
    bool bringQueued_ = false;
};

}  // namespace velmor::hostui
