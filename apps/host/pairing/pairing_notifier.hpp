#pragma once
// The owner's notifications about pairing: plain notices (a device paired, the command line made a link)
// and the typed-code question while a device waits for the owner. It keeps which question notification is
// on screen (posted and not yet closed), turns the owner's clicks into answers, and closes a question left
// on screen by an earlier run, whose id it keeps in a small file. Used on one strand (the model's).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "apps/host/pairing/notification_server.hpp"
#include "apps/host/pairing/typed_pairing_state.hpp"
#include "apps/host/pairing/typed_pairing_words.hpp"
#include "apps/host/pairing/window_id.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostpairing {

// Which question an answer from a notification is for.
struct TypedQuestionNotice {
    WindowID window;
    std::optional<WindowID> question;
    friend bool operator==(const TypedQuestionNotice&, const TypedQuestionNotice&) = default;
};

struct NotificationRequest {
    std::string identifier;
    DesktopNotice notice;
    NotificationUserInfo userInfo;
};

class PairingNotifier : public std::enable_shared_from_this<PairingNotifier> {
  public:
    static constexpr const char* questionIdentifier = "typed-pairing-question";

    struct Words {
        // "<name> can now see and control this computer. ..." ("A device" for an empty name).
        static std::string pairedBody(const std::string& deviceName);
    };

    // `server` none: every notice is dropped. `questionRecord`: where the id of a shown question is kept.
    PairingNotifier(asio::any_io_executor executor, std::shared_ptr<NotificationServer> server,
                    std::optional<std::filesystem::path> questionRecord = defaultQuestionRecord());

    // $XDG_RUNTIME_DIR/velmor, else the data folder.
    static std::optional<std::filesystem::path> defaultQuestionRecord();

    // Once: listens for the owner's clicks and closes a question an earlier run left on screen.
    asio::awaitable<void> prepare();
    // Posts a plain notice; errors are ignored. Where the server offers actions, a click on it opens the
    // popover (onOpen).
    asio::awaitable<void> post(std::string title, std::string body);
    // The notice of a pairing link: one notice stands for the newest link, a newer link's notice takes the
    // older one's place, and the notice goes when its link ends (linkEnded), also while it is on its way.
    asio::awaitable<void> announceLink(std::uint64_t serial, std::string title, std::string body);
    asio::awaitable<void> linkEnded(std::uint64_t serial);
    // Once per process, when the pairing screen is first shown: reads what the server can do. Nothing
    // needs to be granted on this desktop.
    asio::awaitable<void> askOnPairingScreen();

    // The question notification: "Don't Pair" and a click on its body (which opens the popover).
    static NotificationRequest typedQuestionRequest(const TypedPairingQuestion& question, const WindowID& window);
    // Posts the question (replacing any question shown); when the question ended while the post was on its
    // way, the notification is taken away again as soon as it lands.
    asio::awaitable<void> askTypedPairingAgain(TypedPairingQuestion question, WindowID window);
    asio::awaitable<bool> isTypedQuestionDelivered(WindowID window);
    // Takes any question notification away.
    asio::awaitable<void> typedQuestionEnded();

    // The owner's answer from a question notification (pair or not, and what it answers).
    std::function<void(bool, TypedQuestionNotice)> onTypedAnswer;
    // The owner clicked the question notification itself.
    std::function<void()> onOpen;

    bool hasAsked() const { return hasAsked_; }
    bool hasAskedOnPairingScreen() const { return hasAskedOnPairingScreen_; }

  private:
    struct ShownQuestion {
        std::uint32_t id;
        NotificationUserInfo userInfo;
    };

    struct LinkNotice {
        std::uint64_t serial;
        std::optional<std::uint32_t> id;  // none while its post is on its way
    };

    // Posts a plain notice in place of `replaces` (0: none); its id.
    asio::awaitable<std::optional<std::uint32_t>> postNotice(std::string title, std::string body,
                                                             std::uint32_t replaces);
    void handle(const NotificationEvent& event);
    asio::awaitable<void> remember(std::optional<std::uint32_t> id);

    asio::any_io_executor executor_;
    std::shared_ptr<NotificationServer> server_;
    std::optional<std::filesystem::path> questionRecord_;
    bool hasAsked_ = false;
    bool hasAskedOnPairingScreen_ = false;
    std::optional<ShownQuestion> question_;
    std::uint64_t questionTurn_ = 0;  // moves on whenever the question ends
    // The plain notices still on screen, newest last (a few: older ones are long gone or replaced).
    std::deque<std::uint32_t> notices_;
    std::optional<LinkNotice> link_;
    support::Logger log_{"com.dalvon.velmor.host", "connections"};
};

}  // namespace velmor::hostpairing
