/*
 * Posts pairing notices and the typed-code question to one notification server and turns the
 * owner's clicks into the onOpen and onTypedAnswer callbacks. Clicks reach handle() only once
 * prepare() has registered for events; handle() then matches the event's id against the plain
 * notices first and the question second. Server calls suspend, so a link or question can end
 * before its notice lands: the link's serial and questionTurn_ are compared afterwards, and a
 * notice that came too late is closed. The question's id is also kept on disk, so that the next
 * run's prepare() can close it.
 */
#include "apps/host/pairing/pairing_notifier.hpp"

#include <algorithm>
#include <charconv>

#include <asio/post.hpp>

#include "kit/support/atomic_file.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/data_folder.hpp"

namespace velmor::hostpairing {

std::string PairingNotifier::Words::pairedBody(const std::string& deviceName) {
    return (deviceName.empty() ? std::string("A device") : deviceName) +
           " can now see and control this computer. Open Velmor to review paired devices.";
}

PairingNotifier::PairingNotifier(asio::any_io_executor executor, std::shared_ptr<NotificationServer> server,
                                 std::optional<std::filesystem::path> questionRecord)
    : executor_(std::move(executor)), server_(std::move(server)), questionRecord_(std::move(questionRecord)) {}

std::optional<std::filesystem::path> PairingNotifier::defaultQuestionRecord() {
    try {
        if (const auto runtime = support::runtimeFolder()) return *runtime / "velmor" / "typed-pairing-question";
        return support::dataFolder() / "typed-pairing-question";
    } catch (const std::exception&) {
        // Without a record path the question is still shown; remember() and the file part of
        // prepare() then do nothing.
        return std::nullopt;
    }
}

asio::awaitable<void> PairingNotifier::prepare() {
    if (hasAsked_) co_return;
    // Set before the first suspension, so a second call returns at once even while the first is
    // still reading the record.
    hasAsked_ = true;
    if (!server_) co_return;
    // The server keeps this callback and the notifier holds the server, so a shared pointer here
    // would tie the two in a cycle. An event that arrives after the notifier is gone finds the
    // pointer expired and is dropped.
    std::weak_ptr<PairingNotifier> weak = weak_from_this();
    auto executor = executor_;
    server_->setEvents([weak, executor](NotificationEvent event) {
        // The server may report from its own thread; posting to the executor keeps handle() off
        // that thread and away from the state used here.
        asio::post(executor, [weak, event = std::move(event)] {
            if (auto self = weak.lock()) self->handle(event);
        });
    });
    if (!questionRecord_) co_return;
    // A question an earlier run left on screen can only be closed by its id.
    std::optional<std::string> left;
    // (A named function object: GCC 12 destroys a temporary in a co_await expression twice.)
    auto read = [record = *questionRecord_] { return support::AtomicFile(record).readText(); };
    try {
        left = co_await support::runBlocking(read);
    } catch (const std::exception& error) {
        log_.debug("no earlier question to close: {}", error.what());
    }
    if (!left) co_return;
    std::uint32_t id = 0;
    // Leading digits are enough: "42" followed by a line break gives 42. Empty text and a number
    // too large for 32 bits both fail, so nothing is closed, but the record is removed all the
    // same.
    const auto [end, failure] = std::from_chars(left->data(), left->data() + left->size(), id);
    if (failure == std::errc() && id != 0) co_await server_->close(id);
    co_await remember(std::nullopt);
}

asio::awaitable<void> PairingNotifier::post(std::string title, std::string body) {
    (void)co_await postNotice(std::move(title), std::move(body), 0);
}

asio::awaitable<std::optional<std::uint32_t>> PairingNotifier::postNotice(std::string title, std::string body,
                                                                          std::uint32_t replaces) {
    if (!server_) co_return std::nullopt;
    DesktopNotice notice{std::move(title), std::move(body), {}, replaces};
    const auto offered = co_await server_->capabilities();
    if (std::find(offered.begin(), offered.end(), "actions") != offered.end())
        notice.actions = {{"default", "Open Velmor"}};
    const auto id = co_await server_->notify(std::move(notice));
    if (!id) co_return std::nullopt;
    // A replacing notice can come back under the id it replaced, which must not be listed twice.
    // With a ninth id the oldest is dropped, and handle() then ignores clicks on it.
    if (std::find(notices_.begin(), notices_.end(), *id) == notices_.end()) notices_.push_back(*id);
    while (notices_.size() > 8) notices_.pop_front();
    co_return id;
}

asio::awaitable<void> PairingNotifier::announceLink(std::uint64_t serial, std::string title, std::string body) {
    if (!server_) co_return;
    const auto replaces = link_ ? link_->id : std::nullopt;
    // The older notice's id is carried over while the new post is under way, so linkEnded() can
    // still close what is on screen. If link 1 is shown as 7, link 2 starts as serial 2 with id 7.
    link_ = LinkNotice{serial, replaces};
    const auto id = co_await postNotice(std::move(title), std::move(body), replaces.value_or(0));
    if (!id) co_return;
    // The serial decides, because two links can share an id through replacement. If a newer link
    // already holds the same id, the close below is skipped, as it would take the newer notice
    // away.
    if (link_ && link_->serial == serial) {
        link_->id = *id;
        co_return;
    }
    // Its link ended, or a newer link's notice went out, while this one was on its way.
    if (!link_ || link_->id != id) co_await server_->close(*id);
}

asio::awaitable<void> PairingNotifier::linkEnded(std::uint64_t serial) {
    // A late end of link 1 leaves the notice of link 2 alone.
    if (!link_ || link_->serial != serial) co_return;
    const auto id = link_->id;
    // Cleared before the close suspends, so an announceLink() still waiting for its id finds no
    // link and closes its own notice.
    link_.reset();
    if (id && server_) co_await server_->close(*id);
}

asio::awaitable<void> PairingNotifier::askOnPairingScreen() {
    if (hasAskedOnPairingScreen_) co_return;
    hasAskedOnPairingScreen_ = true;
    if (server_) co_await server_->capabilities();
}

NotificationRequest PairingNotifier::typedQuestionRequest(const TypedPairingQuestion& question,
                                                          const WindowID& window) {
    NotificationRequest request;
    request.identifier = questionIdentifier;
    request.notice.title = TypedPairingWords::question(question.deviceName);
    request.notice.body = question.route == transport::TypedPairingRoute::localNetwork
                              ? "Connecting on this network"
                              : "Connecting over the internet";
    // No "Pair" here: a yes is given where the owner can be sure of the computer's state, in the popover.
    request.notice.actions = {{"default", "Open Velmor"}, {"dont-pair", "Don't Pair"}};
    // handle() reads these two values back through TypedQuestionAnswer, so the keys must stay the
    // same in both places.
    request.userInfo = {{"window", window.text()}, {"question", question.id.text()}};
    return request;
}

asio::awaitable<void> PairingNotifier::askTypedPairingAgain(TypedPairingQuestion question, WindowID window) {
    if (!server_) co_return;
    auto request = typedQuestionRequest(question, window);
    if (question_) request.notice.replaces = question_->id;
    // Taken before the post suspends. If it was 3 and typedQuestionEnded() made it 4 meanwhile,
    // the landed notice is closed and never becomes question_.
    const auto turn = questionTurn_;
    const auto id = co_await server_->notify(std::move(request.notice));
    if (!id) co_return;
    if (turn != questionTurn_) {
        // The question ended while this post was on its way.
        co_await server_->close(*id);
        co_return;
    }
    // Set only once the server has given an id, so isTypedQuestionDelivered() does not count a
    // question still on its way. The user info is still intact here, since only the notice was
    // moved out.
    question_ = ShownQuestion{*id, std::move(request.userInfo)};
    co_await remember(*id);
}

asio::awaitable<bool> PairingNotifier::isTypedQuestionDelivered(WindowID window) {
    co_return question_ && TypedQuestionAnswer::window(question_->userInfo) == window;
}

asio::awaitable<void> PairingNotifier::typedQuestionEnded() {
    // Counted even when no question is shown, since one may be on its way and must be withdrawn
    // when it lands.
    ++questionTurn_;
    if (!question_) co_return;
    const auto id = question_->id;
    question_.reset();
    if (server_) co_await server_->close(id);
    co_await remember(std::nullopt);
}

void PairingNotifier::handle(const NotificationEvent& event) {
    // Plain notices take no answers; a click on one opens the popover.
    if (const auto notice = std::find(notices_.begin(), notices_.end(), event.id); notice != notices_.end()) {
        if (event.kind == NotificationEvent::Kind::closed) {
            notices_.erase(notice);
            // The link itself stays current, but its next notice must not try to replace one that
            // is gone.
            if (link_ && link_->id == event.id) link_->id.reset();
        } else if (event.action == "default" && onOpen) {
            onOpen();
        }
        return;
    }
    if (!question_ || event.id != question_->id) return;
    if (event.kind == NotificationEvent::Kind::closed) {
        // Closing the notification is not an answer: no callback runs, and the question merely
        // stops counting as delivered.
        question_.reset();
        return;
    }
    const auto window = TypedQuestionAnswer::window(question_->userInfo);
    const auto question = TypedQuestionAnswer::question(question_->userInfo);
    if (event.action == "pair" || event.action == "dont-pair") {
        // An answer without a readable window is dropped; a missing question id is passed on as
        // none for the receiver to judge.
        if (window && onTypedAnswer) onTypedAnswer(event.action == "pair", TypedQuestionNotice{*window, question});
    } else if (event.action == "default") {
        if (onOpen) onOpen();
    }
}

asio::awaitable<void> PairingNotifier::remember(std::optional<std::uint32_t> id) {
    if (!questionRecord_) co_return;
    // The path and id are copied in, so the work on the blocking pool touches no member of the
    // notifier.
    auto keep = [record = *questionRecord_, id] {
        support::AtomicFile file(record);
        if (id)
            file.write(std::to_string(*id));
        else
            file.remove();
    };
    try {
        co_await support::runBlocking(keep);
    } catch (const std::exception& error) {
        // A failure costs only the next run's chance to close this question; the one on screen is
        // unaffected.
        log_.warning("could not keep the pairing question's id: {}", error.what());
    }
}

}  // namespace velmor::hostpairing
