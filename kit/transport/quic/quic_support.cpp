/*
 * Implements the error names, stream limits, endpoint conversions and the firing side of Signal
 * that the QUIC classes share. A Signal's waiters are queued by wait() and released by fire()
 * under one mutex, so a waiter is either queued before the event or resumed at once after it.
 */
#include "kit/transport/quic/quic_support.hpp"

#include <net/if.h>

namespace velmor::transport::quic {

const char* name(QUICTransportError::Kind kind) {
    switch (kind) {
        case QUICTransportError::Kind::invalidEndpoint: return "invalidEndpoint";
        case QUICTransportError::Kind::listenerFailed: return "listenerFailed";
        case QUICTransportError::Kind::noResponse: return "noResponse";
        case QUICTransportError::Kind::hostCertificateMismatch: return "hostCertificateMismatch";
        case QUICTransportError::Kind::timedOut: return "timedOut";
        case QUICTransportError::Kind::connectionFailed: return "connectionFailed";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

QUICTransportError::QUICTransportError(Kind kind)
    : support::Error(std::string("QUICTransportError.") + name(kind)), kind_(kind) {}

QuicEngineParameters QUICSettings::client() {
    QuicEngineParameters p;  // the shared base: "velmor/1", 30 s idle, 1232 bytes, 4 MiB / 2 MiB credit
    p.initialMaxStreamsBidi = 0;
    p.initialMaxStreamsUni = 0;
    return p;
}

QuicEngineParameters QUICSettings::server() {
    QuicEngineParameters p;
    // The first two bidirectional streams a client opens have the ids 0 and 4, which are the
    // transport's defaults for control and input.
    p.initialMaxStreamsBidi = 2;
    p.initialMaxStreamsUni = 0;
    return p;
}

std::optional<IPAddress> ipAddressOf(const std::optional<asio::ip::udp::endpoint>& endpoint) {
    if (!endpoint) return std::nullopt;
    return addressOf(*endpoint);
}

std::optional<std::uint16_t> portOf(const std::optional<asio::ip::udp::endpoint>& endpoint) {
    if (!endpoint || endpoint->port() == 0) return std::nullopt;
    return endpoint->port();
}

NetworkInterface interfaceOfIndex(unsigned index) {
    char name[IF_NAMESIZE] = {};
    NetworkInterface i;
    i.index = index;
    // For an index the system does not know, the name keeps its default and only the index is
    // filled in.
    if (::if_indextoname(index, name)) i.name = name;
    return i;
}

std::optional<NetworkInterface> linkLocalScope(const std::optional<asio::ip::udp::endpoint>& peer,
                                               const std::optional<asio::ip::udp::endpoint>& local,
                                               const std::vector<NetworkInterface>& pathInterfaces) {
    if (!peer || !peer->address().is_v6() || !peer->address().to_v6().is_link_local()) return std::nullopt;
    if (const auto scope = peer->address().to_v6().scope_id(); scope != 0) return interfaceOfIndex(scope);
    if (local && local->address().is_v6() && local->address().to_v6().is_link_local()) {
        if (const auto scope = local->address().to_v6().scope_id(); scope != 0) return interfaceOfIndex(scope);
    }
    // With several interfaces the choice would be a guess, so the result is empty.
    if (pathInterfaces.size() == 1) return pathInterfaces.front();
    return std::nullopt;
}

void Signal::fire() {
    // Waiters are swapped out under the lock but run after it is released, so one that calls back
    // into this signal does not deadlock. Later calls find fired_ set and return.
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (fired_) return;
        fired_ = true;
        waiters.swap(waiters_);
    }
    for (auto& w : waiters) w();
}

bool Signal::hasFired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

}  // namespace velmor::transport::quic
