#pragma once
// The output devices behind the playing watch, on PulseAudio. Devices are the server's sinks, named by
// sink name and given small numbers of our own for the watch. A device runs while a stream of the desktop
// plays to it uncorked; for the default output that includes the desktop's streams diverted to the private
// quiet sink, so the computer still counts as playing while a device plays its sound and the real sink
// stands idle. What the watch reads is a copy kept fresh from the server's change events on the
// connection's event thread, so reading never waits on the server.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/host/sound/pulse_connection.hpp"
#include "kit/video/sound/mac_playing_debounce.hpp"

namespace velmor::hostsound {

class PulseOutputDevices : public video::sound::MacOutputDevices,
                           public std::enable_shared_from_this<PulseOutputDevices> {
  public:
    static std::shared_ptr<PulseOutputDevices> make(std::shared_ptr<PulseConnection> connection);
    ~PulseOutputDevices() override;

    std::optional<std::uint32_t> defaultOutput() override;
    bool isRunning(std::uint32_t device) override;
    std::optional<video::sound::MacOutputListener> listen(video::sound::MacOutputEvent event,
                                                          std::function<void()> handler) override;

    // The sink name behind a device number.
    std::optional<std::string> sinkName(std::uint32_t device);
    // Reads the server again now (blocking; not on a strand) and tells the listeners what changed.
    void refresh();

    explicit PulseOutputDevices(std::shared_ptr<PulseConnection> connection);

  private:
    std::uint32_t deviceFor(const std::string& sink);  // with mutex_ held

    std::shared_ptr<PulseConnection> connection_;
    std::uint64_t subscription_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::uint32_t> devices_;
    std::optional<std::uint32_t> default_;
    std::map<std::uint32_t, bool> running_;
    struct Listener {
        video::sound::MacOutputEvent event;
        std::function<void()> handler;
    };
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t nextListener_ = 1;
};

// The playing source over the server's output devices (owns both).
class PulsePlayingSource : public video::sound::MacPlayingSource {
  public:
    explicit PulsePlayingSource(std::shared_ptr<PulseOutputDevices> devices)
        : devices_(std::move(devices)), source_(*devices_) {}
    bool isRunning() override { return source_.isRunning(); }
    std::function<void()> watch(std::function<void()> handler) override { return source_.watch(std::move(handler)); }

  private:
    std::shared_ptr<PulseOutputDevices> devices_;
    video::sound::OutputDevicesPlayingSource source_;
};

}  // namespace velmor::hostsound
