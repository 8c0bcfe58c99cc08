#pragma once
// The two notices of the popover: why start-up failed with the way out that fits, and paired devices that
// are not saved yet.

#include <optional>

#include <QWidget>

#include "apps/host/system/storage/start_failure.hpp"
#include "apps/host/ui/popover_model.hpp"

class QLabel;
class QHBoxLayout;

namespace velmor::hostui {

class Card;
class SecondaryButton;

class StartFailureCard final : public QWidget {
  public:
    StartFailureCard(PopoverModel& model, hostsystem::StartFailure failure, QWidget* parent = nullptr);
    hostsystem::StartFailure failure() const { return failure_; }
    bool isConfirming() const { return confirming_; }

    QLabel* title() const { return title_; }
    QLabel* explanation() const { return explanation_; }
    QLabel* path() const { return path_; }
    // The buttons shown, in order.
    std::vector<SecondaryButton*> buttons() const;

  private:
    void showLook(bool confirming);

    PopoverModel& model_;
    hostsystem::StartFailure failure_;
    bool confirming_ = false;
    Card* card_;
    QLabel* title_;
    QLabel* explanation_;
    QLabel* path_;
    QHBoxLayout* actions_;
};

// Paired devices that could not be saved yet: a removed device, which would come back if Velmor quit now,
// or, when nothing was removed, the paired-devices file that could not be rewritten. Made with the removal's
// words; follow() shows it while the model reports unsaved devices, worded for what is unsaved.
class RemovalNotice final : public QWidget {
  public:
    explicit RemovalNotice(QWidget* parent = nullptr);
    void follow(const HostModelState& state);

    QLabel* title() const { return title_; }
    QLabel* detail() const { return detail_; }

  private:
    void word(bool isRemoval);

    QLabel* title_;
    QLabel* detail_;
};

}  // namespace velmor::hostui
