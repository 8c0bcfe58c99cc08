#pragma once
// Keeping the desktop quiet on PulseAudio without silencing what the host captures. A muted sink also
// silences its monitor, which is what the host records, so a sink is never muted: the desktop's streams on
// it move to the private null sink "velmor_quiet" (unheard, with a monitor of its own), streams that start on
// it later follow them there, and putting back moves them home. "Muted" thus means "our diversion is in force
// for this output". Outputs are named by sink name.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/host/sound/pulse_connection.hpp"
#include "kit/video/sound/mac_quieter.hpp"

namespace velmor::hostsound {

// The private null sink the desktop's streams play to while a device plays them.
struct PulseQuietSink {
    static constexpr const char* name = "velmor_quiet";
    static constexpr const char* monitor = "velmor_quiet.monitor";
    static constexpr const char* module = "module-null-sink";
    static constexpr const char* arguments =
        "sink_name=velmor_quiet rate=48000 channels=2 sink_properties=device.description=Velmor";

    // The module that holds the sink, loading it when absent; nothing when the server cannot do it.
    static std::optional<std::uint32_t> ensure(PulseConnection& connection);
    // Unloads the sink when present; the server moves what still plays there to the default output.
    // False when the server could not be asked.
    static bool unload(PulseConnection& connection);
};

class PulseSoundOutputs : public video::sound::SoundOutputControlling,
                          public std::enable_shared_from_this<PulseSoundOutputs> {
  public:
    static std::shared_ptr<PulseSoundOutputs> make(std::shared_ptr<PulseConnection> connection);
    ~PulseSoundOutputs() override;

    std::optional<std::string> defaultOutputID() override;
    std::optional<bool> isMuted(const std::string& output) override;
    // Never mutes (a muted sink silences the capture); unmuting is left to the owner.
    bool setMuted(bool muted, const std::string& output) override;
    std::optional<float> volume(const std::string& output) override;
    bool setVolume(float volume, const std::string& output) override;

    std::optional<std::vector<std::string>> movableStreams(const std::string& output) override;
    bool moveAway(const std::vector<std::string>& streams, const std::string& output) override;
    // Also ends the output's diversion when nothing of it is away any more.
    std::optional<std::vector<std::string>> streamsAway(const std::vector<std::string>& streams,
                                                        const std::string& output) override;
    bool moveBack(const std::vector<std::string>& streams, const std::string& output) override;

    // Whether a diversion is in force (the desktop's sound plays on the quiet sink).
    bool isDiverting() const;

    explicit PulseSoundOutputs(std::shared_ptr<PulseConnection> connection);

  private:
    struct Diversion {
        std::uint32_t sinkIndex = 0;
        std::set<std::uint32_t> streams;  // moved away, listed or followed
    };
    void start();
    void streamAdded(std::uint32_t index);
    bool moveAll(const std::vector<std::uint32_t>& streams, const std::string& sink, std::vector<std::uint32_t>* moved);

    std::shared_ptr<PulseConnection> connection_;
    std::uint64_t listener_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Diversion> diversions_;
};

}  // namespace velmor::hostsound
