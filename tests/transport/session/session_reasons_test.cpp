/*
 * Pins down how the reason, event and error values that describe the course of a connection
 * behave: their log text, their equality and which kinds can be built without a carried value. A
 * rejection can sit inside a close reason, and either can sit inside a connection event, so the
 * tests build such nests through the static factories. Labels are compared as exact text, so
 * renaming a kind or changing how it is qualified shows up here. The last test fixes the number
 * and name of each listed transport close reason.
 */
#include "kit/transport/session/session_reasons.hpp"
#include "kit/transport/core/transport.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace velmor::transport {
namespace {

using protocol::AuthResult;
using protocol::Disconnect;
using protocol::PairResponse;
using protocol::VersionReject;

TEST(ConnectionEvent, LogLabels) {
    // Sixteen bytes of 0xAB, so a label that printed the identifier in lower-case hex would
    // contain "ab", which none of the expected labels does.
    const auto device = *DeviceID::fromBytes(std::vector<std::uint8_t>(16, 0xAB));
    struct Case {
        ConnectionEvent event;
        const char* label;
    };
    // The event and the reason directly inside it are written bare, while whatever that reason
    // carries has its full type path at each deeper level. So a handshake timeout is just
    // rejected(handshakeTimeout), but the same kind of rejection inside a close reason gains the
    // VelmorKit.RejectionReason prefix.
    const Case cases[] = {
        {ConnectionEvent::connected(*IPAddress::parse("10.0.0.1")), "connected"},
        {ConnectionEvent::connected(*IPAddress::parse("fe80::1")), "connected"},
        {ConnectionEvent::paired(device), "paired"},
        {ConnectionEvent::authenticated(device), "authenticated"},
        {ConnectionEvent::rejected(RejectionReason::Kind::handshakeTimeout), "rejected(handshakeTimeout)"},
        {ConnectionEvent::closed(SessionCloseReason::Kind::revoked), "closed(revoked)"},
        {ConnectionEvent::rejected(RejectionReason::pairingRefused(PairResponse::Status::invalidToken)),
         "rejected(pairingRefused(VelmorKit.PairResponse.Status.invalidToken))"},
        {ConnectionEvent::closed(SessionCloseReason::remoteDisconnect(Disconnect::Reason::hostBusy)),
         "closed(remoteDisconnect(VelmorKit.Disconnect.Reason.hostBusy))"},
        {ConnectionEvent::closed(SessionCloseReason::rejected(RejectionReason::Kind::tooManyPings)),
         "closed(rejected(VelmorKit.RejectionReason.tooManyPings))"},
        {ConnectionEvent::closed(SessionCloseReason::rejected(
             RejectionReason::versionMismatch(VersionReject::Reason::clientTooOld))),
         "closed(rejected(VelmorKit.RejectionReason.versionMismatch(VelmorKit.VersionReject.Reason.clientTooOld)))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.logLabel(), c.label);
        // No address and no device identifier in a label.
        EXPECT_EQ(c.event.logLabel().find("ab"), std::string::npos) << c.label;
        // Only the IPv4 address is searched for; the fe80 case relies on the exact comparison
        // above.
        EXPECT_EQ(c.event.logLabel().find("10.0"), std::string::npos) << c.label;
    }
}

TEST(SessionReasons, EqualityComparesCaseAndValue) {
    // Same kind, different carried status: the kind alone must not decide equality.
    EXPECT_NE(RejectionReason::pairingRefused(PairResponse::Status::invalidToken),
              RejectionReason::pairingRefused(PairResponse::Status::expiredToken));
    EXPECT_EQ(RejectionReason::authenticationRefused(AuthResult::Status::revoked),
              RejectionReason::authenticationRefused(AuthResult::Status::revoked));
    // The reverse case: the same carried reason, but which side closed still tells the two apart.
    EXPECT_NE(SessionCloseReason::localClose(Disconnect::Reason::userRequested),
              SessionCloseReason::remoteDisconnect(Disconnect::Reason::userRequested));
    EXPECT_EQ(SessionCloseReason(SessionCloseReason::Kind::transportEnded),
              SessionCloseReason(SessionCloseReason::Kind::transportEnded));
    const auto device = *DeviceID::fromBytes(std::vector<std::uint8_t>(16, 1));
    // Both events hold the same device, so only their kind can make them differ.
    EXPECT_NE(ConnectionEvent::paired(device), ConnectionEvent::authenticated(device));
    EXPECT_NE(ConnectionEvent::connected(*IPAddress::parse("10.0.0.1")),
              ConnectionEvent::connected(*IPAddress::parse("10.0.0.2")));
    // The factory accepts a bare kind and wraps it, so the accessor gives back a full reason equal
    // to one built by hand.
    EXPECT_EQ(ConnectionEvent::rejected(RejectionReason::Kind::storeFailure).rejection(),
              RejectionReason(RejectionReason::Kind::storeFailure));
}

TEST(SessionReasons, CarryingCasesNeedTheirValue) {
    // A kind that carries a value throws when built from the kind alone, which keeps a reason from
    // existing with its detail absent.
    EXPECT_THROW(RejectionReason(RejectionReason::Kind::pairingRefused), std::invalid_argument);
    EXPECT_THROW(SessionCloseReason(SessionCloseReason::Kind::localClose), std::invalid_argument);
    EXPECT_NO_THROW(RejectionReason(RejectionReason::Kind::tooManyDevices));
}

TEST(SessionError, CarriesTheEncodingError) {
    // The whole protocol error is kept inside the session error, not just its text, so the field
    // name can still be read from it.
    const auto error = SessionError::encodingFailed(protocol::ProtocolError::fieldTooLong("appVersion", 70, 64));
    EXPECT_EQ(error.kind(), SessionError::Kind::encodingFailed);
    ASSERT_TRUE(error.encodingError());
    EXPECT_EQ(error.encodingError()->field(), "appVersion");
    // One number differs, 71 against 70, and that is enough to make the errors unequal.
    EXPECT_NE(error, SessionError::encodingFailed(protocol::ProtocolError::fieldTooLong("appVersion", 71, 64)));
    EXPECT_EQ(SessionError(SessionError::Kind::notReady), SessionError(SessionError::Kind::notReady));
    EXPECT_STREQ(SessionError(SessionError::Kind::transportFailed).what(), "transportFailed");
}

TEST(TransportCloseReason, NamesInFixedOrder) {
    const TransportCloseReason all[] = {TransportCloseReason::normal,
                                        TransportCloseReason::addressRejected,
                                        TransportCloseReason::versionMismatch,
                                        TransportCloseReason::authenticationFailed,
                                        TransportCloseReason::protocolViolation,
                                        TransportCloseReason::revoked,
                                        TransportCloseReason::failure};
    const char* names[] = {"normal",  "addressRejected", "versionMismatch", "authenticationFailed", "protocolViolation",
                           "revoked", "failure"};
    for (int i = 0; i < 7; ++i) {
        // The values must run from 0 to 6 in this order; inserting an enumerator in the middle
        // shifts the later ones and fails here.
        EXPECT_EQ(static_cast<int>(all[i]), i);
        EXPECT_EQ(name(all[i]), names[i]);
    }
    // Seven entries survive only if no two enumerators share a value.
    std::unordered_set<TransportCloseReason> set(std::begin(all), std::end(all));
    EXPECT_EQ(set.size(), 7u);
}

}  // namespace
}  // namespace velmor::transport
