#pragma once
// What the streaming session needs of this computer's sound: the encoded sound of the desktop and its
// signal, quieting and putting back the desktop's own output, the sound status shown by the control tool,
// and whether the desktop plays. The live form sits on the host's sound services; tests give a fake.
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "kit/support/event_stream.hpp"
#include "kit/video/encoded_sound.hpp"
#include "kit/video/sound/host_sound_status.hpp"
#include "kit/video/sound/mac_quieter.hpp"
#include "kit/video/sound/sound_framer.hpp"

namespace velmor::hostsound {
class DesktopSound;
class MacPlaying;
class SoundCapture;
}  // namespace velmor::hostsound

namespace velmor::hoststreaming {

class SessionSoundServices {
  public:
    using Owner = const void*;
    using Outcome = video::sound::MacQuieter::Outcome;

    virtual ~SessionSoundServices() = default;
    // The encoded packets of the desktop's sound; one reader.
    virtual support::EventStream<video::EncodedSound> packets() = 0;
    // Whether captured sound is encoded and offered now (the encoding starts afresh on a change).
    virtual void setSending(bool isSending) = 0;
    // Present, silent, or none when nothing arrived for a second.
    virtual std::optional<video::sound::SoundSignal> signal() = 0;
    virtual asio::awaitable<Outcome> quiet(Owner owner) = 0;
    // Puts back when the owner holds the quiet.
    virtual void restore(Owner owner) = 0;
    virtual void setStatus(std::optional<video::sound::HostSoundStatus> status) = 0;
    // Follows whether the desktop plays: the current state, then each change, until `onValue` answers
    // false, the updates end or the caller is cancelled.
    virtual asio::awaitable<void> followPlaying(std::function<asio::awaitable<bool>(bool)> onValue) = 0;
};

class LiveSessionSound : public SessionSoundServices {
  public:
    LiveSessionSound(hostsound::DesktopSound& sound, std::shared_ptr<hostsound::SoundCapture> capture,
                     std::shared_ptr<hostsound::MacPlaying> playing);

    support::EventStream<video::EncodedSound> packets() override;
    void setSending(bool isSending) override;
    std::optional<video::sound::SoundSignal> signal() override;
    asio::awaitable<Outcome> quiet(Owner owner) override;
    void restore(Owner owner) override;
    void setStatus(std::optional<video::sound::HostSoundStatus> status) override;
    asio::awaitable<void> followPlaying(std::function<asio::awaitable<bool>(bool)> onValue) override;

  private:
    hostsound::DesktopSound& sound_;
    std::shared_ptr<hostsound::SoundCapture> capture_;
    std::shared_ptr<hostsound::MacPlaying> playing_;
};

}  // namespace velmor::hoststreaming
