#pragma once
// The host model's pairing: the offer (a one-time link with its QR code and a typed code beside it), the
// command-line link, the owner question of a typed code with its notification, and the devices the owner
// has not looked at yet. A part of the model: it runs on the model's strand and publishes into the model's
// state (`pairing`, `typedPairing`, `screen`, `commandLinePairing`, `newDevices`). Every operation for the
// views returns at once; what it does shows in those values.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "apps/host/app/model_core.hpp"
#include "apps/host/app/new_device_ledger.hpp"
#include "apps/host/pairing/notification_server.hpp"
#include "apps/host/pairing/pairing_notifier.hpp"
#include "apps/host/pairing/typed_pairing_front.hpp"
#include "apps/host/pairing/typed_question_reask.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/log.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "kit/transport/pairing/typed_pairing_window.hpp"

namespace velmor::transport::wiring {
class HostServer;
}

namespace velmor::hostapp {

// What pairing works with: the owner's notifications, the typed code's front door and window, the screen
// lock, the pairing link's life and the clipboard's link.
struct HostPairingServices {
    // Where owner notifications go; none: they are dropped.
    std::shared_ptr<hostpairing::NotificationServer> notifications;
    // Where the id of a question notification on screen is kept (closed by the next run when left behind);
    // none: not kept.
    std::optional<std::filesystem::path> questionRecord = hostpairing::PairingNotifier::defaultQuestionRecord();
    // The typed code's front door (the reach controller's pairing socket); none: offers show no typed code.
    hostpairing::TypedPairingFrontSource typedPairingFront = hostpairing::noTypedPairingFront();
    // Whether the screen is locked now; absent: never locked.
    std::function<asio::awaitable<bool>()> screenIsLocked;
    // Starts watching for the owner unlocking the screen (calls the function on any thread); the watch lasts
    // as long as the handle. Absent: unlocks are not watched.
    std::function<asio::awaitable<std::shared_ptr<void>>(std::function<void()>)> watchUnlock;
    // The typed pairing window's settings; the flow decides which devices are told of a refusal.
    transport::TypedPairingWindowConfiguration typedWindow;
    // The flow's own waits (after a held answer, between re-checks of the question).
    support::Sleep sleep = support::sleepContinuous;
    // How long a pairing link lives, and the clock it is timed on.
    std::chrono::seconds pairingLinkLifetime{300};
    transport::PairingTokenStore::ElapsedClock tokenClock = support::ContinuousClock::now;
    // Takes a pairing link the owner copied back from the clipboard: when the offer is closed, has expired or
    // was used, and at quit.
    std::function<asio::awaitable<void>()> endPairing;
};

class PairingFlow {
  public:
    // What the flow asks of the rest of the model.
    struct Model {
        // The listening server; none before start-up has finished.
        std::function<std::shared_ptr<transport::wiring::HostServer>()> server;
        // Reads the server's status again (on the strand).
        std::function<asio::awaitable<void>()> refresh;
        // The typed code's front door through reach from anywhere; none without it.
        std::function<std::optional<hostpairing::TypedPairingFront>()> anywhereFront;
        std::function<std::chrono::system_clock::time_point()> wallClock;
    };

    // Publishes the new devices the store keeps at once.
    PairingFlow(ModelCore& core, HostPairingServices services, std::shared_ptr<hostsystem::SettingsStore> store,
                Model model);
    PairingFlow(const PairingFlow&) = delete;
    PairingFlow& operator=(const PairingFlow&) = delete;

    // For the views. Each returns at once.
    // Makes a one-time link with its QR code and opens a typed code beside it; replaces a shown offer.
    void startPairing(bool fromGuide = false);
    // Closes the offer: its link and typed code stop working. With a serial, only the offer of that serial
    // closes (a newer one stays); the screen returns to main either way.
    void stopPairing(std::optional<std::uint64_t> serial = std::nullopt);
    // Ends the link the command line made (with a serial: only while it is that link).
    void cancelCommandLinePairing(std::optional<std::uint64_t> serial = std::nullopt);
    // The owner has seen the new devices.
    void markDevicesSeen();
    // The owner's answer in the popover to the typed-code question; with the question's id, an answer to a
    // question that has since been replaced is dropped.
    void answerTypedPairing(bool pair, std::optional<hostpairing::WindowID> question = std::nullopt);
    // The popover came on screen (true) or went away (false); a click on the question notification opens
    // it through the UIRequest::openPopover request.
    void setPopoverShown(bool shown);

    // Called by the control service when the command line made a pairing link: the link's expiry and the
    // serial of its token.
    void commandLineLinkCreated(std::chrono::system_clock::time_point expiresAt, std::uint64_t serial);
    // The owner's answer as a notification gives it, with the lock test to apply to a yes.
    asio::awaitable<void> answerTypedPairing(bool pair, std::optional<hostpairing::TypedQuestionNotice> notice,
                                             std::function<asio::awaitable<bool>()> screenIsLocked);
    // Looks whether the typed-code question must be put on screen again.
    asio::awaitable<void> askTypedQuestionAgain(hostpairing::TypedQuestionReask::Trigger trigger,
                                                std::function<asio::awaitable<bool>()> screenIsLocked);

    // For the model, on the strand.
    // The store of pairing links the server is made with.
    std::shared_ptr<transport::PairingTokenStore> makeTokens();
    // Once the server listens: ready for the owner's answers, and for the owner unlocking the screen.
    asio::awaitable<void> prepare();
    asio::awaitable<void> watchForUnlock();
    // Moves on whenever an offer or a command-line link is published: a status read that began before a
    // publication says nothing about what was published.
    std::uint64_t publications() const { return pairingPublished_; }
    // A status read that began at `publishedBefore`: the live link's serial and the paired devices.
    void statusRead(std::optional<std::uint64_t> activeSerial, std::uint64_t publishedBefore,
                    const std::vector<std::string>& pairedIDs);
    // A device paired: it is new to the owner, who is told.
    void devicePaired(const transport::DeviceID& device);
    bool popoverIsShown() const { return popoverIsShown_; }
    // Takes the typed pairing window out of the state and gives it to the caller to close; none when there
    // was none.
    std::shared_ptr<transport::TypedPairingWindow> letGoOfTypedPairing();
    // The quit: a copied link leaves the clipboard.
    asio::awaitable<void> takeLinkBackNow();

  private:
    asio::awaitable<void> startPairingBody(bool fromGuide, std::uint64_t request);
    asio::awaitable<void> commandLineLinkCreatedBody(std::chrono::system_clock::time_point expiresAt,
                                                     std::uint64_t serial);
    asio::awaitable<void> prepareTypedPairingNotice();
    asio::awaitable<void> openTypedPairing();
    void typedPairingChanged(const transport::TypedPairingWindow::Status& status,
                             const std::shared_ptr<transport::TypedPairingWindow>& window);
    asio::awaitable<void> answerTypedPairingBody(bool pair, std::optional<hostpairing::TypedQuestionNotice> notice,
                                                 std::optional<hostpairing::WindowID> question,
                                                 std::function<asio::awaitable<bool>()> screenIsLocked);
    asio::awaitable<void> askTypedQuestionAgainBody(hostpairing::TypedQuestionReask::Trigger trigger,
                                                    std::function<asio::awaitable<bool>()> screenIsLocked);
    // Takes the typed pairing window out of the state and ends it without waiting for it to close.
    void endTypedPairing();
    void stopTypedCodeKeepingQuestion();
    void typedCodePaired();
    template <typename F>
    void changeTyped(F change);
    void setScreen(Screen screen);
    void closeQuestionNotification();
    std::function<asio::awaitable<bool>()> lockTest() const;
    // The offer has ended: a link of it the owner copied leaves the clipboard.
    void takePairingLinkBack();
    void linkEnded(std::uint64_t serial);
    HostModelState state() const { return core_.state(); }

    ModelCore& core_;
    PublishedState& published_;
    HostPairingServices services_;
    Model model_;
    support::Logger log_{"com.dalvon.velmor.host", "connections"};
    NewDeviceLedger ledger_;
    std::shared_ptr<transport::PairingTokenStore> tokens_;
    std::shared_ptr<hostpairing::PairingNotifier> notifier_;
    std::uint64_t pairingRequest_ = 0;    // moves on with every start and stop of pairing
    std::uint64_t pairingPublished_ = 0;  // moves on whenever an offer or command-line link is published
    std::uint64_t offerPublished_ = 0;    // its value when the shown offer was published
    std::uint64_t commandLinePublished_ = 0;
    bool popoverIsShown_ = false;
    std::shared_ptr<void> unlockWatch_;
};

}  // namespace velmor::hostapp
