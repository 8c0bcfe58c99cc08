#pragma once
// Typed-code pairing on the pairing screen: the owner question when a device typed the code, else the code
// to type, else how the last typed code ended. The question's buttons ignore presses for a moment after
// it appears, so a click meant for something else never answers it.

#include <chrono>
#include <functional>
#include <optional>

#include <QWidget>

#include "apps/host/ui/popover_model.hpp"

class QLabel;

namespace velmor::hostui {

class PrimaryButton;
class SecondaryButton;

namespace TypedCodeWords {
// How the code is read aloud: each symbol a word of its own, each group boundary a comma.
QString spoken(const QString& code);
}  // namespace TypedCodeWords

// "Pair <name>?", how the device reaches this computer, and the two answers.
class OwnerQuestion final : public QWidget {
  public:
    static constexpr std::chrono::milliseconds answerDelay{500};

    OwnerQuestion(ViewClock clock, std::function<void(bool)> answer, QWidget* parent = nullptr);
    // Shows a question; another device or route than the one shown starts the delay again.
    void setQuestion(const hostpairing::TypedPairingQuestion& question);
    bool takesAnswer() const { return takesAnswer_; }

    QLabel* questionText() const { return question_; }
    QLabel* routeText() const { return route_; }
    PrimaryButton* pairButton() const { return pair_; }
    SecondaryButton* dontPairButton() const { return dontPair_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    void press(bool pair);
    void startDelay();

    ViewClock clock_;
    std::function<void(bool)> answer_;
    QLabel* question_;
    QLabel* route_;
    PrimaryButton* pair_;
    SecondaryButton* dontPair_;
    std::optional<hostpairing::TypedPairingQuestion> shown_;
    bool takesAnswer_ = false;
    int delayGeneration_ = 0;
};

// What the section shows follows the model alone; the pairing screen decides whether it is shown at all.
class TypedCodeSection final : public QWidget {
  public:
    enum class Shows { nothing, question, code, pairing, ending };

    TypedCodeSection(PopoverModel& model, ViewClock clock, QWidget* parent = nullptr);
    void refresh(const HostModelState& state);
    Shows shows() const { return shows_; }

    OwnerQuestion* question() const { return question_; }
    QWidget* codeBlock() const { return codeBlock_; }
    QLabel* code() const { return code_; }
    QLabel* line() const { return line_; }

  private:
    PopoverModel& model_;
    OwnerQuestion* question_;
    QWidget* codeBlock_;
    QLabel* code_;
    QLabel* line_;
    Shows shows_ = Shows::nothing;
    // The owner said no here to the last question shown: its window is closing, not pairing.
    bool refusedLast_ = false;
    std::optional<hostpairing::WindowID> lastQuestion_;
};

}  // namespace velmor::hostui
