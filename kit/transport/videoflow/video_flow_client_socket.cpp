/*
 * Runs the client end of a video flow over one connected UDP socket: it sends sealed hellos,
 * answers the host's path challenges and hands other datagrams to the datagrams_ stream. make
 * checks the addresses and builds the object, and start opens the socket, arms the first receive
 * and spawns the hello loop. Receiving, sending and the loop run on strand_. mutex_ guards state_,
 * started_ and local_, while descriptorMutex_ keeps start, on its caller's thread, apart from the
 * closing on the strand. close marks the state first and leaves the descriptor to the strand.
 */
#include "kit/transport/videoflow/video_flow_client_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include "kit/protocol/video_packet_header.hpp"
#include "kit/support/log.hpp"

namespace velmor::transport::videoflow {

namespace {
constexpr std::int64_t challengeReplayWindow = 4096;

// The system error number behind an error, whichever category carries it.
std::optional<int> systemError(const std::error_code& error) {
    // Errors of other categories, such as asio's end of file, have their own numbering. They give
    // nothing, match no errno value in the outcome functions and so lead to closing.
    if (error.category() == asio::error::get_system_category() || error.category() == std::system_category()) {
        return error.value();
    }
    return std::nullopt;
}
}  // namespace

// A tag the constructor asks for: std::make_shared can call the constructor, and make() supplies
// the tag. The object has to live in a shared_ptr, since start and close use weak_from_this and
// shared_from_this.
struct VideoFlowClientSocket::Private {};

// Shared with the pending receive's handler, so the buffer outlives a socket object released in
// the meantime.
struct VideoFlowClientSocket::Receive {
    std::array<std::uint8_t, 2048> buffer{};
};

// Hellos and challenge replies share this one sealer, which is why each seal happens with mutex_
// held.
VideoFlowClientSocket::State::State(const protocol::VideoFlowOffer& offer)
    : sealer(offer.key, offer.flowID, protocol::VideoFlowDirection::clientToHost),
      challenges(offer.key, offer.flowID, protocol::VideoFlowDirection::hostPathChallenge, challengeReplayWindow) {}

VideoFlowClientSocket::VideoFlowClientSocket(Private, asio::any_io_executor executor,
                                             const protocol::VideoFlowOffer& offer, asio::ip::udp::endpoint remote,
                                             std::optional<std::uint16_t> localPort,
                                             std::chrono::nanoseconds helloInterval, support::Sleep sleep)
    : strand_(asio::make_strand(executor)),
      socket_(strand_),
      remote_(remote),
      localPort_(localPort),
      helloInterval_(helloInterval),
      sleep_(sleep ? std::move(sleep) : support::Sleep(support::sleepContinuous)),
      datagrams_(support::Buffering::newest(datagramCapacity)),
      receive_(std::make_shared<Receive>()),
      state_(offer) {}

// shared_from_this no longer works here, so the posted work captures just the signal and the
// descriptor is closed directly.
VideoFlowClientSocket::~VideoFlowClientSocket() {
    std::error_code ignored;
    socket_.close(ignored);
    datagrams_.finish();
    // A socket dropped without close(): the hello loop's pause ends now, not at its next wake.
    asio::post(strand_, [signal = helloCancel_] { signal->emit(asio::cancellation_type::all); });
}

std::shared_ptr<VideoFlowClientSocket> VideoFlowClientSocket::make(
    asio::any_io_executor executor, const protocol::VideoFlowOffer& offer, const IPAddress& host,
    std::optional<std::uint16_t> port, std::optional<std::uint16_t> localPort,
    std::optional<NetworkInterface> interface, const AddressPolicy& addressPolicy,
    std::chrono::nanoseconds helloInterval, support::Sleep sleep) {
    using Kind = VideoFlowSocketError::Kind;
    if (!addressPolicy.allows(host)) throw VideoFlowSocketError(Kind::addressNotAllowed);
    const auto remote = VideoFlowEndpoint::endpoint(host, port.value_or(offer.port), interface);
    if (!remote) throw VideoFlowSocketError(Kind::addressNotAllowed);
    // Port 0 would let the system choose, which is what leaving localPort out already does, so an
    // explicit 0 is refused.
    if (localPort && *localPort == 0) throw VideoFlowSocketError(Kind::bindFailed);
    return std::make_shared<VideoFlowClientSocket>(Private{}, std::move(executor), offer, *remote, localPort,
                                                   helloInterval, std::move(sleep));
}

// An address in use or not available is reported as bindFailed, whichever setup step raised it;
// any other error becomes closed.
VideoFlowClientSocket::StateOutcome VideoFlowClientSocket::setupOutcome(const std::error_code& error) {
    if (!error) return {};
    const auto code = systemError(error);
    if (code == EADDRINUSE || code == EADDRNOTAVAIL) {
        return {StateOutcome::Kind::close, VideoFlowSocketError::Kind::bindFailed};
    }
    return {StateOutcome::Kind::close, VideoFlowSocketError::Kind::closed};
}

// A connected UDP socket reports an unreachable host or port, caused by an earlier send, on a
// later receive. The descriptor still works, and the host may start listening before the next
// hello, so these three errors are passed over.
VideoFlowClientSocket::StateOutcome VideoFlowClientSocket::receiveOutcome(const std::error_code& error) {
    if (!error) return {};
    const auto code = systemError(error);
    if (code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH) {
        return {};
    }
    return {StateOutcome::Kind::close, std::nullopt};
}

// Works once: a second call, or a call after close(), returns without touching the socket. Each
// setup step runs only if those before it left ec clear, so the first error is the one reported.
void VideoFlowClientSocket::start() {
    {
        std::lock_guard lock(mutex_);
        if (started_ || state_.isClosed) return;
        started_ = true;
    }
    std::error_code ec;
    {
        std::lock_guard lock(descriptorMutex_);
        socket_.open(remote_.protocol(), ec);
        if (!ec && localPort_) {
            const auto loopback = asio::ip::address_v4::loopback();
            const auto local = remote_.protocol() == asio::ip::udp::v4()
                                   ? asio::ip::udp::endpoint(loopback, *localPort_)
                                   : asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, loopback),
                                                             *localPort_);
            socket_.bind(local, ec);
        }
        if (!ec) raiseReceiveBuffer();
        // Once connected, the system delivers only datagrams from remote_, and sendNow needs no
        // address.
        if (!ec) socket_.connect(remote_, ec);
        // Makes a send on a full buffer return at once instead of blocking the strand.
        if (!ec) socket_.non_blocking(true, ec);
        if (!ec) {
            auto local = socket_.local_endpoint(ec);
            if (!ec) {
                // Taken inside descriptorMutex_; code that needs both must keep this order or risk
                // a deadlock.
                std::lock_guard lock(mutex_);
                local_ = local;
            }
        }
        if (!ec) armReceive();
    }
    if (ec) {
        const auto outcome = setupOutcome(ec);
        close(outcome.failure);
        return;
    }
    // The signal lives as long as the activity that holds its slot, which may outlive the socket.
    auto signal = helloCancel_;
    // The loop gets a weak pointer, so its long pauses do not keep the socket alive.
    asio::co_spawn(strand_, helloLoop(weak_from_this(), sleep_, helloInterval_),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

// The system may grant another size than asked, so the real one is read back, even after a refused
// request. Failure here does not stop the setup: 0 stands for a size that could not be read. The
// log line appears once per process, for the first socket.
void VideoFlowClientSocket::raiseReceiveBuffer() {
    std::error_code ec;
    socket_.set_option(asio::socket_base::receive_buffer_size(receiveBufferSize), ec);
    asio::socket_base::receive_buffer_size granted;
    socket_.get_option(granted, ec);
    granted_ = ec ? 0 : granted.value();
    static std::once_flag once;
    std::call_once(once, [this] {
        support::Logger("com.dalvon.velmor", "video")
            .info("video socket receive buffer: {} bytes granted (asked {})", granted_.load(), receiveBufferSize);
    });
}

int VideoFlowClientSocket::grantedReceiveBuffer() const {
    return granted_;
}

// One receive is pending at a time, and the next is armed only after the datagram was handled,
// because both use the same buffer. The handler holds a weak pointer, so a waiting receive does
// not keep the socket alive.
void VideoFlowClientSocket::armReceive() {
    auto receive = receive_;
    socket_.async_receive(
        asio::buffer(receive->buffer),
        asio::bind_executor(strand_, [weak = weak_from_this(), receive](std::error_code ec, std::size_t length) {
            auto self = weak.lock();
            if (!self) return;
            // This is how a receive ends when the descriptor is closed; it is neither counted nor
            // re-armed.
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
            if (self->isClosed()) return;
            if (ec) {
                if (receiveOutcome(ec).kind == StateOutcome::Kind::close) {
                    self->close(std::nullopt);
                    return;
                }
                std::lock_guard lock(self->mutex_);
                ++self->state_.receiveErrorsPassed;
            } else {
                self->received(std::span<const std::uint8_t>(receive->buffer.data(), length));
            }
            self->armReceive();
        }));
}

void VideoFlowClientSocket::received(std::span<const std::uint8_t> datagram) {
    if (datagram.empty() || datagram.size() > maxDatagramLength) return;
    if (auto reply = response(datagram)) {
        sendNow(*reply);
        return;
    }
    // Copied because the next receive overwrites the buffer. The stream keeps the newest
    // datagramCapacity datagrams, so a slow reader loses the oldest.
    datagrams_.push(std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
}

// The length is compared first, so datagrams of other sizes skip the opening. One that has the
// length of a challenge but does not open as one gives nothing and goes on to the stream like
// other video.
std::optional<std::vector<std::uint8_t>> VideoFlowClientSocket::response(std::span<const std::uint8_t> datagram) {
    using protocol::VideoPathValidation;
    std::lock_guard lock(mutex_);
    if (datagram.size() != VideoPathValidation::challengeDatagramLength || state_.isClosed) return std::nullopt;
    protocol::OpenedVideoDatagram opened;
    try {
        opened = state_.challenges.open(datagram);
    } catch (const protocol::VideoDatagramRejection&) {
        return std::nullopt;
    }
    if (!std::ranges::equal(opened.plaintext, VideoPathValidation::challengePlaintext)) return std::nullopt;
    std::vector<std::uint8_t> reply;
    try {
        // The reply carries the counter of the challenge it answers.
        reply = state_.sealer.seal(VideoPathValidation::responsePlaintext(opened.counter));
    } catch (const protocol::VideoDatagramSealError&) {
        return std::nullopt;
    }
    ++state_.challengesAnswered;
    return reply;
}

void VideoFlowClientSocket::sendNow(std::span<const std::uint8_t> datagram) {
    // Runs on the strand, where the descriptor is closed; a full send buffer loses the datagram.
    std::error_code ignored;
    socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, ignored);
}

// The strong pointer lives only in the inner block, so during the pause the socket can be
// released; the next round then finds it gone and ends.
asio::awaitable<void> VideoFlowClientSocket::helloLoop(std::weak_ptr<VideoFlowClientSocket> weak, support::Sleep sleep,
                                                       std::chrono::nanoseconds helloInterval) {
    std::size_t step = 0;
    for (;;) {
        {
            auto self = weak.lock();
            if (!self) co_return;
            std::vector<std::uint8_t> hello;
            {
                std::lock_guard lock(self->mutex_);
                if (self->state_.isClosed) co_return;
                try {
                    hello = self->state_.sealer.seal(protocol::VideoPathValidation::helloPlaintext);
                } catch (const protocol::VideoDatagramSealError&) {
                    // Ends the hellos only; the socket stays open and goes on receiving.
                    co_return;
                }
                ++self->state_.hellosSent;
            }
            self->sendNow(hello);
        }
        // Paces the first hellos by openingDelays and later ones by helloInterval: with two
        // delays, pauses one and two come from the array and the third is the interval.
        const std::chrono::nanoseconds pause = step < openingDelays.size() ? openingDelays[step] : helloInterval;
        ++step;
        try {
            co_await sleep(pause);
        } catch (const std::system_error&) {
            // Cancelling the signal makes the pause throw, which ends the loop.
            co_return;
        }
    }
}

void VideoFlowClientSocket::close() { close(std::nullopt); }

// The first close wins, and its failure is kept. The posted work holds the object until the
// descriptor is closed, and emits on the strand because a cancellation signal must not be used
// while the loop runs elsewhere. Readers of datagrams_ are released without waiting for that.
void VideoFlowClientSocket::close(std::optional<VideoFlowSocketError::Kind> failure) {
    {
        std::lock_guard lock(mutex_);
        if (state_.isClosed) return;
        state_.isClosed = true;
        state_.failure = failure;
    }
    asio::post(strand_, [self = shared_from_this()] {
        self->helloCancel_->emit(asio::cancellation_type::all);
        std::lock_guard lock(self->descriptorMutex_);
        std::error_code ignored;
        self->socket_.close(ignored);
    });
    datagrams_.finish();
}

bool VideoFlowClientSocket::isClosed() const {
    std::lock_guard lock(mutex_);
    return state_.isClosed;
}

std::int64_t VideoFlowClientSocket::hellosSent() const {
    std::lock_guard lock(mutex_);
    return state_.hellosSent;
}

std::int64_t VideoFlowClientSocket::receiveErrorsPassed() const {
    std::lock_guard lock(mutex_);
    return state_.receiveErrorsPassed;
}

std::int64_t VideoFlowClientSocket::challengesAnswered() const {
    std::lock_guard lock(mutex_);
    return state_.challengesAnswered;
}

// Empty while open and also after an ordinary close; isClosed() tells the two apart.
std::optional<VideoFlowSocketError::Kind> VideoFlowClientSocket::failure() const {
    std::lock_guard lock(mutex_);
    return state_.failure;
}

// Empty until start() has got through the setup, and kept after closing.
std::optional<asio::ip::udp::endpoint> VideoFlowClientSocket::localEndpoint() const {
    std::lock_guard lock(mutex_);
    return local_;
}

}  // namespace velmor::transport::videoflow
