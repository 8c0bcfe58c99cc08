// The sound half of the host connection: whether the device asked for the host's sound, the sound
// datagrams handed to the video sender, and the sound status the device is told, one send at a time.
#include "kit/support/actor_call.hpp"
#include "kit/video/video_sender.hpp"
#include "kit/wiring/host_connection.hpp"

namespace velmor::transport::wiring {

using support::onStrand;

using protocol::Message;
using protocol::VideoCodecSet;

// True when the device's latest settings ask for playback on the device and list Opus, and the
// session is authenticated with the macSound feature. Before settings arrive it is false. It reads
// soundSettings_ without a lock, so call it on the strand.
bool HostConnection::hasAskedForSoundNow() const {
    return soundSettings_ && soundSettings_->playsOnDevice && soundSettings_->codecs.contains(protocol::AudioCodecSet::opus) &&
           isAuthenticatedWith(VideoCodecSet::macSound);
}

asio::awaitable<bool> HostConnection::hasAskedForSound() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<bool> {
        co_return c->hasAskedForSoundNow();
    }(shared_from_this()));
}

asio::awaitable<bool> HostConnection::wantsSound() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<bool> {
        co_return c->isVideoReadyNow() && c->hasAskedForSoundNow();
    }(shared_from_this()));
}

asio::awaitable<bool> HostConnection::keepsMacPlaying() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<bool> {
        // Until the device has sent sound settings, the answer is that the Mac keeps playing.
        co_return c->soundSettings_ ? c->soundSettings_->keepsMacPlaying : true;
    }(shared_from_this()));
}

asio::awaitable<bool> HostConnection::sendSound(video::EncodedSound sound) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, video::EncodedSound s) -> asio::awaitable<bool> {
        if (!c->isVideoReadyNow() || !c->hasAskedForSoundNow()) co_return false;
        // The local pointer keeps the sender alive through the await, during which stopVideo() may
        // empty sender_.
        auto sender = c->sender_;
        co_return co_await sender->sendSound(std::move(s));
    }(shared_from_this(), std::move(sound)));
}

asio::awaitable<std::optional<protocol::SoundStatus>> HostConnection::sendSoundStatus(bool isMacQuiet, bool isMacPlaying) {
    co_return co_await onStrand(strand_, 
        [](std::shared_ptr<HostConnection> c, bool quiet, bool playing) -> asio::awaitable<std::optional<protocol::SoundStatus>> {
            co_return co_await c->sendSoundStatusBody(quiet, playing);
        }(shared_from_this(), isMacQuiet, isMacPlaying));
}

// Overlapping calls are merged so that one send runs at a time. If a call is sending {quiet, not
// playing} and a second one wants {quiet, playing}, the second stores its wish and returns it at
// once; the first finds it after its send and sends it too.
asio::awaitable<std::optional<protocol::SoundStatus>> HostConnection::sendSoundStatusBody(bool isMacQuiet,
                                                                                         bool isMacPlaying) {
    if (!isAuthenticatedWith(VideoCodecSet::macSound)) co_return std::nullopt;
    const auto peer = session_->peerCapabilities();
    const bool tellsPlaying = peer && peer->contains(protocol::PeerCapability::playing());
    // For a device without the playing capability the second value stays false, so a change in
    // playing alone compares equal to the told status and sends nothing.
    wantedSoundStatus_ = protocol::SoundStatus{isMacQuiet, tellsPlaying && isMacPlaying};
    if (isTellingSound_) co_return wantedSoundStatus_;
    isTellingSound_ = true;
    for (;;) {
        const auto wanted = wantedSoundStatus_;
        wantedSoundStatus_.reset();
        // Nothing was stored during the last send, or the wish is what the device already knows.
        if (!wanted || *wanted == toldSoundStatus_) {
            isTellingSound_ = false;
            co_return toldSoundStatus_;
        }
        try {
            Message message(*wanted);
            co_await session_->send(std::move(message));
        } catch (const SessionError&) {
            // toldSoundStatus_ keeps its old value, so a later call with the same status tries
            // again.
            isTellingSound_ = false;
            co_return std::nullopt;
        }
        toldSoundStatus_ = *wanted;
    }
}

asio::awaitable<std::optional<video::SoundSenderStats>> HostConnection::soundStats() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<std::optional<video::SoundSenderStats>> {
        if (auto s = c->sender_) co_return co_await s->soundStats();
        co_return std::nullopt;
    }(shared_from_this()));
}

}  // namespace velmor::transport::wiring
