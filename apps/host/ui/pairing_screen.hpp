#pragma once
// The pairing screen: the open offer's QR code, the time it has left, a button that copies its link, and
// the typed code beside it.
// The view hides an offer once its own clock passes the offer's expiry, so a link that died while the
// model's refresh stalls is never shown as live.

#include <optional>

#include <QWidget>

#include "apps/host/ui/popover_model.hpp"

class QLabel;

namespace velmor::hostui {

class PairingCode;
class SecondaryButton;
class SubScreenHeader;
class TypedCodeSection;

class PairingScreen final : public QWidget {
  public:
    PairingScreen(PopoverModel& model, ViewClock clock, QWidget* parent = nullptr);
    void refresh(const HostModelState& state);

    // For tests: what is on screen.
    PairingCode* code() const { return code_; }
    QLabel* remainingLabel() const { return remaining_; }
    QLabel* subtitle() const { return subtitle_; }
    SecondaryButton* copyButton() const { return copy_; }
    SubScreenHeader* header() const { return header_; }
    bool showsOffer() const { return shown_.has_value(); }
    TypedCodeSection* typedCode() const { return typed_; }

  protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    void tick(int generation);

    PopoverModel& model_;
    ViewClock clock_;
    SubScreenHeader* header_;
    QLabel* subtitle_;
    QWidget* offer_;
    PairingCode* code_;
    QLabel* remaining_;
    SecondaryButton* copy_;
    TypedCodeSection* typed_;
    std::optional<hostapp::PairingOffer> shown_;
    bool didCopy_ = false;
    int tickGeneration_ = 0;
    HostModelState last_;
};

}  // namespace velmor::hostui
