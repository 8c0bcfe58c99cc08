#pragma once
#include <functional>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "kit/support/event_stream.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/video/video_receiver_core.hpp"

namespace velmor::video {

// The device end of one video flow, an actor on its own strand: it feeds received datagrams to its core,
// ticks it every 5 ms, and publishes frames, sound and (through the caller's send function) control
// messages for the host. A consumer that falls `maxBufferedFrames` frames behind stops the flow.
class VideoReceiverFlow : public std::enable_shared_from_this<VideoReceiverFlow> {
  public:
    using SendControl = std::function<asio::awaitable<void>(protocol::Message)>;
    using Clock = std::function<Instant()>;

    static constexpr Duration tickInterval = std::chrono::milliseconds(5);
    static constexpr std::size_t controlCapacity = 256;
    static constexpr std::size_t soundCapacity = 25;

    // Nothing runs until start() or run().
    static std::shared_ptr<VideoReceiverFlow> create(asio::any_io_executor executor,
                                                     const protocol::VideoFlowOffer& offer,
                                                     VideoReceiverConfiguration configuration,
                                                     std::int64_t maxBufferedFrames, bool acceptsSound,
                                                     SendControl sendControl, Clock clock = defaultClock());

    // The consumer ends of the output streams (thread-safe handles).
    support::EventStream<EncodedFrame> frames() const { return frames_; }
    support::EventStream<protocol::AudioPacket> sound() const { return sound_; }

    asio::awaitable<bool> didOverflow();
    asio::awaitable<VideoReceiverStats> stats();
    asio::awaitable<DeliveryStats> deliveryStats();

    // Starts the control pump (announcing the flow first) and the ticker.
    asio::awaitable<void> start();
    // Starts the flow, handles every datagram until the stream ends or the flow stops, then stops it.
    asio::awaitable<void> run(support::EventStream<std::vector<std::uint8_t>> datagrams);
    asio::awaitable<void> receive(std::vector<std::uint8_t> datagram);
    asio::awaitable<void> setRoundTrip(Duration roundTrip);
    // Once only: ends the ticker and finishes the streams; control messages already queued still go out.
    // Returns once the ticker has ended.
    asio::awaitable<void> stop();

    static Clock defaultClock();

    VideoReceiverFlow(asio::any_io_executor executor, const protocol::VideoFlowOffer& offer,
                      VideoReceiverConfiguration configuration, std::int64_t maxBufferedFrames,
                      bool acceptsSound, SendControl sendControl, Clock clock);
    // Ends the streams and the ticker's wait, so that a flow dropped without stop() leaves nothing waiting.
    ~VideoReceiverFlow();

  private:
    // The ticker's timer, whether its loop has ended, and who waits for that; touched on the strand only.
    struct Ticker {
        explicit Ticker(const asio::strand<asio::any_io_executor>& strand) : timer(strand) {}
        asio::steady_timer timer;
        bool ended = false;
        std::vector<std::shared_ptr<support::OneShot<bool>>> endWaiters;
    };

    void startNow();
    void stopNow();
    asio::awaitable<void> tickerEnded();
    void emit(VideoReceiverOutput output);
    static asio::awaitable<void> tickLoop(std::weak_ptr<VideoReceiverFlow> flow, std::shared_ptr<Ticker> ticker);
    static asio::awaitable<void> pump(support::EventStream<protocol::Message> messages, SendControl send);

    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    Clock clock_;
    VideoReceiverCore core_;
    support::EventStream<EncodedFrame> frames_;
    support::EventStream<protocol::AudioPacket> sound_;
    support::EventStream<protocol::Message> control_;
    bool controlTaken_ = false;
    SendControl sendControl_;
    std::shared_ptr<Ticker> ticker_;
    asio::cancellation_signal runCancel_;
    bool isStopped_ = false;
    bool didOverflow_ = false;
};

}  // namespace velmor::video
