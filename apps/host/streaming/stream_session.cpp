#include "apps/host/streaming/stream_session.hpp"

#include <algorithm>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/actor_call.hpp"
#include "kit/support/error.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/sleep.hpp"
#include "kit/video/annex_b.hpp"

namespace velmor::hoststreaming {

using protocol::DisplayMode;

namespace {

std::uint16_t clamp16(std::int64_t value) {
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
}

asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

bool SharedKeyframeLimit::ask(std::uint64_t nowMicros) {
    if (!askedAtMicros || (nowMicros >= *askedAtMicros && nowMicros - *askedAtMicros >= intervalMicros)) {
        askedAtMicros = nowMicros;
        return true;
    }
    return false;
}

std::shared_ptr<StreamSession> StreamSession::make(asio::any_io_executor executor, Platform platform) {
    return std::make_shared<StreamSession>(std::move(executor), std::move(platform));
}

StreamSession::StreamSession(asio::any_io_executor executor, Platform platform)
    : strand_(asio::make_strand(executor)),
      platform_(std::move(platform)),
      owner_(hostdisplay::VirtualDisplayController::newOwner()) {
    if (!platform_.now) {
        platform_.now = [] { return transport::TransportClock::monotonicMicros(); };
    }
    if (!platform_.sleep) {
        platform_.sleep = [](std::uint64_t micros) -> asio::awaitable<void> {
            co_await support::sleepContinuous(std::chrono::microseconds(micros));
        };
    }
    if (!platform_.captureAllowed) {
        platform_.captureAllowed = [] { return true; };
    }
    if (!platform_.declareUserActivity) {
        platform_.declareUserActivity = [] {};
    }
    if (!platform_.sharesClipboard) {
        platform_.sharesClipboard = [] { return true; };
    }
    debounce_ = std::make_unique<LatestOnly>(strand_, [sleep = platform_.sleep](std::uint64_t micros)
                                                          -> asio::awaitable<void> {
        try {
            co_await sleep(micros);
        } catch (const std::system_error&) {
        }
    });
    auto main = platform_.inventory->mainDisplay();
    state_.display = main;
    auto bounds = platform_.inventory->bounds(main);
    state_.mapping.displayBounds = bounds;
    state_.mapping.clientWidth = bounds.width;
    state_.mapping.clientHeight = bounds.height;
}

StreamSession::~StreamSession() = default;

// Members

std::shared_ptr<SessionMember> StreamSession::addMember(std::shared_ptr<MemberConnection> connection,
                                                        std::shared_ptr<hostinput::InputInjector> injector,
                                                        std::optional<transport::DeviceID> device) {
    auto m = std::make_shared<SessionMember>();
    m->connection = std::move(connection);
    m->injector = std::move(injector);
    m->device = device;
    m->number = nextMemberNumber_++;
    if (m->injector) {
        m->injector->setMapping(state_.mapping);
    }
    if (device) {
        state_.servedDevices.insert(*device);
    }
    state_.members.push_back(m);
    unreleased_->add();
    return m;
}

std::optional<std::size_t> StreamSession::removeMember(const std::shared_ptr<SessionMember>& member) {
    auto it = std::find(state_.members.begin(), state_.members.end(), member);
    if (it == state_.members.end()) {
        return std::nullopt;
    }
    auto index = static_cast<std::size_t>(it - state_.members.begin());
    state_.members.erase(it);
    if (!member->hasReleased) {
        if (member->injector) member->injector->releaseAll();
        member->hasReleased = true;
        unreleased_->release();
    }
    state_.passwordGuard.memberLeft(member->number);
    if (state_.switchedBy == member->connection) {
        state_.switchedBy.reset();
    }
    if (state_.members.empty()) {
        state_.isEnding = true;
        ended_.finish();
    }
    return index;
}

void StreamSession::memberLeft(const std::shared_ptr<SessionMember>& member) {
    removeMember(member);
}

std::shared_ptr<SessionMember> StreamSession::member(const MemberConnection* connection) const {
    for (const auto& m : state_.members) {
        if (m->connection.get() == connection) return m;
    }
    return nullptr;
}

bool StreamSession::hasLiveMember() const {
    return std::any_of(state_.members.begin(), state_.members.end(),
                       [](const auto& m) { return !m->connection->hasDiscardedInput(); });
}

bool StreamSession::isOver() const {
    return state_.isEnding || !hasLiveMember();
}

// The display target

asio::awaitable<StreamSession::DisplayTarget> StreamSession::displayTarget(int frameRateLimit) {
    auto self = shared_from_this();
    auto options = optionsOf(state_.request);
    bool wantsDeviceDisplay =
        state_.request && options.mode == DisplayMode::fitDevice && state_.virtualDisplayFailures <= 1;
    if (wantsDeviceDisplay) {
        if (state_.displayPick.choice) {
            auto displays = platform_.inventory->displays();
            auto result = state_.displayPick.resolve(displays, std::nullopt, 0, false);
            if (result != 0) {
                bool had = state_.hasVirtualDisplay;
                state_.isShowingVirtualDisplay = false;
                state_.hasVirtualDisplay = false;
                co_await platform_.virtualDisplay->remove(owner_);
                state_.madeDisplayIsSetAside = true;
                co_return macDisplayTarget(result, frameRateLimit, had);
            }
        }
        auto request = *state_.request;
        auto plan = video::DisplayFit::plan(request, options.textSize, frameRateLimit,
                                            platform_.inventory->backingScale());
        state_.madeDisplayIsSetAside = false;
        auto shown = co_await platform_.virtualDisplay->show(plan.display, owner_);
        using Kind = SessionVirtualDisplays::Shown::Kind;
        if (shown.kind == Kind::failed) {
            state_.virtualDisplayFailures += 1;
        } else if (shown.kind == Kind::shown) {
            state_.virtualDisplayFailures = 0;
            state_.hasVirtualDisplay = true;
            auto displays = platform_.inventory->displays();
            auto result = state_.displayPick.resolve(displays, shown.display, shown.display, false);
            if (result == shown.display) {
                state_.isShowingVirtualDisplay = true;
                DisplayTarget target;
                target.displayID = shown.display;
                target.width = plan.videoWidth;
                target.height = plan.videoHeight;
                target.scale = plan.scale;
                target.framesPerSecond = std::max(1, plan.display.framesPerSecond);
                target.status.mode = DisplayMode::fitDevice;
                target.status.textSize = plan.textSize;
                target.status.nativeWidthPixels = clamp16(plan.display.widthPixels());
                target.status.nativeHeightPixels = clamp16(plan.display.heightPixels());
                target.mustRebuild = shown.madeAfresh;
                target.isMadeForSession = true;
                co_return target;
            }
            state_.isShowingVirtualDisplay = false;
            co_return macDisplayTarget(result, frameRateLimit, shown.madeAfresh);
        }
    }
    state_.madeDisplayIsSetAside = false;
    bool had = state_.hasVirtualDisplay;
    state_.isShowingVirtualDisplay = false;
    state_.hasVirtualDisplay = false;
    co_await platform_.virtualDisplay->remove(owner_);
    auto displays = platform_.inventory->displays();
    auto result = state_.displayPick.resolve(displays, std::nullopt, platform_.inventory->mainDisplay(), false);
    co_return macDisplayTarget(result, frameRateLimit, had);
}

StreamSession::DisplayTarget StreamSession::macDisplayTarget(DisplayID display, int frameRateLimit,
                                                             bool mustRebuild) {
    auto pixels = basisPixels(display);
    auto size = DisplayGeometry::videoSize(pixels, state_.request);
    int fps = state_.request ? std::min<int>(frameRateLimit, state_.request->maxFPS) : std::min(frameRateLimit, 60);
    DisplayTarget target;
    target.displayID = display;
    target.width = size.width;
    target.height = size.height;
    target.scale = state_.request ? static_cast<std::uint8_t>(std::clamp<int>(state_.request->scale, 1, 8)) : 1;
    target.framesPerSecond = fps < 2 ? 1 : fps;
    target.status.mode = DisplayMode::macDisplay;
    target.status.textSize = protocol::DisplayTextSize::standard;
    target.status.nativeWidthPixels = static_cast<std::uint16_t>(std::clamp<std::int64_t>(pixels.width, 1, 65535));
    target.status.nativeHeightPixels = static_cast<std::uint16_t>(std::clamp<std::int64_t>(pixels.height, 1, 65535));
    target.mustRebuild = mustRebuild;
    target.isMadeForSession = false;
    return target;
}

video::DisplayPixelSize StreamSession::basisPixels(DisplayID display) {
    if (state_.basisDisplay != display) {
        state_.basisDisplay = display;
        state_.displayBasis = video::DisplaySizeBasis(10'000'000);
    }
    auto reading = platform_.inventory->pixelSize(display);
    return state_.displayBasis.update(reading, platform_.inventory->isAsleep(display), platform_.now());
}

asio::awaitable<void> StreamSession::letGoOfVirtualDisplay() {
    auto self = shared_from_this();
    state_.isShowingVirtualDisplay = false;
    if (state_.dropsDisplayAtEnd) {
        co_await platform_.virtualDisplay->remove(owner_);
        co_return;
    }
    std::set<std::string> devices;
    for (const auto& d : state_.servedDevices) devices.insert(d.description());
    co_await platform_.virtualDisplay->release(owner_, std::move(devices));
}

void StreamSession::dropDisplay(transport::DeviceID device) {
    state_.servedDevices.erase(device);
    bool everyMemberIsIt = std::all_of(state_.members.begin(), state_.members.end(),
                                       [&](const auto& m) { return m->device && *m->device == device; });
    bool heldForAnother = state_.heldPlace && state_.heldPlace->device != device;
    if (everyMemberIsIt && !heldForAnother && state_.servedDevices.empty()) {
        state_.dropsDisplayAtEnd = true;
    }
}

asio::awaitable<void> StreamSession::learnPeer(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    auto peer = co_await member->connection->peerCapabilities();
    if (!peer) {
        member->sendsPasswords = false;
        co_return;
    }
    if (peer->contains(protocol::PeerCapability::keys()) && platform_.characterKeys && member->injector) {
        member->injector->setCharacterKeys(platform_.characterKeys);
    }
    member->sendsPasswords = peer->contains(protocol::PeerCapability::password());
}

bool StreamSession::admitsInput(const protocol::Message& message, const SessionMember& member) {
    using Input = hostinput::PasswordGuard::Input;
    Input input = Input::other;
    bool isRelease = false;
    bool isPassword = false;
    if (message.as<protocol::PointerMove>()) {
        input = Input::pointerMove;
    } else if (const auto* b = message.as<protocol::PointerButton>()) {
        input = Input::pointerButton;
        isRelease = !b->isDown;
    } else if (message.as<protocol::Scroll>()) {
        input = Input::scroll;
    } else if (const auto* k = message.as<protocol::KeyEvent>()) {
        input = Input::key;
        isRelease = !k->isDown;
    } else if (const auto* t = message.as<protocol::TextInput>()) {
        input = Input::text;
        isPassword = t->isPassword;
    } else if (message.as<protocol::PasteText>()) {
        input = Input::pasteText;
    }
    return state_.passwordGuard.admits({member.number, member.device}, input, isRelease, isPassword,
                                       member.sendsPasswords, platform_.now());
}

// The owner's display request

asio::awaitable<void> StreamSession::apply(protocol::ConfigureDisplay request) {
    auto self = shared_from_this();
    modeWillChange(optionsOf(state_.request).mode, optionsOf(request).mode);
    state_.request = request;
    if (!state_.applied) {
        if (state_.isConfiguring || state_.isFirstConfigureQueued) {
            if (!state_.waitingConfigure) state_.waitingConfigure = false;
        } else {
            state_.isFirstConfigureQueued = true;
            auto cancelled = std::make_shared<bool>(false);
            firstConfigureCancelled_ = cancelled;
            asio::co_spawn(
                strand_,
                [self, cancelled]() -> asio::awaitable<void> {
                    self->state_.isFirstConfigureQueued = false;
                    if (*cancelled) co_return;
                    co_await self->configureInTurn(false);
                },
                asio::detached);
        }
        co_return;
    }
    auto now = platform_.now();
    std::weak_ptr<StreamSession> weak = self;
    debounce_->schedule(state_.changeGate.delayMicros(now), now, [weak]() -> asio::awaitable<void> {
        if (auto s = weak.lock()) co_await s->configureInTurn(false);
    });
}

// The capture lifecycle

asio::awaitable<void> StreamSession::configureUntilCapturing(bool force) {
    auto self = shared_from_this();
    if (isOver()) co_return;
    bool rebuild = force || state_.isCaptureDown;
    while (true) {
        if (co_await configureOnce(rebuild)) {
            co_await displayWasConfigured();
            co_return;
        }
        state_.isCaptureDown = true;
        state_.movesPointerOnto = false;
        if (!co_await waitBeforeRestart()) co_return;
        if (isOver()) co_return;
        rebuild = true;
    }
}

asio::awaitable<void> StreamSession::configureInTurn(bool force) {
    auto self = shared_from_this();
    if (state_.isConfiguring) {
        if (force) {
            state_.waitingConfigure = true;
        } else if (!state_.waitingConfigure) {
            state_.waitingConfigure = false;
        }
        co_return;
    }
    state_.isConfiguring = true;
    co_await configureUntilCapturing(force);
    while (state_.waitingConfigure && !isOver()) {
        bool next = *state_.waitingConfigure;
        state_.waitingConfigure.reset();
        co_await configureUntilCapturing(next);
    }
    state_.isConfiguring = false;
}

asio::awaitable<bool> StreamSession::configureOnce(bool rebuild) {
    auto self = shared_from_this();
    if (isOver()) co_return true;
    auto members = state_.members;
    protocol::VideoCodecSet codecs(std::uint8_t{0xFF});
    int limit = 60;
    for (const auto& m : members) {
        auto caps = co_await m->connection->capabilities();
        codecs = codecs & (caps ? caps->codecs : protocol::VideoCodecSet());
        limit = std::min(limit, caps ? static_cast<int>(caps->maxFPS) : 60);
    }
    auto target = co_await displayTarget(limit);
    if (isOver()) {
        state_.isShowingVirtualDisplay = false;
        co_await platform_.virtualDisplay->remove(owner_);
        co_return true;
    }
    auto settings = co_await captureSettings(target, codecs);
    if (!rebuild && !target.mustRebuild && state_.applied && *state_.applied == settings && state_.wantedDisplay &&
        *state_.wantedDisplay == target.displayID) {
        refreshMapping(state_.display, target);
        state_.lastTarget = target;
        co_await sendConfigured(state_.members);
        co_return true;
    }
    for (const auto& m : members) {
        try {
            co_await m->connection->setVideoPicture(settings.width, settings.height, settings.framesPerSecond);
        } catch (const support::Error&) {
        } catch (const std::system_error&) {
        }
    }
    platform_.pipeline->setBitrate(co_await sharedBitrate());

    enum class Failure { none, stopped, refused, other } failure = Failure::none;
    DisplayID captured = 0;
    try {
        captured = co_await platform_.pipeline->apply(settings, target.displayID, rebuild || target.mustRebuild,
                                                      target.isMadeForSession);
    } catch (const CapturePipelineError& error) {
        failure = error.kind() == CapturePipelineError::Kind::stopped ? Failure::stopped : Failure::other;
        if (failure == Failure::other) log_.notice("capture could not start: {}", error.what());
    } catch (const CaptureError& error) {
        failure = error.code() == captureDeclinedCode && error.domain() == x11CaptureDomain ? Failure::refused
                                                                                             : Failure::other;
        log_.notice("capture could not start: {} {} ({})", error.domain(), error.code(), error.what());
    } catch (const std::exception& error) {
        failure = Failure::other;
        log_.notice("capture could not start: {}", error.what());
    }
    switch (failure) {
        case Failure::stopped:
            co_return true;
        case Failure::refused:
            state_.captureWasRefused = true;
            [[fallthrough]];
        case Failure::other:
            state_.applied.reset();
            co_return false;
        case Failure::none:
            break;
    }
    state_.display = captured;
    state_.captureHasStarted = true;
    auto now = platform_.now();
    state_.restarts.started(now);
    state_.changeGate.applied(now);
    state_.isCaptureDown = false;
    state_.wantedDisplay = target.displayID;
    state_.applied = settings;
    for (const auto& m : state_.members) m->hasSentKeyframe = false;
    state_.keyframeLimit.reset();
    refreshMapping(state_.display, target);
    state_.lastTarget = target;
    co_await sendConfigured(state_.members);
    co_return true;
}

void StreamSession::refreshMapping(DisplayID display, const DisplayTarget& target) {
    auto bounds = platform_.inventory->bounds(display);
    double scale = std::max<int>(target.scale, 1);
    state_.mapping.displayBounds = bounds;
    state_.mapping.clientWidth = std::max(target.width, 1) / scale;
    state_.mapping.clientHeight = std::max(target.height, 1) / scale;
    if (platform_.inputFollows) platform_.inputFollows(display, bounds);
    for (const auto& m : state_.members) {
        if (m->injector) m->injector->setMapping(state_.mapping);
        // The same pointer position may now stand elsewhere in the device's picture.
        m->lastReportedCursor.reset();
    }
}

asio::awaitable<CaptureSettings> StreamSession::captureSettings(const DisplayTarget& target,
                                                                 protocol::VideoCodecSet codecs) {
    auto self = shared_from_this();
    auto order = video::VideoCodecChoice::order(codecs);
    CaptureSettings settings;
    settings.codec = order.empty() ? protocol::VideoCodec::h264 : order.front();
    if (order.size() > 1) settings.fallbackCodec = order[1];
    settings.width = target.width;
    settings.height = target.height;
    settings.framesPerSecond = target.framesPerSecond;
    settings.showsCursor = !codecs.contains(protocol::VideoCodecSet::clientDrawsPointer);
    settings.capturesSound = co_await capturesSound();
    co_return settings;
}

asio::awaitable<bool> StreamSession::capturesSound() {
    auto self = shared_from_this();
    if (state_.capturesSound) co_return true;
    auto members = state_.members;
    for (const auto& m : members) {
        if (co_await m->connection->hasAskedForSound()) {
            state_.capturesSound = true;
            co_return true;
        }
    }
    co_return false;
}

asio::awaitable<void> StreamSession::watchCapture() {
    auto self = shared_from_this();
    auto interruptions = platform_.pipeline->interruptions();
    while (true) {
        std::optional<bool> item;
        try {
            item = co_await interruptions.asyncNext(asio::use_awaitable);
        } catch (const support::Error&) {
            co_return;
        } catch (const std::system_error&) {
            co_return;
        }
        if (!item || state_.isEnding || co_await isCancelled()) co_return;
        state_.isCaptureDown = true;
        // A moment without a live member (a device's connection being replaced) skips this interruption;
        // the capture stays down and the next configuration rebuilds it.
        if (!hasLiveMember()) continue;
        if (!co_await waitBeforeRestart()) {
            if (state_.isEnding) co_return;
            continue;
        }
        co_await configureInTurn(true);
    }
}

asio::awaitable<void> StreamSession::closeAll(protocol::Disconnect::Reason reason) {
    auto members = state_.members;
    for (const auto& m : members) {
        try {
            co_await m->connection->close(reason);
        } catch (const support::Error&) {
        } catch (const std::system_error&) {
        }
    }
}

asio::awaitable<bool> StreamSession::waitBeforeRestart() {
    auto self = shared_from_this();
    if (isOver()) co_return false;
    if (!platform_.captureAllowed() || state_.captureWasRefused || platform_.pipeline->wasRefused()) {
        state_.dropsDisplayAtEnd = true;
        log_.notice("screen capture is not allowed; ending every device's connection");
        co_await closeAll(protocol::Disconnect::Reason::screenRecordingPermissionMissing);
        co_return false;
    }
    auto delay = state_.restarts.nextDelayMilliseconds(platform_.now());
    if (!delay) {
        log_.notice("the capture kept failing; ending every device's connection");
        co_await closeAll(protocol::Disconnect::Reason::internalError);
        co_return false;
    }
    if (!co_await pause(*delay * 1000)) co_return false;
    platform_.declareUserActivity();
    co_await waitForDisplayToWake();
    co_return !isOver();
}

asio::awaitable<bool> StreamSession::pause(std::uint64_t micros) {
    auto self = shared_from_this();
    std::uint64_t deadline = platform_.now() + micros;
    while (true) {
        if (isOver()) co_return false;
        auto now = platform_.now();
        if (now >= deadline) co_return true;
        bool cancelled = false;
        try {
            co_await platform_.sleep(std::min<std::uint64_t>(deadline - now, 50'000));
        } catch (const std::system_error&) {
            cancelled = true;
        }
        if (cancelled || co_await isCancelled()) co_return false;
    }
}

asio::awaitable<void> StreamSession::watchDisplay() {
    auto self = shared_from_this();
    if (isOver()) co_return;
    if (platform_.inventory->isAsleep(sleepWatchedDisplay())) {
        state_.sawDisplayAsleep = true;
        platform_.declareUserActivity();
        co_return;
    }
    if (state_.sawDisplayAsleep) {
        state_.sawDisplayAsleep = false;
        co_await configureInTurn(true);
        co_return;
    }
    if (state_.applied && !state_.isConfiguring) {
        if (state_.isShowingVirtualDisplay && !platform_.virtualDisplay->displayID(owner_)) {
            co_await configureInTurn(true);
        } else {
            co_await checkShownDisplay();
        }
    }
}

DisplayID StreamSession::sleepWatchedDisplay() {
    DisplayID main = platform_.inventory->mainDisplay();
    if (!state_.isShowingVirtualDisplay) return main;
    auto own = platform_.virtualDisplay->displayID(owner_);
    if (!own || *own != main) return main;
    std::vector<DisplayID> others;
    for (const auto& d : platform_.inventory->displays()) {
        if (d.id != main) others.push_back(d.id);
    }
    for (auto id : others) {
        if (platform_.inventory->isBuiltIn(id)) return id;
    }
    return others.empty() ? main : others.front();
}

asio::awaitable<void> StreamSession::waitForDisplayToWake() {
    auto self = shared_from_this();
    for (int check = 0; check < 30; ++check) {
        if (isOver() || !platform_.inventory->isAsleep(sleepWatchedDisplay())) continue;
        try {
            co_await platform_.sleep(100'000);
        } catch (const std::system_error&) {
        }
    }
}

// Display changes and the display list

std::optional<DisplayID> StreamSession::deviceDesktop() {
    if (!state_.hasVirtualDisplay) return std::nullopt;
    return platform_.virtualDisplay->displayID(owner_);
}

DisplayID StreamSession::standardDisplay() {
    if (state_.hasVirtualDisplay) {
        if (auto id = platform_.virtualDisplay->displayID(owner_)) return *id;
    }
    return platform_.inventory->mainDisplay();
}

asio::awaitable<void> StreamSession::displayDidChange() {
    auto self = shared_from_this();
    if (!state_.applied && !state_.isCaptureDown) co_return;
    if (isOver()) co_return;
    if (state_.isShowingVirtualDisplay && !state_.isCaptureDown && platform_.virtualDisplay->displayID(owner_)) {
        co_await checkShownDisplay();
        co_return;
    }
    auto displays = platform_.inventory->displays();
    if (!state_.displayPick.missesOnce(displays, deviceDesktop(), standardDisplay())) {
        co_await configureInTurn(true);
    }
}

asio::awaitable<void> StreamSession::checkShownDisplay() {
    auto self = shared_from_this();
    if (state_.isEnding || !hasLiveMember() || !state_.applied || state_.isConfiguring) co_return;
    auto own = platform_.virtualDisplay->displayID(owner_);
    if (state_.hasVirtualDisplay && !own) {
        co_await configureInTurn(true);
        co_return;
    }
    auto displays = platform_.inventory->displays();
    auto resolved = state_.displayPick.resolve(displays, deviceDesktop(), standardDisplay(), true);
    if (std::none_of(displays.begin(), displays.end(), [&](const MacDisplay& d) { return d.id == resolved; })) {
        co_return;
    }
    // A display other than the one captured counts as a change too: the capture may have fallen back to
    // another display when the wanted one was not yet capturable.
    if (state_.wantedDisplay && *state_.wantedDisplay == resolved && state_.display == resolved) {
        bool sameSize = (own && *own == resolved) || !hasChangedSize(resolved);
        if (sameSize) {
            auto bounds = platform_.inventory->bounds(resolved);
            if (bounds.width > 0 && bounds.height > 0 && bounds != state_.mapping.displayBounds) {
                co_await configureInTurn(false);
            } else {
                co_await sendDisplayList(displays, nullptr);
            }
            co_return;
        }
    }
    co_await configureInTurn(true);
}

bool StreamSession::hasChangedSize(DisplayID display) {
    if (!state_.basisDisplay || *state_.basisDisplay != display) return true;
    auto reading = platform_.inventory->pixelSize(display);
    auto before = state_.displayBasis.size();
    auto result = state_.displayBasis.update(reading, false, platform_.now());
    return !before || result != *before;
}

asio::awaitable<void> StreamSession::displayWasConfigured() {
    auto self = shared_from_this();
    if (isOver() || !state_.applied) co_return;
    co_await sendDisplayList(std::nullopt, state_.switchedBy);
    std::shared_ptr<SessionMember> chosen;
    if (state_.switchedBy) chosen = member(state_.switchedBy.get());
    if (!chosen && !state_.heldPlace && !state_.members.empty()) chosen = state_.members.front();
    state_.switchedBy.reset();
    if (state_.movesPointerOnto && chosen) {
        state_.movesPointerOnto = false;
        if (chosen->injector) {
            protocol::PointerMove move;
            move.x = static_cast<float>(state_.mapping.clientWidth * 0.5);
            move.y = static_cast<float>(state_.mapping.clientHeight * 0.5);
            chosen->injector->move(move);
        }
    }
}

asio::awaitable<void> StreamSession::sendDisplayList(std::optional<std::vector<MacDisplay>> displays,
                                                     std::shared_ptr<MemberConnection> answering) {
    auto self = shared_from_this();
    if (!displays) displays = platform_.inventory->displays();
    auto built = DisplayMenu::list(*displays, state_.display, deviceDesktop(), state_.displayPick.wentAway,
                                   deviceDesktopToMake());
    if (!built) co_return;
    auto members = state_.members;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        if (!co_await m->connection->listsDisplays()) continue;
        bool isOwner = i == 0 && !state_.heldPlace && !state_.members.empty() && state_.members.front() == m;
        auto candidate = isOwner ? *built : DisplayMenu::sharedList(*built);
        if (m->sentDisplayList && *m->sentDisplayList == candidate) continue;
        auto sent = candidate;
        sent.switchedByAnotherDevice = answering && answering != m->connection && m->sentDisplayList &&
                                       m->sentDisplayList->shownID != candidate.shownID;
        if (co_await m->connection->sendDisplayList(sent)) {
            m->sentDisplayList = candidate;
        }
    }
}

asio::awaitable<void> StreamSession::showDisplay(DisplayID id, std::shared_ptr<SessionMember> from) {
    auto self = shared_from_this();
    if (isOver() || !from->sentDisplayList) co_return;
    const auto& entries = from->sentDisplayList->displays;
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    if (entry == entries.end()) co_return;
    bool wentAwayBefore = state_.displayPick.wentAway;
    auto own = platform_.virtualDisplay->displayID(owner_);
    bool isOwn = own && *own == id;
    bool alreadyShown = false;
    if (!isOwn && !entry->isDeviceDesktop) {
        state_.displayPick.pick(id, entry->key);
        alreadyShown = id == state_.display;
    } else {
        state_.displayPick.pickStandard();
        alreadyShown = state_.isShowingVirtualDisplay;
    }
    if (alreadyShown) {
        if (wentAwayBefore) co_await sendDisplayList(std::nullopt, nullptr);
        co_return;
    }
    state_.movesPointerOnto = true;
    state_.switchedBy = from->connection;
    if (state_.applied) {
        auto now = platform_.now();
        std::weak_ptr<StreamSession> weak = self;
        debounce_->schedule(state_.changeGate.delayMicros(now), now, [weak]() -> asio::awaitable<void> {
            if (auto s = weak.lock()) co_await s->configureInTurn(false);
        });
    }
}

void StreamSession::modeWillChange(DisplayMode from, DisplayMode to) {
    if (from == DisplayMode::macDisplay && to == DisplayMode::fitDevice) {
        state_.displayPick.pickStandard();
    }
}

std::optional<DisplayMenu::Size> StreamSession::deviceDesktopToMake() const {
    if (!state_.request) return std::nullopt;
    auto options = optionsOf(state_.request);
    if (options.mode != DisplayMode::fitDevice || state_.hasVirtualDisplay || !state_.madeDisplayIsSetAside ||
        state_.virtualDisplayFailures > 1) {
        return std::nullopt;
    }
    auto plan = video::DisplayFit::plan(*state_.request, options.textSize, 60);
    return DisplayMenu::Size{static_cast<double>(plan.display.widthPoints),
                             static_cast<double>(plan.display.heightPoints)};
}

// Telling members and feeding them video

asio::awaitable<void> StreamSession::sendConfigured(std::vector<std::shared_ptr<SessionMember>> to) {
    auto self = shared_from_this();
    if (!state_.lastTarget) co_return;
    auto target = *state_.lastTarget;
    bool shares = platform_.sharesClipboard();
    for (const auto& m : to) {
        auto caps = co_await m->connection->capabilities();
        protocol::DisplayConfigured configured;
        configured.widthPixels = clamp16(target.width);
        configured.heightPixels = clamp16(target.height);
        configured.scale = target.scale;
        configured.maxFPS = clamp16(target.framesPerSecond);
        configured.status = target.status.forPeer(caps ? caps->codecs : protocol::VideoCodecSet(), shares);
        try {
            co_await m->connection->send(protocol::Message(configured));
        } catch (const support::Error&) {
        } catch (const std::system_error&) {
        }
    }
}

asio::awaitable<std::int64_t> StreamSession::sharedBitrate() {
    auto self = shared_from_this();
    // The list as it is now: it may be empty by the time the waits below are over.
    auto members = state_.members;
    if (members.empty()) co_return 0;
    std::optional<std::int64_t> smallest;
    for (const auto& m : members) {
        if (co_await m->connection->isVideoReady()) {
            auto rate = co_await m->connection->encoderBitrate();
            smallest = smallest ? std::min(*smallest, rate) : rate;
        }
    }
    if (smallest) co_return *smallest;
    if (state_.heldPlace) co_return 0;
    co_return co_await members.front()->connection->encoderBitrate();
}

void StreamSession::askForKeyframe() {
    if (state_.keyframeLimit.ask(platform_.now())) {
        platform_.pipeline->requestKeyframe();
    }
}

asio::awaitable<void> StreamSession::forwardFrames() {
    auto self = shared_from_this();
    auto frames = platform_.pipeline->frames();
    while (true) {
        std::optional<video::EncodedFrame> frame;
        try {
            frame = co_await frames.asyncNext(asio::use_awaitable);
        } catch (const support::Error&) {
            co_return;
        } catch (const std::system_error&) {
            co_return;
        }
        if (!frame) co_return;
        auto members = state_.members;
        for (const auto& m : members) {
            if (!co_await m->connection->isVideoReady()) {
                m->hasSentKeyframe = false;
                continue;
            }
            if (!m->hasSentKeyframe && !frame->isKeyframe) {
                askForKeyframe();
                continue;
            }
            if (frame->isKeyframe) {
                m->hasSentKeyframe = true;
                state_.keyframeLimit.wentOut(platform_.now());
            }
            try {
                co_await m->connection->sendFrame(*frame);
            } catch (const support::Error&) {
            } catch (const std::system_error&) {
            }
            if (co_await m->connection->needsKeyframe()) {
                askForKeyframe();
            }
        }
        platform_.pipeline->setBitrate(co_await sharedBitrate());
    }
}

asio::awaitable<void> StreamSession::adaptVideo() {
    auto self = shared_from_this();
    if (!state_.applied || isOver()) co_return;
    double share = platform_.pipeline->motionShare(platform_.now());
    std::optional<int> rate;
    auto members = state_.members;
    for (const auto& m : members) {
        if (co_await m->connection->isVideoReady()) {
            int wanted = co_await m->connection->videoFrameRate(share);
            rate = rate ? std::min(*rate, wanted) : wanted;
        }
    }
    if (!rate) co_return;
    platform_.pipeline->setBitrate(co_await sharedBitrate());
    platform_.pipeline->setFrameRate(*rate);
}

asio::awaitable<void> StreamSession::keyframeCheck() {
    auto self = shared_from_this();
    if (!state_.applied) co_return;
    bool wanted = false;
    auto members = state_.members;
    for (const auto& m : members) {
        if (!co_await m->connection->isVideoReady()) continue;
        if (!m->hasSentKeyframe || co_await m->connection->needsKeyframe()) {
            wanted = true;
            break;
        }
    }
    if (!wanted) co_return;
    askForKeyframe();
    platform_.pipeline->encodeLastFrame(80'000);
}

// Membership and the session's life

asio::awaitable<bool> StreamSession::join(std::shared_ptr<MemberConnection> connection,
                                          std::shared_ptr<hostinput::InputInjector> injector,
                                          std::optional<transport::DeviceID> device) {
    auto self = shared_from_this();
    if (state_.isEnding) co_return false;
    auto caps = co_await connection->capabilities();
    // The session may have begun to end while the capabilities were read.
    if (state_.isEnding) co_return false;
    auto m = std::make_shared<SessionMember>();
    m->connection = std::move(connection);
    m->injector = std::move(injector);
    m->device = device;
    m->number = nextMemberNumber_++;
    if (m->injector) m->injector->setMapping(state_.mapping);
    bool shares = caps && caps->codecs.contains(protocol::VideoCodecSet::severalDevices);
    auto& members = state_.members;
    if (!shares) {
        state_.heldPlace.reset();
        members.insert(members.begin(), m);
    } else {
        auto same = device ? std::find_if(members.begin(), members.end(),
                                          [&](const auto& other) { return other->device == device; })
                           : members.end();
        if (same != members.end()) {
            m->request = (*same)->request;
            members.insert(same, m);
        } else if (state_.heldPlace && device && state_.heldPlace->device == *device) {
            m->request = state_.heldPlace->request;
            state_.heldPlace.reset();
            members.insert(members.begin(), m);
        } else {
            members.push_back(m);
        }
    }
    if (device) state_.servedDevices.insert(*device);
    co_await joined(m, !shares);
    co_return true;
}

asio::awaitable<void> StreamSession::joined(std::shared_ptr<SessionMember> member, bool startsAfresh) {
    auto self = shared_from_this();
    unreleased_->add();
    if (!workers_.empty()) startLoop(member);
    // The new device gets the pointer's picture with the next report.
    if (platform_.helpers) co_await platform_.helpers->forgetCursorImage();
    if (!startsAfresh) {
        co_await welcome(member);
        co_return;
    }
    std::weak_ptr<SessionMember> weak = member;
    sleepThen(1'000'000, [self, weak]() -> asio::awaitable<void> {
        auto m = weak.lock();
        if (!m || m->request) co_return;
        if (std::find(self->state_.members.begin(), self->state_.members.end(), m) == self->state_.members.end()) {
            co_return;
        }
        co_await self->welcome(m);
    });
}

asio::awaitable<void> StreamSession::welcome(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    if (!state_.applied || !state_.lastTarget || isOver()) co_return;
    auto applied = *state_.applied;
    try {
        co_await member->connection->setVideoPicture(applied.width, applied.height, applied.framesPerSecond);
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
    protocol::VideoCodecSet common(std::uint8_t{0xFF});
    auto members = state_.members;
    for (const auto& m : members) {
        auto caps = co_await m->connection->capabilities();
        common = common & (caps ? caps->codecs : protocol::VideoCodecSet());
    }
    auto order = video::VideoCodecChoice::order(common);
    bool fits = !order.empty() && order.front() == applied.codec &&
                applied.showsCursor == !common.contains(protocol::VideoCodecSet::clientDrawsPointer);
    if (fits) {
        std::vector<std::shared_ptr<SessionMember>> only{member};
        co_await sendConfigured(std::move(only));
        co_await sendDisplayList(std::nullopt, nullptr);
        askForKeyframe();
        co_return;
    }
    asio::co_spawn(strand_, [self] { return self->configureInTurn(false); }, asio::detached);
}

asio::awaitable<void> StreamSession::ownerLeft(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    if (!member->device) {
        co_await ownerChanged();
        co_return;
    }
    auto token = nextToken_++;
    state_.heldPlace = HeldPlace{*member->device, member->request, token};
    bool replaced = co_await member->connection->isReplaced(*member->device);
    if (!state_.heldPlace || state_.heldPlace->token != token) co_return;
    if (!replaced) {
        state_.heldPlace.reset();
        co_await ownerChanged();
        co_return;
    }
    sleepThen(3'000'000, [self, token]() -> asio::awaitable<void> { co_await self->placeWasNotTaken(token); });
}

asio::awaitable<void> StreamSession::placeWasNotTaken(std::uint64_t token) {
    auto self = shared_from_this();
    if (state_.heldPlace && state_.heldPlace->token == token) {
        state_.heldPlace.reset();
        co_await ownerChanged();
    }
}

asio::awaitable<void> StreamSession::ownerChanged() {
    auto self = shared_from_this();
    if (state_.heldPlace || state_.members.empty()) co_return;
    auto owner = state_.members.front();
    if (isOver()) co_return;
    owner->sentDisplayList.reset();
    if (owner->request && owner->request != state_.request) {
        co_await apply(*owner->request);
    } else {
        co_await sendDisplayList(std::nullopt, nullptr);
    }
}

void StreamSession::startLoop(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    auto connection = member->connection;
    asio::co_spawn(
        strand_,
        [self, connection]() -> asio::awaitable<void> {
            if (auto m = self->member(connection.get())) {
                co_await self->learnPeer(m);
                co_await self->tellSoundStatus();
            }
            while (true) {
                std::optional<protocol::Message> message;
                try {
                    message = co_await connection->nextMessage();
                } catch (const support::Error&) {
                } catch (const std::system_error&) {
                }
                if (!message) break;
                auto m = self->member(connection.get());
                if (!m) break;
                co_await self->handle(std::move(*message), m);
            }
            co_await self->leave(connection);
        },
        asio::detached);
}

asio::awaitable<void> StreamSession::handle(protocol::Message message, std::shared_ptr<SessionMember> from) {
    auto self = shared_from_this();
    if (state_.isEnding || from->connection->hasDiscardedInput()) co_return;
    if (const auto* request = message.as<protocol::ConfigureDisplay>()) {
        co_await asked(*request, from);
    } else if (const auto* show = message.as<protocol::ShowDisplay>()) {
        co_await showDisplay(show->id, from);
    } else if (const auto* move = message.as<protocol::PointerMove>()) {
        if (admitsInput(message, *from) && from->injector) from->injector->move(*move);
    } else if (const auto* button = message.as<protocol::PointerButton>()) {
        if (admitsInput(message, *from) && from->injector) from->injector->button(*button);
    } else if (const auto* scroll = message.as<protocol::Scroll>()) {
        if (admitsInput(message, *from) && from->injector) from->injector->scroll(*scroll);
    } else if (const auto* key = message.as<protocol::KeyEvent>()) {
        if (admitsInput(message, *from) && from->injector) from->injector->key(*key);
    } else if (const auto* text = message.as<protocol::TextInput>()) {
        if (admitsInput(message, *from) && from->injector) from->injector->text(*text);
    } else if (message.as<protocol::SoundSettings>()) {
        co_await soundSettingsChanged();
    } else if (const auto* clip = message.as<protocol::ClipboardText>()) {
        co_await clipboardFromDevice(clip->text, from);
    } else if (const auto* paste = message.as<protocol::PasteText>()) {
        if (admitsInput(message, *from)) co_await this->paste(paste->text, from);
    }
}

asio::awaitable<void> StreamSession::asked(protocol::ConfigureDisplay request, std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    member->request = request;
    if (!state_.heldPlace && !state_.members.empty() && state_.members.front() == member) {
        co_await apply(request);
    } else {
        std::vector<std::shared_ptr<SessionMember>> only{member};
        co_await sendConfigured(std::move(only));
    }
}

asio::awaitable<void> StreamSession::leave(std::shared_ptr<MemberConnection> connection) {
    auto self = shared_from_this();
    auto m = member(connection.get());
    if (!m) co_return;
    auto index = removeMember(m);
    if (!index || state_.members.empty()) co_return;
    // A place already held stays the departed owner's: a second hold would take it from a reconnecting owner.
    if (*index == 0 && !state_.heldPlace) {
        co_await ownerLeft(m);
    }
    co_await keepPasswordGuardIfReconnecting(m);
    co_await soundSettingsChanged();
}

asio::awaitable<void> StreamSession::keepPasswordGuardIfReconnecting(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    if (!member->device || !state_.passwordGuard.belongsTo(*member->device)) co_return;
    const auto device = *member->device;
    const auto isHere = [&] {
        return std::any_of(state_.members.begin(), state_.members.end(), [&](const auto& m) { return m->device == device; });
    };
    if (isHere()) co_return;
    // Without a newer session of the device it has left for good; with one, its new connection types on.
    const bool replaced = co_await member->connection->isReplaced(device);
    if (!replaced && !isHere()) state_.passwordGuard.deviceLeft(device);
}

void StreamSession::spawnWorker(std::function<asio::awaitable<void>()> body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    workers_.push_back(signal);
    // The callable itself goes to co_spawn, which keeps it (and so the coroutine's captures) alive. The
    // signal lives as long as the worker holding its slot: a restart of the workers drops the list while the
    // old ones may still be finishing, and a wait of theirs completing would reach a slot that is gone.
    asio::co_spawn(strand_, std::move(body),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

void StreamSession::every(std::uint64_t micros, std::function<asio::awaitable<void>()> work) {
    auto self = shared_from_this();
    spawnWorker([self, micros, work]() -> asio::awaitable<void> {
        while (!co_await isCancelled()) {
            try {
                co_await self->platform_.sleep(micros);
            } catch (const std::system_error&) {
            }
            if (co_await isCancelled()) break;
            co_await work();
        }
    });
}

void StreamSession::sleepThen(std::uint64_t micros, std::function<asio::awaitable<void>()> then) {
    auto self = shared_from_this();
    auto signal = std::make_shared<asio::cancellation_signal>();
    waits_.insert(signal);
    asio::co_spawn(
        strand_,
        [self, micros, then]() -> asio::awaitable<void> {
            try {
                co_await self->platform_.sleep(micros);
            } catch (const std::system_error&) {
            }
            if (co_await isCancelled()) co_return;
            // The step itself runs to its end: the run's end only stops the wait.
            co_await support::onStrand(self->strand_, then());
        },
        asio::bind_cancellation_slot(signal->slot(), [self, signal](std::exception_ptr) { self->waits_.erase(signal); }));
}

void StreamSession::startWorkers() {
    auto self = shared_from_this();
    workers_.clear();
    spawnWorker([self]() -> asio::awaitable<void> { co_await self->forwardFrames(); });
    spawnWorker([self]() -> asio::awaitable<void> { co_await self->watchCapture(); });
    every(1'000'000, [self]() -> asio::awaitable<void> { co_await self->watchDisplay(); });
    every(100'000, [self]() -> asio::awaitable<void> { co_await self->keyframeCheck(); });
    every(250'000, [self]() -> asio::awaitable<void> { co_await self->adaptVideo(); });
    spawnWorker([self]() -> asio::awaitable<void> { co_await self->forwardSound(); });
    spawnWorker([self]() -> asio::awaitable<void> {
        if (!self->platform_.sound) co_return;
        // Only the session's end ends the following: a moment that looks over only skips the telling.
        std::function<asio::awaitable<bool>(bool)> onValue = [self](bool playing) -> asio::awaitable<bool> {
            if (self->state_.isEnding) co_return false;
            self->state_.sound.isMacPlaying = playing;
            co_await self->tellSoundStatus();
            co_return true;
        };
        auto following = self->platform_.sound->followPlaying(std::move(onValue));
        co_await std::move(following);
    });
    every(33'000, [self]() -> asio::awaitable<void> { co_await self->reportCursor(); });
    every(250'000, [self]() -> asio::awaitable<void> { co_await self->reportCursorImage(); });
    every(500'000, [self]() -> asio::awaitable<void> { co_await self->reportClipboard(); });
    spawnWorker([self]() -> asio::awaitable<void> {
        try {
            co_await self->platform_.sleep(1'000'000);
        } catch (const std::system_error&) {
        }
        auto& s = self->state_;
        if (s.applied || self->isOver() || s.isConfiguring || s.isFirstConfigureQueued) co_return;
        co_await self->configureInTurn(false);
    });
}

asio::awaitable<void> StreamSession::run() {
    auto self = shared_from_this();
    if (!platform_.captureAllowed()) {
        state_.isEnding = true;
        for (const auto& m : state_.members) {
            if (!m->hasReleased) {
                if (m->injector) m->injector->releaseAll();
                m->hasReleased = true;
                unreleased_->release();
            }
        }
        co_await platform_.virtualDisplay->removeKept();
        log_.notice("screen capture is not allowed here; ending every device's connection");
        co_await closeAll(protocol::Disconnect::Reason::screenRecordingPermissionMissing);
        co_return;
    }
    platform_.declareUserActivity();
    if (platform_.keepDisplayAwake) awake_ = platform_.keepDisplayAwake();
    co_await waitForDisplayToWake();
    // The first pointer picture goes out, and what was on the clipboard before the session is not offered.
    if (platform_.helpers) {
        co_await platform_.helpers->forgetCursorImage();
        co_await platform_.helpers->skipClipboard();
    }
    startWorkers();
    for (const auto& m : state_.members) startLoop(m);
    auto ended = ended_;
    while (true) {
        std::optional<bool> item;
        try {
            item = co_await ended.asyncNext(asio::use_awaitable);
        } catch (const support::Error&) {
            break;
        } catch (const std::system_error&) {
            break;
        }
        if (!item) break;
    }
    endSound();
    debounce_->cancel();
    if (auto first = std::exchange(firstConfigureCancelled_, nullptr)) *first = true;
    for (auto& w : workers_) w->emit(asio::cancellation_type::all);
    for (const auto& w : std::set(waits_)) w->emit(asio::cancellation_type::all);
    // The pipeline stops while the display is let go of: its stop starts from the strand's queue, after the
    // let-go has begun.
    auto stopped = std::make_shared<support::OneShot<bool>>();
    asio::post(strand_, [pipeline = platform_.pipeline, stopped, strand = strand_] {
        asio::co_spawn(strand, pipeline->stop(), [stopped](std::exception_ptr failure) {
            if (failure) {
                stopped->resolveError(failure);
            } else {
                stopped->resolveValue(true);
            }
        });
    });
    co_await letGoOfVirtualDisplay();
    co_await stopped->value();
    awake_.reset();
}

}  // namespace velmor::hoststreaming
