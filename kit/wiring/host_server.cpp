/*
 * Accepts devices over QUIC on a main listener and, on request, on a loopback front listener,
 * wraps each transport in a HostConnection and follows its events until they end. Those events
 * drive the shared state: open_ holds the connections being watched, live_ the authenticated ones
 * with at most one per device, and replacing_ the devices whose old connection has closed before
 * the newer one joined. Changes to live_ send device counts to the connected devices. This state
 * is used on the strand, but coroutines interleave there at every co_await, so methods copy what
 * they need and check again after waiting. Listening must precede the front listener and pairing
 * links, and stopping is final.
 */
#include "kit/wiring/host_server.hpp"

#include <algorithm>

#include "kit/protocol/mac_name.hpp"
#include "kit/wiring/host_connection.hpp"
#include "kit/transport/admission/host_authority.hpp"
#include "kit/support/actor_call.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/transport/quic/quic_listener.hpp"
#include "kit/transport/quic/quic_transport.hpp"
#include "kit/transport/core/display_name.hpp"

namespace velmor::transport::wiring {

using support::onStrand;

using protocol::DevicesConnected;
using protocol::Disconnect;
using protocol::Message;

namespace {

// The limits a new Configuration starts with; frontListener() builds on the same values.
quic::QUICListenerConfiguration mainListener() {
    quic::QUICListenerConfiguration c;
    c.maxConnections = 32;
    c.maxSetupPerSource = 4;
    c.minEvictionAge = std::chrono::milliseconds(250);
    c.handshakeTimeout = std::chrono::seconds(2);
    c.setupTimeout = std::chrono::seconds(5);
    c.closeLinger = std::chrono::milliseconds(500);
    return c;
}

// Starts from mainListener() again, so limits changed in the main listener's configuration do not
// carry over; only its engine, clock and sleep function do. Binding to loopback keeps it out of
// reach of other machines, and 16 setups per source are allowed instead of 4.
quic::QUICListenerConfiguration frontListener(const quic::QUICListenerConfiguration& main) {
    quic::QUICListenerConfiguration c = mainListener();
    c.localAddress = IPAddress::loopback;
    c.maxSetupPerSource = 16;
    c.engine = main.engine;
    c.now = main.now;
    c.sleep = main.sleep;
    return c;
}

std::string payloadKindText(HostServerError::Kind kind) {
    return std::string(name(kind));
}

// The identifiers of the paired devices, newest pairing first.
asio::awaitable<std::vector<DeviceID>> pairedNewestFirst(std::weak_ptr<PairedDeviceStore> weakStore) {
    // If the store is gone the list is empty. Otherwise the locked pointer keeps it alive through
    // the await.
    std::vector<DeviceID> ids;
    auto store = weakStore.lock();
    if (!store) co_return ids;
    auto devices = co_await store->allDevices();
    // Devices with equal pairing times keep the store's order: times 10, 30, 30 give the second,
    // the third, then the first.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt > b.pairedAt; });
    for (const auto& d : devices) ids.push_back(d.id);
    co_return ids;
}

}  // namespace

// ---- errors
// -------------------------------------------------------------------------------------------------

std::string_view name(HostServerError::Kind kind) noexcept {
    switch (kind) {
        case HostServerError::Kind::invalidPairingPayload:
            return "invalidPairingPayload";
        case HostServerError::Kind::notListening:
            return "notListening";
        case HostServerError::Kind::alreadyListening:
            return "alreadyListening";
        case HostServerError::Kind::listenerFailed:
            return "listenerFailed";
        case HostServerError::Kind::noUsableAddress:
            return "noUsableAddress";
    }
    return "unknown";
}

HostServerError::HostServerError(Kind kind) : HostServerError(kind, std::nullopt) {}

// The error text is only the kind's name; the reason a pairing payload was refused is kept in
// payloadError_.
HostServerError::HostServerError(Kind kind, std::optional<PairingPayloadError::Kind> payloadError)
    : support::Error(payloadKindText(kind)), kind_(kind), payloadError_(payloadError) {}

HostServerError HostServerError::invalidPairingPayload(PairingPayloadError::Kind reason) {
    return HostServerError(Kind::invalidPairingPayload, reason);
}

// ---- construction
// -------------------------------------------------------------------------------------------

HostServer::Configuration::Configuration(std::string hostName, HostConnectionConfiguration connection)
    : hostName(std::move(hostName)), connection(std::move(connection)), listener(mainListener()) {}

// One link in a connection's chain of reports: the next report for that connection waits on it.
struct HostServer::ReportTask {
    // Finished when the task's report has gone out (or was dropped).
    support::EventStream<int> done;
};

std::shared_ptr<HostServer> HostServer::make(asio::any_io_executor executor, Configuration configuration,
                                             std::shared_ptr<PairedDeviceStore> devices,
                                             std::shared_ptr<PairingTokenStore> tokens) {
    return std::make_shared<HostServer>(Private{}, std::move(executor), std::move(configuration),
                                        std::move(devices), std::move(tokens));
}

HostServer::HostServer(Private, asio::any_io_executor executor, Configuration configuration,
                       std::shared_ptr<PairedDeviceStore> devices, std::shared_ptr<PairingTokenStore> tokens)
    : strand_(asio::make_strand(executor)),
      authority_(std::make_shared<HostAuthority>(executor, std::move(devices), std::move(tokens))),
      configuration_(std::move(configuration)) {}

HostServer::~HostServer() = default;

asio::awaitable<std::shared_ptr<HostServer>> HostServer::start(asio::any_io_executor executor,
                                                               const quic::HostIdentity& identity,
                                                               Configuration configuration,
                                                               std::shared_ptr<PairedDeviceStore> devices) {
    auto tokens =
        std::make_shared<PairingTokenStore>(PairingTokenStore::defaultLifetime, TransportClock::wall);
    // If listening fails, the exception leaves here and the caller gets no server.
    auto server = make(std::move(executor), std::move(configuration), std::move(devices), std::move(tokens));
    co_await server->listen(identity);
    co_return server;
}

std::string HostServer::offeredHostName(const std::string& configured) {
    // The name is cleaned again after the cut to the link's byte limit, since the cut can change
    // how it ends. A name with nothing left becomes the fallback, so the result is not an empty
    // configured name.
    auto name = DisplayName::sanitized(
        truncatedToUTF8Bytes(DisplayName::sanitized(configured), PairingLink::maxHostNameBytes));
    return name.empty() ? std::string(protocol::MacName::fallback) : name;
}

// ---- listening
// ----------------------------------------------------------------------------------------------

asio::awaitable<void> HostServer::listen(quic::HostIdentity identity) {
    co_await onStrand(strand_, [](std::shared_ptr<HostServer> s, quic::HostIdentity i) -> asio::awaitable<void> {
        co_await s->listenBody(std::move(i));
    }(shared_from_this(), std::move(identity)));
}

asio::awaitable<void> HostServer::listenBody(quic::HostIdentity identity) {
    // A stopped server cannot listen again, and reports it with the same kind as a second listen.
    if (listener_ || isStopped_) throw HostServerError(HostServerError::Kind::alreadyListening);
    // Set before the listener starts, because each connection is made with a copy of this
    // configuration and pairing links carry the fingerprint.
    configuration_.connection.session.hostFingerprint = identity.fingerprint();
    std::shared_ptr<quic::QUICListener> listener;
    try {
        listener = co_await quic::QUICListener::start(identity, configuration_.listener);
    } catch (const std::exception&) {
        throw HostServerError(HostServerError::Kind::listenerFailed);
    }
    // Another listen or a stop may have run on the strand while the listener was starting. The one
    // just started is then surplus and is stopped before the error is thrown.
    if (listener_ || isStopped_) {
        co_await listener->stop();
        throw HostServerError(HostServerError::Kind::alreadyListening);
    }
    listener_ = listener;
    // Kept because the front listener is started later with the same identity.
    identity_ = std::move(identity);
    if (auto reach = configuration_.reach) {
        // The function given to reach holds the store weakly, so reach does not keep it alive.
        std::weak_ptr<PairedDeviceStore> weakStore = authority_->devices();
        std::function<asio::awaitable<std::vector<DeviceID>>()> source = [weakStore] {
            return pairedNewestFirst(weakStore);
        };
        co_await reach->setPairedDevices(std::move(source));
    }
    // Spawned last, so no device is adopted before reach has its source of paired devices.
    tasks_.spawn(strand_, acceptLoop(listener, false));
}

asio::awaitable<void> HostServer::acceptLoop(std::shared_ptr<quic::QUICListener> listener, bool front) {
    // Keeps the server alive for as long as the loop runs.
    auto self = shared_from_this();
    auto incoming = listener->connections();
    while (auto transport = co_await incoming.next()) {
        if (front) {
            // Each adoption is a task of its own because it lasts until the connection ends;
            // awaiting it here would hold up the next device.
            tasks_.spawn(strand_, adoptFromFront(std::move(*transport)));
        } else {
            tasks_.spawn(strand_, adoptAccepted(std::move(*transport)));
        }
    }
}

asio::awaitable<std::optional<std::uint16_t>> HostServer::port() {
    co_return co_await onStrand(strand_, 
        [](std::shared_ptr<HostServer> s) -> asio::awaitable<std::optional<std::uint16_t>> {
            // There is no port before listening has succeeded or once stopping has taken the
            // listener out.
            if (!s->listener_) co_return std::nullopt;
            co_return s->listener_->port();
        }(shared_from_this()));
}

asio::awaitable<std::vector<std::shared_ptr<HostConnection>>> HostServer::openConnections() {
    co_return co_await onStrand(strand_, 
        [](std::shared_ptr<HostServer> s) -> asio::awaitable<std::vector<std::shared_ptr<HostConnection>>> {
            std::vector<std::shared_ptr<HostConnection>> out;
            // Includes connections that have not authenticated yet.
            for (const auto& [key, connection] : s->open_) out.push_back(connection);
            co_return out;
        }(shared_from_this()));
}

asio::awaitable<std::shared_ptr<HostConnection>> HostServer::currentConnection() {
    co_return co_await onStrand(strand_, 
        [](std::shared_ptr<HostServer> s) -> asio::awaitable<std::shared_ptr<HostConnection>> {
            if (s->live_.empty()) co_return nullptr;
            // joined() appends, so the front entry is the one that joined longest ago.
            co_return s->live_.front().connection;
        }(shared_from_this()));
}

asio::awaitable<std::vector<std::shared_ptr<HostConnection>>> HostServer::liveConnections() {
    co_return co_await onStrand(strand_, 
        [](std::shared_ptr<HostServer> s) -> asio::awaitable<std::vector<std::shared_ptr<HostConnection>>> {
            std::vector<std::shared_ptr<HostConnection>> out;
            for (const auto& entry : s->live_) out.push_back(entry.connection);
            co_return out;
        }(shared_from_this()));
}

asio::awaitable<std::shared_ptr<HostConnection>> HostServer::connection(DeviceID device) {
    co_return co_await onStrand(strand_, 
        [](std::shared_ptr<HostServer> s, DeviceID d) -> asio::awaitable<std::shared_ptr<HostConnection>> {
            // A closing connection stays in live_ until its closed event has been handled, so it
            // is skipped here.
            for (auto it = s->live_.rbegin(); it != s->live_.rend(); ++it) {
                if (it->device.id == d && !it->connection->isClosing()) co_return it->connection;
            }
            co_return nullptr;
        }(shared_from_this(), device));
}

// ---- adoption
// -----------------------------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<HostConnection>> HostServer::adopt(
    std::shared_ptr<Transport> transport, bool throughFront, std::optional<TypedPairingGate> pairingGate,
    std::function<asio::awaitable<void>()> onEnd) {
    // Returns once the connection has ended, not when it is set up, since adoptBody() awaits its
    // whole run.
    co_return co_await onStrand(strand_, 
        adoptBody(std::move(transport), throughFront, std::move(pairingGate), std::move(onEnd)));
}

asio::awaitable<std::shared_ptr<HostConnection>> HostServer::adoptBody(
    std::shared_ptr<Transport> transport, bool throughFront, std::optional<TypedPairingGate> pairingGate,
    std::function<asio::awaitable<void>()> onEnd) {
    auto self = shared_from_this();
    // Comes before the connection exists, so reach knows the transport before videoPort() or
    // ended() names it.
    if (throughFront && configuration_.reach) co_await configuration_.reach->arrivedThroughFront(transport);
    auto connection = HostConnection::make(strand_.get_inner_executor(), transport, authority_,
                                           configuration_.connection, std::move(pairingGate));
    // The server may have stopped before this call or during the await above. The connection is
    // returned without being started, its transport is closed, and onEnd still runs because no
    // watch will run it.
    if (isStopped_) {
        co_await transport->close(TransportCloseReason::normal);
        if (onEnd) co_await onEnd();
        co_return connection;
    }
    // Nothing is awaited between the check above and this line, so stopBody() either is seen by
    // that check or finds the connection in open_ and says goodbye to it.
    open_[connection.get()] = connection;
    if (throughFront) throughFront_.insert(connection.get());
    // The watch needs its own task because start() returns only after the session's events have
    // ended.
    tasks_.spawn(strand_, watch(connection, std::move(onEnd)));
    co_await connection->start();
    co_return connection;
}

asio::awaitable<void> HostServer::adoptAccepted(std::shared_ptr<quic::QUICTransport> transport) {
    // A device accepted by the main listener has no pairing gate and no end hook.
    co_await adoptBody(std::move(transport), false, std::nullopt, {});
}

asio::awaitable<void> HostServer::adoptFromFront(std::shared_ptr<quic::QUICTransport> transport) {
    auto self = shared_from_this();
    // Refused is the starting point: without a remote port or a classifier the transport is
    // closed.
    FrontPeerKind kind = FrontPeerKind::refused();
    const auto port = transport->remotePort();
    if (port && frontPeerKind_) {
        // Copied because setFrontPeerKind() may replace the member while the classifier runs.
        auto classify = frontPeerKind_;
        kind = co_await classify(*port);
    }
    // Done before adoption, so the connection is made from a transport that already carries its
    // relayed source.
    if (kind.source) transport->setRelayedSource(*kind.source);
    switch (kind.kind) {
        case FrontPeerKind::Kind::pairing:
            // The gate and the end hook travel with the connection; watch() or a stopped server's
            // adoptBody() runs the hook.
            co_await adoptBody(transport, true, std::move(kind.gate), std::move(kind.onEnd));
            co_return;
        case FrontPeerKind::Kind::device: {
            std::optional<TypedPairingGate> noGate;
            std::function<asio::awaitable<void>()> noEnd;
            co_await adoptBody(transport, true, std::move(noGate), std::move(noEnd));
            co_return;
        }
        case FrontPeerKind::Kind::refused:
            co_await transport->close(TransportCloseReason::normal);
            co_return;
    }
}

// Runs for the life of one connection and handles its events one after another, so a later event
// waits until closed() has finished with an earlier one. The cleanup follows when the stream ends.
asio::awaitable<void> HostServer::watch(std::shared_ptr<HostConnection> connection,
                                        std::function<asio::awaitable<void>()> onEnd) {
    auto self = shared_from_this();
    auto stream = connection->events();
    while (auto event = co_await stream.next()) {
        if (event->kind() == HostConnectionEvent::Kind::videoOffered ||
            event->kind() == HostConnectionEvent::Kind::videoStopped) {
            auto reach = configuration_.reach;
            // Only connections that came through the front have their video port passed to reach.
            // A stop is passed on as an empty port.
            if (reach && throughFront_.count(connection.get()) > 0) {
                std::optional<std::uint16_t> port;
                if (event->kind() == HostConnectionEvent::Kind::videoOffered) port = event->port();
                co_await reach->videoPort(port, connection->transport());
            }
            continue;
        }
        // The remaining video events, ready and failed, need nothing from the server.
        if (event->kind() != HostConnectionEvent::Kind::session) continue;
        const auto& e = *event->sessionEvent();
        // Passed on before the server acts on it, so the event is in this stream before any
        // pairing or connection it leads to is published.
        events_.push(e);
        switch (e.kind()) {
            case ConnectionEvent::Kind::paired:
                pairings_.push(*e.deviceID());
                break;
            case ConnectionEvent::Kind::authenticated:
                joined(connection, *e.deviceID());
                break;
            case ConnectionEvent::Kind::closed:
                co_await closed(connection, *e.closeReason());
                break;
            default:
                break;
        }
    }
    // The sets are keyed by raw address. The parameter still holds the connection here, so the
    // address cannot be reused by a new one while its keys remain.
    open_.erase(connection.get());
    throughFront_.erase(connection.get());
    if (auto reach = configuration_.reach) co_await reach->ended(connection->transport());
    // Runs last, after the server and reach have let go of the connection.
    if (onEnd) co_await onEnd();
}

void HostServer::removeLive(const HostConnection* connection) {
    // Matches the connection, not the device, so a newer connection of the same device stays.
    std::erase_if(live_, [&](const LiveEntry& e) { return e.connection.get() == connection; });
}

// Counts a device that is between two connections as still present. With A and B live and C being
// replaced the count is 3; a device found in both sets counts once.
std::size_t HostServer::deviceCount() const {
    std::size_t count = live_.size();
    for (const auto& device : replacing_) {
        if (std::none_of(live_.begin(), live_.end(), [&](const LiveEntry& e) { return e.device.id == device; })) ++count;
    }
    return count;
}

asio::awaitable<void> HostServer::dropLostReplacements(const HostConnection* changed) {
    // Copied first, because joined() may erase from replacing_ while the authority is being asked,
    // which would invalidate an iterator into it.
    const std::vector<DeviceID> waiting(replacing_.begin(), replacing_.end());
    for (const auto& device : waiting) {
        // A session unregisters before its closed event, so a newer connection that ended before joining
        // no longer holds an admitted session here.
        if (co_await authority_->hasAdmittedSession(device)) continue;
        if (replacing_.erase(device) == 0) continue;  // it joined or was dropped meanwhile
        // Until now the device was still counted; this is when the others learn that it left.
        reportDevices(changed, DevicesConnected::Change::left);
    }
}

// Puts an authenticated connection into live_ and decides who hears of it. With A and B live, a
// new C makes three entries from two and the others are told it joined. A second connection of A
// takes the old entry's place, the size stays 2, and only that connection gets a report.
void HostServer::joined(const std::shared_ptr<HostConnection>& connection, DeviceID device) {
    const bool wasReplacing = replacing_.erase(device) > 0;
    // The connection was shut before its authenticated event was handled, so it never enters
    // live_. If it was to take over from an older one, the device is now really gone and the
    // others are told.
    if (connection->isClosing()) {
        if (wasReplacing) reportDevices(connection.get(), DevicesConnected::Change::left);
        return;
    }
    const auto before = live_.size();
    // Removing both matches keeps live_ at one entry per device, and the push moves the device to
    // the end.
    std::erase_if(live_,
                  [&](const LiveEntry& e) { return e.connection == connection || e.device.id == device; });
    live_.push_back({connection, ConnectedDevice{device, connection->remoteAddress(),
                                                 throughFront_.count(connection.get()) > 0}});
    connections_.push(connection);
    // To the others nothing has changed: the device was counted all along, through replacing_ or
    // through its old entry.
    if (wasReplacing || live_.size() == before) {
        enqueueReport(DevicesConnected(static_cast<std::uint8_t>(std::clamp<std::size_t>(deviceCount(), 1, 3)),
                                       DevicesConnected::Change::none),
                      connection);
    } else {
        reportDevices(connection.get(), DevicesConnected::Change::joined);
    }
}

// Takes a closed connection out of live_ and tells the others that the device left, unless a newer
// connection of the same device is about to join.
asio::awaitable<void> HostServer::closed(std::shared_ptr<HostConnection> connection,
                                         SessionCloseReason reason) {
    // No further report will chain onto this connection. Tasks already spawned hold their own
    // links and still run.
    reports_.erase(connection.get());
    const auto entry = std::find_if(live_.begin(), live_.end(),
                                    [&](const LiveEntry& e) { return e.connection == connection; });
    if (entry == live_.end()) {
        // Perhaps the newer connection of a device being replaced, ending before it joined.
        if (!replacing_.empty()) co_await dropLostReplacements(connection.get());
        co_return;
    }
    if (reason.kind() == SessionCloseReason::Kind::replacedByAnotherClient) {
        // Copied because the await below may invalidate the iterator.
        const auto device = entry->device.id;
        const bool hasNewer = co_await authority_->hasAdmittedSession(device);
        // live_ is searched again: joined() may have replaced this entry while the authority
        // answered, and then there is nothing left to report.
        const auto again = std::find_if(live_.begin(), live_.end(),
                                        [&](const LiveEntry& e) { return e.connection == connection; });
        if (again == live_.end()) co_return;
        removeLive(connection.get());
        if (hasNewer) {
            // The device stays in the count until its newer connection joins, so the others do not
            // see it leave and come back.
            replacing_.insert(device);
            // The newer connection may have ended while the authority answered, its close already seen.
            co_await dropLostReplacements(connection.get());
        } else {
            // The newer connection has no admitted session any more, so this counts as an ordinary
            // leave.
            reportDevices(connection.get(), DevicesConnected::Change::left);
        }
        co_return;
    }
    removeLive(connection.get());
    reportDevices(connection.get(), DevicesConnected::Change::left);
}

void HostServer::reportDevices(const HostConnection* changed, DevicesConnected::Change change) {
    if (live_.empty()) return;
    // The reported count is held between 1 and 3, so five devices are reported as 3. The clamp
    // comes before the cast, which therefore cannot overflow.
    const auto count = static_cast<std::uint8_t>(std::clamp<std::size_t>(deviceCount(), 1, 3));
    for (const auto& entry : live_) {
        // The connection that caused the change gets the count alone and is not told of its own
        // arrival.
        const auto byte = entry.connection.get() == changed ? DevicesConnected::Change::none : change;
        enqueueReport(DevicesConnected(count, byte), entry.connection);
    }
}

// Reports to one connection go out in the order they were queued: each task waits for the one
// before it and becomes the link the next waits on. Connections have separate chains, so a slow
// device does not delay the others.
void HostServer::enqueueReport(DevicesConnected report, const std::shared_ptr<HostConnection>& to) {
    std::shared_ptr<ReportTask> previous;
    if (auto it = reports_.find(to.get()); it != reports_.end()) previous = it->second;
    auto task = std::make_shared<ReportTask>();
    reports_[to.get()] = task;
    // Runs outside the strand, so the task uses only what it was handed and none of the server's
    // members.
    tasks_.spawn(
        strand_.get_inner_executor(),
        [](std::shared_ptr<HostConnection> c, DevicesConnected r, std::shared_ptr<ReportTask> before,
           std::shared_ptr<ReportTask> self) -> asio::awaitable<void> {
            if (before) co_await before->done.next();
            // Read after the wait, since the session may have closed while earlier reports went
            // out. A device without the severalDevices feature gets no report.
            const auto session = c->session();
            const auto caps = session->capabilities();
            if (session->state().kind == HostSession::State::Kind::authenticated && caps &&
                caps->codecs.contains(protocol::VideoCodecSet::severalDevices)) {
                try {
                    Message message(r);
                    co_await session->send(std::move(message));
                } catch (const std::exception&) {
                }
            }
            // Finished whether the report was sent, skipped or failed; otherwise the next report
            // in the chain would wait forever.
            self->done.finish();
        }(to, report, std::move(previous), task));
}

// ---- control operations
// -------------------------------------------------------------------------------------

asio::awaitable<PairingCode> HostServer::makePairingPayload(std::optional<std::vector<IPAddress>> addresses) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostServer> s,
                              std::optional<std::vector<IPAddress>> a) -> asio::awaitable<PairingCode> {
        co_return co_await s->makePairingPayloadBody(std::move(a));
    }(shared_from_this(), std::move(addresses)));
}

// Makes a pairing token and the link that carries it. Nothing is awaited, so the port, the token
// and the fingerprint belong to one moment of the server.
asio::awaitable<PairingCode> HostServer::makePairingPayloadBody(std::optional<std::vector<IPAddress>> given) {
    if (!listener_) throw HostServerError(HostServerError::Kind::notListening);
    const auto port = listener_->port();
    auto addresses =
        given ? std::move(*given)
              : LocalAddresses::usable(AddressPolicy{}, maxOfferedAddresses, configuration_.interfaces);
    // Checked before a token is made, so a host without an address creates none.
    if (addresses.empty()) throw HostServerError(HostServerError::Kind::noUsableAddress);
    const auto tokens = authority_->tokens();
    auto numbered = tokens->createNumbered();
    auto hostName = offeredHostName(configuration_.hostName);
    // The first addresses are kept and those beyond the link's limit are dropped.
    if (addresses.size() > PairingLink::maxAddresses) {
        addresses.erase(addresses.begin() + PairingLink::maxAddresses, addresses.end());
    }
    try {
        auto payload =
            PairingLink::make(numbered.token.bytes, configuration_.connection.session.hostFingerprint,
                              std::move(hostName), std::move(addresses), port);
        co_return PairingCode{std::move(payload), numbered.token.expiresAt, numbered.serial};
    } catch (const PairingPayloadError& error) {
        // The token made above reached no device, since there is no link to carry it, so it is
        // withdrawn.
        tokens->cancel();
        throw HostServerError::invalidPairingPayload(error.kind());
    }
}

asio::awaitable<HostStatus> HostServer::status() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostServer> s) -> asio::awaitable<HostStatus> {
        co_return co_await s->statusBody();
    }(shared_from_this()));
}

asio::awaitable<HostStatus> HostServer::statusBody() {
    HostStatus status;
    status.hostName = offeredHostName(configuration_.hostName);
    // The port stays unset while the server is not listening.
    if (listener_) status.port = listener_->port();
    status.addresses =
        LocalAddresses::usable(AddressPolicy{}, maxOfferedAddresses, configuration_.interfaces);
    const auto tokens = authority_->tokens();
    status.isPairingActive = tokens->hasActiveToken();
    status.pairingSerial = tokens->activeSerial();
    for (const auto& entry : live_) status.connectedDevices.push_back(entry.device);
    const auto devices = authority_->devices();
    // The one await comes last: everything above is from a single moment, while the list of paired
    // devices may be slightly newer.
    status.paired = co_await devices->allDevices();
    co_return status;
}

asio::awaitable<DeviceRemoval> HostServer::revoke(DeviceID device) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostServer> s, DeviceID d) -> asio::awaitable<DeviceRemoval> {
        // The authority revokes first, and reach is told afterwards; the caller gets the
        // authority's answer.
        const auto removal = co_await s->authority_->revoke(d);
        if (auto reach = s->configuration_.reach) co_await reach->revoked(d);
        co_return removal;
    }(shared_from_this(), device));
}

// ---- stopping
// -----------------------------------------------------------------------------------------------

asio::awaitable<void> HostServer::stop() {
    co_await onStrand(strand_, [](std::shared_ptr<HostServer> s) -> asio::awaitable<void> {
        co_await s->stopBody();
    }(shared_from_this()));
}

// Stops in order: pairing tokens, farewells to the open sessions, the listeners, the remaining
// tasks, and last the public streams.
asio::awaitable<void> HostServer::stopBody() {
    // A second call returns at once, even while the first is still stopping.
    if (isStopped_) co_return;
    // Set before the first await, so that a listen, an adoption or a front start that resumes
    // meanwhile sees it and backs out.
    isStopped_ = true;
    co_await authority_->tokens()->cancelAll();

    // Every open session says goodbye at the same time: each farewell has its own bound, and in series
    // a handful of slow devices would use up the host's whole stop deadline.
    std::vector<std::shared_ptr<HostConnection>> snapshot;
    // Copied because watch() erases from open_ while the farewells are awaited.
    for (const auto& [key, connection] : open_) snapshot.push_back(connection);
    support::EventStream<int> concluded;
    for (const auto& connection : snapshot) {
        tasks_.spawn(
            strand_.get_inner_executor(),
            [](std::shared_ptr<HostSession> session,
               support::EventStream<int> done) -> asio::awaitable<void> {
                const auto reason = SessionCloseReason::localClose(Disconnect::Reason::hostShuttingDown);
                try {
                    // The farewell is sent only when shut() returns true.
                    if (co_await session->shut(reason)) {
                        Message goodbye(Disconnect{Disconnect::Reason::hostShuttingDown, {}});
                        co_await session->conclude(reason, std::move(goodbye));
                    }
                } catch (const std::exception&) {
                }
                // Pushed after a failure too, because the loop below waits for one value per
                // connection: three connections need three.
                done.push(1);
            }(connection->session(), concluded));
    }
    for (std::size_t i = 0; i < snapshot.size(); ++i) co_await concluded.next();

    // The listener stops after the farewells have concluded. It is moved out before the await, so
    // port() already answers with none.
    if (auto listener = std::move(listener_)) {
        listener_.reset();
        co_await listener->stop();
    }
    co_await stopFrontListenerBody();
    // The accept loops end with their listeners, the adoptions and watches with their sessions, which all
    // have concluded: what is left of them is their last steps.
    co_await tasks_.ended();
    // Finished only after the tasks have ended, since the watches push into these streams until
    // their last step.
    connections_.finish();
    events_.finish();
    pairings_.finish();
}

// ---- front door
// ---------------------------------------------------------------------------------------------

asio::awaitable<std::uint16_t> HostServer::startFrontListener() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostServer> s) -> asio::awaitable<std::uint16_t> {
        co_return co_await s->startFrontListenerBody();
    }(shared_from_this()));
}

asio::awaitable<std::uint16_t> HostServer::startFrontListenerBody() {
    // Starting again while the front listener runs gives the port it already has.
    if (frontListener_) co_return frontListener_->port();
    // The front listener needs the identity that listenBody() stored.
    if (!identity_ || !listener_ || isStopped_) throw HostServerError(HostServerError::Kind::notListening);
    std::shared_ptr<quic::QUICListener> listener;
    try {
        auto configuration = frontListener(configuration_.listener);
        // Held weakly because the server owns the listener that is given this function; a strong
        // pointer would tie the two into a cycle.
        configuration.relayedSource = [weak = weak_from_this()](
                                          asio::ip::udp::endpoint remote) -> asio::awaitable<std::optional<IPAddress>> {
            auto self = weak.lock();
            if (!self) co_return std::nullopt;
            // The lookup is copied on the strand, where setFrontSource() writes it, and then
            // awaited outside it, so a slow lookup does not occupy the server.
            auto lookup = co_await onStrand(self->strand_, [](std::shared_ptr<HostServer> s) -> asio::awaitable<FrontSourceLookup> {
                co_return s->frontSource_;
            }(self));
            if (!lookup) co_return std::nullopt;
            co_return co_await lookup(remote.port());
        };
        listener = co_await quic::QUICListener::start(*identity_, std::move(configuration));
    } catch (const std::exception&) {
        throw HostServerError(HostServerError::Kind::listenerFailed);
    }
    // The state may have changed while the listener was starting. The surplus listener is stopped;
    // if another start won, its port is the answer, and if the server stopped, the call fails.
    if (frontListener_ || isStopped_) {
        co_await listener->stop();
        if (frontListener_) co_return frontListener_->port();
        throw HostServerError(HostServerError::Kind::notListening);
    }
    frontListener_ = listener;
    tasks_.spawn(strand_, acceptLoop(listener, true));
    co_return listener->port();
}

asio::awaitable<void> HostServer::stopFrontListener() {
    co_await onStrand(strand_, [](std::shared_ptr<HostServer> s) -> asio::awaitable<void> {
        co_await s->stopFrontListenerBody();
    }(shared_from_this()));
}

asio::awaitable<void> HostServer::stopFrontListenerBody() {
    // Emptied before the await, so frontQUICPort() answers with none and a new front listener can
    // start while this one winds down.
    auto listener = std::move(frontListener_);
    frontListener_.reset();
    if (listener) co_await listener->stop();
}

asio::awaitable<std::optional<std::uint16_t>> HostServer::frontQUICPort() {
    co_return co_await onStrand(strand_, 
        [](std::shared_ptr<HostServer> s) -> asio::awaitable<std::optional<std::uint16_t>> {
            if (!s->frontListener_) co_return std::nullopt;
            co_return s->frontListener_->port();
        }(shared_from_this()));
}

asio::awaitable<void> HostServer::setFrontPeerKind(FrontPeerClassifier classifier) {
    co_await onStrand(strand_, [](std::shared_ptr<HostServer> s, FrontPeerClassifier c) -> asio::awaitable<void> {
        // Applies to peers classified from now on. An empty classifier refuses whatever comes
        // through the front.
        s->frontPeerKind_ = std::move(c);
        co_return;
    }(shared_from_this(), std::move(classifier)));
}

asio::awaitable<void> HostServer::setFrontSource(FrontSourceLookup lookup) {
    co_await onStrand(strand_, [](std::shared_ptr<HostServer> s, FrontSourceLookup l) -> asio::awaitable<void> {
        // With an empty lookup, front peers get no relayed source from the listener's query.
        s->frontSource_ = std::move(l);
        co_return;
    }(shared_from_this(), std::move(lookup)));
}

asio::awaitable<std::optional<CertificateFingerprint>> HostServer::hostFingerprint() {
    co_return co_await onStrand(strand_, 
        [](std::shared_ptr<HostServer> s) -> asio::awaitable<std::optional<CertificateFingerprint>> {
            // None until listening has succeeded. The identity is kept after a stop, so the
            // fingerprint can still be read then.
            if (!s->identity_) co_return std::nullopt;
            co_return s->identity_->fingerprint();
        }(shared_from_this()));
}

}  // namespace velmor::transport::wiring
