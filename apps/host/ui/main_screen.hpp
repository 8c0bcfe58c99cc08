#pragma once
// The popover's first screen: the host's state under the product name, the cards that need the owner,
// "Pair a device", the permissions, the switches, the addresses and the menu rows.

#include <optional>
#include <vector>

#include <QWidget>

#include "apps/host/ui/popover_model.hpp"

class QLabel;
class QVBoxLayout;
class QBoxLayout;

namespace velmor::hostui {

class Card;
class LabeledSwitch;
class MenuRow;
class PrimaryButton;
class RemovalNotice;
class SecondaryButton;
class StartFailureCard;
class StatusDot;
class ToggleText;

// One permission: its name, and either "Granted" or why it is needed with a way to ask for it.
class PermissionRow final : public QWidget {
  public:
    PermissionRow(QString title, QString reason, std::function<void()> allow, std::function<void()> reopen,
                  QWidget* parent = nullptr);
    void show(bool isGranted, bool offersReopen, bool couldNotReopen);

    QLabel* reason() const { return reason_; }
    SecondaryButton* reopenButton() const { return reopen_; }
    QLabel* note() const { return note_; }
    QWidget* granted() const { return granted_; }
    SecondaryButton* allowButton() const { return allow_; }

  private:
    QLabel* reason_;
    SecondaryButton* reopen_;
    QLabel* note_;
    QWidget* granted_;
    SecondaryButton* allow_;
};

// One line of the address list: what the address is, and the address with its port.
class AddressRow final : public QWidget {
  public:
    AddressRow(const QString& label, QWidget* parent = nullptr);
    void setAddress(const QString& text);
    QString addressText() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void arrange();
    QLabel* label_;
    QLabel* address_;
    QBoxLayout* row_;
};

class MainScreen final : public QWidget {
  public:
    MainScreen(PopoverModel& model, UpdaterView& updater, WindowOpeners openers, QWidget* parent = nullptr);
    void refresh(const HostModelState& state);

    // For tests: what is on screen.
    QLabel* statusLabel() const { return status_; }
    StatusDot* statusDot() const { return dot_; }
    PrimaryButton* pairButton() const { return pair_; }
    QLabel* pairingBlockedLabel() const { return pairingBlocked_; }
    Card* connectedCard() const { return connectedCard_; }
    Card* linkCard() const { return linkCard_; }
    QLabel* linkCardDetail() const { return linkDetail_; }
    SecondaryButton* linkCancelButton() const { return linkCancel_; }
    PermissionRow* screenRecordingRow() const { return screenRecording_; }
    PermissionRow* accessibilityRow() const { return accessibility_; }
    // The "Permissions" section, shown while a permission is missing.
    QWidget* permissions() const { return permissions_; }
    ToggleText* keepReachableText() const { return reachableText_; }
    const std::vector<LabeledSwitch*>& switches() const { return switches_; }
    ToggleText* anywhereText() const { return anywhereText_; }
    SecondaryButton* checkSetupButton() const { return checkSetup_; }
    QWidget* addresses() const { return addresses_; }
    AddressRow* localAddressRow() const { return localRow_; }
    AddressRow* tailscaleAddressRow() const { return tailscaleRow_; }
    // The menu rows shown, top to bottom.
    std::vector<MenuRow*> shownMenuRows() const;
    // Where the start-failure card and the removal notice go (above the connected devices).
    QVBoxLayout* notices() const { return notices_; }
    StartFailureCard* startFailureCard() const { return failureCard_; }
    RemovalNotice* removalNotice() const { return removalNotice_; }

  private:
    void rebuildConnected(const std::vector<hostapp::ConnectedInfo>& connected);

    PopoverModel& model_;
    UpdaterView& updater_;
    WindowOpeners openers_;
    QLabel* status_;
    StatusDot* dot_;
    QVBoxLayout* notices_;
    StartFailureCard* failureCard_ = nullptr;
    RemovalNotice* removalNotice_;
    Card* connectedCard_;
    std::optional<std::vector<hostapp::ConnectedInfo>> shownConnected_;
    Card* linkCard_;
    QLabel* linkDetail_;
    SecondaryButton* linkCancel_;
    std::optional<std::uint64_t> linkSerial_;
    std::optional<hostapp::CommandLinePairing> cancelledLink_;
    QLabel* pairingBlocked_;
    PrimaryButton* pair_;
    QWidget* permissions_;
    QWidget* permissionsLine_;
    PermissionRow* screenRecording_;
    PermissionRow* accessibility_;
    ToggleText* reachableText_;
    std::vector<LabeledSwitch*> switches_;
    ToggleText* anywhereText_;
    SecondaryButton* checkSetup_;
    QWidget* addresses_;
    AddressRow* localRow_;
    AddressRow* tailscaleRow_;
    std::vector<MenuRow*> menuRows_;
    MenuRow* pairedRow_;
    MenuRow* displayRow_;
    MenuRow* updatesRow_;
};

}  // namespace velmor::hostui
