// The host model's owner settings, the setup guide and Check Setup.

#include "apps/host/app/host_model.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/app/anywhere_flow.hpp"
#include "apps/host/app/pairing_flow.hpp"
#include "apps/host/system/storage/settings_store.hpp"

namespace velmor::hostapp {

// A refused keep-awake request leaves both the published value and the stored setting as they
// were, because each is written only after keepAwake() answers true. The coroutine holds the model
// through self, so the model outlives the wait.
void HostModel::setKeepsReachable(bool on) {
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self, on]() -> asio::awaitable<void> {
            if (!co_await self->keepAwake(on)) co_return;
            self->write(Property::keepsReachable, &HostModelState::keepsReachable, on);
            self->settings_.store().store(on, "keepReachable");
        },
        asio::detached);
}

// Without a login item the call changes nothing. Otherwise the published value is read back from
// the item after set(), so a change that did not take effect shows as the item's real state rather
// than the requested one. No copy goes to the settings store.
void HostModel::setOpensAtLogin(bool on) {
    onStrand([on](HostModel& model) {
        if (!model.services_.loginItem) return;
        model.services_.loginItem->set(on);
        model.write(Property::opensAtLogin, &HostModelState::opensAtLogin,
                    model.services_.loginItem->isEnabled());
    });
}

void HostModel::setSharesClipboard(bool on) {
    onStrand([on](HostModel& model) {
        model.write(Property::sharesClipboard, &HostModelState::sharesClipboard, on);
        model.settings_.store().store(on, "shareClipboard");
        // Devices that show whether the clipboard is shared are told again.
        if (auto session = model.session())
            asio::co_spawn(model.strand_, session->sendConfigured(), asio::detached);
    });
}

void HostModel::setDisplayLayout(hostsystem::DisplayLayoutChoice layout) {
    onStrand([layout](HostModel& model) {
        model.write(Property::displayLayout, &HostModelState::displayLayout, layout);
        model.settings_.store().store(std::string(hostsystem::rawValue(layout)), "virtualDisplayLayout");
        // No device is named, which asks for every kept virtual display to be removed. The removal
        // runs detached, so the new layout is published and stored before it finishes.
        if (model.services_.removeKeptDisplay) {
            asio::co_spawn(model.strand_, model.services_.removeKeptDisplay(std::nullopt), asio::detached);
        }
    });
}

void HostModel::setScreen(Screen screen) {
    onStrand([screen](HostModel& model) { model.write(Property::screen, &HostModelState::screen, screen); });
}

// Sets a plain member rather than a published property, so the change stream reports nothing.
void HostModel::setCheckSetupOpen(bool open) {
    onStrand([open](HostModel& model) { model.checkSetupIsOpen_ = open; });
}

void HostModel::runSetupCheck() {
    if (!startsServer_) return;
    onStrand([](HostModel& model) {
        // The sources are gathered on the strand at the start of each run, and self keeps the
        // model alive until the run ends.
        asio::co_spawn(
            model.strand_,
            [self = model.shared_from_this()]() -> asio::awaitable<void> {
                auto sources = self->setupCheckSources();
                co_await self->setupCheck_->run(std::move(sources));
            },
            asio::detached);
    });
}

// The model's answers; reach and the shared folder come from the services when they are given.
std::shared_ptr<SetupCheckSources> HostModel::setupCheckSources() {
    // Works on a copy, so the defaults filled in below never reach services_ and each run decides
    // afresh which are needed. The closures that need the model hold it weakly: keeping the
    // sources does not keep the model alive, and each has an answer for a model that is gone.
    auto host = services_.setupCheck;
    std::weak_ptr<HostModel> weak = weak_from_this();
    if (!host.refreshAnywhere) {
        host.refreshAnywhere = [weak]() -> asio::awaitable<SetupCheckReach> {
            SetupCheckReach reach;
            auto self = weak.lock();
            if (!self) co_return reach;
            // The refresh has to finish before state() is copied, or the check would report the
            // reach status from before this run.
            co_await self->anywhere_->refreshStatus();
            const auto state = self->state();
            reach.choice = state.anywhereChoice;
            reach.status = state.anywhere.status;
            reach.couldNotOpen = state.anywhere.couldNotOpen;
            co_return reach;
        };
    }
    // Looks the controller up at each call instead of capturing it. A missing model, holder or
    // controller gives null.
    auto controller = [weak]() -> std::shared_ptr<reach::HostAnywhere> {
        auto self = weak.lock();
        auto held = self ? self->anywhere_->controller() : nullptr;
        return held ? held->controller() : nullptr;
    };
    // Tested once here and again inside the closure: with no controller now, probeVoru stays
    // empty, and one that goes away before the call makes the answer false.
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
    if (!host.reachPort) host.reachPort = [weak]() -> std::optional<std::uint16_t> {
        auto self = weak.lock();
        return self ? self->settings_.reachPort() : std::nullopt;
    };
    // The publisher asks its record store; without one no record is kept and the answer is "not used".
    if (!host.checkAccount) {
        // The publisher is captured directly, not looked up through the model. As a coroutine
        // lambda's captures live in the function object, checkAccount must stay in place while a
        // call to it is awaited.
        if (auto publisher = anywhere_->reachableMac()) {
            host.checkAccount = [publisher]() -> asio::awaitable<reach::ReachableMacCloudStatus> {
                co_return co_await publisher->checkAccount();
            };
        }
    }
    if (!host.wasSignedOut)
        host.wasSignedOut = [weak] {
            auto self = weak.lock();
            return self && self->state().isRecordStoreOff;
        };
    // Reports whether the keep-awake hold is in place, not the keepsReachable setting, since the
    // two can differ.
    if (!host.keepsAwake) host.keepsAwake = [weak] {
        auto self = weak.lock();
        return self && self->holdsKeepAwake_;
    };
    return std::make_shared<HostSetupCheckSources>(std::move(host));
}

void HostModel::goTo(SetupStep step) {
    onStrand([step](HostModel& model) { model.go(step); });
}

void HostModel::go(SetupStep step) {
    // A step that asks nothing of the owner on this desktop is passed over.
    step = SetupGuide::shown(step, state().setupFacts());
    // The step published and stored is the one shown() settled on, which may differ from the one
    // asked for. It is stored as its number, so reordering SetupStep would change the meaning of
    // values already saved.
    write(Property::setupStep, &HostModelState::setupStep, step);
    settings_.store().store(static_cast<int>(step), "setupGuideStep");
}

void HostModel::perform(SetupAction action) {
    // The step is read once, before the action. Everything here already runs through onStrand, so
    // go() is called directly instead of through goTo().
    onStrand([action](HostModel& model) {
        const auto step = model.state().setupStep;
        switch (action.kind) {
            case SetupAction::Kind::openSettings:
                model.request(action.permission);
                break;
            case SetupAction::Kind::answerAnywhere:
                // The choice goes first and the facts are read afterwards, so next() sees what
                // choose() has published by then. When next() has no step to give, the guide stays
                // where it is.
                model.anywhere_->choose(action.answer);
                if (auto after = SetupGuide::next(step, model.state().setupFacts())) model.go(*after);
                break;
            case SetupAction::Kind::advance:
                if (auto after = SetupGuide::next(step, model.state().setupFacts())) model.go(*after);
                break;
            case SetupAction::Kind::back:
                if (auto before = SetupGuide::previous(step, model.state().setupFacts())) model.go(*before);
                break;
            case SetupAction::Kind::relaunch:
                model.relaunch();
                break;
            case SetupAction::Kind::pair:
                model.pairing_->startPairing(true);
                break;
            case SetupAction::Kind::finish:
                // Closing the window reports back through setupGuideClosed().
                model.core_.published().request(UIRequest::closeSetupGuide);
                break;
        }
    });
}

void HostModel::setupGuideClosed() {
    onStrand([](HostModel& model) {
        // An offer the guide started goes with the guide.
        if (model.state().pairing && model.state().pairingIsFromGuide) model.pairing_->stopPairing();
        // Closing counts as having seen the guide whichever step it was on. The stored step
        // returns to 0, while the published setupStep is left alone.
        model.settings_.store().store(true, "setupGuideSeen");
        model.settings_.store().store(0, "setupGuideStep");
    });
}

void HostModel::request(HostPermission permission) {
    onStrand([permission](HostModel& model) {
        // Only screen recording keeps a mark of having been asked for, and setupFacts() passes
        // that mark on to the guide.
        if (permission == HostPermission::screenRecording) {
            model.write(Property::hasAskedForScreenRecording, &HostModelState::hasAskedForScreenRecording,
                        true);
        }
        // Nobody grants these on this desktop: the display or the session's interfaces let Velmor in or not.
        // Asking looks again, so that access the owner gave meanwhile shows.
        model.log_.info("looking again whether this desktop gives the {} access", rawValue(permission));
        model.readSystemState();
    });
}

void HostModel::openSetupGuideIfNeeded() {
    // The argument opens the guide before any setting is looked at, so neither the seen mark nor
    // the current step changes.
    if (std::find(arguments_.begin(), arguments_.end(), "--reopen-setup") != arguments_.end()) {
        core_.published().request(UIRequest::showSetupGuide);
        return;
    }
    const bool seen = settings_.boolean("setupGuideSeen", false);
    const auto facts = state().setupFacts();
    // What counts as done depends on whether the guide was seen. On a first run with both
    // permissions granted, one paired device makes it done, while none opens the guide. Once seen,
    // only an answer about reach from anywhere matters, and a "no" counts as one.
    const bool done =
        seen ? facts.hasAnsweredAnywhere
             : facts.canCaptureScreen && facts.isAccessibilityGranted && facts.pairedCount > 0;
    if (done) {
        settings_.store().store(true, "setupGuideSeen");
        return;
    }
    // A returning owner lacks only that answer, so the guide opens there. On a first run the
    // current step is kept.
    if (seen) go(SetupStep::anywhere);
    core_.published().request(UIRequest::showSetupGuide);
}
void HostModel::showYourself() {
    onStrand([](HostModel& model) {
        model.log_.info("another copy of the program asked this one to show itself");
        // Asks for the popover only when it is not already shown.
        if (!model.pairing_->popoverIsShown()) model.core_.published().request(UIRequest::openPopover);
    });
}
}  // namespace velmor::hostapp
