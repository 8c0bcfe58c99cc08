// Reach from anywhere as the host model drives it: the owner's switch brought to the controller one pass
// at a time, its status read every few seconds, network changes and wakes passed on, and the controller
// turned off at quit. Every call into the controller has a time limit, so a controller that hangs cannot
// freeze the switch.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

#include "apps/host/app/host_model.hpp"
#include "apps/host/system/storage/record_folder_store.hpp"
#include "kit/protocol/mac_name.hpp"
#include "kit/reach/front_pairing_socket.hpp"
#include "kit/reach/voru_pairing.hpp"
#include "kit/support/actor_call.hpp"
#include "kit/support/blocking_pool.hpp"

namespace velmor::hostapp {

// Races the call against a timer on the strand: both resolve the same one-shot, and the caller
// gets whichever came first. The call's value comes back wrapped, its exception is thrown again
// here, and an empty optional means the limit passed. A call that runs past the limit is not
// cancelled; it goes on detached, and just the waiting ends. While this waits the strand is free,
// so callers must read the model's state again afterwards.
template <typename T>
asio::awaitable<std::optional<T>> HostModel::withinLimit(std::function<asio::awaitable<T>()> call) {
    auto result = std::make_shared<support::OneShot<std::optional<T>>>();
    auto stopTimer = std::make_shared<asio::cancellation_signal>();
    // The call and the result go in as parameters, not captures: a coroutine's parameters live in
    // its frame, while the captures die with the temporary lambda at its first suspension.
    asio::co_spawn(
        strand_,
        [](std::function<asio::awaitable<T>()> call,
           std::shared_ptr<support::OneShot<std::optional<T>>> result) -> asio::awaitable<void> {
            try {
                result->resolveValue(std::optional<T>(co_await call()));
            } catch (...) {  // handed to the awaiting caller as it is, whatever it is
                result->resolveError(std::current_exception());
            }
        }(std::move(call), result),
        asio::detached);
    auto& slotOwner = *stopTimer;
    // The unnamed last parameter keeps the cancellation signal alive as long as the timer
    // coroutine, whose slot belongs to it.
    asio::co_spawn(
        strand_,
        [](support::Sleep sleep, std::chrono::nanoseconds limit, std::shared_ptr<support::OneShot<std::optional<T>>> result,
           std::shared_ptr<asio::cancellation_signal>) -> asio::awaitable<void> {
            try {
                co_await sleep(limit);
            } catch (const std::system_error&) {
                co_return;  // the call answered in time
            }
            result->resolveValue(std::nullopt);
        }(services_.clock.sleep, services_.anywhere.callLimit, result, stopTimer),
        asio::bind_cancellation_slot(slotOwner.slot(), asio::detached));
    // A handler cannot contain co_await and the timer has to be stopped on both ways out, so the
    // failure is kept here and thrown again after the stop.
    std::optional<T> answer;
    std::exception_ptr failure;
    try {
        answer = co_await result->value();
    } catch (...) {  // stops the timer on any failure and passes the failure on
        failure = std::current_exception();
    }
    stopTimer->emit(asio::cancellation_type::all);
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

namespace {

// Calls that give nothing back answer this instead.
struct Done {};

// Gives a call without a result a value to return, since withinLimit wraps its answer in an
// optional and there is no optional of void. Done then means the call ended, an empty optional
// that it ran out of time.
template <typename F>
std::function<asio::awaitable<Done>()> done(F call) {
    return [call = std::move(call)]() -> asio::awaitable<Done> {
        co_await call();
        co_return Done{};
    };
}

}  // namespace

// Applies the change to a copy, so that old and new can be compared before the copy is put in
// place. Setting isApplying to true when it is already true, for example, is stored but announces
// nothing.
void HostModel::changeAnywhere(const std::function<void(AnywhereState&)>& change) {
    core_.published().changeIf(Property::anywhere, [&](HostModelState& state) {
        auto next = state.anywhere;
        change(next);
        // Equal states may still differ in the service's last answer time, which is not announced but
        // kept: Check Setup reads the answer's age from here.
        const bool changed = !(next == state.anywhere);
        state.anywhere = std::move(next);
        return changed;
    });
}

// Hands out a shared copy taken under the mutex, so a caller keeps the controller alive across its
// waits even when the quit drops the member. Comparing that copy with a fresh call shows whether
// the controller was stopped meanwhile.
std::shared_ptr<AnywhereController> HostModel::anywhereController() const {
    support::MutexLock lock(handlesMutex_);
    return anywhere_;
}

// Publishes and stores the choice first and brings the controller in line afterwards, in a spawned
// step, so the switch shows its new position without waiting for the controller.
void HostModel::chooseAnywhere(bool on) {
    write(Property::anywhereChoice, &HostModelState::anywhereChoice, std::optional(on));
    settings_.store().store(on, "reachFromAnywhere");
    // Has to change before the apply is spawned: an apply already under way compares this count
    // after its pass and goes round again when it differs.
    ++switchChanges_;
    changeAnywhere([on](AnywhereState& anywhere) {
        anywhere.choice = on;
        anywhere.checksSetupWhenApplied = on;
    });
    // Check Setup hears of a switch-off before the controller does.
    if (!on) setupCheck_->switchTurnedOff();
    spawn([](std::shared_ptr<HostModel> self) { return self->applyAnywhereBody(); });
}

void HostModel::startAnywhere(std::shared_ptr<AnywhereController> controller) {
    if (!controller) return;
    onStrand([controller](HostModel& model) {
        // Checked here on the strand and not at the call, because the quit may have started
        // between the two.
        if (model.hasQuitStarted()) return;
        {
            support::MutexLock lock(model.handlesMutex_);
            model.anywhere_ = controller;
        }
        model.changeAnywhere([](AnywhereState& anywhere) { anywhere.hasController = true; });
        // The controller arrives after the choice may have been made, so one apply brings it to
        // the choice published by now.
        model.spawn([](std::shared_ptr<HostModel> self) { return self->applyAnywhereBody(); });
        // The status loop holds the model only while it refreshes; it ends once the controller is gone, or
        // at once when the model ends its waits.
        model.spawnWait([](std::weak_ptr<HostModel> weak, support::Sleep sleep, std::chrono::nanoseconds interval,
                           asio::strand<asio::any_io_executor> strand) -> asio::awaitable<void> {
            for (;;) {
                {
                    // This strong reference ends with the inner block, before the sleep, so a
                    // sleeping loop does not keep the model alive.
                    auto self = weak.lock();
                    if (!self || !self->anywhereController()) co_return;
                }
                try {
                    co_await sleep(interval);
                } catch (const std::exception&) {
                    // An interrupted wait goes on all the same, unless it was cancelled.
                }
                // The handler above swallows the exception a cancelled sleep throws, so the
                // cancellation has to be read from the coroutine's own state; without this check
                // the loop would go on after the quit cancelled it.
                if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                    co_return;
                }
                auto self = weak.lock();
                if (!self || !self->anywhereController()) co_return;
                co_await support::onStrand(strand, self->refreshAnywhereStatusBody());
            }
        }(model.weak_from_this(), model.services_.clock.sleep, model.services_.anywhere.refreshInterval,
          model.strand_));
    });
}

// Moves to the strand and returns when the body has ended. The Body variants expect to be on the
// strand already; code that is there awaits or spawns them directly.
asio::awaitable<void> HostModel::applyAnywhere() {
    co_await asio::co_spawn(strand_, applyAnywhereBody(), asio::use_awaitable);
}

// Brings the controller to the owner's choice, pass by pass, until the choice stood still during a
// whole pass. isApplying is tested and set with no suspension in between, so on the strand one
// apply at most runs the loop.
asio::awaitable<void> HostModel::applyAnywhereBody() {
    auto self = shared_from_this();
    if (!anywhereController()) {
        // A server-starting model keeps a pending Check Setup request for the apply start-up will run.
        if (!startsServer_) changeAnywhere([](AnywhereState& anywhere) { anywhere.checksSetupWhenApplied = false; });
        co_return;
    }
    if (state().anywhere.isApplying) co_return;  // the running apply sees the new choice after its pass
    changeAnywhere([](AnywhereState& anywhere) { anywhere.isApplying = true; });
    const auto controller = anywhereController();
    for (;;) {
        // Taken before the pass waits for anything. If the count is 4 here and the owner switches
        // off while turnOn is pending, it is 5 at the end of the pass, so a second pass runs and
        // calls turnOff.
        const auto changes = switchChanges_;
        // No choice yet compares unequal to true, so an owner who has not decided is treated as
        // switched off and the controller is told to turn off.
        const bool on = state().anywhereChoice == true;
        if (on) {
            const auto preferred = settings_.reachPort();
            std::optional<std::uint16_t> opened;
            try {
                std::function<asio::awaitable<std::uint16_t>()> call = [controller, preferred] {
                    return controller->turnOn(preferred);
                };
                opened = co_await withinLimit(std::move(call));
            } catch (const std::exception&) {
                // The status words tell the owner; the error itself says nothing more to them.
            }
            // Keeps the port that really opened, which may differ from the preferred one, so that
            // the next turnOn asks for it again. After a timeout or an exception there is no port,
            // the stored one stays, and couldNotOpen becomes true.
            if (opened) settings_.store().store(static_cast<int>(*opened), "reachPort");
            changeAnywhere([&](AnywhereState& anywhere) { anywhere.couldNotOpen = !opened; });
        } else {
            try {
                auto call = done([controller] { return controller->turnOff(); });
                co_await withinLimit(std::move(call));
            } catch (const std::exception&) {
                // Switching off cannot fail; a controller that throws anyway is read again below.
            }
            changeAnywhere([](AnywhereState& anywhere) { anywhere.couldNotOpen = false; });
        }
        // Leaves the loop without returning, so that isApplying is still cleared below; a return
        // here would block later applies.
        if (anywhereController() != controller) break;  // stopped meanwhile (the quit)
        co_await refreshAnywhereStatusBody();
        if (switchChanges_ == changes || anywhereController() != controller) break;
    }

    const auto choice = state().anywhereChoice;
    // Read before the flag is cleared just below. The request counts once: a later apply without a
    // new switch-on does not open another check.
    const bool checks = state().anywhere.checksSetupWhenApplied && choice.has_value();
    changeAnywhere([](AnywhereState& anywhere) {
        anywhere.checksSetupWhenApplied = false;
        anywhere.isApplying = false;
    });
    // The check waits until isApplying is false and the status has been read, so that it judges
    // the finished switch-on and not one half done.
    if (checks && choice == true && startsServer_ && checkSetupIsOpen_) runSetupCheck();
}

asio::awaitable<void> HostModel::refreshAnywhereStatus() {
    co_await asio::co_spawn(strand_, refreshAnywhereStatusBody(), asio::use_awaitable);
}

// Gives each of the two controller calls its own limit. A candidate refresh that times out does
// not prevent the status read, but one that throws skips it. Without a status the last published
// one stays.
asio::awaitable<void> HostModel::refreshAnywhereStatusBody() {
    auto self = shared_from_this();
    const auto controller = anywhereController();
    if (!controller) co_return;
    std::optional<AnywhereController::Status> status;
    try {
        std::function<asio::awaitable<bool>()> refresh = [controller] { return controller->refreshCandidates(); };
        co_await withinLimit(std::move(refresh));
        std::function<asio::awaitable<AnywhereController::Status>()> read = [controller] { return controller->status(); };
        status = co_await withinLimit(std::move(read));
    } catch (const std::exception& error) {
        log_.warning("the reach status could not be read: {}", error.what());
    }
    // The controller may have been dropped during the waits; its answer must not overwrite the
    // state the stop left behind.
    if (!status || anywhereController() != controller) co_return;
    changeAnywhere([&](AnywhereState& anywhere) { anywhere.status = std::move(*status); });
}

// Answers with the controller's reading without publishing it. With no controller, or one that
// throws, the last published status is returned instead.
asio::awaitable<AnywhereController::Status> HostModel::currentAnywhereStatus() {
    auto controller = anywhereController();
    if (controller) {
        try {
            co_return co_await controller->status();
        } catch (const std::exception&) {
        }
    }
    co_return state().anywhere.status;
}

asio::awaitable<void> HostModel::anywhereNetworkChanged(AnywhereNetwork network) {
    co_await asio::co_spawn(strand_, anywhereNetworkChangedBody(std::move(network)), asio::use_awaitable);
}

asio::awaitable<void> HostModel::anywhereNetworkChangedBody(AnywhereNetwork network) {
    auto self = shared_from_this();
    const auto before = state().anywhere.network;
    const auto controller = anywhereController();
    // The first report has nothing to compare with and is just stored as the baseline. Losing the
    // network is stored but not passed on; when it comes back, the stored report differs from the
    // new one and the controller is told.
    if (before && network.isSatisfied && controller && *before != network) {
        try {
            auto call = done([controller] { return controller->networkChanged(); });
            co_await withinLimit(std::move(call));
        } catch (const std::exception& error) {
            log_.warning("the reach controller was not told of the network change: {}", error.what());
        }
    }
    changeAnywhere([&](AnywhereState& anywhere) { anywhere.network = network; });
    // A switch-on that failed is tried again once there is a network to open on.
    const auto now = state().anywhere;
    // Uses state read after the wait, since the owner may have switched off while the controller
    // was being told.
    if (network.isSatisfied && now.choice == true && now.couldNotOpen && anywhereController()) {
        spawn([](std::shared_ptr<HostModel> self) { return self->applyAnywhereBody(); });
    }
}

asio::awaitable<void> HostModel::anywhereWoke() {
    co_await asio::co_spawn(strand_, anywhereWokeBody(), asio::use_awaitable);
}

// Tells the controller of each wake, with no comparison as for networks, because a wake carries no
// earlier value. A failed switch-on is then tried again under the same conditions as after a
// network change.
asio::awaitable<void> HostModel::anywhereWokeBody() {
    auto self = shared_from_this();
    if (const auto controller = anywhereController()) {
        try {
            auto call = done([controller] { return controller->wake(); });
            co_await withinLimit(std::move(call));
        } catch (const std::exception& error) {
            log_.warning("the reach controller was not told of the wake: {}", error.what());
        }
    }
    const auto now = state().anywhere;
    if (now.choice == true && now.couldNotOpen && anywhereController()) {
        spawn([](std::shared_ptr<HostModel> self) { return self->applyAnywhereBody(); });
    }
}

asio::awaitable<void> HostModel::stopAnywhere() {
    co_await asio::co_spawn(strand_, stopAnywhereBody(), asio::use_awaitable);
}

// Turns the controller off within the limit, then drops it whether or not that worked. Dropping it
// is what makes the status loop end and a running apply break off. The owner's choice and its
// stored setting stay untouched, and the service's own stop step runs last, even without a
// controller.
asio::awaitable<void> HostModel::stopAnywhereBody() {
    auto self = shared_from_this();
    if (const auto controller = anywhereController()) {
        try {
            auto call = done([controller] { return controller->turnOff(); });
            co_await withinLimit(std::move(call));
        } catch (const std::exception&) {
        }
        {
            support::MutexLock lock(handlesMutex_);
            anywhere_.reset();
        }
        changeAnywhere([](AnywhereState& anywhere) { anywhere.hasController = false; });
    }
    if (services_.stopAnywhere) co_await services_.stopAnywhere();
}

}  // namespace velmor::hostapp

namespace velmor::hostapp {

std::shared_ptr<hostsupport::ReachableMacPublisher> HostModel::reachableMac() const {
    support::MutexLock lock(handlesMutex_);
    return reachableMac_;
}

// Builds the publisher on the strand's inner executor, so its work is not serialized with the
// model's. The result is null when no record store is available, and callers treat that as
// publishing nothing.
std::shared_ptr<hostsupport::ReachableMacPublisher> HostModel::makeReachableMac(
    const transport::quic::HostIdentity& identity, bool isNewIdentity) {
    auto store = services_.anywhere.reachableMacStore ? services_.anywhere.reachableMacStore() : nullptr;
    if (!store) {
        storageLog_.notice("the reachable-computer record is not published: no record folder is set");
        return nullptr;
    }
    return std::make_shared<hostsupport::ReachableMacPublisher>(strand_.get_inner_executor(), identity, isNewIdentity,
                                                                std::move(store),
                                                                services_.anywhere.reachableMacSurroundings);
}

void HostModel::setRecordFolder(std::filesystem::path folder) {
    // A relative path would depend on the working directory, so it is ignored and the setting
    // stays as it was. An absolute one is stored normalized: /a/b/../c becomes /a/c.
    if (!folder.is_absolute()) return;
    onStrand([folder = std::move(folder)](HostModel& model) {
        model.settings_.store().store(folder.lexically_normal().string(),
                                      hostsystem::RecordFolderStore::folderSetting);
        model.storageLog_.notice("the reachable-computer record is kept in the chosen folder from now on");
        // Before the storage is open the start reads the setting itself.
        if (!model.recordIdentity_ || model.hasQuitStarted()) return;
        // Passes false because the identity is the one the model already holds, not one just
        // created.
        auto publisher = model.makeReachableMac(*model.recordIdentity_, false);
        {
            support::MutexLock lock(model.handlesMutex_);
            model.reachableMac_ = std::move(publisher);
        }
        // Started after the new publisher is in place, because the forced update at the end of
        // afterWakeOrNetwork looks the publisher up again and must find the new one.
        model.spawnWait([](std::shared_ptr<HostModel> self) -> asio::awaitable<void> {
            co_await support::onStrand(self->strand_, self->afterWakeOrNetwork());
            if (self->checkSetupIsOpen_) self->runSetupCheck();
        }(model.shared_from_this()));
    });
}

// Builds the record from the server's status and the published reach state, which therefore has to
// be fresh before the call. Switched off, or on but failed to open, the record goes out without
// reach details; on but not yet open, nothing is sent; on and open, port and addresses are filled
// in.
void HostModel::updateReachableMac(const transport::wiring::HostStatus& status, bool force) {
    auto publisher = reachableMac();
    if (!publisher) return;
    const auto anywhere = state().anywhere;
    hostsupport::ReachableMacInputs inputs;
    inputs.hasPairedDevices = !status.paired.empty();
    inputs.name = computerName_.empty() ? std::string(protocol::MacName::fallback) : computerName_;
    if (anywhere.choice == true && !anywhere.couldNotOpen) {
        // Switched on but not open yet: the record stays as it is until the controller reads on.
        if (!anywhere.status.isOn) return;
        const auto& on = anywhere.status;
        inputs.isReachOn = true;
        inputs.port = on.port;
        for (const auto& endpoint : on.ipv6) {
            const auto bytes = endpoint.address().bytes();
            inputs.ipv6Addresses.emplace_back(bytes.begin(), bytes.end());
        }
        // The length test comes before the copy into the fixed IPv4 field: a reflected address of
        // 16 bytes is left out, one of 4 is copied.
        if (on.reflected && on.reflected->address().bytes().size() == 4) {
            protocol::ReachableMacPayload::ReflectedIPv4 reflected;
            const auto bytes = on.reflected->address().bytes();
            std::copy(bytes.begin(), bytes.end(), reflected.address.begin());
            reflected.port = on.reflected->port();
            inputs.reflectedIPv4 = reflected;
        }
        inputs.routerKind = static_cast<std::uint8_t>(on.routerKind);
        inputs.voruRegions = on.voruRegions;
    }
    // The inputs are captured by value because the update runs later, when the published state may
    // have moved on; the warning about the store is then judged by the same inputs that were sent.
    spawn([publisher, inputs, force](std::shared_ptr<HostModel> self) -> asio::awaitable<void> {
        co_await publisher->update(inputs, force);
        self->write(Property::isRecordStoreOff, &HostModelState::isRecordStoreOff, publisher->showsRecordStoreOff(inputs));
    });
}

void HostModel::watchForWakeAndNetworkChanges() {
    // At most one watch exists at a time, and none starts once the quit is under way, since the
    // quit has to end it.
    if (!services_.anywhere.watchWakeAndNetwork || wakeAndNetworkWatch_ || hasQuitStarted()) return;
    std::weak_ptr<HostModel> weak = weak_from_this();
    // The callbacks hold the model weakly, so the watch does not keep it alive, and they just
    // spawn work, leaving the state to the strand.
    auto onWake = [weak] {
        if (auto self = weak.lock()) {
            self->spawn([](std::shared_ptr<HostModel> self) -> asio::awaitable<void> {
                // The controller hears of the wake first, so that the status read in the next step
                // can reflect its reaction.
                co_await self->anywhereWokeBody();
                co_await self->afterWakeOrNetwork();
            });
        }
    };
    auto onNetwork = [weak](AnywhereNetwork network) {
        if (auto self = weak.lock()) {
            self->spawn([network](std::shared_ptr<HostModel> self) -> asio::awaitable<void> {
                co_await self->anywhereNetworkChangedBody(network);
                co_await self->afterWakeOrNetwork();
            });
        }
    };
    wakeAndNetworkWatch_ = services_.anywhere.watchWakeAndNetwork(std::move(onWake), std::move(onNetwork));
}

// The watch's threads call into the model and start work on its loop: the quit ends them before the loop
// and the model can go. Ending the network watch joins its thread, so that runs off the strand.
asio::awaitable<void> HostModel::stopWatchingWakeAndNetwork() {
    if (!wakeAndNetworkWatch_) co_return;
    auto end = [watch = std::move(wakeAndNetworkWatch_)]() mutable { watch.reset(); };
    // The strand stays free while the pool thread joins, and the caller goes on only when the
    // watch has ended.
    co_await support::runBlocking(end);
}

// After a wake or a network change: the status read again, then the record brought in line at once.
asio::awaitable<void> HostModel::afterWakeOrNetwork() {
    auto server = this->server();
    if (!server || hasQuitStarted()) co_return;
    // Must come before updateReachableMac, which takes port and addresses from the published
    // status and would otherwise send those from before the change.
    co_await refreshAnywhereStatusBody();
    const auto status = co_await server->status();
    updateReachableMac(status, true);
}

}  // namespace velmor::hostapp

namespace velmor::hostapp {

// Gives typed pairing a way in through the reach controller, or nothing when there is no
// controller or it has no underlying object to offer.
std::optional<hostpairing::TypedPairingFront> HostModel::anywherePairingFront() {
    const auto controller = anywhereController();
    auto anywhere = controller ? controller->controller() : nullptr;
    if (!anywhere) return std::nullopt;
    const asio::any_io_executor executor = strand_.get_inner_executor();
    std::shared_ptr<transport::TypedPairingVoruRegistering> voru = reach::VoruPairing::forAnywhere(executor, anywhere);
    if (!voru) voru = std::make_shared<transport::NoTypedPairingVoru>();
    auto socket = reach::FrontPairingSocket::make(executor, anywhere, std::move(voru));
    hostpairing::TypedPairingFront front;
    front.socket = socket;
    // The closure shares ownership of the socket, so it stays valid as long as the returned
    // function does.
    front.serve = [socket](std::shared_ptr<transport::TypedPairingWindow> window) { return socket->serve(std::move(window)); };
    return front;
}

}  // namespace velmor::hostapp
