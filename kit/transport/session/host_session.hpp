#pragma once
// The host end of one device connection: admits and runs the hello, challenge and pair-or-authenticate
// handshake, pushes reach material, lets the owner confirm typed-code pairings, then relays the device's
// messages to its owner in order and sends the owner's messages back, each send within a deadline. Its
// course is reported on `events`: connected, paired (new pairing only), authenticated, at most one
// rejected, and closed last.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/message.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/transport/admission/host_authority.hpp"
#include "kit/transport/session/host_configuration.hpp"
#include "kit/transport/session/host_handshake.hpp"
#include "kit/transport/session/session_reasons.hpp"
#include "kit/transport/session/text_backlog.hpp"
#include "kit/transport/core/transport.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/transport/pairing/typed_pairing_gate.hpp"

namespace velmor::transport {

// The authenticated device's messages in arrival order. Ends after the buffered messages once the session
// shuts, or at once when unread input is to be thrown away. One consumer; safe from any thread.
class HostSessionMessages {
public:
    asio::awaitable<std::optional<protocol::Message>> next();

private:
    friend class HostSession;
    HostSessionMessages(support::EventStream<protocol::Message> inner, std::shared_ptr<const BacklogSwitch> backlog,
                        std::shared_ptr<TextBacklog> text)
        : inner_(std::move(inner)), backlog_(std::move(backlog)), text_(std::move(text)) {}
    support::EventStream<protocol::Message> inner_;
    std::shared_ptr<const BacklogSwitch> backlog_;
    std::shared_ptr<TextBacklog> text_;
};

class HostSession final : public HostAuthoritySession, public std::enable_shared_from_this<HostSession> {
public:
    using State = HostSessionState;

    static std::shared_ptr<HostSession> make(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                                             std::shared_ptr<HostAuthority> authority, HostConfiguration configuration);
    ~HostSession() override;

    // Admits and opens the session; returns once the readers run or the session was refused.
    asio::awaitable<void> start();
    // One message to the authenticated device, within the send time-out. Throws SessionError; never
    // changes the session's state.
    asio::awaitable<void> send(protocol::Message message);
    // Closes with a Disconnect farewell carrying the reason and waits for the whole closing pipeline.
    asio::awaitable<void> close(protocol::Disconnect::Reason reason);
    // Closes because the owner has no room for more input.
    asio::awaitable<void> closeForOverflow();
    // Lends the session a typed pairing gate; call before start().
    asio::awaitable<void> usePairingGate(TypedPairingGate gate);

    // The first step of ending: settles the state at once. False, changing nothing, when the session is
    // already closed; otherwise marks it closed, sets the shut switch (and the backlog switch for a local
    // close, a revocation or a replacement), ends the message stream, calls the shut hook and answers true.
    asio::awaitable<bool> shut(SessionCloseReason reason);
    // The last step, after a shut that answered true: waits for a device store in progress, unregisters
    // from the authority, sends the farewell (if any) within the farewell time-out, closes the transport
    // with the matching reason, stops the session's tasks, emits `closed` and ends the event stream.
    asio::awaitable<void> conclude(SessionCloseReason reason, std::optional<protocol::Message> farewell);

    // HostAuthoritySession
    asio::awaitable<bool> evictIfStillWaiting() override;
    void pairingRevoked() override;
    void replacedByAnotherClient() override;

    support::EventStream<ConnectionEvent> events() const { return events_; }
    HostSessionMessages messages() const { return HostSessionMessages(inner_, backlog_, textBacklog_); }

    State state() const;
    std::optional<protocol::Capabilities> capabilities() const;
    std::optional<protocol::PeerCapabilities> peerCapabilities() const;
    std::int64_t droppedUnauthenticatedCount() const;
    std::int64_t unauthenticatedPingCount() const;
    bool hasConcluded() const;

    // Called once, on the session, when it shuts; must not wait for the session. Set before start().
    void setOnShut(std::function<void()> callback);
    const BacklogSwitch& backlog() const noexcept { return *backlog_; }
    const BacklogSwitch& shutSwitch() const noexcept { return *shutSwitch_; }
    const std::shared_ptr<Transport>& transport() const noexcept { return transport_; }

    // Sessions alive in this process, for leak checks.
    static std::int64_t liveSessionCount() noexcept;

private:
    struct StoreTask {
        std::optional<bool> result;
        support::EventStream<int> done;
    };
    struct ReachPush {
        std::optional<protocol::ReachInfo> sent;
        bool isSending = false;
        bool isStale = false;
    };

    HostSession(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                std::shared_ptr<HostAuthority> authority, HostConfiguration configuration);

    asio::awaitable<void> startBody();
    asio::awaitable<void> handshakeTimer(std::shared_ptr<HostSession> self, std::shared_ptr<asio::cancellation_signal> stop);
    void startReader(protocol::Channel channel);
    asio::awaitable<void> handle(protocol::Message message);
    asio::awaitable<void> carryOut(HostStep step);
    asio::awaitable<void> deliver(protocol::Message message);
    asio::awaitable<void> channelEnded(protocol::Channel channel, bool failed);

    asio::awaitable<void> helloTaken();
    asio::awaitable<void> pair(HostPairing pairing);
    asio::awaitable<void> authenticate(HostLookUp lookUp);
    asio::awaitable<void> becomeAuthenticated(DeviceID device, protocol::Message reply);
    asio::awaitable<bool> ownerConfirms(const std::string& deviceName, std::shared_ptr<SessionPairingWindow> owner);
    asio::awaitable<void> storeDevice(std::shared_ptr<HostSession> self, PairedDevice device,
                                      std::shared_ptr<StoreTask> task);
    asio::awaitable<bool> sendReach(DeviceID device);
    asio::awaitable<void> reachInfoChanged();
    asio::awaitable<void> refusePairing(protocol::PairResponse::Status status);

    asio::awaitable<bool> transmit(protocol::Message message,
                                   std::optional<std::chrono::nanoseconds> within = std::nullopt);
    asio::awaitable<void> reject(RejectionReason reason, std::optional<protocol::Message> farewell);
    bool shutNow(const SessionCloseReason& reason);
    asio::awaitable<void> concludeBody(SessionCloseReason reason, std::optional<protocol::Message> farewell);
    asio::awaitable<void> shutAndConclude(SessionCloseReason reason, std::optional<protocol::Message> farewell);
    asio::awaitable<void> rejectWith(RejectionReason reason, protocol::Disconnect::Reason farewellReason);
    asio::awaitable<void> shutAndConcludeWith(SessionCloseReason reason, protocol::Disconnect::Reason farewellReason);
    void finishWithoutWaiting(SessionCloseReason reason, std::optional<protocol::Message> farewell);
    std::shared_ptr<ByteChannel> channel(protocol::Channel channel) const;
    void restrictToPairing();
    std::shared_ptr<asio::cancellation_signal> track();
    void emit(ConnectionEvent event) { events_.push(std::move(event)); }
    void announce();
    bool shares() const;

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<HostAuthority> authority_;
    HostConfiguration configuration_;
    support::EventStream<ConnectionEvent> events_;
    support::EventStream<protocol::Message> inner_;
    std::shared_ptr<BacklogSwitch> backlog_ = std::make_shared<BacklogSwitch>();
    std::shared_ptr<BacklogSwitch> shutSwitch_ = std::make_shared<BacklogSwitch>();
    std::shared_ptr<TextBacklog> textBacklog_;

    // Written only on the strand; read there without the lock and elsewhere under it.
    mutable std::mutex viewMutex_;
    HostHandshake core_;
    bool hasConcluded_ = false;
    std::function<void()> onShut_;

    std::optional<DeviceID> unannounced_;
    std::vector<std::shared_ptr<asio::cancellation_signal>> tasks_;
    bool tasksStopped_ = false;
    std::optional<TypedPairingGate> pairingGate_;
    std::shared_ptr<StoreTask> write_;
    ReachPush reachPush_;
};

}  // namespace velmor::transport
