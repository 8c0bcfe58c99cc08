/*
 * Turns the owner's choices in settings and the setup guide into published model state, stored
 * settings and requests to the rest of the model. A setter typically hops to the model's strand,
 * writes the property there and then stores the value, so a later run can start from it. The
 * keep-awake switch is the exception: it waits for the system's answer before it publishes or
 * stores the choice. The helpers go() and readSystemState() make no hop of their own and are
 * called from work already on the strand. The setup check gets its questions from callbacks
 * assembled here, which look at the model when they are asked.
 */
#include "apps/host/app/settings_and_guide.hpp"

#include <algorithm>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/app/anywhere_flow.hpp"
#include "apps/host/app/pairing_flow.hpp"
#include "apps/host/app/setup_guide.hpp"
#include "apps/host/system/storage/settings_store.hpp"
#include "kit/support/blocking_pool.hpp"

namespace velmor::hostapp {

SettingsAndGuide::SettingsAndGuide(ModelCore& core, Services services, hostsystem::HostSettings settings, Model model,
                                   AnywhereFlow& anywhere, PairingFlow& pairing)
    : core_(core),
      services_(std::move(services)),
      settings_(std::move(settings)),
      model_(std::move(model)),
      anywhere_(anywhere),
      pairing_(pairing) {
    // The clock comes from the member, since the parameter `services` has already been moved from.
    // The callback holds the owner weakly: it is kept by the check, which this object keeps, so a
    // strong hold would let the model keep itself alive.
    setupCheck_ = SetupCheckState::make(core_.strand(), services_.setupCheckClock,
                                        [this, weak = core_.weakOwner()](const SetupCheckState::Snapshot& snapshot) {
                                            if (auto owner = weak.lock())
                                                write(Property::setupCheck, &HostModelState::setupCheck, snapshot);
                                        });
}

// The choice is published and stored only after keepAwake() answers true. A refused "on" leaves
// the switch and the stored value as they were and shows only through cannotKeepAwake. The
// captured owner keeps this object alive while the coroutine is suspended.
void SettingsAndGuide::setKeepsReachable(bool on) {
    asio::co_spawn(
        core_.strand(),
        [this, owner = core_.owner(), on]() -> asio::awaitable<void> {
            if (!co_await keepAwake(on)) co_return;
            write(Property::keepsReachable, &HostModelState::keepsReachable, on);
            settings_.store().store(on, "keepReachable");
        },
        asio::detached);
}

// The keep-awake hold may wait on the system bus, so it is asked off the strand, one request at a time in
// the order they were made (a quick on and off must not end held).
asio::awaitable<bool> SettingsAndGuide::keepAwake(bool on) {
    // A request's place in the queue; the front one is the request being served. With a quick on
    // and off, "on" finds the queue empty and goes ahead, "off" queues behind it and sleeps until
    // "on" has finished and resolves its turn.
    auto mine = std::make_shared<support::OneShot<bool>>();
    // Read before the push: afterwards the queue holds this request too and would never look
    // empty.
    const bool waits = !keepAwakeTurns_.empty();
    keepAwakeTurns_.push_back(mine);
    if (waits) co_await mine->value();
    auto system = services_.system;
    bool done = false;
    try {
        // The job captures only the system and the wanted value, so it touches no member of this
        // object while off the strand.
        auto ask = [system, on] { return system->keepAwake(on); };
        done = co_await support::runBlocking(ask);
        // Changed only on success: after a failed release the hold still counts as held, and the
        // setup check reports it so.
        if (done) holdsKeepAwake_ = on;
    } catch (const std::exception& error) {
        // A throw counts as "not done". It is caught here so that the turn is still handed on
        // below; otherwise the requests queued behind this one would wait forever.
        log_.warning("keep-awake: {}", error.what());
    }
    // The switch says so while this computer cannot be kept awake; letting go always succeeds.
    if (on || done) write(Property::cannotKeepAwake, &HostModelState::cannotKeepAwake, on && !done);
    // The front is this request's own turn, as only the front one runs. It must go before the next
    // is woken, or the wake-up would reach this finished request.
    keepAwakeTurns_.pop_front();
    if (!keepAwakeTurns_.empty()) keepAwakeTurns_.front()->resolveValue(true);
    co_return done;
}

void SettingsAndGuide::refreshSystemState() {
    core_.onStrand([this] { readSystemState(); });
}

// Must run on the strand. A service that was not given leaves its properties at their last value.
void SettingsAndGuide::readSystemState() {
    write(Property::now, &HostModelState::now, services_.wallClock());
    if (services_.permissions) {
        const auto granted = services_.permissions();
        // A recorded refusal outweighs the permission: granted but refused publishes false.
        write(Property::canCaptureScreen, &HostModelState::canCaptureScreen,
              granted.screenRecording && !core_.state().isScreenRecordingRefused);
        write(Property::isAccessibilityGranted, &HostModelState::isAccessibilityGranted,
              granted.accessibility);
    }
    if (services_.loginItem) {
        write(Property::opensAtLogin, &HostModelState::opensAtLogin, services_.loginItem->isEnabled());
    }
}

void SettingsAndGuide::switchTurnedOff() { setupCheck_->switchTurnedOff(); }

void SettingsAndGuide::checkSetupIfOpen() {
    if (checkSetupIsOpen_) runSetupCheck();
}

// Publishes what the login item reports after the change, not what was asked, so a change that did
// not take shows at once.
void SettingsAndGuide::setOpensAtLogin(bool on) {
    core_.onStrand([this, on] {
        if (!services_.loginItem) return;
        services_.loginItem->set(on);
        write(Property::opensAtLogin, &HostModelState::opensAtLogin,
                    services_.loginItem->isEnabled());
    });
}

void SettingsAndGuide::setSharesClipboard(bool on) {
    core_.onStrand([this, on] {
        write(Property::sharesClipboard, &HostModelState::sharesClipboard, on);
        settings_.store().store(on, "shareClipboard");
        // Devices that show whether the clipboard is shared are told again.
        if (auto session = model_.session())
            asio::co_spawn(core_.strand(), session->sendConfigured(), asio::detached);
    });
}

// The removal starts after the new layout is published and stored, and nothing here waits for it
// to end.
void SettingsAndGuide::setDisplayLayout(hostsystem::DisplayLayoutChoice layout) {
    core_.onStrand([this, layout] {
        write(Property::displayLayout, &HostModelState::displayLayout, layout);
        settings_.store().store(std::string(hostsystem::rawValue(layout)), "virtualDisplayLayout");
        if (services_.removeKeptDisplay) {
            asio::co_spawn(core_.strand(), services_.removeKeptDisplay(std::nullopt), asio::detached);
        }
    });
}

void SettingsAndGuide::setScreen(Screen screen) {
    core_.onStrand([this, screen] { write(Property::screen, &HostModelState::screen, screen); });
}

// Only remembers the answer for checkSetupIfOpen(); opening does not start a check by itself.
void SettingsAndGuide::setCheckSetupOpen(bool open) {
    core_.onStrand([this, open] { checkSetupIsOpen_ = open; });
}

void SettingsAndGuide::runSetupCheck() {
    if (!services_.startsServer) return;
    core_.onStrand([this] {
        asio::co_spawn(
            core_.strand(),
            [this, owner = core_.owner()]() -> asio::awaitable<void> {
                // Built anew for each run, so a controller or publisher that appeared since the
                // last run is used.
                auto sources = setupCheckSources();
                co_await setupCheck_->run(std::move(sources));
            },
            asio::detached);
    });
}

// The model's answers; reach and the shared folder come from the services when they are given.
std::shared_ptr<SetupCheckSources> SettingsAndGuide::setupCheckSources() {
    // A copy: the gaps are filled here and not in services_, so the next run decides again. The
    // callbacks that use `this` lock the owner first and answer with a default once the model is
    // gone.
    auto host = services_.setupCheck;
    const auto weak = core_.weakOwner();
    if (!host.refreshAnywhere) {
        host.refreshAnywhere = [this, weak]() -> asio::awaitable<SetupCheckReach> {
            SetupCheckReach reach;
            auto owner = weak.lock();
            if (!owner) co_return reach;
            co_await anywhere_.refreshStatus();
            // Read after the refresh has finished, so the answer carries what it found.
            const auto state = core_.state();
            reach.choice = state.anywhereChoice;
            reach.status = state.anywhere.status;
            reach.couldNotOpen = state.anywhere.couldNotOpen;
            co_return reach;
        };
    }
    // Looks the controller up at each call instead of holding one, because it can come and go
    // during a check.
    auto controller = [this, weak]() -> std::shared_ptr<reach::HostAnywhere> {
        auto owner = weak.lock();
        auto held = owner ? anywhere_.controller() : nullptr;
        return held ? held->controller() : nullptr;
    };
    // Without a controller now, the probe stays empty. If the controller goes later, the probe
    // answers false.
    if (!host.probeVoru && controller()) {
        host.probeVoru = [controller]() -> asio::awaitable<bool> {
            auto anywhere = controller();
            if (!anywhere) co_return false;
            co_return co_await anywhere->probeVoru();
        };
    }
    if (!host.routerAnswered && controller()) {
        host.routerAnswered = [controller](bool accepted) -> asio::awaitable<void> {
            if (auto anywhere = controller()) co_await anywhere->routerAnswered(accepted);
        };
    }
    if (!host.reachPort) host.reachPort = [this, weak]() -> std::optional<std::uint16_t> {
        auto owner = weak.lock();
        return owner ? settings_.reachPort() : std::nullopt;
    };
    // The publisher asks its record store; without one no record is kept and the answer is "not used".
    if (!host.checkAccount) {
        if (auto publisher = anywhere_.reachableMac()) {
            host.checkAccount = [publisher]() -> asio::awaitable<reach::ReachableMacCloudStatus> {
                co_return co_await publisher->checkAccount();
            };
        }
    }
    if (!host.wasSignedOut)
        host.wasSignedOut = [this, weak] {
            auto owner = weak.lock();
            return owner && core_.state().isRecordStoreOff;
        };
    // What the system last confirmed, not the owner's stored choice.
    if (!host.keepsAwake) host.keepsAwake = [this, weak] {
        auto owner = weak.lock();
        return owner && holdsKeepAwake_;
    };
    return std::make_shared<HostSetupCheckSources>(std::move(host));
}

void SettingsAndGuide::goTo(SetupStep step) {
    core_.onStrand([this, step] { go(step); });
}

// Publishes and stores the step actually shown, which may differ from the one asked for. It is
// stored as a number, so reordering the SetupStep values would change the meaning of steps already
// stored.
void SettingsAndGuide::go(SetupStep step) {
    // A step that asks nothing of the owner on this desktop is passed over.
    step = SetupGuide::shown(step, core_.state().setupFacts());
    write(Property::setupStep, &HostModelState::setupStep, step);
    settings_.store().store(static_cast<int>(step), "setupGuideStep");
}

void SettingsAndGuide::perform(SetupAction action) {
    core_.onStrand([this, action] {
        const auto step = core_.state().setupStep;
        switch (action.kind) {
            case SetupAction::Kind::openSettings:
                request(action.permission);
                break;
            case SetupAction::Kind::answerAnywhere:
                // The choice comes first: the facts for the next step are read after it and
                // include what it has changed by then.
                anywhere_.choose(action.answer);
                if (auto after = SetupGuide::next(step, core_.state().setupFacts())) go(*after);
                break;
            case SetupAction::Kind::advance:
                // With no step after this one the guide stays where it is; going back from the
                // first works the same way.
                if (auto after = SetupGuide::next(step, core_.state().setupFacts())) go(*after);
                break;
            case SetupAction::Kind::back:
                if (auto before = SetupGuide::previous(step, core_.state().setupFacts())) go(*before);
                break;
            case SetupAction::Kind::relaunch:
                model_.relaunch();
                break;
            case SetupAction::Kind::pair:
                pairing_.startPairing(true);
                break;
            case SetupAction::Kind::finish:
                // Closing the window reports back through setupGuideClosed().
                core_.published().request(UIRequest::closeSetupGuide);
                break;
        }
    });
}

// The finish action only asks for the window to close; the guide is marked as seen and its stored
// step reset here.
void SettingsAndGuide::setupGuideClosed() {
    core_.onStrand([this] {
        // An offer the guide started goes with the guide.
        if (core_.state().pairing && core_.state().pairingIsFromGuide) pairing_.stopPairing();
        settings_.store().store(true, "setupGuideSeen");
        settings_.store().store(0, "setupGuideStep");
    });
}

void SettingsAndGuide::request(HostPermission permission) {
    core_.onStrand([this, permission] {
        if (permission == HostPermission::screenRecording) {
            write(Property::hasAskedForScreenRecording, &HostModelState::hasAskedForScreenRecording,
                        true);
        }
        // Nobody grants these on this desktop: the display or the session's interfaces let Velmor in or not.
        // Asking looks again, so that access the owner gave meanwhile shows.
        log_.info("looking again whether this desktop gives the {} access", rawValue(permission));
        readSystemState();
    });
}

void SettingsAndGuide::openSetupGuideIfNeeded() {
    const auto& arguments = services_.arguments;
    if (std::find(arguments.begin(), arguments.end(), "--reopen-setup") != arguments.end()) {
        core_.published().request(UIRequest::showSetupGuide);
        return;
    }
    // A guide not yet seen is skipped when both accesses are there and a device is paired: with
    // pairedCount 1 it is marked as seen, with 0 it opens. Once seen, it returns only while the
    // question about reach from anywhere is unanswered, and then opens at that step.
    const bool seen = settings_.boolean("setupGuideSeen", false);
    const auto facts = core_.state().setupFacts();
    const bool done =
        seen ? facts.hasAnsweredAnywhere
             : facts.canCaptureScreen && facts.isAccessibilityGranted && facts.pairedCount > 0;
    if (done) {
        settings_.store().store(true, "setupGuideSeen");
        return;
    }
    if (seen) go(SetupStep::anywhere);
    core_.published().request(UIRequest::showSetupGuide);
}
}  // namespace velmor::hostapp
