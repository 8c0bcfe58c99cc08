// The host model's pairing: the offer (a one-time link with its QR code and a typed code beside it), the
// command-line link, the owner question of a typed code with its notification, and new devices.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/app/host_model.hpp"
#include "kit/protocol/hello.hpp"
#include "kit/support/actor_call.hpp"
#include "kit/protocol/typed_pairing_code.hpp"
#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/transport/core/display_name.hpp"

namespace velmor::hostapp {

using hostpairing::TypedPairingState;
using hostpairing::TypedQuestionReask;
using transport::TypedPairingWindow;

// Runs pairing as coroutines on the model's strand and publishes each result as a state property.
// A start takes a request number, publishes the link offer and then opens a typed-code window;
// that window's statuses feed the owner question, and the owner's answer goes back to the window.
// Other work can run on the strand whenever a coroutine waits, so after a wait the code reads the
// state again and compares request numbers, serials, openings or window ids before it acts.
// Teardown clears the published state first and cancels the window or link afterwards.
void HostModel::spawn(std::function<asio::awaitable<void>(std::shared_ptr<HostModel>)> work) {
    asio::dispatch(strand_, [self = shared_from_this(), work = std::move(work)]() mutable {
        // The inner lambda captures nothing and takes the work and the model as parameters,
        // because parameters are kept in the coroutine frame. Captures would belong to a temporary
        // closure that is gone once the coroutine first suspends. Keeping the work in the frame
        // also keeps alive the captures of callers' coroutine lambdas.
        self->spawnWait([](std::function<asio::awaitable<void>(std::shared_ptr<HostModel>)> work,
                           std::shared_ptr<HostModel> self) -> asio::awaitable<void> {
            co_await work(std::move(self));
        }(std::move(work), self));
    });
}

void HostModel::takePairingLinkBack() {
    if (!services_.endPairing) return;
    spawn([](std::shared_ptr<HostModel> self) { return self->services_.endPairing(); });
}

// Waits with a weak pointer, so a pending delay does not keep the model alive; the strong pointer
// is taken after the sleep and held in the frame while the work uses its reference. If the model
// has gone by then, the work is dropped.
void HostModel::later(std::chrono::nanoseconds delay, std::function<asio::awaitable<void>(HostModel&)> work) {
    spawnWait([](std::weak_ptr<HostModel> weak, support::Sleep sleep, std::chrono::nanoseconds delay,
                 std::function<asio::awaitable<void>(HostModel&)> work) -> asio::awaitable<void> {
        try {
            co_await sleep(delay);
        } catch (const std::exception&) {
            // An interrupted wait goes on all the same, unless it was cancelled.
        }
        // The catch above swallows a cancelled sleep together with other failures, so cancellation
        // has to be asked for explicitly here. Without this check, a cancelled wait would run its
        // work early.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        co_await support::onStrand(self->strand_, work(*self));
    }(weak_from_this(), services_.sleep, delay, std::move(work)));
}

template <typename F>
void HostModel::changeTyped(F change) {
    // Copies the typed state, changes the copy and writes it back whole, with no suspension in
    // between, so several fields change in one published write. The change runs before this
    // returns, which is why callers may capture locals by reference and read results out of them.
    auto typed = state().typedPairing;
    change(typed);
    write(Property::typedPairing, &HostModelState::typedPairing, std::move(typed));
}

void HostModel::setScreenOnStrand(Screen screen) { write(Property::screen, &HostModelState::screen, screen); }

void HostModel::closeQuestionNotification() {
    spawn([](std::shared_ptr<HostModel> self) { return self->notifier_->typedQuestionEnded(); });
}

std::function<asio::awaitable<bool>()> HostModel::lockTest() const {
    if (services_.screenIsLocked) return services_.screenIsLocked;
    // With no lock service the screen counts as unlocked, so an answer from a notification goes
    // straight through instead of being held.
    return []() -> asio::awaitable<bool> { co_return false; };
}

// ---- The offer ----

void HostModel::startPairing(bool fromGuide) {
    onStrand([fromGuide](HostModel& model) {
        // Numbered on the strand before the coroutine starts, so the latest start or stop holds
        // the highest number. If start 3 is still waiting for its link when a stop raises the
        // counter to 4, the start finds 3 != 4 and cancels its own token.
        const auto request = ++model.pairingRequest_;
        model.spawn([fromGuide, request](std::shared_ptr<HostModel> self) {
            return self->startPairingBody(fromGuide, request);
        });
    });
}

// Publishes the link before anything about the typed code, so a failure or missing front on the
// typed side still leaves a usable offer. No server, a quit under way or a failed payload ends it
// with the state untouched.
asio::awaitable<void> HostModel::startPairingBody(bool fromGuide, std::uint64_t request) {
    auto server = this->server();
    if (!server || isStopping_) co_return;
    std::optional<transport::wiring::PairingCode> code;
    try {
        code = co_await server->makePairingPayload();
    } catch (const std::exception& error) {
        log_.info("no pairing link: {}", error.what());
        co_return;
    }
    if (request != pairingRequest_ || isStopping_) {
        // A stop or a newer start overtook this one: its link must not outlive the offer nobody sees.
        if (tokens_) tokens_->cancel(code->serial);
        co_return;
    }
    // The new offer takes the place of a command-line link: its notification is withdrawn, its
    // state cleared and its publication stamp set back to 0.
    if (const auto link = state().commandLinePairing) linkEnded(link->serial);
    write(Property::commandLinePairing, &HostModelState::commandLinePairing, std::optional<CommandLinePairing>());
    commandLinePublished_ = 0;
    PairingOffer offer;
    offer.link = transport::PairingLink::url(code->payload);
    offer.qrCode = hostsystem::QRMatrix::encode(offer.link);
    offer.expiresAt = code->expiresAt;
    offer.serial = code->serial;
    // Offers and command-line links draw their stamps from one counter, which pairingStateChanged
    // compares with the count its caller passes. An offer stamped 5 is left alone by a caller
    // passing 4 and judged by one passing 5.
    offerPublished_ = ++pairingPublished_;
    write(Property::pairing, &HostModelState::pairing, std::optional(std::move(offer)));
    write(Property::pairingIsFromGuide, &HostModelState::pairingIsFromGuide, fromGuide);
    write(Property::now, &HostModelState::now, services_.wallClock());
    if (state().screen != Screen::pairing) setScreenOnStrand(Screen::pairing);
    co_await prepareTypedPairingNotice();
    // The notice step may have waited on the owner. If a stop or newer start came meanwhile,
    // opening a window now would belong to the wrong offer.
    if (request != pairingRequest_) co_return;
    co_await openTypedPairing();
}

// Without a serial this closes whatever offer there is; with one, it closes that offer or, if none
// is published, still invalidates a start in progress.
void HostModel::stopPairing(std::optional<std::uint64_t> serial) {
    onStrand([serial](HostModel& model) {
        // A copy taken before the state is cleared below; its serial is still needed at the end to
        // cancel the token.
        const auto offer = model.state().pairing;
        if (serial && offer && offer->serial != *serial) {
            // The view closed an offer that has since been replaced: the newer one stays.
            if (model.state().screen != Screen::main) model.setScreenOnStrand(Screen::main);
            return;
        }
        // Overtakes a start that is still waiting for its payload, which then discards the link it
        // made instead of publishing it after the stop.
        ++model.pairingRequest_;
        model.endTypedPairing();
        model.write(Property::pairing, &HostModelState::pairing, std::optional<PairingOffer>());
        model.write(Property::pairingIsFromGuide, &HostModelState::pairingIsFromGuide, false);
        if (model.state().screen != Screen::main) model.setScreenOnStrand(Screen::main);
        if (offer) model.takePairingLinkBack();
        // Only this offer's link: one the command line made meanwhile keeps working.
        if (offer && model.tokens_) model.tokens_->cancel(offer->serial);
    });
}

// Without a serial it cancels whichever command-line link is published; a serial that no longer
// matches cancels nothing. The published state is not touched here, and the refresh runs in either
// case.
void HostModel::cancelCommandLinePairing(std::optional<std::uint64_t> serial) {
    spawn([serial](std::shared_ptr<HostModel> self) -> asio::awaitable<void> {
        const auto link = self->state().commandLinePairing;
        if (link && (!serial || *serial == link->serial) && self->tokens_ && self->server()) {
            self->tokens_->cancel(link->serial);
        }
        co_await self->refreshBody();
    });
}

void HostModel::commandLineLinkCreated(std::chrono::system_clock::time_point expiresAt, std::uint64_t serial) {
    spawn([expiresAt, serial](std::shared_ptr<HostModel> self) {
        return self->commandLineLinkCreatedBody(expiresAt, serial);
    });
}

// Asks the server again instead of relying on the announcement, since the link may have been used
// or replaced before this runs. The link is published and announced only if the server still
// reports its serial.
asio::awaitable<void> HostModel::commandLineLinkCreatedBody(std::chrono::system_clock::time_point expiresAt,
                                                            std::uint64_t serial) {
    auto server = this->server();
    if (!server) co_return;
    const auto status = co_await server->status();
    // Only the link that was made, and only while it is live: a later link is not this one.
    if (status.pairingSerial != serial) co_return;
    commandLinePublished_ = ++pairingPublished_;
    write(Property::commandLinePairing, &HostModelState::commandLinePairing,
          std::optional(CommandLinePairing{expiresAt, serial}));
    write(Property::now, &HostModelState::now, services_.wallClock());
    std::string title = "Pairing link created";
    std::string body =
        "A pairing link for this computer was made from the command line. It works once, for 5 minutes.";
    co_await notifier_->announceLink(serial, std::move(title), std::move(body));
    co_await refreshBody();
}

// The command line's link is no longer the one live: its notice goes.
void HostModel::linkEnded(std::uint64_t serial) {
    spawn([serial](std::shared_ptr<HostModel> self) { return self->notifier_->linkEnded(serial); });
}

void HostModel::devicePaired(const transport::DeviceID& device) {
    const auto id = device.description();
    ledger_.add(id);
    write(Property::newDevices, &HostModelState::newDevices, ledger_.ids());
    // Stays empty if the paired list does not hold the device yet; the notification is posted all
    // the same, with whatever wording an empty name gives.
    std::string name;
    for (const auto& known : state().paired) {
        if (known.id == device) name = known.name;
    }
    const auto body = hostpairing::PairingNotifier::Words::pairedBody(transport::DisplayName::sanitized(name));
    spawn([body](std::shared_ptr<HostModel> self) {
        return self->notifier_->post(std::string("New device paired"), body);
    });
}

void HostModel::markDevicesSeen() {
    onStrand([](HostModel& model) {
        model.ledger_.markAllSeen();
        model.write(Property::newDevices, &HostModelState::newDevices, model.ledger_.ids());
    });
}

// Drops an offer or command-line link whose token is no longer the active one. No active serial
// means that neither lives. Both tests use the snapshot taken at the top, so the writes made for
// the offer do not affect the test of the link.
void HostModel::pairingStateChanged(std::optional<std::uint64_t> activeSerial, std::uint64_t publishedBefore) {
    const auto now = state();
    // The token's own store judges whether it still lives, on the continuous clock it runs on: the expiry
    // date is only for showing, and a step of the wall clock must neither hide a live link nor keep a dead
    // one on screen.
    auto stillLive = [&](std::uint64_t serial) { return activeSerial && *activeSerial == serial; };
    // A status read that began before the offer was published says nothing about it.
    if (now.pairing && offerPublished_ <= publishedBefore && !stillLive(now.pairing->serial)) {
        write(Property::pairing, &HostModelState::pairing, std::optional<PairingOffer>());
        takePairingLinkBack();
        // A device is waiting for the owner's answer, so the window and the pairing screen stay
        // although the link has ended. When that window closes, typedPairingChanged returns to the
        // main screen.
        if (now.typedPairing.question) {
            stopTypedCodeKeepingQuestion();
        } else {
            if (now.screen == Screen::pairing) setScreenOnStrand(Screen::main);
            endTypedPairing();
        }
    }
    if (now.commandLinePairing && commandLinePublished_ <= publishedBefore &&
        !stillLive(now.commandLinePairing->serial)) {
        write(Property::commandLinePairing, &HostModelState::commandLinePairing,
              std::optional<CommandLinePairing>());
        linkEnded(now.commandLinePairing->serial);
    }
}

// ---- The typed code ----

asio::awaitable<void> HostModel::prepareTypedPairingNotice() {
    co_await notifier_->askOnPairingScreen();
    if (!state().typedPairing.isWired) co_return;
    // The callbacks are stored in the notifier, which the model holds; a strong pointer in them
    // would keep the model alive through its own member.
    std::weak_ptr<HostModel> weak = weak_from_this();
    // Passes the notice along with the lock test, which makes answerTypedPairingBody check the
    // lock before it accepts a yes. The notice also ties the answer to the window and question it
    // was shown for.
    notifier_->onTypedAnswer = [weak](bool pair, hostpairing::TypedQuestionNotice notice) {
        auto self = weak.lock();
        if (!self) return;
        self->spawn([pair, notice](std::shared_ptr<HostModel> model) {
            return model->answerTypedPairingBody(pair, notice, std::nullopt, model->lockTest());
        });
    };
    notifier_->onOpen = [weak] {
        auto self = weak.lock();
        if (self && !self->popoverIsShown_) self->uiRequests_.push(UIRequest::openPopover);
    };
}

// Closes any earlier window, then opens a new one through several waits. Each missing piece, from
// the wiring to the front's socket, the server, the tokens or the fingerprint, ends it quietly and
// leaves the link and QR code as the offer.
asio::awaitable<void> HostModel::openTypedPairing() {
    endTypedPairing();
    int opening = 0;
    // Marks this attempt. If another opening raises the number while this one waits, the
    // comparison below fails and this attempt cancels its own window instead of replacing the
    // newer one.
    changeTyped([&](TypedPairingState& typed) { opening = ++typed.opening; });
    if (!state().typedPairing.isWired) co_return;
    // The front supplied by the services comes first; the one from anywhere pairing is the
    // fallback.
    auto front = services_.typedPairingFront ? services_.typedPairingFront() : std::nullopt;
    if (!front) front = anywherePairingFront();
    if (!front || !front->socket) co_return;
    auto server = this->server();
    if (!server || !tokens_) co_return;
    const auto fingerprint = co_await server->hostFingerprint();
    if (!fingerprint) co_return;
    const auto status = co_await server->status();
    auto configuration = services_.typedWindow;
    configuration.peerTakesDecline = [](const std::string& version) {
        return protocol::PeerCapabilities(version).isReachCapable();
    };
    const auto code = protocol::TypedPairingCode::random();
    // The window gets the executor underneath the strand, not the strand itself, so its work is
    // not queued behind the model's.
    asio::any_io_executor executor = strand_.get_inner_executor();
    auto window = co_await TypedPairingWindow::open(executor, code, tokens_, front->socket, *fingerprint,
                                                    status.hostName, configuration);
    if (front->serve) co_await front->serve(window);
    const auto now = state();
    if (now.typedPairing.opening != opening || now.screen != Screen::pairing || !now.pairing ||
        now.typedPairing.window) {
        // Made for an offer that is gone, or overtaken by a newer opening: never shown.
        co_await window->cancel();
        co_return;
    }
    // A flag shared by the state and the status loop. letGoOfTypedPairing sets it, so statuses the
    // window still sends while being cancelled are ignored.
    auto watcher = std::make_shared<hostpairing::TypedPairingWatcher>();
    // Window, id, code and watcher go in with one write, so a reader of the state does not find a
    // code without the window that takes it.
    changeTyped([&](TypedPairingState& typed) {
        typed.window = window;
        // Notifications refer to the window by this id, which lets a late answer or delivery check
        // be told apart from one for a newer window.
        typed.windowID = hostpairing::WindowID::random();
        typed.code = code.display();
        typed.watcher = watcher;
    });
    // Ends with the window's statuses, or at once when the quit ends the model's waits.
    spawnWait([](std::weak_ptr<HostModel> weak, std::shared_ptr<TypedPairingWindow> window,
                 std::shared_ptr<hostpairing::TypedPairingWatcher> watcher) -> asio::awaitable<void> {
        auto statuses = window->status();
        while (auto status = co_await statuses.next()) {
            if (watcher->cancelled) co_return;
            // Taken anew for each status and released before the next wait, so a window that stays
            // silent does not keep the model alive.
            auto self = weak.lock();
            if (!self) co_return;
            self->typedPairingChanged(*status, window);
        }
    }(weak_from_this(), window, watcher));
}

void HostModel::typedPairingChanged(const TypedPairingWindow::Status& status,
                                    const std::shared_ptr<TypedPairingWindow>& window) {
    // The snapshot from before this status. The cases below depend on it to know whether a
    // question was showing, even after they have cleared it.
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
                typed.reask.held.reset();
            });
            // Brings the owner back to the question if they had left the pairing screen, but only
            // while an offer still stands.
            if (now.pairing && now.screen != Screen::pairing) setScreenOnStrand(Screen::pairing);
            if (const auto id = now.typedPairing.windowID) {
                spawn([question, id = *id](std::shared_ptr<HostModel> self) {
                    return self->notifier_->askTypedPairingAgain(question, id);
                });
            }
            break;
        }
        // The window takes codes again without a question outstanding, so the question and any
        // held answer go. A code already cleared by an earlier question is not put back.
        case Kind::open:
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
                // Kept in the state while the offer is still up, so the reason for the ending can
                // be read; the two branches below reset it along with the rest.
                typed.ending = status.ending;
            });
            if (status.ending == TypedPairingWindow::Ending::paired) {
                typedCodePaired();
            } else if (!now.pairing && now.screen == Screen::pairing) {
                // The link ended earlier and the screen was kept for the question alone. With the
                // window closed too, nothing is left to show there.
                setScreenOnStrand(Screen::main);
                changeTyped([](TypedPairingState& typed) { typed.reset(); });
            }
            break;
        }
    }
}

// An answer given without a notification: no notice is passed, so the lock test is not consulted.
// The question id, when given, must still match the question now showing.
void HostModel::answerTypedPairing(bool pair, std::optional<hostpairing::WindowID> question) {
    spawn([pair, question](std::shared_ptr<HostModel> self) {
        return self->answerTypedPairingBody(pair, std::nullopt, question, self->lockTest());
    });
}

// Runs the body on the strand and completes when it has finished, so callers on another executor
// can wait for it.
asio::awaitable<void> HostModel::answerTypedPairing(bool pair, std::optional<hostpairing::TypedQuestionNotice> notice,
                                                    std::function<asio::awaitable<bool>()> screenIsLocked) {
    co_await asio::co_spawn(strand_, answerTypedPairingBody(pair, notice, std::nullopt, std::move(screenIsLocked)),
                            asio::use_awaitable);
}

// Accepts an answer if it fits the question now showing, holds a yes from a notification while the
// screen is locked, and otherwise passes the answer to the window. An answer that no longer
// matches is dropped without effect.
asio::awaitable<void> HostModel::answerTypedPairingBody(bool pair,
                                                        std::optional<hostpairing::TypedQuestionNotice> notice,
                                                        std::optional<hostpairing::WindowID> questionID,
                                                        std::function<asio::awaitable<bool>()> screenIsLocked) {
    // Answers match the question they were given for, not only its window: the same window may ask about
    // another device next.
    auto matches = [&](const TypedPairingState& typed) {
        if (!typed.window || !typed.question) return false;
        // Compares what the notice carries: one without a question id is matched by window alone,
        // and one with an id must match both.
        if (notice) {
            if (typed.windowID && notice->window != *typed.windowID) return false;
            if (notice->question && *notice->question != typed.question->id) return false;
        }
        if (questionID && *questionID != typed.question->id) return false;
        return true;
    };
    auto typed = state().typedPairing;
    if (!matches(typed)) co_return;
    // A refusal skips the lock test and takes effect on a locked screen too; accepting a device
    // needs the unlocked one.
    if (pair && notice && screenIsLocked) {
        const bool locked = co_await screenIsLocked();
        // The lock test may have taken a while, and the question may have been answered, closed or
        // replaced by another device's, so the match is made again on fresh state.
        typed = state().typedPairing;
        if (!matches(typed)) co_return;
        if (locked) {
            // Held: the owner is asked again once the screen is unlocked.
            changeTyped([&](TypedPairingState& t) {
                t.reask.held = notice->window;
                t.reask.lastPost.reset();
            });
            later(std::chrono::seconds(2), [](HostModel& model) {
                return model.askTypedQuestionAgainBody(TypedQuestionReask::Trigger::lockedAnswer, model.lockTest());
            });
            co_return;
        }
    }
    // Clearing the question before the window is told makes the first answer count: a second one
    // finds no question and fails the match.
    changeTyped([](TypedPairingState& t) {
        t.reask.held.reset();
        t.question.reset();
    });
    closeQuestionNotification();
    // The window comes from the snapshot and is held by the closure, so it lives until the answer
    // is delivered even if the state lets go of it.
    spawn([window = typed.window, pair](std::shared_ptr<HostModel>) { return window->answer(pair); });
}

// Does nothing but reset the state when no window is open, so it can be called ahead of any new
// opening. The cancel runs on its own and is not waited for.
void HostModel::endTypedPairing() {
    if (auto window = letGoOfTypedPairing()) {
        spawn([window = std::move(window)](std::shared_ptr<HostModel>) { return window->cancel(); });
    }
}

// Clears the typed state without waiting and hands the window to the caller, who must cancel it.
// The quit sequence uses this form to wait for the cancel before it goes on.
std::shared_ptr<TypedPairingWindow> HostModel::letGoOfTypedPairing() {
    const auto typed = state().typedPairing;
    // The watcher is flagged before the window is cancelled, so the closing statuses do not reach
    // a state that is already reset or belongs to a newer window.
    if (typed.watcher) typed.watcher->cancelled = true;
    if (typed.question) closeQuestionNotification();
    changeTyped([](TypedPairingState& t) { t.reset(); });
    return typed.window;
}

// Removes the code from view and has the window stop taking codes, but leaves the window and its
// question in the state so that the owner can still answer.
void HostModel::stopTypedCodeKeepingQuestion() {
    const auto typed = state().typedPairing;
    changeTyped([](TypedPairingState& t) { t.code.reset(); });
    if (typed.window) {
        spawn([window = typed.window](std::shared_ptr<HostModel>) { return window->stopTakingCodes(); });
    }
}

// The typed code and the link belong to one offer, so a device paired by the code also ends the
// link: the offer leaves the state at once and its token is cancelled in the spawned step.
void HostModel::typedCodePaired() {
    const auto offer = state().pairing;
    write(Property::pairing, &HostModelState::pairing, std::optional<PairingOffer>());
    write(Property::pairingIsFromGuide, &HostModelState::pairingIsFromGuide, false);
    if (offer) takePairingLinkBack();
    if (state().screen == Screen::pairing) setScreenOnStrand(Screen::main);
    changeTyped([](TypedPairingState& t) { t.reset(); });
    spawn([offer](std::shared_ptr<HostModel> self) -> asio::awaitable<void> {
        if (offer && self->tokens_ && self->server()) self->tokens_->cancel(offer->serial);
        co_await self->refreshBody();
    });
}

void HostModel::setPopoverShown(bool shown) {
    onStrand([shown](HostModel& model) { model.popoverIsShown_ = shown; });
}

asio::awaitable<void> HostModel::askTypedQuestionAgain(TypedQuestionReask::Trigger trigger,
                                                       std::function<asio::awaitable<bool>()> screenIsLocked) {
    co_await asio::co_spawn(strand_, askTypedQuestionAgainBody(trigger, std::move(screenIsLocked)),
                            asio::use_awaitable);
}

// Decides whether the owner's question must be posted again. One check runs at a time for a
// window, and the reask state chooses between waiting, posting again and checking soon.
asio::awaitable<void> HostModel::askTypedQuestionAgainBody(TypedQuestionReask::Trigger trigger,
                                                           std::function<asio::awaitable<bool>()> screenIsLocked) {
    const auto typed = state().typedPairing;
    if (!typed.question || !typed.windowID) co_return;
    const auto window = *typed.windowID;
    if (typed.reask.isChecking) {
        // An unlock during a running check may come after that check has read the lock, so it is
        // remembered and replayed at the end. Other triggers are dropped.
        if (trigger == TypedQuestionReask::Trigger::unlocked) {
            changeTyped([](TypedPairingState& t) { t.reask.unlockedMeanwhile = true; });
        }
        co_return;
    }
    changeTyped([](TypedPairingState& t) { t.reask.isChecking = true; });
    const bool delivered = co_await notifier_->isTypedQuestionDelivered(window);
    // Compared after each wait: if the window has been replaced or let go, the typed state belongs
    // to something else and must not be changed from here.
    if (state().typedPairing.windowID != window) co_return;
    const bool locked = screenIsLocked ? co_await screenIsLocked() : false;
    if (state().typedPairing.windowID != window) co_return;
    // Gathered after the last wait before the decision, so whether there is a question and whether
    // the popover shows are current; delivery and lock are as the two calls reported them.
    TypedQuestionReask::Moment moment;
    moment.window = window;
    moment.hasQuestion = state().typedPairing.question.has_value();
    moment.isDelivered = delivered;
    moment.isLocked = locked;
    moment.popoverIsShown = popoverIsShown_;
    moment.now = services_.wallClock();
    auto step = TypedQuestionReask::Step::wait;
    changeTyped([&](TypedPairingState& t) { step = t.reask.step(trigger, moment); });
    if (step == TypedQuestionReask::Step::postAgain) {
        // Read again instead of taken from the first snapshot, so an answered question is not
        // posted and a newer one is posted with its own details.
        if (const auto question = state().typedPairing.question) {
            co_await notifier_->askTypedPairingAgain(*question, window);
            if (state().typedPairing.windowID != window) co_return;
        }
    }
    bool unlockedMeanwhile = false;
    // Ends the check and takes the remembered unlock in the same change, so the replay below
    // starts with both flags clear and is not turned away as an overlap.
    changeTyped([&](TypedPairingState& t) {
        t.reask.isChecking = false;
        unlockedMeanwhile = t.reask.unlockedMeanwhile;
        t.reask.unlockedMeanwhile = false;
    });
    // A recheck comes before a remembered unlock: it tests the lock afresh one second later, so
    // the unlock needs no replay of its own.
    if (step == TypedQuestionReask::Step::checkSoon) {
        later(std::chrono::seconds(1), [](HostModel& model) {
            return model.askTypedQuestionAgainBody(TypedQuestionReask::Trigger::recheck, model.lockTest());
        });
    } else if (unlockedMeanwhile) {
        spawn([](std::shared_ptr<HostModel> self) {
            return self->askTypedQuestionAgainBody(TypedQuestionReask::Trigger::unlocked, self->lockTest());
        });
    }
}

asio::awaitable<void> HostModel::watchForUnlock() {
    // A second call returns here once a watch is held, so one unlock does not start the question
    // check twice.
    if (!services_.watchUnlock || unlockWatch_) co_return;
    std::weak_ptr<HostModel> weak = weak_from_this();
    auto strand = strand_;
    // Moves to the strand before it touches the model, since the callback may arrive on another
    // thread. It holds a copy of the strand and a weak pointer, so an unlock after the model is
    // gone does nothing.
    std::function<void()> onUnlock = [weak, strand] {
        asio::post(strand, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->spawn([](std::shared_ptr<HostModel> model) {
                return model->askTypedQuestionAgainBody(TypedQuestionReask::Trigger::unlocked, model->lockTest());
            });
        });
    };
    unlockWatch_ = co_await services_.watchUnlock(std::move(onUnlock));
}

}  // namespace velmor::hostapp
