// The host model's pairing: the offer (a one-time link with its QR code and a typed code beside it), the
// command-line link, the owner question of a typed code with its notification, and new devices.

#include "apps/host/app/pairing_flow.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/protocol/hello.hpp"
#include "kit/support/actor_call.hpp"
#include "kit/protocol/typed_pairing_code.hpp"
#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/wiring/host_server.hpp"
#include "kit/transport/core/display_name.hpp"

namespace velmor::hostapp {

using hostpairing::TypedPairingState;
using hostpairing::TypedQuestionReask;
using transport::TypedPairingWindow;

// The notifier takes notifications and questionRecord from the services_ member, not from the
// parameter that was moved into it; services_ therefore has to be initialised before notifier_.
PairingFlow::PairingFlow(ModelCore& core, HostPairingServices services,
                         std::shared_ptr<hostsystem::SettingsStore> store, Model model)
    : core_(core),
      published_(core.published()),
      services_(std::move(services)),
      model_(std::move(model)),
      ledger_(std::move(store)),
      notifier_(std::make_shared<hostpairing::PairingNotifier>(core.strand(), services_.notifications,
                                                               services_.questionRecord)) {
    published_.changeQuietly([&](HostModelState& state) { state.newDevices = ledger_.ids(); });
}

std::shared_ptr<transport::PairingTokenStore> PairingFlow::makeTokens() {
    // The flow keeps this pointer so that it can later cancel single links by serial. Until
    // makeTokens() has run tokens_ is null: cancels are skipped and openTypedPairing() opens no
    // window.
    tokens_ = std::make_shared<transport::PairingTokenStore>(services_.pairingLinkLifetime, model_.wallClock,
                                                             services_.tokenClock);
    return tokens_;
}

asio::awaitable<void> PairingFlow::prepare() { co_await notifier_->prepare(); }

asio::awaitable<void> PairingFlow::takeLinkBackNow() {
    if (services_.endPairing) co_await services_.endPairing();
}

// The offer has ended: a link of it the owner copied leaves the clipboard.
void PairingFlow::takePairingLinkBack() {
    if (!services_.endPairing) return;
    core_.spawn([this] { return services_.endPairing(); });
}

// Changes a copy and publishes it whole, so one call is one published write however many fields it
// touches. The change must not suspend, or the copy would overwrite a write made in between.
// Snapshots taken before the call keep the old values.
template <typename F>
void PairingFlow::changeTyped(F change) {
    auto typed = state().typedPairing;
    change(typed);
    published_.write(Property::typedPairing, &HostModelState::typedPairing, std::move(typed));
}

void PairingFlow::setScreen(Screen screen) { published_.write(Property::screen, &HostModelState::screen, screen); }

void PairingFlow::closeQuestionNotification() {
    core_.spawn([this] { return notifier_->typedQuestionEnded(); });
}

std::function<asio::awaitable<bool>()> PairingFlow::lockTest() const {
    if (services_.screenIsLocked) return services_.screenIsLocked;
    return []() -> asio::awaitable<bool> { co_return false; };
}

// ---- The offer ----

void PairingFlow::startPairing(bool fromGuide) {
    core_.onStrand([this, fromGuide] {
        // Each start takes a number on the strand, and startPairingBody() compares it after it has
        // waited. Two quick starts get, say, 1 and 2: when the first has its link, pairingRequest_
        // is 2, so it cancels that link and publishes nothing. stopPairing() raises the same
        // number.
        const auto request = ++pairingRequest_;
        core_.spawn([this, fromGuide, request] { return startPairingBody(fromGuide, request); });
    });
}

asio::awaitable<void> PairingFlow::startPairingBody(bool fromGuide, std::uint64_t request) {
    auto server = model_.server();
    if (!server) co_return;
    std::optional<transport::wiring::PairingCode> code;
    try {
        code = co_await server->makePairingPayload();
    } catch (const std::exception& error) {
        log_.info("no pairing link: {}", error.what());
        co_return;
    }
    if (request != pairingRequest_) {
        // A stop or a newer start overtook this one: its link must not outlive the offer nobody sees.
        if (tokens_) tokens_->cancel(code->serial);
        co_return;
    }
    if (const auto link = state().commandLinePairing) linkEnded(link->serial);
    published_.write(Property::commandLinePairing, &HostModelState::commandLinePairing, std::optional<CommandLinePairing>());
    commandLinePublished_ = 0;
    PairingOffer offer;
    offer.link = transport::PairingLink::url(code->payload);
    offer.qrCode = hostsystem::QRMatrix::encode(offer.link);
    offer.expiresAt = code->expiresAt;
    offer.serial = code->serial;
    // Offers and command-line links share one rising counter, so statusRead() can tell whether a
    // read began before a publication. If the counter stood at 4 when the read began and this
    // offer becomes 5, then 5 <= 4 fails and the read cannot end it; a read begun at 5 can.
    offerPublished_ = ++pairingPublished_;
    published_.write(Property::pairing, &HostModelState::pairing, std::optional(std::move(offer)));
    published_.write(Property::pairingIsFromGuide, &HostModelState::pairingIsFromGuide, fromGuide);
    published_.write(Property::now, &HostModelState::now, model_.wallClock());
    if (state().screen != Screen::pairing) setScreen(Screen::pairing);
    co_await prepareTypedPairingNotice();
    // The offer may have been stopped or replaced while the notice was being prepared; a typed
    // code must then not be opened for it.
    if (request != pairingRequest_) co_return;
    co_await openTypedPairing();
}

void PairingFlow::stopPairing(std::optional<std::uint64_t> serial) {
    core_.onStrand([this, serial] {
        const auto offer = state().pairing;
        if (serial && offer && offer->serial != *serial) {
            // The view closed an offer that has since been replaced: the newer one stays.
            if (state().screen != Screen::main) setScreen(Screen::main);
            return;
        }
        // Also overtakes a start that is still waiting for its link. This line is reached when no
        // offer is published yet, even if a serial was given, and a null serial stops whatever
        // offer is there.
        ++pairingRequest_;
        endTypedPairing();
        published_.write(Property::pairing, &HostModelState::pairing, std::optional<PairingOffer>());
        published_.write(Property::pairingIsFromGuide, &HostModelState::pairingIsFromGuide, false);
        if (state().screen != Screen::main) setScreen(Screen::main);
        if (offer) takePairingLinkBack();
        // Only this offer's link: one the command line made meanwhile keeps working.
        if (offer && tokens_) tokens_->cancel(offer->serial);
    });
}

void PairingFlow::cancelCommandLinePairing(std::optional<std::uint64_t> serial) {
    core_.spawn([this, serial]() -> asio::awaitable<void> {
        const auto link = state().commandLinePairing;
        if (link && (!serial || *serial == link->serial) && tokens_ && model_.server()) {
            tokens_->cancel(link->serial);
        }
        co_await model_.refresh();
    });
}

void PairingFlow::commandLineLinkCreated(std::chrono::system_clock::time_point expiresAt, std::uint64_t serial) {
    core_.spawn([this, expiresAt, serial] { return commandLineLinkCreatedBody(expiresAt, serial); });
}

asio::awaitable<void> PairingFlow::commandLineLinkCreatedBody(std::chrono::system_clock::time_point expiresAt,
                                                            std::uint64_t serial) {
    auto server = model_.server();
    if (!server) co_return;
    const auto status = co_await server->status();
    // Only the link that was made, and only while it is live: a later link is not this one.
    if (status.pairingSerial != serial) co_return;
    commandLinePublished_ = ++pairingPublished_;
    published_.write(Property::commandLinePairing, &HostModelState::commandLinePairing,
          std::optional(CommandLinePairing{expiresAt, serial}));
    published_.write(Property::now, &HostModelState::now, model_.wallClock());
    std::string title = "Pairing link created";
    std::string body =
        "A pairing link for this computer was made from the command line. It works once, for 5 minutes.";
    co_await notifier_->announceLink(serial, std::move(title), std::move(body));
    co_await model_.refresh();
}

// The command line's link is no longer the one live: its notice goes.
void PairingFlow::linkEnded(std::uint64_t serial) {
    core_.spawn([this, serial] { return notifier_->linkEnded(serial); });
}

void PairingFlow::devicePaired(const transport::DeviceID& device) {
    const auto id = device.description();
    ledger_.add(id);
    published_.write(Property::newDevices, &HostModelState::newDevices, ledger_.ids());
    // The name comes from the published device list. A device that is not listed yet leaves it
    // empty, and the notice is still posted with whatever pairedBody() makes of that.
    std::string name;
    for (const auto& known : state().paired) {
        if (known.id == device) name = known.name;
    }
    const auto body = hostpairing::PairingNotifier::Words::pairedBody(transport::DisplayName::sanitized(name));
    core_.spawn([this, body] { return notifier_->post(std::string("New device paired"), body); });
}

void PairingFlow::markDevicesSeen() {
    core_.onStrand([this] {
        ledger_.markAllSeen();
        published_.write(Property::newDevices, &HostModelState::newDevices, ledger_.ids());
    });
}

void PairingFlow::statusRead(std::optional<std::uint64_t> activeSerial, std::uint64_t publishedBefore,
                             const std::vector<std::string>& pairedIDs) {
    // Both links are judged by this one snapshot, so ending the offer does not alter the test of
    // the command-line link that follows.
    const auto now = state();
    // The token's own store judges whether it still lives, on the continuous clock it runs on: the expiry
    // date is only for showing, and a step of the wall clock must neither hide a live link nor keep a dead
    // one on screen.
    auto stillLive = [&](std::uint64_t serial) { return activeSerial && *activeSerial == serial; };
    // A status read that began before the offer was published says nothing about it.
    if (now.pairing && offerPublished_ <= publishedBefore && !stillLive(now.pairing->serial)) {
        published_.write(Property::pairing, &HostModelState::pairing, std::optional<PairingOffer>());
        takePairingLinkBack();
        // A device is waiting for the owner's answer, so only the code is withdrawn and the
        // question stays open with its window. Otherwise the whole typed pairing ends with the
        // offer, and the pairing screen gives way to the main one.
        if (now.typedPairing.question) {
            stopTypedCodeKeepingQuestion();
        } else {
            if (now.screen == Screen::pairing) setScreen(Screen::main);
            endTypedPairing();
        }
    }
    if (now.commandLinePairing && commandLinePublished_ <= publishedBefore &&
        !stillLive(now.commandLinePairing->serial)) {
        published_.write(Property::commandLinePairing, &HostModelState::commandLinePairing,
              std::optional<CommandLinePairing>());
        linkEnded(now.commandLinePairing->serial);
    }
    ledger_.keepOnly(pairedIDs);
    published_.write(Property::newDevices, &HostModelState::newDevices, ledger_.ids());
}

// ---- The typed code ----

asio::awaitable<void> PairingFlow::prepareTypedPairingNotice() {
    co_await notifier_->askOnPairingScreen();
    if (!state().typedPairing.isWired) co_return;
    // The notifier may outlive the model: its clicks reach the flow only while the model lives.
    notifier_->onTypedAnswer = [this, owner = core_.weakOwner()](bool pair, hostpairing::TypedQuestionNotice notice) {
        if (!owner.lock()) return;
        core_.spawn([this, pair, notice] { return answerTypedPairingBody(pair, notice, std::nullopt, lockTest()); });
    };
    notifier_->onOpen = [this, owner = core_.weakOwner()] {
        if (owner.lock() && !popoverIsShown_) published_.request(UIRequest::openPopover);
    };
}

asio::awaitable<void> PairingFlow::openTypedPairing() {
    endTypedPairing();
    int opening = 0;
    // The number is compared once the waits below are over. If this opening is 3 and another
    // starts meanwhile, the published number is 4 and this window is cancelled instead of shown.
    changeTyped([&](TypedPairingState& typed) { opening = ++typed.opening; });
    if (!state().typedPairing.isWired) co_return;
    // The services' own front is preferred and the model's is the fallback. Without a front or its
    // socket there is no typed code, while the link and QR code already published stay on offer.
    auto front = services_.typedPairingFront ? services_.typedPairingFront() : std::nullopt;
    if (!front && model_.anywhereFront) front = model_.anywhereFront();
    if (!front || !front->socket) co_return;
    auto server = model_.server();
    if (!server || !tokens_) co_return;
    const auto fingerprint = co_await server->hostFingerprint();
    if (!fingerprint) co_return;
    const auto status = co_await server->status();
    auto configuration = services_.typedWindow;
    configuration.peerTakesDecline = [](const std::string& version) {
        return protocol::PeerCapabilities(version).isReachCapable();
    };
    const auto code = protocol::TypedPairingCode::random();
    asio::any_io_executor executor = core_.strand().get_inner_executor();
    auto window = co_await TypedPairingWindow::open(executor, code, tokens_, front->socket, *fingerprint,
                                                    status.hostName, configuration);
    if (front->serve) co_await front->serve(window);
    // State is read afresh because the steps since the opening was numbered could suspend. Four
    // things must hold together: the same opening, the pairing screen, a published offer and no
    // window yet.
    const auto now = state();
    if (now.typedPairing.opening != opening || now.screen != Screen::pairing || !now.pairing ||
        now.typedPairing.window) {
        // Made for an offer that is gone, or overtaken by a newer opening: never shown.
        co_await window->cancel();
        co_return;
    }
    // Shared with the status loop below: letGoOfTypedPairing() sets its flag, and the loop then
    // stops before handling another status.
    auto watcher = std::make_shared<hostpairing::TypedPairingWatcher>();
    changeTyped([&](TypedPairingState& typed) {
        typed.window = window;
        typed.windowID = hostpairing::WindowID::random();
        typed.code = code.display();
        typed.watcher = watcher;
    });
    // Ends with the window's statuses, or at once when the quit ends the model's waits.
    core_.spawnWait([](PairingFlow* flow, std::weak_ptr<void> owner, std::shared_ptr<TypedPairingWindow> window,
                       std::shared_ptr<hostpairing::TypedPairingWatcher> watcher) -> asio::awaitable<void> {
        auto statuses = window->status();
        while (auto status = co_await statuses.next()) {
            if (watcher->cancelled) co_return;
            // The owner is held only while one status is handled, not while waiting for the next,
            // so an open window does not keep the model alive through this loop. The cancel test
            // above needs only the shared watcher, so it can come before flow is used.
            auto held = owner.lock();
            if (!held) co_return;
            flow->typedPairingChanged(*status, window);
        }
    }(this, core_.weakOwner(), window, watcher));
}

void PairingFlow::typedPairingChanged(const TypedPairingWindow::Status& status,
                                    const std::shared_ptr<TypedPairingWindow>& window) {
    const auto now = state();
    if (!now.typedPairing.window || now.typedPairing.window != window) return;  // an older window
    using Kind = TypedPairingWindow::Status::Kind;
    switch (status.kind) {
        case Kind::awaitingOwner: {
            hostpairing::TypedPairingQuestion question;
            question.deviceName = transport::DisplayName::sanitized(status.deviceName);
            question.route = status.route;
            // The device presented the code: it is used, and never shown again whatever the answer.
            changeTyped([&](TypedPairingState& typed) {
                typed.question = question;
                typed.code.reset();
                // A held answer belonged to an earlier question and must not carry over to this
                // one.
                typed.reask.held.reset();
            });
            // With the offer still there the owner is brought back to the pairing screen for the
            // question; without an offer the screen is left as it is.
            if (now.pairing && now.screen != Screen::pairing) setScreen(Screen::pairing);
            if (const auto id = now.typedPairing.windowID) {
                core_.spawn([this, question, id = *id] { return notifier_->askTypedPairingAgain(question, id); });
            }
            break;
        }
        case Kind::open:
            // An open window has no question pending, so one that is still published goes together
            // with its notification. After answerTypedPairingBody() the question is already gone,
            // and its notification is not closed a second time.
            if (now.typedPairing.question) closeQuestionNotification();
            changeTyped([](TypedPairingState& typed) {
                typed.question.reset();
                typed.reask.held.reset();
            });
            break;
        case Kind::closed: {
            if (now.typedPairing.question) closeQuestionNotification();
            changeTyped([&](TypedPairingState& typed) {
                typed.question.reset();
                typed.reask.held.reset();
                typed.code.reset();
                typed.ending = status.ending;
            });
            if (status.ending == TypedPairingWindow::Ending::paired) {
                typedCodePaired();
            } else if (!now.pairing && now.screen == Screen::pairing) {
                // Reached, for example, when statusRead() ended the offer but kept the question:
                // the window has closed now, so the pairing screen has nothing left to show. While
                // an offer is still published the screen stays, since its link does not depend on
                // this window.
                setScreen(Screen::main);
                changeTyped([](TypedPairingState& typed) { typed.reset(); });
            }
            break;
        }
    }
}

void PairingFlow::answerTypedPairing(bool pair, std::optional<hostpairing::WindowID> question) {
    core_.spawn([this, pair, question] { return answerTypedPairingBody(pair, std::nullopt, question, lockTest()); });
}

asio::awaitable<void> PairingFlow::answerTypedPairing(bool pair, std::optional<hostpairing::TypedQuestionNotice> notice,
                                                    std::function<asio::awaitable<bool>()> screenIsLocked) {
    // Runs the body on the strand and resumes the caller on its own executor when that is done, so
    // this may be awaited from elsewhere.
    co_await asio::co_spawn(core_.strand(), answerTypedPairingBody(pair, notice, std::nullopt, std::move(screenIsLocked)),
                            asio::use_awaitable);
}

asio::awaitable<void> PairingFlow::answerTypedPairingBody(bool pair,
                                                        std::optional<hostpairing::TypedQuestionNotice> notice,
                                                        std::optional<hostpairing::WindowID> questionID,
                                                        std::function<asio::awaitable<bool>()> screenIsLocked) {
    // Answers match the question they were given for, not only its window: the same window may ask about
    // another device next.
    auto matches = [&](const TypedPairingState& typed) {
        if (!typed.window || !typed.question) return false;
        // Each identifier that was given has to agree. If a window asked question A and now asks
        // B, a late click on A's notification fits the window but not the question and is dropped.
        // A notice without a question is matched by its window alone.
        if (notice) {
            if (typed.windowID && notice->window != *typed.windowID) return false;
            if (notice->question && *notice->question != typed.question->id) return false;
        }
        if (questionID && *questionID != typed.question->id) return false;
        return true;
    };
    auto typed = state().typedPairing;
    if (!matches(typed)) co_return;
    // Only an acceptance from a notification needs an unlocked screen. A decline, or an answer
    // that came without a notice, goes straight through.
    if (pair && notice && screenIsLocked) {
        const bool locked = co_await screenIsLocked();
        // The lock test may suspend; meanwhile the question can be answered, closed or replaced,
        // so the state is read and matched again.
        typed = state().typedPairing;
        if (!matches(typed)) co_return;
        if (locked) {
            // Held: the owner is asked again once the screen is unlocked.
            changeTyped([&](TypedPairingState& t) {
                t.reask.held = notice->window;
                t.reask.lastPost.reset();
            });
            core_.later(services_.sleep, std::chrono::seconds(2), [this] {
                return askTypedQuestionAgainBody(TypedQuestionReask::Trigger::lockedAnswer, lockTest());
            });
            co_return;
        }
    }
    // The question is cleared before the window hears the answer. A second answer, say a click in
    // the app after one in the notification, then finds no question in matches() and is dropped.
    changeTyped([](TypedPairingState& t) {
        t.reask.held.reset();
        t.question.reset();
    });
    closeQuestionNotification();
    core_.spawn([window = typed.window, pair] { return window->answer(pair); });
}

void PairingFlow::endTypedPairing() {
    if (auto window = letGoOfTypedPairing()) {
        core_.spawn([window = std::move(window)] { return window->cancel(); });
    }
}

std::shared_ptr<TypedPairingWindow> PairingFlow::letGoOfTypedPairing() {
    const auto typed = state().typedPairing;
    // The watcher's flag goes up before the reset, so a status already on its way from this window
    // is not handled. The window is returned uncancelled; ending it is up to the caller.
    if (typed.watcher) typed.watcher->cancelled = true;
    if (typed.question) closeQuestionNotification();
    changeTyped([](TypedPairingState& t) { t.reset(); });
    return typed.window;
}

void PairingFlow::stopTypedCodeKeepingQuestion() {
    const auto typed = state().typedPairing;
    // The watcher and the window's identifier stay, so the pending question can still be answered
    // and the window's later statuses still arrive.
    changeTyped([](TypedPairingState& t) { t.code.reset(); });
    if (typed.window) {
        core_.spawn([window = typed.window] { return window->stopTakingCodes(); });
    }
}

void PairingFlow::typedCodePaired() {
    // Copied before the entry is cleared, because the serial is needed afterwards. The device
    // paired by typed code, so the link of the same offer is cancelled too and cannot pair a
    // second one.
    const auto offer = state().pairing;
    published_.write(Property::pairing, &HostModelState::pairing, std::optional<PairingOffer>());
    published_.write(Property::pairingIsFromGuide, &HostModelState::pairingIsFromGuide, false);
    if (offer) takePairingLinkBack();
    if (state().screen == Screen::pairing) setScreen(Screen::main);
    changeTyped([](TypedPairingState& t) { t.reset(); });
    core_.spawn([this, offer]() -> asio::awaitable<void> {
        if (offer && tokens_ && model_.server()) tokens_->cancel(offer->serial);
        co_await model_.refresh();
    });
}

void PairingFlow::setPopoverShown(bool shown) {
    core_.onStrand([this, shown] { popoverIsShown_ = shown; });
}

asio::awaitable<void> PairingFlow::askTypedQuestionAgain(TypedQuestionReask::Trigger trigger,
                                                       std::function<asio::awaitable<bool>()> screenIsLocked) {
    co_await asio::co_spawn(core_.strand(), askTypedQuestionAgainBody(trigger, std::move(screenIsLocked)),
                            asio::use_awaitable);
}

asio::awaitable<void> PairingFlow::askTypedQuestionAgainBody(TypedQuestionReask::Trigger trigger,
                                                           std::function<asio::awaitable<bool>()> screenIsLocked) {
    const auto typed = state().typedPairing;
    if (!typed.question || !typed.windowID) co_return;
    const auto window = *typed.windowID;
    // One check runs at a time. A trigger that arrives during its waits is dropped, except an
    // unlock: that is noted and can lead to a fresh check at the end, since the running one may
    // have tested the lock too early.
    if (typed.reask.isChecking) {
        if (trigger == TypedQuestionReask::Trigger::unlocked) {
            changeTyped([](TypedPairingState& t) { t.reask.unlockedMeanwhile = true; });
        }
        co_return;
    }
    changeTyped([](TypedPairingState& t) { t.reask.isChecking = true; });
    const bool delivered = co_await notifier_->isTypedQuestionDelivered(window);
    // Repeated after each wait: once another window, or none, is published, this check is out of
    // date and must not write into the newer state.
    if (state().typedPairing.windowID != window) co_return;
    const bool locked = screenIsLocked ? co_await screenIsLocked() : false;
    if (state().typedPairing.windowID != window) co_return;
    TypedQuestionReask::Moment moment;
    moment.window = window;
    // Read again here because an answer may have cleared the question while the window stayed the
    // same.
    moment.hasQuestion = state().typedPairing.question.has_value();
    moment.isDelivered = delivered;
    moment.isLocked = locked;
    moment.popoverIsShown = popoverIsShown_;
    moment.now = model_.wallClock();
    auto step = TypedQuestionReask::Step::wait;
    // step() runs inside changeTyped() so that whatever it records in reask is published along
    // with the decision.
    changeTyped([&](TypedPairingState& t) { step = t.reask.step(trigger, moment); });
    if (step == TypedQuestionReask::Step::postAgain) {
        if (const auto question = state().typedPairing.question) {
            co_await notifier_->askTypedPairingAgain(*question, window);
            if (state().typedPairing.windowID != window) co_return;
        }
    }
    bool unlockedMeanwhile = false;
    changeTyped([&](TypedPairingState& t) {
        t.reask.isChecking = false;
        unlockedMeanwhile = t.reask.unlockedMeanwhile;
        t.reask.unlockedMeanwhile = false;
    });
    // At most one follow-up is started. A recheck in 1 s tests the lock anew, so it covers a noted
    // unlock as well; only without one is the unlock followed up at once.
    if (step == TypedQuestionReask::Step::checkSoon) {
        core_.later(services_.sleep, std::chrono::seconds(1), [this] {
            return askTypedQuestionAgainBody(TypedQuestionReask::Trigger::recheck, lockTest());
        });
    } else if (unlockedMeanwhile) {
        core_.spawn([this] { return askTypedQuestionAgainBody(TypedQuestionReask::Trigger::unlocked, lockTest()); });
    }
}

asio::awaitable<void> PairingFlow::watchForUnlock() {
    if (!services_.watchUnlock || unlockWatch_) co_return;
    // From the watch's thread: the model may be gone by the time the strand runs it.
    std::function<void()> onUnlock = [this, owner = core_.weakOwner()] {
        const auto held = owner.lock();
        if (!held) return;
        // The work crosses to the strand before it reads any pairing state, and onStrand() tests
        // the owner once more before running it.
        core_.onStrand([this] {
            core_.spawn([this] { return askTypedQuestionAgainBody(TypedQuestionReask::Trigger::unlocked, lockTest()); });
        });
    };
    // Stored so that the watch stays in place and a later call sees it in the test above and
    // returns.
    unlockWatch_ = co_await services_.watchUnlock(std::move(onUnlock));
}

}  // namespace velmor::hostapp
