/*
 * Steadies running readings over time and follows the default output device to supply change
 * events. In the debounce, heard restarts the clock when the reading flips and check commits it
 * once it has lasted long enough; nextCheck tells the caller when to ask again, as nothing here
 * runs a timer. The source installs and removes listeners outside its lock, so watch and follow
 * number their work and compare the number afterwards; a listener overtaken by a stop or a newer
 * device is removed by the call that installed it.
 */
#include "kit/video/sound/mac_playing_debounce.hpp"

#include <utility>

namespace velmor::video::sound {

std::optional<MacPlayingDebounce::Instant> MacPlayingDebounce::nextCheck() const {
    if (isHeard_ != isPlaying_ && heardSince_) {
        return *heardSince_ + (isHeard_ ? onAfter : offAfter);
    }
    return std::nullopt;
}

std::optional<bool> MacPlayingDebounce::heard(bool running, Instant now) {
    // A repeated reading keeps the first start time: running heard at 10 s and again at 11 s is
    // still due at 12 s with the default onAfter.
    if (running != isHeard_ || !heardSince_) {
        isHeard_ = running;
        heardSince_ = now;
    }
    return check(now);
}

std::optional<bool> MacPlayingDebounce::check(Instant now) {
    if (!heardSince_ || isHeard_ == isPlaying_) {
        return std::nullopt;
    }
    if (now >= *heardSince_ + (isHeard_ ? onAfter : offAfter)) {
        isPlaying_ = isHeard_;
        return isPlaying_;
    }
    return std::nullopt;
}

bool OutputDevicesPlayingSource::isRunning() {
    auto device = devices_.defaultOutput();
    return device && devices_.isRunning(*device);
}

std::function<void()> OutputDevicesPlayingSource::watch(std::function<void()> handler) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (isWatching_) {
            return [] {};
        }
        isWatching_ = true;
        generation = ++watchGeneration_;
    }
    auto listener = devices_.listen(MacOutputEvent::defaultOutput(), [this, handler] {
        if (follow(handler)) {
            handler();
        }
    });
    bool stored = false;
    {
        std::lock_guard lock(mutex_);
        if (isWatching_ && watchGeneration_ == generation) {
            defaultOutput_ = listener;
            stored = true;
        }
    }
    if (!stored) {
        if (listener && listener->remove) {
            listener->remove();
        }
        return [] {};
    }
    // Attaches to the current device without calling the handler, so the caller reads the first
    // state itself.
    follow(handler);
    return [this] { unwatch(); };
}

bool OutputDevicesPlayingSource::follow(const std::function<void()>& handler) {
    const auto device = devices_.defaultOutput();
    std::optional<MacOutputListener> old;
    std::uint64_t move = 0;
    {
        std::lock_guard lock(mutex_);
        if (!isWatching_) {
            return false;
        }
        if (device == device_) {
            return true;
        }
        move = ++moveGeneration_;
        device_ = device;
        old = std::exchange(running_, std::nullopt);
    }
    if (old && old->remove) {
        old->remove();
    }
    if (!device) {
        return true;
    }
    auto listener = devices_.listen(MacOutputEvent::running(*device), handler);
    {
        std::lock_guard lock(mutex_);
        if (isWatching_ && moveGeneration_ == move) {
            running_ = listener;
            return true;
        }
    }
    if (listener && listener->remove) {
        listener->remove();
    }
    return false;
}

void OutputDevicesPlayingSource::unwatch() {
    std::optional<MacOutputListener> running;
    std::optional<MacOutputListener> defaultOutput;
    {
        std::lock_guard lock(mutex_);
        // Both counters move so that a watch or follow still inside listen finds itself out of
        // date; clearing device_ lets a later watch attach to the same device again.
        ++watchGeneration_;
        isWatching_ = false;
        ++moveGeneration_;
        device_.reset();
        running = std::exchange(running_, std::nullopt);
        defaultOutput = std::exchange(defaultOutput_, std::nullopt);
    }
    if (running && running->remove) {
        running->remove();
    }
    if (defaultOutput && defaultOutput->remove) {
        defaultOutput->remove();
    }
}

}  // namespace velmor::video::sound
