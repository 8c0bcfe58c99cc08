/*
 * Connects the session's sound feed to the desktop's sound objects by passing calls on: packets,
 * sending and signal to the capture, quieting, restoring and status to `sound_`, and play state to
 * `playing_`. The capture and the play state may be null, and their calls then do nothing or give
 * an empty answer. `sound_` is held by reference, so it must outlive this object.
 */
#include "apps/host/streaming/session_sound_services.hpp"

#include "apps/host/sound/mac_playing.hpp"
#include "apps/host/sound/desktop_sound.hpp"
#include "apps/host/sound/sound_capture.hpp"

namespace velmor::hoststreaming {

LiveSessionSound::LiveSessionSound(hostsound::DesktopSound& sound, std::shared_ptr<hostsound::SoundCapture> capture,
                                   std::shared_ptr<hostsound::MacPlaying> playing)
    : sound_(sound), capture_(std::move(capture)), playing_(std::move(playing)) {}

support::EventStream<video::EncodedSound> LiveSessionSound::packets() {
    if (!capture_) {
        support::EventStream<video::EncodedSound> none;
        // A finished stream lets a reader such as the feed's `forward` end at once; an open one
        // without packets would keep it waiting.
        none.finish();
        return none;
    }
    return capture_->packets();
}

void LiveSessionSound::setSending(bool isSending) {
    if (capture_) capture_->setSending(isSending);
}

std::optional<video::sound::SoundSignal> LiveSessionSound::signal() {
    return capture_ ? capture_->signal() : std::nullopt;
}

asio::awaitable<LiveSessionSound::Outcome> LiveSessionSound::quiet(Owner owner) {
    co_return co_await sound_.quiet(owner);
}

void LiveSessionSound::restore(Owner owner) {
    sound_.restore(owner);
}

void LiveSessionSound::setStatus(std::optional<video::sound::HostSoundStatus> status) {
    sound_.setStatus(status);
}

// Hands over one value at a time: the next is not fetched until `onValue` has completed. It
// returns when there is no source, when the updates end, or when `onValue` answers false, which
// the feed does once the session is ending.
asio::awaitable<void> LiveSessionSound::followPlaying(std::function<asio::awaitable<bool>(bool)> onValue) {
    if (!playing_) co_return;
    auto updates = playing_->updates();
    while (true) {
        auto value = co_await updates->next();
        if (!value) co_return;
        auto step = onValue(*value);
        if (!co_await std::move(step)) co_return;
    }
}

}  // namespace velmor::hoststreaming
