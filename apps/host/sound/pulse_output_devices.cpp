/*
 * Keeps a local picture of which sinks play desktop sound and which one is the default, and tells
 * listeners when it changes. Server events, and one job posted at creation, run `refresh`, which
 * makes its three round trips first and then swaps in the new state under `mutex_`. Readers such
 * as `isRunning` take that mutex and see the last completed refresh, so they don't wait for the
 * server.
 */
#include "apps/host/sound/pulse_output_devices.hpp"

#include <vector>

#include "apps/host/sound/pulse_sound_outputs.hpp"

namespace velmor::hostsound {

using video::sound::MacOutputEvent;

std::shared_ptr<PulseOutputDevices> PulseOutputDevices::make(std::shared_ptr<PulseConnection> connection) {
    auto devices = std::make_shared<PulseOutputDevices>(std::move(connection));
    std::weak_ptr<PulseOutputDevices> weak = devices;
    // Subscribed before the first read is posted, so a change between the two still causes a
    // refresh. The handler holds a weak pointer because this object owns the connection that
    // stores it; a strong one would form a cycle.
    devices->subscription_ = devices->connection_->listen([weak](const PulseEvent&) {
        if (auto self = weak.lock()) {
            self->refresh();
        }
    });
    devices->connection_->post([weak] {
        if (auto self = weak.lock()) {
            self->refresh();
        }
    });
    return devices;
}

PulseOutputDevices::PulseOutputDevices(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

PulseOutputDevices::~PulseOutputDevices() { connection_->unlisten(subscription_); }

// Numbers start at 1 and entries are not erased, so size + 1 is always unused and a sink that
// returns under the same name gets its old number.
std::uint32_t PulseOutputDevices::deviceFor(const std::string& sink) {
    auto found = devices_.find(sink);
    if (found != devices_.end()) {
        return found->second;
    }
    const auto device = static_cast<std::uint32_t>(devices_.size() + 1);
    devices_.emplace(sink, device);
    return device;
}

std::optional<std::string> PulseOutputDevices::sinkName(std::uint32_t device) {
    std::lock_guard guard(mutex_);
    for (const auto& [name, number] : devices_) {
        if (number == device) {
            return name;
        }
    }
    return std::nullopt;
}

void PulseOutputDevices::refresh() {
    auto defaultSink = connection_->defaultSinkName();
    auto sinks = connection_->sinks();
    auto inputs = connection_->sinkInputs();
    // The old state stays in place when either list is missing. A missing default sink name
    // doesn't stop the refresh; it just leaves no default.
    if (!sinks || !inputs) {
        return;  // the next event or connection tries again
    }
    std::optional<std::uint32_t> quietIndex;
    for (const auto& sink : *sinks) {
        if (sink.name == PulseQuietSink::name) {
            quietIndex = sink.index;
        }
    }
    // Uncorked streams of the desktop (not ours) per sink index.
    std::map<std::uint32_t, bool> playing;
    for (const auto& input : *inputs) {
        if (!input.isCorked && !connection_->isOurs(input)) {
            playing[input.sink] = true;
        }
    }
    const bool diverted = quietIndex && playing.contains(*quietIndex);

    std::vector<std::function<void()>> toCall;
    {
        std::lock_guard guard(mutex_);
        std::map<std::uint32_t, bool> running;
        std::optional<std::uint32_t> newDefault;
        for (const auto& sink : *sinks) {
            if (sink.name == PulseQuietSink::name) {
                continue;
            }
            const auto device = deviceFor(sink.name);
            const bool isDefault = defaultSink && sink.name == *defaultSink;
            if (isDefault) {
                newDefault = device;
            }
            // With the default sink at index 0, the quiet sink at 5 and one uncorked desktop
            // stream on 5, `diverted` is true and the default's device counts as running although
            // nothing plays on 0.
            running[device] = playing.contains(sink.index) || (isDefault && diverted);
        }
        const bool defaultChanged = newDefault != default_;
        std::map<std::uint32_t, bool> changed;
        for (const auto& [device, isRunning] : running) {
            auto before = running_.find(device);
            if (before == running_.end() || before->second != isRunning) {
                changed[device] = isRunning;
            }
        }
        // A sink that vanished while running is reported as stopped; one that vanished idle causes
        // no call.
        for (const auto& [device, wasRunning] : running_) {
            if (wasRunning && !running.contains(device)) {
                changed[device] = false;
            }
        }
        default_ = newDefault;
        running_ = std::move(running);
        for (const auto& [id, listener] : listeners_) {
            if ((listener.event.kind == MacOutputEvent::Kind::defaultOutput && defaultChanged) ||
                (listener.event.kind == MacOutputEvent::Kind::running && changed.contains(listener.event.device))) {
                toCall.push_back(listener.handler);
            }
        }
    }
    // Called after the mutex is released, because a handler may call `isRunning` or
    // `defaultOutput`, which lock the same non-recursive mutex.
    for (auto& handler : toCall) {
        handler();
    }
}

std::optional<std::uint32_t> PulseOutputDevices::defaultOutput() {
    std::lock_guard guard(mutex_);
    return default_;
}

bool PulseOutputDevices::isRunning(std::uint32_t device) {
    std::lock_guard guard(mutex_);
    auto found = running_.find(device);
    return found != running_.end() && found->second;
}

std::optional<video::sound::MacOutputListener> PulseOutputDevices::listen(MacOutputEvent event,
                                                                          std::function<void()> handler) {
    std::uint64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        id = nextListener_++;
        listeners_.emplace(id, Listener{event, std::move(handler)});
    }
    std::weak_ptr<PulseOutputDevices> weak = weak_from_this();
    return video::sound::MacOutputListener{[weak, id] {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->mutex_);
            self->listeners_.erase(id);
        }
    }};
}

}  // namespace velmor::hostsound
