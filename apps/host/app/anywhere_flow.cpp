// Reach from anywhere as the host model drives it (anywhere_flow.hpp).

#include "apps/host/app/anywhere_flow.hpp"

#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/system/storage/record_folder_store.hpp"
#include "kit/protocol/mac_name.hpp"
#include "kit/reach/front_pairing_socket.hpp"
#include "kit/reach/voru_pairing.hpp"
#include "kit/support/actor_call.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/wiring/host_server.hpp"

namespace velmor::hostapp {

// Races two coroutines on the strand, the call and a timer, for one OneShot. With the default 10 s
// limit, a call that answers after 3 s gives its value and the timer is cancelled; one still
// running at 10 s gives nullopt. The limit ends only the waiting: the call itself is not cancelled
// and may still finish later, so its function must own what it uses, as the callers' lambdas do by
// capturing the controller's shared_ptr.
template <typename T>
asio::awaitable<std::optional<T>> AnywhereFlow::withinLimit(std::function<asio::awaitable<T>()> call) {
    auto result = std::make_shared<support::OneShot<std::optional<T>>>();
    auto stopTimer = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        core_.strand(),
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
    // The coroutine takes stopTimer as an unused parameter to keep the signal alive as long as the
    // timer that is bound to its slot.
    asio::co_spawn(
        core_.strand(),
        [](support::Sleep sleep, std::chrono::nanoseconds limit, std::shared_ptr<support::OneShot<std::optional<T>>> result,
           std::shared_ptr<asio::cancellation_signal>) -> asio::awaitable<void> {
            try {
                co_await sleep(limit);
            } catch (const std::system_error&) {
                co_return;  // the call answered in time
            }
            result->resolveValue(std::nullopt);
        }(model_.sleep, services_.callLimit, result, stopTimer),
        asio::bind_cancellation_slot(slotOwner.slot(), asio::detached));
    // The failure is kept rather than thrown on at once, so that the timer is stopped on both
    // paths before the caller sees the error.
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

// Wraps a call without a result so that it fits withinLimit, whose optional needs a value type: a
// Done means the call finished, an empty optional that the limit passed.
template <typename F>
std::function<asio::awaitable<Done>()> done(F call) {
    return [call = std::move(call)]() -> asio::awaitable<Done> {
        co_await call();
        co_return Done{};
    };
}

}  // namespace

// A std::exception from the controller ends here, so callers carry on after it. The text behind
// what is not copied and must live until the call ends; the callers pass string literals.
asio::awaitable<void> AnywhereFlow::tell(std::shared_ptr<AnywhereController> controller,
                                         asio::awaitable<void> (AnywhereController::*call)(), std::string_view what) {
    try {
        // Named first: a temporary in a co_await expression is not safe with this compiler.
        auto told = done([controller, call] { return ((*controller).*call)(); });
        co_await withinLimit(std::move(told));
    } catch (const std::exception& error) {
        log_.warning("the reach controller was not told {}: {}", what, error.what());
    }
}

// Spawns the apply instead of awaiting it, so a wake or a network change does not wait for the
// door to open. Nothing happens when the switch is off, the last attempt opened, or no controller
// is kept.
void AnywhereFlow::retrySwitchOnIfItCouldNotOpen() {
    const auto now = core_.state().anywhere;
    if (now.choice == true && now.couldNotOpen && controller()) core_.spawn([this] { return applyBody(); });
}

// The core is held by reference, as is its published state, so it must outlive the flow.
AnywhereFlow::AnywhereFlow(ModelCore& core, HostAnywhereServices services, hostsystem::HostSettings settings,
                           Model model)
    : core_(core),
      published_(core.published()),
      services_(std::move(services)),
      settings_(std::move(settings)),
      model_(std::move(model)) {}

bool AnywhereFlow::hasQuitStarted() const {
    return published_.read([](const HostModelState& state) { return state.quitting.hasStarted; });
}

// Edits a copy and compares it with the current state, so an edit that leaves the state equal
// announces nothing. Inside the lambda, change is the parameter and not this method.
void AnywhereFlow::change(const std::function<void(AnywhereState&)>& change) {
    published_.changeIf(Property::anywhere, [&](HostModelState& state) {
        auto next = state.anywhere;
        change(next);
        // Equal states may still differ in the service's last answer time, which is not announced but
        // kept: Check Setup reads the answer's age from here.
        const bool changed = !(next == state.anywhere);
        state.anywhere = std::move(next);
        return changed;
    });
}

// Null is a normal answer here: makeController passes it on as null and start ignores a null
// controller, so without these services the flow stays without a controller.
asio::awaitable<std::shared_ptr<reach::HostReachController>> AnywhereFlow::makeReach(
    std::optional<hostsupport::HostKeyStorage> keyStorage) {
    if (!services_.makeReach) co_return nullptr;
    co_return co_await services_.makeReach(keyStorage);
}

std::shared_ptr<AnywhereController> AnywhereFlow::makeController(
    std::shared_ptr<reach::HostReachController> reachKeys, std::shared_ptr<transport::wiring::HostServer> server) {
    if (!reachKeys || !services_.makeController) return nullptr;
    return services_.makeController(std::move(reachKeys), std::move(server));
}

// The identity and the name are kept because setRecordFolder later builds a new publisher from the
// same identity and updateRecord puts the name into the record. The publisher is built before the
// lock is taken, so the mutex covers only the pointer swap.
void AnywhereFlow::storageOpened(const transport::quic::HostIdentity& identity, bool isNewIdentity,
                                 std::string computerName) {
    computerName_ = std::move(computerName);
    recordIdentity_ = identity;
    auto publisher = makeReachableMac(identity, isNewIdentity);
    support::MutexLock lock(mutex_);
    reachableMac_ = std::move(publisher);
}

// Hands out a shared copy, so a caller can finish with its controller even after the quit has
// reset the member. Code that awaits in between compares its copy with a fresh one to notice that.
std::shared_ptr<AnywhereController> AnywhereFlow::controller() const {
    support::MutexLock lock(mutex_);
    return controller_;
}

void AnywhereFlow::setReachesFromAnywhere(bool on) {
    core_.onStrand([this, on] { choose(on); });
}

// The counter goes up and the state is written before the apply is spawned, so an apply that is
// already running finds the new choice after its pass. Example: the switch goes on (counter 1)
// and, while turnOn is awaited, off (counter 2). The second apply returns at once because one is
// running; the first sees that 1 is no longer 2 and makes another pass, which turns the controller
// off.
void AnywhereFlow::choose(bool on) {
    published_.write(Property::anywhereChoice, &HostModelState::anywhereChoice, std::optional(on));
    settings_.store().store(on, "reachFromAnywhere");
    ++switchChanges_;
    change([on](AnywhereState& anywhere) {
        anywhere.choice = on;
        anywhere.checksSetupWhenApplied = on;
    });
    // Check Setup hears of a switch-off before the controller does.
    if (!on && model_.switchTurnedOff) model_.switchTurnedOff();
    core_.spawn([this] { return applyBody(); });
}

// On the strand, a controller that arrives after the quit has begun is dropped. Otherwise it is
// kept, the choice is applied to it at once and the status loop starts.
void AnywhereFlow::start(std::shared_ptr<AnywhereController> controller) {
    if (!controller) return;
    core_.onStrand([this, controller] {
        if (hasQuitStarted()) return;
        {
            support::MutexLock lock(mutex_);
            controller_ = controller;
        }
        change([](AnywhereState& anywhere) { anywhere.hasController = true; });
        core_.spawn([this] { return applyBody(); });
        // The status loop holds the model only while it refreshes; it ends once the controller is gone, or
        // at once when the model ends its waits.
        core_.spawnWait([](AnywhereFlow* flow, std::weak_ptr<void> owner, support::Sleep sleep,
                           std::chrono::nanoseconds interval, ModelCore::Strand strand) -> asio::awaitable<void> {
            for (;;) {
                {
                    // The block ends before the sleep, so the model is not kept alive during the
                    // wait. The flow pointer is used only after the owner could be locked.
                    auto held = owner.lock();
                    if (!held || !flow->controller()) co_return;
                }
                try {
                    co_await sleep(interval);
                } catch (const std::exception&) {
                    // An interrupted wait goes on all the same, unless it was cancelled.
                }
                if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                    co_return;
                }
                // The model or its controller may have gone during the sleep, so both are checked
                // again. This time held stays until the refresh is done.
                auto held = owner.lock();
                if (!held || !flow->controller()) co_return;
                // The refresh reads and writes the model's state, so it is moved onto the strand.
                co_await support::onStrand(strand, flow->refreshStatusBody());
            }
        }(this, core_.weakOwner(), model_.sleep, services_.refreshInterval, core_.strand()));
    });
}

asio::awaitable<void> AnywhereFlow::apply() {
    co_await asio::co_spawn(core_.strand(), applyBody(), asio::use_awaitable);
}

// Must run on the strand. It repeats passes until the switch has stayed unchanged for a whole
// pass, status read included, and the flags are cleared on the way out even when the quit took the
// controller.
asio::awaitable<void> AnywhereFlow::applyBody() {
    if (!controller()) {
        // A server-starting model keeps a pending Check Setup request for the apply start-up will run.
        if (!model_.startsServer) change([](AnywhereState& anywhere) { anywhere.checksSetupWhenApplied = false; });
        co_return;
    }
    if (core_.state().anywhere.isApplying) co_return;  // the running apply sees the new choice after its pass
    // No co_await lies between the check above and this write, so two applies on the strand cannot
    // both get past it.
    change([](AnywhereState& anywhere) { anywhere.isApplying = true; });
    const auto controller = this->controller();
    for (;;) {
        // Taken before the choice is read and before anything is awaited, so a change during this
        // pass makes the counters differ at its end.
        const auto changes = switchChanges_;
        // A choice that was never made counts as off, so the controller is then told to turn off.
        const bool on = core_.state().anywhereChoice == true;
        if (on) {
            const auto preferred = settings_.reachPort();
            std::optional<std::uint16_t> opened;
            try {
                std::function<asio::awaitable<std::uint16_t>()> call = [controller, preferred] {
                    return controller->turnOn(preferred);
                };
                // opened stays empty both when turnOn throws and when the limit passes, and either
                // one sets couldNotOpen below.
                opened = co_await withinLimit(std::move(call));
            } catch (const std::exception&) {
                // The status words tell the owner; the error itself says nothing more to them.
            }
            // Only a port that really opened is stored; after a failure the earlier preference
            // stays for the next attempt.
            if (opened) settings_.store().store(static_cast<int>(*opened), "reachPort");
            change([&](AnywhereState& anywhere) { anywhere.couldNotOpen = !opened; });
        } else {
            try {
                auto call = done([controller] { return controller->turnOff(); });
                co_await withinLimit(std::move(call));
            } catch (const std::exception&) {
                // Switching off cannot fail; a controller that throws anyway is read again below.
            }
            change([](AnywhereState& anywhere) { anywhere.couldNotOpen = false; });
        }
        // Leaves the loop rather than the coroutine, so that isApplying is still cleared below.
        if (this->controller() != controller) break;  // stopped meanwhile (the quit)
        co_await refreshStatusBody();
        if (switchChanges_ == changes || this->controller() != controller) break;
    }

    // Both values are read before the request is cleared. Check Setup is called last, when the
    // state no longer says that an apply is running.
    const auto choice = core_.state().anywhereChoice;
    const bool checks = core_.state().anywhere.checksSetupWhenApplied && choice.has_value();
    change([](AnywhereState& anywhere) {
        anywhere.checksSetupWhenApplied = false;
        anywhere.isApplying = false;
    });
    if (checks && choice == true && model_.startsServer && model_.checkSetupIfOpen) model_.checkSetupIfOpen();
}

asio::awaitable<void> AnywhereFlow::refreshStatus() {
    co_await asio::co_spawn(core_.strand(), refreshStatusBody(), asio::use_awaitable);
}

// The candidates are refreshed first so that the status read after them can reflect the new
// addresses. If the refresh runs into the limit, the status is still read, so with the default
// limit this can take up to 20 s; if it throws, the read is skipped.
asio::awaitable<void> AnywhereFlow::refreshStatusBody() {
    const auto controller = this->controller();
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
    // Without an answer the last status stays as it is. An answer from a controller that was let
    // go during the wait is dropped.
    if (!status || this->controller() != controller) co_return;
    change([&](AnywhereState& anywhere) { anywhere.status = std::move(*status); });
}

// Asks the controller directly and does not store the answer. If the controller throws, the stored
// status is given instead.
asio::awaitable<AnywhereController::Status> AnywhereFlow::currentStatus() {
    auto controller = this->controller();
    if (controller) {
        try {
            co_return co_await controller->status();
        } catch (const std::exception&) {
        }
    }
    co_return core_.state().anywhere.status;
}

asio::awaitable<void> AnywhereFlow::networkChanged(AnywhereNetwork network) {
    co_await asio::co_spawn(core_.strand(), networkChangedBody(std::move(network)), asio::use_awaitable);
}

// The first reading is only recorded, as there is nothing to compare it with, and so is a loss of
// the network. The controller is told only of a usable network that differs from the one before.
asio::awaitable<void> AnywhereFlow::networkChangedBody(AnywhereNetwork network) {
    const auto before = core_.state().anywhere.network;
    const auto controller = this->controller();
    if (before && network.isSatisfied && controller && *before != network) {
        co_await tell(controller, &AnywhereController::networkChanged, "of the network change");
    }
    change([&](AnywhereState& anywhere) { anywhere.network = network; });
    // Only once there is a network to open on.
    if (network.isSatisfied) retrySwitchOnIfItCouldNotOpen();
}

asio::awaitable<void> AnywhereFlow::woke() {
    co_await asio::co_spawn(core_.strand(), wokeBody(), asio::use_awaitable);
}

// The controller hears of the wake whatever the switch says; the retry then depends on the switch
// and on the last attempt.
asio::awaitable<void> AnywhereFlow::wokeBody() {
    if (const auto controller = this->controller()) co_await tell(controller, &AnywhereController::wake, "of the wake");
    retrySwitchOnIfItCouldNotOpen();
}

asio::awaitable<void> AnywhereFlow::stop() {
    co_await asio::co_spawn(core_.strand(), stopOnStrand(), asio::use_awaitable);
}

// The controller is turned off while it is still kept, and let go afterwards even if turning off
// failed. The reset is also the sign for others: a running apply or status read finds a different
// controller and stops, and the status loop ends. The lock has its own block so that it is never
// held across a co_await.
asio::awaitable<void> AnywhereFlow::stopOnStrand() {
    if (const auto controller = this->controller()) {
        co_await tell(controller, &AnywhereController::turnOff, "to switch off");
        {
            support::MutexLock lock(mutex_);
            controller_.reset();
        }
        change([](AnywhereState& anywhere) { anywhere.hasController = false; });
    }
    // Runs even when there was no controller to turn off.
    if (model_.stopped) co_await model_.stopped();
}

}  // namespace velmor::hostapp

namespace velmor::hostapp {

std::shared_ptr<hostsupport::ReachableMacPublisher> AnywhereFlow::reachableMac() const {
    support::MutexLock lock(mutex_);
    return reachableMac_;
}

// Gives null without a record store, and updateRecord then does nothing. The publisher gets the
// executor beneath the strand, so its work is not bound to the model's strand.
std::shared_ptr<hostsupport::ReachableMacPublisher> AnywhereFlow::makeReachableMac(
    const transport::quic::HostIdentity& identity, bool isNewIdentity) {
    auto store = services_.reachableMacStore ? services_.reachableMacStore() : nullptr;
    if (!store) {
        storageLog_.notice("the reachable-computer record is not published: no record folder is set");
        return nullptr;
    }
    return std::make_shared<hostsupport::ReachableMacPublisher>(core_.strand().get_inner_executor(), identity,
                                                                isNewIdentity, std::move(store),
                                                                services_.reachableMacSurroundings);
}

// A relative path is ignored without a word. The path is stored in its normal form: "/home/a/../b"
// becomes "/home/b".
void AnywhereFlow::setRecordFolder(std::filesystem::path folder) {
    if (!folder.is_absolute()) return;
    core_.onStrand([this, folder = std::move(folder)] {
        settings_.store().store(folder.lexically_normal().string(), hostsystem::RecordFolderStore::folderSetting);
        storageLog_.notice("the reachable-computer record is kept in the chosen folder from now on");
        // Before the storage is open the start reads the setting itself.
        if (!recordIdentity_ || hasQuitStarted()) return;
        // The new publisher replaces the old one for later updates; an update already under way
        // holds its own pointer and finishes with the old one.
        auto publisher = makeReachableMac(*recordIdentity_, false);
        {
            support::MutexLock lock(mutex_);
            reachableMac_ = std::move(publisher);
        }
        // The owner is passed as a parameter to keep the model alive until the coroutine ends. The
        // record is brought in line first, and Check Setup is asked after that.
        core_.spawnWait([](AnywhereFlow* flow, std::shared_ptr<void>) -> asio::awaitable<void> {
            co_await support::onStrand(flow->core_.strand(), flow->afterWakeOrNetwork());
            if (flow->model_.checkSetupIfOpen) flow->model_.checkSetupIfOpen();
        }(this, core_.owner()));
    });
}

// Builds the record from the paired devices, the name and the reach status. With the switch off,
// never set, or a door that could not open, the reach fields keep their defaults and the record is
// still updated.
void AnywhereFlow::updateRecord(const transport::wiring::HostStatus& status, bool force) {
    auto publisher = reachableMac();
    if (!publisher) return;
    const auto anywhere = core_.state().anywhere;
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
        // Only a 4-byte address goes into the IPv4 field: std::copy checks no bounds, so the
        // length must be checked before it.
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
    // The coroutine outlives this call, so it works on copies of the inputs and its own hold on
    // the publisher. The store's state is published after the update, so that it can reflect how
    // that went.
    core_.spawn([this, publisher, inputs, force]() -> asio::awaitable<void> {
        co_await publisher->update(inputs, force);
        published_.write(Property::isRecordStoreOff, &HostModelState::isRecordStoreOff,
                         publisher->showsRecordStoreOff(inputs));
    });
}

void AnywhereFlow::watchForWakeAndNetworkChanges() {
    // A second call while a watch is running does nothing, and no watch starts once the quit has
    // begun.
    if (!services_.watchWakeAndNetwork || wakeAndNetworkWatch_ || hasQuitStarted()) return;
    // From the watch's threads: only while the model lives.
    auto onWake = [this, owner = core_.weakOwner()] {
        if (const auto held = owner.lock()) {
            core_.spawn([this]() -> asio::awaitable<void> {
                // The controller is told of the wake before the status is read again for the
                // record; the network handler below keeps the same order.
                co_await wokeBody();
                co_await afterWakeOrNetwork();
            });
        }
    };
    auto onNetwork = [this, owner = core_.weakOwner()](AnywhereNetwork network) {
        if (const auto held = owner.lock()) {
            core_.spawn([this, network]() -> asio::awaitable<void> {
                co_await networkChangedBody(network);
                co_await afterWakeOrNetwork();
            });
        }
    };
    // The handle is all that keeps the watch going.
    wakeAndNetworkWatch_ = services_.watchWakeAndNetwork(std::move(onWake), std::move(onNetwork));
}

// The watch's threads call into the model and start work on its loop: the quit ends them before the loop
// and the model can go. Ending the network watch joins its thread, so that runs off the strand.
asio::awaitable<void> AnywhereFlow::stopWatchingWakeAndNetwork() {
    if (!wakeAndNetworkWatch_) co_return;
    // The move empties the member at once, while still on the strand, so a second call finds no
    // watch and returns. The last step of ending it is left to the blocking pool.
    auto end = [watch = std::move(wakeAndNetworkWatch_)]() mutable { watch.reset(); };
    co_await support::runBlocking(end);
}

// After a wake or a network change: the status read again, then the record brought in line at once.
asio::awaitable<void> AnywhereFlow::afterWakeOrNetwork() {
    // Before start-up has finished there is no server, and so no list of paired devices to build a
    // record from.
    auto server = model_.server ? model_.server() : nullptr;
    if (!server || hasQuitStarted()) co_return;
    // Must come before updateRecord, which takes the port and the addresses from the stored status
    // and not from the controller.
    co_await refreshStatusBody();
    const auto status = co_await server->status();
    updateRecord(status, true);
}

}  // namespace velmor::hostapp

namespace velmor::hostapp {

std::optional<hostpairing::TypedPairingFront> AnywhereFlow::pairingFront() {
    const auto controller = this->controller();
    auto anywhere = controller ? controller->controller() : nullptr;
    if (!anywhere) return std::nullopt;
    const asio::any_io_executor executor = core_.strand().get_inner_executor();
    std::shared_ptr<transport::TypedPairingVoruRegistering> voru = reach::VoruPairing::forAnywhere(executor, anywhere);
    // The socket is given an object in either case, so a missing registration is replaced by one
    // that stands for none.
    if (!voru) voru = std::make_shared<transport::NoTypedPairingVoru>();
    auto socket = reach::FrontPairingSocket::make(executor, anywhere, std::move(voru));
    hostpairing::TypedPairingFront front;
    front.socket = socket;
    // The function holds the socket itself, so it can still be called after the front it came from
    // is gone.
    front.serve = [socket](std::shared_ptr<transport::TypedPairingWindow> window) { return socket->serve(std::move(window)); };
    return front;
}

}  // namespace velmor::hostapp
