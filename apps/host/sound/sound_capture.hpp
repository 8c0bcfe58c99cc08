#pragma once
// This computer's sound for the devices. While sound is wanted two record streams stay open on the sound
// server: the default output's monitor and the private quiet sink's monitor (float 48 kHz stereo, 20 ms
// fragments). Blocks come from the quiet one while the desktop's streams are diverted there, from the other
// otherwise; keeping both open makes a switch cost at most one block (a stream moved onto a fresh monitor
// stalls for seconds). Each block is encoded to Opus on the capture's strand and offered on `packets`, which
// keeps the newest 8 for a reader that lags. Monitors deliver silence continuously, so `signal()` reads
// silent, not none, while the server delivers.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "apps/host/sound/pulse_connection.hpp"
#include "apps/host/sound/pulse_sound_outputs.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/log.hpp"
#include "kit/video/encoded_sound.hpp"
#include "kit/video/sound/sound_encoding_pipeline.hpp"

struct pa_stream;

namespace velmor::hostsound {

class SoundCapture : public std::enable_shared_from_this<SoundCapture> {
  public:
    static constexpr int bitrate = 112'000;
    static constexpr std::size_t keptPackets = 8;

    // Makes the encoding pipeline; throws when no encoder can be made.
    using MakePipeline = std::function<std::unique_ptr<video::sound::SoundEncodingPipeline>()>;
    using NowMicros = std::function<std::uint64_t()>;

    static std::shared_ptr<SoundCapture> make(asio::any_io_executor executor, std::shared_ptr<PulseConnection> connection,
                                              std::shared_ptr<PulseSoundOutputs> outputs, MakePipeline makePipeline = {},
                                              NowMicros nowMicros = {});
    ~SoundCapture();
    SoundCapture(const SoundCapture&) = delete;
    SoundCapture& operator=(const SoundCapture&) = delete;

    support::EventStream<video::EncodedSound> packets() const { return packets_; }

    // Wanted: loads the quiet sink when needed and opens both record streams; throws support::Error when
    // they cannot be opened. Not wanted: closes them. Either way the time line starts again.
    asio::awaitable<void> attach(bool isWanted);
    // Whether captured sound is encoded and offered now.
    void setSending(bool isSending);
    // Present, silent, or none when no block arrived within the last second.
    std::optional<video::sound::SoundSignal> signal();
    std::optional<video::sound::SoundSignal> signal(std::uint64_t nowMicros);
    // Forgets the times and starts a new time line, in order with the blocks.
    void reset();

    // One block as the server hands it over: interleaved stereo floats and the capture time of its first
    // sample (arrival less the stream's latency), in uptime microseconds. Runs the capture's steps on its
    // strand; the record streams call it, tests may too.
    void deliver(std::vector<float> samples, std::uint64_t captureMicros);

    bool isAttached() const;

    SoundCapture(asio::any_io_executor executor, std::shared_ptr<PulseConnection> connection,
                 std::shared_ptr<PulseSoundOutputs> outputs, MakePipeline makePipeline, NowMicros nowMicros);

  private:
    struct RecordStream;
    enum class Role : std::uint8_t { monitor, quiet };

    void onBlock(std::vector<float> samples, std::uint64_t captureMicros);
    video::sound::SoundEncodingPipeline* pipeline();
    void open(Role role, const std::string& source);
    void closeAll();
    void followDefaultOutput();
    static void onRead(::pa_stream* stream, std::size_t bytes, void* userdata);
    static void onStreamState(::pa_stream* stream, void* userdata);

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<PulseConnection> connection_;
    std::shared_ptr<PulseSoundOutputs> outputs_;
    MakePipeline makePipeline_;
    NowMicros nowMicros_;
    support::EventStream<video::EncodedSound> packets_;
    support::Logger log_{"com.dalvon.velmor.host", "capture"};

    // On the strand only.
    std::unique_ptr<video::sound::SoundEncodingPipeline> pipeline_;

    mutable std::mutex mutex_;  // guards the state below
    bool hasFailed_ = false;
    bool isSending_ = false;
    std::optional<std::uint64_t> lastPresentAtMicros_;
    std::optional<std::uint64_t> lastBufferAtMicros_;

    // Touched with the server's lock held.
    std::vector<std::unique_ptr<RecordStream>> streams_;
    std::string monitorSource_;
    bool isWanted_ = false;
    std::uint64_t listener_ = 0;
};

}  // namespace velmor::hostsound
