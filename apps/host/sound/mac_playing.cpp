/*
 * Shares one playing watch among many followers. The first follower creates the watch and starts a
 * loop that copies its changes to the followers' streams; the last one to leave takes the watch
 * away and stops it. The mutex guards the follower table, the current watch and the last state,
 * while pushes to followers and stopping happen outside it.
 */
#include "apps/host/sound/mac_playing.hpp"

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apps/host/sound/pulse_output_devices.hpp"

namespace velmor::hostsound {

using video::sound::MacPlayingWatch;

MacPlaying::Updates::~Updates() {
    stream_.finish();
    if (auto owner = owner_.lock()) {
        owner->remove(id_);
    }
}

std::shared_ptr<MacPlaying> MacPlaying::make(asio::any_io_executor executor, MakeWatch makeWatch) {
    return std::make_shared<MacPlaying>(std::move(executor), std::move(makeWatch));
}

std::shared_ptr<MacPlaying> MacPlaying::live(asio::any_io_executor executor, std::shared_ptr<PulseConnection> connection) {
    // The devices object is made once and shared, while each new watch gets a playing source of
    // its own.
    auto devices = PulseOutputDevices::make(std::move(connection));
    return make(executor, [executor, devices] {
        return MacPlayingWatch::make(executor, std::make_shared<PulsePlayingSource>(devices));
    });
}

MacPlaying::MacPlaying(asio::any_io_executor executor, MakeWatch makeWatch)
    : executor_(std::move(executor)), makeWatch_(std::move(makeWatch)) {}

std::unique_ptr<MacPlaying::Updates> MacPlaying::updates() {
    support::EventStream<bool> stream(support::Buffering::newest(1));
    std::shared_ptr<MacPlayingWatch> made;
    std::uint64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        // The current state goes in before the follower is registered, so it precedes any change
        // that the loop sends.
        stream.push(isPlaying_);
        id = nextFollower_++;
        followers_.emplace(id, stream);
        if (!watch_) {
            watch_ = makeWatch_();
            made = watch_;
        }
    }
    auto updates = std::unique_ptr<Updates>(new Updates(weak_from_this(), id, stream));
    // Set just for the follower that created the watch, so each watch gets a single loop.
    if (made) {
        asio::co_spawn(
            executor_, [self = shared_from_this(), made]() { return self->run(made); }, asio::detached);
    }
    return updates;
}

asio::awaitable<void> MacPlaying::run(std::shared_ptr<MacPlayingWatch> watch) {
    co_await watch->start();
    auto changes = watch->changes();
    for (;;) {
        auto value = co_await changes.next();
        if (!value) {
            co_return;
        }
        std::vector<support::EventStream<bool>> targets;
        {
            std::lock_guard guard(mutex_);
            // Stopping is asynchronous, so an old watch can still deliver a value after a new one
            // was installed; comparing pointers keeps it from overwriting the new state.
            if (watch_ != watch) {
                continue;  // a watch that was replaced or stopped
            }
            isPlaying_ = *value;
            for (auto& [id, stream] : followers_) {
                targets.push_back(stream);
            }
        }
        for (auto& stream : targets) {
            stream.push(*value);
        }
    }
}

void MacPlaying::remove(std::uint64_t id) {
    std::shared_ptr<MacPlayingWatch> stopping;
    {
        std::lock_guard guard(mutex_);
        followers_.erase(id);
        if (followers_.empty() && watch_) {
            stopping = std::move(watch_);
            watch_.reset();
            // Without a watch the state is unknown; the reset keeps the next follower from
            // starting with a stale "playing".
            isPlaying_ = false;
        }
    }
    if (stopping) {
        // A destructor cannot await, so the stop runs on its own, and the captured pointer keeps
        // the watch alive until it ends.
        asio::co_spawn(executor_, [stopping]() -> asio::awaitable<void> { co_await stopping->stop(); }, asio::detached);
    }
}

bool MacPlaying::isPlaying() const {
    std::lock_guard guard(mutex_);
    return isPlaying_;
}

bool MacPlaying::isWatching() const {
    std::lock_guard guard(mutex_);
    return watch_ != nullptr;
}

}  // namespace velmor::hostsound
