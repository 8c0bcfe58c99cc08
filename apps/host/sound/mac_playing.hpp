#pragma once
// Whether this computer plays sound, for every part of the host that wants to know. One playing watch runs
// for the whole process while at least one follower listens; its steady on/off changes go out to every
// follower, and the watch stops when the last follower leaves.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "apps/host/sound/pulse_connection.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/video/sound/mac_playing_watch.hpp"

namespace velmor::hostsound {

class MacPlaying : public std::enable_shared_from_this<MacPlaying> {
  public:
    using MakeWatch = std::function<std::shared_ptr<video::sound::MacPlayingWatch>()>;

    // One follower's stream of playing states: the current state first, then every change; only the newest
    // value waits for a slow reader. The follower leaves when this object goes.
    class Updates {
      public:
        ~Updates();
        Updates(const Updates&) = delete;
        Updates& operator=(const Updates&) = delete;

        asio::awaitable<std::optional<bool>> next() { return stream_.next(); }
        std::optional<bool> tryNext() { return stream_.tryNext(); }

      private:
        friend class MacPlaying;
        Updates(std::weak_ptr<MacPlaying> owner, std::uint64_t id, support::EventStream<bool> stream)
            : owner_(std::move(owner)), id_(id), stream_(std::move(stream)) {}
        std::weak_ptr<MacPlaying> owner_;
        std::uint64_t id_;
        support::EventStream<bool> stream_;
    };

    // Watches run on the executor; `makeWatch` makes a fresh one for each stretch with followers.
    static std::shared_ptr<MacPlaying> make(asio::any_io_executor executor, MakeWatch makeWatch);
    // Over the live sound server: on after 2 s of the desktop's sound, off after 5 s without.
    static std::shared_ptr<MacPlaying> live(asio::any_io_executor executor, std::shared_ptr<PulseConnection> connection);

    std::unique_ptr<Updates> updates();

    bool isPlaying() const;
    bool isWatching() const;

    MacPlaying(asio::any_io_executor executor, MakeWatch makeWatch);

  private:
    void remove(std::uint64_t id);
    asio::awaitable<void> run(std::shared_ptr<video::sound::MacPlayingWatch> watch);

    asio::any_io_executor executor_;
    MakeWatch makeWatch_;
    mutable std::mutex mutex_;
    std::shared_ptr<video::sound::MacPlayingWatch> watch_;
    std::map<std::uint64_t, support::EventStream<bool>> followers_;
    std::uint64_t nextFollower_ = 1;
    bool isPlaying_ = false;
};

}  // namespace velmor::hostsound
