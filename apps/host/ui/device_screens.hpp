#pragma once
// The popover's two device screens: the paired devices with an unpair that asks first in its own row, and
// the choice of what the computer's screen shows while a device is connected.

#include <chrono>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QWidget>

#include "apps/host/system/x11/x_permissions.hpp"
#include "apps/host/ui/popover_model.hpp"

class QLabel;
class QVBoxLayout;

namespace velmor::hostui {

class ChoiceGlyph;
class RemovalNotice;
class SecondaryButton;
class SubScreenHeader;

// "Jan 5, 2026": a date in the medium style of a locale and time zone (ICU's default ones when not given).
QString mediumDate(std::chrono::system_clock::time_point when, const char* locale = nullptr,
                   const char* timeZone = nullptr);

// One choice: its mark, its title and what it means; the whole row takes the press.
class ChoiceRow final : public QAbstractButton {
  public:
    ChoiceRow(const QString& title, const QString& detail, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;


  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ChoiceGlyph* mark_;
    QLabel* title_;
    QLabel* detail_;
};

class DisplayScreen final : public QWidget {
  public:
    // GNOME on Wayland (`mirrorsOnlyAtOneSize`) mirrors a screen only at the device's size: the mirrored
    // choice says what it does with the others.
    DisplayScreen(PopoverModel& model, QWidget* parent = nullptr,
                  bool mirrorsOnlyAtOneSize = hostsystem::isWaylandSession());
    void refresh(const HostModelState& state);
    SubScreenHeader* header() const { return header_; }
    // In the order listed: mirrored, then separate.
    const std::vector<ChoiceRow*>& rows() const { return rows_; }

  private:
    PopoverModel& model_;
    SubScreenHeader* header_;
    std::vector<ChoiceRow*> rows_;
};

class DevicesScreen final : public QWidget {
  public:
    // A confirmation ignores presses this long after it appears (it comes up under the pointer).
    static constexpr std::chrono::milliseconds confirmDelay{500};

    DevicesScreen(PopoverModel& model, ViewClock clock, QWidget* parent = nullptr);
    void refresh(const HostModelState& state);

    SubScreenHeader* header() const { return header_; }
    QWidget* emptyView() const { return empty_; }
    QVBoxLayout* notices() const { return notices_; }
    RemovalNotice* removalNotice() const { return removalNotice_; }
    std::optional<transport::DeviceID> confirming() const { return confirming_; }
    // The rows shown, in order; each holds its device's texts and buttons.
    std::vector<QWidget*> rows() const;

  protected:
    void hideEvent(QHideEvent*) override;

  private:
    void rebuild();
    QWidget* row(const transport::PairedDevice& device);
    QString pairedText(const transport::PairedDevice& device) const;

    PopoverModel& model_;
    ViewClock clock_;
    SubScreenHeader* header_;
    QVBoxLayout* notices_;
    RemovalNotice* removalNotice_;
    QWidget* empty_;
    QWidget* list_;
    QVBoxLayout* listStack_;
    HostModelState state_;
    std::optional<transport::DeviceID> confirming_;
    std::chrono::system_clock::time_point confirmingSince_;
};

}  // namespace velmor::hostui
