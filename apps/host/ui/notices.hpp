#pragma once
// The two notices of the popover: why start-up failed with the way out that fits, and a removed device
// whose removal is not saved yet.

#include <optional>

#include <QWidget>

#include "apps/host/system/start_failure.hpp"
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

class RemovalNotice final : public QWidget {
  public:
    explicit RemovalNotice(QWidget* parent = nullptr);
};

}  // namespace velmor::hostui
