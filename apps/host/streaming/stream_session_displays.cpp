// The streaming session's display selection: the display a device should see (the device-shaped display when
// one can be made, else the owner's pick or the main display), the owner's request, display changes and the
// display list.
#include "apps/host/streaming/stream_session.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apps/host/streaming/stream_session_internal.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hoststreaming {

using protocol::DisplayMode;

// Telling members what is shown

asio::awaitable<void> StreamSession::sendConfigured(std::vector<std::shared_ptr<SessionMember>> to) {
    // The session stays alive for the whole coroutine through self, even if its last outside owner
    // lets go while a connection is still answering.
    auto self = shared_from_this();
    if (!state_.lastTarget) co_return;
    // The target is copied before the first suspension, so every member in this round is told the
    // same one even if a new configuration replaces lastTarget meanwhile.
    auto target = *state_.lastTarget;
    bool shares = platform_.sharesClipboard();
    for (const auto& m : to) {
        auto caps = co_await m->connection->capabilities();
        protocol::DisplayConfigured configured;
        // clamp16 saturates instead of wrapping: a width of 70000 is told as 65535, where a plain
        // cast would give 4464.
        configured.widthPixels = clamp16(target.width);
        configured.heightPixels = clamp16(target.height);
        configured.scale = target.scale;
        configured.maxFPS = clamp16(target.framesPerSecond);
        // The status is shaped for each peer from its own codec set. A connection without
        // capabilities is treated as having an empty set.
        configured.status = target.status.forPeer(caps ? caps->codecs : protocol::VideoCodecSet(), shares);
        // A failed send is swallowed by bestEffort, so one device that has gone does not keep the
        // rest from being told.
        co_await bestEffort(m->connection->send(protocol::Message(configured)));
    }
}

// The display target

asio::awaitable<StreamSession::DisplayTarget> StreamSession::displayTarget(int frameRateLimit,
                                                                           protocol::VideoCodecSet codecs) {
    auto self = shared_from_this();
    auto options = optionsOf(state_.request);
    // A display shaped for the device is tried while at most one failure stands. With the counter
    // at 0 or 1 it is tried, at 2 the code goes straight to the last branch; a display that is
    // shown sets the counter back to 0.
    bool wantsDeviceDisplay =
        state_.request && options.mode == DisplayMode::fitDevice && state_.virtualDisplayFailures <= 1;
    if (wantsDeviceDisplay) {
        if (state_.displayPick.choice) {
            auto displays = co_await onlineDisplays();
            // Zero is passed where the last branch passes the main display, so a zero result means
            // the pick leads nowhere, and the device-shaped display is made after all.
            auto result = state_.displayPick.resolve(displays, std::nullopt, 0, false);
            if (result != 0) {
                // Read before the flags are cleared: removing a display that was there makes this
                // value the target's mustRebuild.
                bool had = state_.hasVirtualDisplay;
                state_.isShowingVirtualDisplay = false;
                state_.hasVirtualDisplay = false;
                co_await platform_.virtualDisplay->remove(owner_);
                // Tells deviceDesktopToMake that the device-shaped display gave way to a pick, so
                // the display list can still offer it as an entry.
                state_.madeDisplayIsSetAside = true;
                co_return co_await macDisplayTarget(result, frameRateLimit, had);
            }
        }
        // A copy, because apply can replace state_.request while the calls below are suspended;
        // plan and display must come from one request.
        auto request = *state_.request;
        auto backingScale = co_await readInventory([](DisplayInventory& inventory) { return inventory.backingScale(); });
        auto plan = video::DisplayFit::plan(request, options.textSize, frameRateLimit, backingScale);
        state_.madeDisplayIsSetAside = false;
        // A capture of another size or rate needs a new encoder: it is made while the display is.
        auto ahead = encoderSettings(plan.videoWidth, plan.videoHeight, std::max(1, plan.display.framesPerSecond),
                                     codecs);
        // The encoder is prepared ahead only if size, rate or codec differs from what is applied.
        // Going from 60 to 120 frames per second at the same size prepares one; an identical plan
        // does not.
        if (!state_.applied || state_.applied->width != ahead.width || state_.applied->height != ahead.height ||
            state_.applied->framesPerSecond != ahead.framesPerSecond || state_.applied->codec != ahead.codec) {
            asio::co_spawn(strand_, platform_.pipeline->prepareEncoder(ahead), asio::detached);
        }
        // The preparation above was spawned detached, so nothing here waits for it. A result that
        // is neither failed nor shown leaves the failure counter alone and drops to the last
        // branch.
        auto shown = co_await platform_.virtualDisplay->show(plan.display, owner_);
        using Kind = SessionVirtualDisplays::Shown::Kind;
        if (shown.kind == Kind::failed) {
            state_.virtualDisplayFailures += 1;
        } else if (shown.kind == Kind::shown) {
            state_.virtualDisplayFailures = 0;
            state_.hasVirtualDisplay = true;
            auto displays = co_await onlineDisplays();
            // The display now exists, but the pick is resolved again, since the owner may have
            // chosen another one during the waits.
            auto result = state_.displayPick.resolve(displays, shown.display, shown.display, false);
            if (result == shown.display) {
                state_.isShowingVirtualDisplay = true;
                DisplayTarget target;
                target.displayID = shown.display;
                // Width and height are the size of the video, while the native fields below carry
                // the pixels of the display itself; the plan may make them differ.
                target.width = plan.videoWidth;
                target.height = plan.videoHeight;
                target.scale = plan.scale;
                target.framesPerSecond = std::max(1, plan.display.framesPerSecond);
                target.status.mode = DisplayMode::fitDevice;
                target.status.textSize = plan.textSize;
                target.status.nativeWidthPixels = clamp16(plan.display.widthPixels());
                target.status.nativeHeightPixels = clamp16(plan.display.heightPixels());
                // A display that was already there and is reused does not force a rebuild, only
                // one made afresh does.
                target.mustRebuild = shown.madeAfresh;
                target.isMadeForSession = true;
                co_return target;
            }
            // Only the showing flag is cleared. hasVirtualDisplay stays true, so deviceDesktop
            // still reports the display and the list can lead back to it.
            state_.isShowingVirtualDisplay = false;
            co_return co_await macDisplayTarget(result, frameRateLimit, shown.madeAfresh);
        }
    }
    // Reached without a request, in another mode, after repeated failures, or when show gave no
    // display. Whatever was made for this owner is removed before a display of the computer is
    // chosen.
    state_.madeDisplayIsSetAside = false;
    bool had = state_.hasVirtualDisplay;
    state_.isShowingVirtualDisplay = false;
    state_.hasVirtualDisplay = false;
    co_await platform_.virtualDisplay->remove(owner_);
    // Both values come from one inventory call, so the main display and the list belong to the
    // same reading.
    auto [displays, main] = co_await readInventory(
        [](DisplayInventory& inventory) { return std::pair(inventory.displays(), inventory.mainDisplay()); });
    auto result = state_.displayPick.resolve(displays, std::nullopt, main, false);
    co_return co_await macDisplayTarget(result, frameRateLimit, had);
}

asio::awaitable<StreamSession::DisplayTarget> StreamSession::macDisplayTarget(DisplayID display, int frameRateLimit,
                                                                              bool mustRebuild) {
    auto pixels = co_await basisPixels(display);
    auto size = DisplayGeometry::videoSize(pixels, state_.request);
    // The lower of the two limits wins: a limit of 120 with a request for 90 gives 90. Without a
    // request the cap is 60.
    int fps = state_.request ? std::min<int>(frameRateLimit, state_.request->maxFPS) : std::min(frameRateLimit, 60);
    DisplayTarget target;
    target.displayID = display;
    target.width = size.width;
    target.height = size.height;
    // The requested scale is held to 1 through 8, so 0 becomes 1 and 12 becomes 8; without a
    // request it is 1.
    target.scale = state_.request ? static_cast<std::uint8_t>(std::clamp<int>(state_.request->scale, 1, 8)) : 1;
    // A zero or negative rate becomes 1, so the capture is not asked for an empty rate.
    target.framesPerSecond = fps < 2 ? 1 : fps;
    target.status.mode = DisplayMode::macDisplay;
    target.status.textSize = protocol::DisplayTextSize::standard;
    // The lower bound is 1 here, unlike clamp16, which lets 0 through: an unreadable size is still
    // told as at least one pixel.
    target.status.nativeWidthPixels = static_cast<std::uint16_t>(std::clamp<std::int64_t>(pixels.width, 1, 65535));
    target.status.nativeHeightPixels = static_cast<std::uint16_t>(std::clamp<std::int64_t>(pixels.height, 1, 65535));
    target.mustRebuild = mustRebuild;
    target.isMadeForSession = false;
    co_return target;
}

asio::awaitable<video::DisplayPixelSize> StreamSession::basisPixels(DisplayID display) {
    auto [reading, isAsleep] = co_await readInventory([display](DisplayInventory& inventory) {
        return std::pair(inventory.pixelSize(display), inventory.isAsleep(display));
    });
    // The size basis belongs to one display. Switching starts a new one, so a size remembered for
    // the previous display is not carried over to this one.
    if (state_.basisDisplay != display) {
        state_.basisDisplay = display;
        state_.displayBasis = video::DisplaySizeBasis(std::chrono::seconds(10));
    }
    // The basis gets the sleep state along with the reading and decides which size counts, so
    // callers must use its answer and not the raw reading.
    co_return state_.displayBasis.update(reading, isAsleep, platform_.now());
}

asio::awaitable<void> StreamSession::letGoOfVirtualDisplay() {
    auto self = shared_from_this();
    state_.isShowingVirtualDisplay = false;
    // dropDisplay sets this flag when nobody is left to keep the display for. Otherwise the
    // display is released together with the descriptions of the devices served.
    if (state_.dropsDisplayAtEnd) {
        co_await platform_.virtualDisplay->remove(owner_);
        co_return;
    }
    std::set<std::string> devices;
    for (const auto& d : state_.servedDevices) devices.insert(d.description());
    co_await platform_.virtualDisplay->release(owner_, std::move(devices));
}

void StreamSession::dropDisplay(transport::DeviceID device) {
    // Erased first, so the emptiness test below asks about the other devices only.
    state_.servedDevices.erase(device);
    // True for an empty member list as well. A member whose device is unknown makes it false,
    // since it might be another device.
    bool everyMemberIsIt = std::all_of(state_.members.begin(), state_.members.end(),
                                       [&](const auto& m) { return m->device && *m->device == device; });
    bool heldForAnother = state_.heldPlace && state_.heldPlace->device != device;
    // All three conditions must hold. With devices A and B served, dropping A leaves the flag
    // unset because B remains; dropping B afterwards can set it.
    if (everyMemberIsIt && !heldForAnother && state_.servedDevices.empty()) {
        state_.dropsDisplayAtEnd = true;
    }
}

// The owner's display request

asio::awaitable<void> StreamSession::apply(protocol::ConfigureDisplay request) {
    auto self = shared_from_this();
    // Must run before the request is overwritten on the next line, as it compares the old mode
    // with the new one.
    modeWillChange(optionsOf(state_.request).mode, optionsOf(request).mode);
    state_.request = request;
    if (!state_.applied) {
        if (state_.isConfiguring || state_.isFirstConfigureQueued) {
            // Only an empty slot is filled: a configuration already waiting with true keeps that
            // value and is not lowered to false.
            if (!state_.waitingConfigure) state_.waitingConfigure = false;
        } else {
            // Set before the coroutine is spawned, so a second request arriving before it runs
            // takes the branch above and does not queue another first configuration. The run uses
            // the latest state_.request anyway.
            state_.isFirstConfigureQueued = true;
            // The flag is shared with firstConfigureCancelled_, so the queued configuration can be
            // called off until it starts; it is looked at once, right before configuring.
            auto cancelled = std::make_shared<bool>(false);
            firstConfigureCancelled_ = cancelled;
            asio::co_spawn(
                strand_,
                [self, cancelled]() -> asio::awaitable<void> {
                    // Cleared before the cancellation test, so a cancelled run also leaves the way
                    // free for the next request.
                    self->state_.isFirstConfigureQueued = false;
                    if (*cancelled) co_return;
                    co_await self->configureInTurn(false);
                },
                asio::detached);
        }
        co_return;
    }
    configureAfterChangeGate();
}

void StreamSession::configureAfterChangeGate() {
    const auto now = platform_.now();
    // The debounced action holds the session weakly: a pending change does not prolong its life,
    // and does nothing if the session is gone when the delay ends.
    std::weak_ptr<StreamSession> weak = shared_from_this();
    // The delay and the schedule use the same reading of the clock, so the wait is counted from
    // the moment for which the gate worked it out.
    const auto delay = support::microsSpan(state_.changeGate.delayMicros(now));
    debounce_->schedule(delay, now, [weak]() -> asio::awaitable<void> {
        if (auto s = weak.lock()) co_await s->configureInTurn(false);
    });
}

// Display changes and the display list

std::optional<DisplayID> StreamSession::deviceDesktop() {
    if (!state_.hasVirtualDisplay) return std::nullopt;
    return platform_.virtualDisplay->displayID(owner_);
}

asio::awaitable<DisplayID> StreamSession::standardDisplay() {
    // The device-shaped display is the standard one while the session has it and its identifier is
    // known; otherwise the main display is.
    if (state_.hasVirtualDisplay) {
        if (auto id = platform_.virtualDisplay->displayID(owner_)) co_return *id;
    }
    co_return co_await readInventory([](DisplayInventory& inventory) { return inventory.mainDisplay(); });
}

asio::awaitable<std::vector<MacDisplay>> StreamSession::onlineDisplays() {
    co_return co_await readInventory([](DisplayInventory& inventory) { return inventory.displays(); });
}

asio::awaitable<void> StreamSession::displayDidChange() {
    auto self = shared_from_this();
    // Before the first configuration there is nothing to correct. A capture that is down is still
    // looked at, because the change may bring its display back.
    if (!state_.applied && !state_.isCaptureDown) co_return;
    if (isOver()) co_return;
    // While the session's own display is shown and running, the finer check is enough; the path
    // below serves the other cases, including a lost own display.
    if (state_.isShowingVirtualDisplay && !state_.isCaptureDown && platform_.virtualDisplay->displayID(owner_)) {
        co_await checkShownDisplay();
        co_return;
    }
    auto displays = co_await onlineDisplays();
    auto standard = co_await standardDisplay();
    if (isOver()) co_return;
    // When missesOnce says yes, this change is let pass without configuring; otherwise the session
    // is configured again with true.
    if (!state_.displayPick.missesOnce(displays, deviceDesktop(), standard)) {
        co_await configureInTurn(true);
    }
}

asio::awaitable<void> StreamSession::checkShownDisplay() {
    auto self = shared_from_this();
    // Asked before and again after the inventory calls, because the session can end, lose its
    // members or start configuring while they are suspended.
    auto isIdle = [this] { return state_.isEnding || !hasLiveMember() || !state_.applied || state_.isConfiguring; };
    if (isIdle()) co_return;
    auto own = platform_.virtualDisplay->displayID(owner_);
    // The session believes it has a display, but the platform knows no identifier for it: it has
    // vanished, and no size comparison is needed.
    if (state_.hasVirtualDisplay && !own) {
        co_await configureInTurn(true);
        co_return;
    }
    auto displays = co_await onlineDisplays();
    auto standard = co_await standardDisplay();
    if (isIdle()) co_return;
    auto resolved = state_.displayPick.resolve(displays, deviceDesktop(), standard, true);
    // If the resolved display is not online, the running capture is kept; configuring for it would
    // aim at nothing.
    if (std::none_of(displays.begin(), displays.end(), [&](const MacDisplay& d) { return d.id == resolved; })) {
        co_return;
    }
    // A display other than the one captured counts as a change too: the capture may have fallen back to
    // another display when the wanted one was not yet capturable.
    if (state_.wantedDisplay && *state_.wantedDisplay == resolved && state_.display == resolved) {
        // The session's own display counts as unchanged without a reading; only for another
        // display is the size compared, since that also updates the basis.
        bool sameSize = own && *own == resolved;
        if (!sameSize) sameSize = !co_await hasChangedSize(resolved);
        if (sameSize) {
            auto bounds =
                co_await readInventory([resolved](DisplayInventory& inventory) { return inventory.bounds(resolved); });
            // Same display and size, but a new place: if it moves from x 0 to x 1920, pointer
            // positions would be mapped wrongly until the bounds are taken over. Empty bounds are
            // not accepted as a move.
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

asio::awaitable<bool> StreamSession::hasChangedSize(DisplayID display) {
    if (!state_.basisDisplay || *state_.basisDisplay != display) co_return true;
    auto reading = co_await readInventory([display](DisplayInventory& inventory) { return inventory.pixelSize(display); });
    // Tested again because basisPixels may have switched the basis to another display during the
    // reading; updating it then would mix two displays.
    if (!state_.basisDisplay || *state_.basisDisplay != display) co_return true;
    // Taken before the update, which stores the new reading. Having no earlier size counts as a
    // change.
    auto before = state_.displayBasis.size();
    auto result = state_.displayBasis.update(reading, false, platform_.now());
    co_return !before || result != *before;
}

asio::awaitable<void> StreamSession::displayWasConfigured() {
    auto self = shared_from_this();
    if (isOver() || !state_.applied) co_return;
    // switchedBy is passed on before it is reset below, so the other devices can be told that
    // someone else switched the display.
    co_await sendDisplayList(std::nullopt, state_.switchedBy);
    std::shared_ptr<SessionMember> chosen;
    if (state_.switchedBy) chosen = member(state_.switchedBy.get());
    // If the device that switched has left, the first member stands in for it, unless a place is
    // being held.
    if (!chosen && !state_.heldPlace && !state_.members.empty()) chosen = state_.members.front();
    state_.switchedBy.reset();
    // With nobody to choose, the wish to move the pointer stays set and is served after a later
    // configuration.
    if (state_.movesPointerOnto && chosen) {
        state_.movesPointerOnto = false;
        if (chosen->injector) {
            protocol::PointerMove move;
            // The middle in client coordinates: a client width of 1920 gives 960.
            move.x = static_cast<float>(state_.mapping.clientWidth * 0.5);
            move.y = static_cast<float>(state_.mapping.clientHeight * 0.5);
            chosen->injector->move(move);
        }
    }
}

asio::awaitable<void> StreamSession::sendDisplayList(std::optional<std::vector<MacDisplay>> displays,
                                                     std::shared_ptr<MemberConnection> answering) {
    auto self = shared_from_this();
    if (!displays) displays = co_await onlineDisplays();
    auto built = DisplayMenu::list(*displays, state_.display, deviceDesktop(), state_.displayPick.wentAway,
                                   deviceDesktopToMake());
    if (!built) co_return;
    // A copy, since members can join or leave during the awaits in the loop.
    auto members = state_.members;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        if (!co_await m->connection->listsDisplays()) continue;
        // The owner is the first member, and must still be first now, with no place held. It gets
        // the full list, the others the shared form.
        bool isOwner = i == 0 && !state_.heldPlace && !state_.members.empty() && state_.members.front() == m;
        auto candidate = isOwner ? *built : DisplayMenu::sharedList(*built);
        if (m->sentDisplayList && *m->sentDisplayList == candidate) continue;
        auto sent = candidate;
        // The mark is set on the sent copy only. The stored list stays without it, so it does not
        // upset the comparison above next time.
        sent.switchedByAnotherDevice = answering && answering != m->connection && m->sentDisplayList &&
                                       m->sentDisplayList->shownID != candidate.shownID;
        // Remembered only after a successful send, so a list that did not get through is tried
        // again.
        if (co_await m->connection->sendDisplayList(sent)) {
            m->sentDisplayList = candidate;
        }
    }
}

asio::awaitable<void> StreamSession::showDisplay(DisplayID id, std::shared_ptr<SessionMember> from) {
    auto self = shared_from_this();
    // A device can choose only from the list it was last sent; an identifier that is not in it is
    // ignored.
    if (isOver() || !from->sentDisplayList) co_return;
    const auto& entries = from->sentDisplayList->displays;
    // entry points into the member's stored list, which sendDisplayList replaces, so it must not
    // be used after a suspension.
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    if (entry == entries.end()) co_return;
    bool wentAwayBefore = state_.displayPick.wentAway;
    auto own = platform_.virtualDisplay->displayID(owner_);
    bool isOwn = own && *own == id;
    bool alreadyShown = false;
    // A display of the computer is picked by identifier and key. The session's own display, or the
    // entry standing for one yet to be made, means going back to the standard choice.
    if (!isOwn && !entry->isDeviceDesktop) {
        state_.displayPick.pick(id, entry->key);
        alreadyShown = id == state_.display;
    } else {
        state_.displayPick.pickStandard();
        alreadyShown = state_.isShowingVirtualDisplay;
    }
    if (alreadyShown) {
        // No new capture is needed, but the list reflected a display that went away, so it is sent
        // afresh.
        if (wentAwayBefore) co_await sendDisplayList(std::nullopt, nullptr);
        co_return;
    }
    state_.movesPointerOnto = true;
    state_.switchedBy = from->connection;
    // Before the first configuration the pick is just remembered; that configuration resolves it.
    if (state_.applied) configureAfterChangeGate();
}

void StreamSession::modeWillChange(DisplayMode from, DisplayMode to) {
    // Asking for the device's shape after showing a display of the computer withdraws the earlier
    // pick, which displayTarget would otherwise put first. Other mode changes leave the pick
    // alone.
    if (from == DisplayMode::macDisplay && to == DisplayMode::fitDevice) {
        state_.displayPick.pickStandard();
    }
}

std::optional<DisplayMenu::Size> StreamSession::deviceDesktopToMake() const {
    if (!state_.request) return std::nullopt;
    auto options = optionsOf(state_.request);
    // Mirrors the conditions under which displayTarget would make the display, so the list offers
    // only what a choice could bring about.
    if (options.mode != DisplayMode::fitDevice || state_.hasVirtualDisplay || !state_.madeDisplayIsSetAside ||
        state_.virtualDisplayFailures > 1) {
        return std::nullopt;
    }
    // Only the size in points is used from this plan, and it is worked out with a fixed rate of
    // 60.
    auto plan = video::DisplayFit::plan(*state_.request, options.textSize, 60);
    return DisplayMenu::Size{static_cast<double>(plan.display.widthPoints),
                             static_cast<double>(plan.display.heightPoints)};
}

}  // namespace velmor::hoststreaming
