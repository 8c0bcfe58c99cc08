// Both ends' handshake cores driven directly: frames and times in, steps out, no loop and no transport.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/transport/session/client_handshake.hpp"
#include "kit/transport/session/host_handshake.hpp"

namespace velmor::transport {
namespace {

using namespace std::chrono_literals;
using protocol::Channel;
using protocol::Message;
using Bytes = std::vector<std::uint8_t>;

// Both ends announce this same set in their hellos, which is why the ready step of the good
// pairing can be compared with it directly.
const protocol::Capabilities coreCaps{protocol::VideoCodecSet::hevc | protocol::VideoCodecSet::h264, 60};

// The dereference relies on 32 bytes being a length that fromBytes accepts. The host
// configuration, the device credentials and the transcripts built in the tests all take this
// value, because a signature verifies only against a transcript with the same fingerprint.
CertificateFingerprint coreFingerprint() { return *CertificateFingerprint::fromBytes(Bytes(32, 0xAB)); }

// A hello frame whose length field claims four gigabytes.
const Bytes oversizedHello{0x01, 0xFF, 0xFF, 0xFF, 0xFF};

// ---- host end ----------------------------------------------------------------------------------------------

struct HostCore {
    // The deadline starts at time zero, so a time passed to expire() reads as time since the
    // start: expire(10s) means ten seconds in.
    HostCore() : core(configuration()) {
        core.open();
        core.startDeadline(0ns);
    }
    static HostConfiguration configuration() { return {"Mac 3.1", coreCaps, coreFingerprint()}; }

    // Feeds one message as control-stream frames; the step its last message asks for.
    std::optional<HostStep> feed(const Message& message, std::uint64_t nowMicros = 0) {
        // The message is encoded and decoded again by the core, so its frame decoder is tested
        // along with handle(). The result is dereferenced below without a test, so feed() is for
        // frames that decode; a refused stream is tested by calling core.decode() directly.
        auto messages = core.decode(message.channel(), message.encodedFrame());
        std::optional<HostStep> step;
        // Each pass overwrites step, so an earlier message's step is lost if several were decoded.
        // It stays empty when nothing was decoded or when the last message asks for nothing.
        for (auto& m : *messages) step = core.handle(std::move(m), nowMicros);
        return step;
    }
    std::optional<HostStep> hello() {
        return feed(Message(protocol::Hello{1, protocol::PeerRole::client, "Pad 2.0", coreCaps}));
    }
    // Claims one device but signs with the key of signer, so two different identities give a proof
    // that must be refused. The nonce is read back from the core, so the response fits this core's
    // own challenge.
    Message authResponse(const ClientIdentity& signer, const DeviceID& claimed) const {
        const auto nonce = core.challengeMessage().as<protocol::AuthChallenge>()->nonce;
        // Before the hello there is no challenge to sign.
        const auto transcript = AuthTranscript::make(1, coreFingerprint(), claimed, nonce);
        const auto id = claimed.bytes();
        return Message(protocol::AuthResponse{Bytes(id.begin(), id.end()),
                                              transcript ? signer.signature(*transcript) : Bytes(64, 0)});
    }
    // A step that looks up a device, carried on to the proof check against `stored`.
    std::optional<HostStep> proven(std::optional<HostStep> step, const ClientIdentity& stored) const {
        const auto* lookUp = step ? std::get_if<HostLookUp>(&*step) : nullptr;
        // Any other step passes through unchanged, so a refusal from an earlier stage still
        // reaches the assertion of the caller.
        if (!lookUp) return step;
        // An empty result of proven() therefore means that the signature matched the stored key,
        // while a refusal comes back as an ordinary step.
        if (auto refusal = core.checkProof(lookUp->device, stored.publicKey(), lookUp->signature)) return *refusal;
        return std::nullopt;
    }

    HostHandshake core;
};

// Gives null both for no step and for a step of another kind, so a test asserts non-null before
// reading through it. The pointer leads into the optional, which must outlive it; a temporary may
// only be compared with null.
template <class T>
const T* as(const std::optional<HostStep>& step) {
    return step ? std::get_if<T>(&*step) : nullptr;
}

TEST(HostHandshakeCore, GoodHandshakeProvesTheChallengeThenRelaysAndAnswersPings) {
    HostCore host;
    const ClientIdentity device;
    ASSERT_NE(as<HostHelloTaken>(host.hello()), nullptr);
    EXPECT_EQ(host.core.state().kind, HostSessionState::Kind::awaitingCredentials);
    EXPECT_EQ(host.core.challengeMessage().as<protocol::AuthChallenge>()->nonce.size(), 32u);

    // The core reads no device store. It hands out the device and the signature, waits in
    // verifying, and leaves the lookup, the proof check and the final authenticate() to its
    // caller, a part the test plays here.
    const auto lookUp = host.feed(host.authResponse(device, device.deviceID()));
    ASSERT_NE(as<HostLookUp>(lookUp), nullptr);
    EXPECT_EQ(as<HostLookUp>(lookUp)->device, device.deviceID());
    EXPECT_EQ(host.core.state().kind, HostSessionState::Kind::verifying);
    EXPECT_EQ(host.proven(lookUp, device), std::nullopt);
    ASSERT_TRUE(host.core.authenticate(device.deviceID()));
    EXPECT_EQ(host.core.state(), HostSessionState::authenticated(device.deviceID()));

    const Message text(protocol::ClipboardText{"a"});
    const auto delivered = host.feed(text);
    ASSERT_NE(as<HostDeliver>(delivered), nullptr);
    EXPECT_EQ(as<HostDeliver>(delivered)->message, text);
    // The pong repeats the ping's 7 and 100 and then carries the time given to handle(), 555, in
    // both of its remaining fields.
    const auto pong = host.feed(Message(protocol::Ping{7, 100}), 555);
    ASSERT_NE(as<HostReply>(pong), nullptr);
    EXPECT_EQ(as<HostReply>(pong)->message, Message(protocol::Pong{7, 100, 555, 555}));
    // Once authenticated the deadline has nothing to refuse.
    EXPECT_EQ(host.core.expire(1h), std::nullopt);
}

struct HostRefusalCase {
    // Becomes the suffix of the test's name, so it must be unique in the suite and made of
    // letters, digits or underscores.
    std::string name;
    // Drives a new core up to the refusal and returns the last step. Checks on the steps before it
    // sit inside the function, since the test body sees just the result.
    std::function<std::optional<HostStep>(HostCore&)> act;
    RejectionReason rejection;
};

class HostHandshakeRefusal : public ::testing::TestWithParam<HostRefusalCase> {};

TEST_P(HostHandshakeRefusal, EndsWithItsRejection) {
    HostCore host;
    const auto step = GetParam().act(host);
    ASSERT_NE(as<HostReject>(step), nullptr);
    EXPECT_EQ(as<HostReject>(step)->reason, GetParam().rejection);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostHandshakeRefusal,
    ::testing::Values(
        HostRefusalCase{"ProofSignedByAnotherKey",
                        [](HostCore& h) {
                            const ClientIdentity device;
                            // The response names device but is signed by other, and the check uses
                            // the stored key of device, so the signature cannot match.
                            const ClientIdentity other;
                            h.hello();
                            return h.proven(h.feed(h.authResponse(other, device.deviceID())), device);
                        },
                        RejectionReason::authenticationRefused(protocol::AuthResult::Status::invalidSignature)},
        HostRefusalCase{"PairRequestSignedByAnotherKey",
                        [](HostCore& h) {
                            const ClientIdentity device;
                            const ClientIdentity other;
                            const Bytes token(16, 4);
                            // The transcript and signature belong to other while the request
                            // presents the key of device. The request brings its own key, so the
                            // refusal comes straight from feed() without a lookup step.
                            const auto transcript = PairingTranscript::make(1, coreFingerprint(), token, other.publicKey());
                            h.hello();
                            return h.feed(Message(protocol::PairRequest{token, device.publicKey(), "Pad",
                                                                        other.signature(*transcript)}));
                        },
                        RejectionReason::pairingRefused(protocol::PairResponse::Status::invalidSignature)},
        HostRefusalCase{"DeadlineReached",
                        [](HostCore& h) {
                            h.hello();
                            // The limit is inclusive: one nanosecond short of ten seconds yields
                            // nothing, and exactly ten seconds rejects.
                            EXPECT_EQ(h.core.expire(10s - 1ns), std::nullopt);
                            return h.core.expire(10s);
                        },
                        RejectionReason(RejectionReason::Kind::handshakeTimeout)},
        HostRefusalCase{"ProofBeforeHello",
                        [](HostCore& h) {
                            const ClientIdentity device;
                            // The step is unexpectedMessage and no lookup, so the order of
                            // messages is judged before the signature matters.
                            return h.feed(h.authResponse(device, device.deviceID()));
                        },
                        RejectionReason(RejectionReason::Kind::unexpectedMessage)},
        HostRefusalCase{"SecondHello",
                        [](HostCore& h) {
                            h.hello();
                            return h.hello();
                        },
                        RejectionReason(RejectionReason::Kind::unexpectedMessage)},
        HostRefusalCase{"ThirdMessageNeedingAuthentication",
                        [](HostCore& h) {
                            h.hello();
                            // Two messages that need authentication are dropped without a step,
                            // and the third ends the handshake. The count runs over the whole
                            // handshake, not per frame.
                            EXPECT_EQ(h.feed(Message(protocol::ClipboardText{"a"})), std::nullopt);
                            EXPECT_EQ(h.feed(Message(protocol::ClipboardText{"b"})), std::nullopt);
                            return h.feed(Message(protocol::ClipboardText{"c"}));
                        },
                        RejectionReason(RejectionReason::Kind::unauthenticatedMessage)},
        HostRefusalCase{"OversizedFrame",
                        [](HostCore& h) -> std::optional<HostStep> {
                            // An empty step makes the assertion in the test body fail, which is
                            // how a decoder that accepts this frame would show up.
                            if (h.core.decode(Channel::control, oversizedHello)) return std::nullopt;
                            // The stream stays refused: later bytes form nothing.
                            EXPECT_EQ(h.core.decode(Channel::control, Message(protocol::Ping{1, 1}).encodedFrame()),
                                      std::nullopt);
                            // A refused decode returns no step of its own, so the caller asks the
                            // core's type for the matching one; the case checks the reason which
                            // that step carries.
                            return HostHandshake::malformed();
                        },
                        RejectionReason(RejectionReason::Kind::malformedFrame)}),
    [](const auto& info) { return info.param.name; });

TEST(HostHandshakeCore, DeadlineWaitsForTheOwnerAndFiresOnce) {
    HostCore host;
    host.hello();
    host.core.setAwaitingOwner(true);
    // The time-out comes due while the owner is being asked and is used up without a refusal. That
    // is why the later call at twenty seconds, with the flag cleared, also yields nothing.
    EXPECT_EQ(host.core.expire(10s), std::nullopt);
    host.core.setAwaitingOwner(false);
    // The time-out is not re-armed.
    EXPECT_EQ(host.core.expire(20s), std::nullopt);
}

// ---- device end --------------------------------------------------------------------------------------------

struct ClientCore {
    // Pairing with a token, or known to the host already.
    explicit ClientCore(bool paired = false) : core(identity, ClientConfiguration("Pad 2.0", coreCaps)) {
        // The flag picks the proof the core will produce: stored credentials lead to an
        // authentication response, a pairing payload to a pair request signed over its token of
        // sixteen bytes of 4.
        core.open(paired ? ClientCredentials::paired(identity.deviceID(), coreFingerprint())
                         : ClientCredentials::pairing(
                               PairingPayload{Bytes(16, 4), coreFingerprint(), "Mac", {IPAddress::v4(0x0A000001)}, 7000},
                               "Pad"));
        core.startDeadline(0ns);
    }
    std::optional<ClientStep> feed(const Message& message) {
        auto messages = core.decode(message.channel(), message.encodedFrame());
        std::optional<ClientStep> step;
        for (auto& m : *messages) step = core.handle(std::move(m), 0);
        return step;
    }
    std::optional<ClientStep> hello() {
        return feed(Message(protocol::Hello{1, protocol::PeerRole::host, "Mac 3.1", coreCaps}));
    }
    // Handed over as a message: a nonce of another length has no frame.
    std::optional<ClientStep> challenge(std::size_t nonceBytes = 32) {
        return core.handle(Message(protocol::AuthChallenge{Bytes(nonceBytes, 9)}), 0);
    }

    // Must stay declared before core: members are built in declaration order, and both the core
    // and its credentials are taken from this identity.
    ClientIdentity identity;
    ClientHandshake core;
};

// Overloads the host version above; the type of the optional picks between them, and the same rule
// on lifetime holds.
template <class T>
const T* as(const std::optional<ClientStep>& step) {
    return step ? std::get_if<T>(&*step) : nullptr;
}

TEST(ClientHandshakeCore, GoodPairingSignsTheRequestAndBecomesReadyOnTheMatchingAnswer) {
    ClientCore device;
    // The host's hello asks nothing of the device. The proof has to wait for the challenge, which
    // supplies the nonce.
    EXPECT_EQ(device.hello(), std::nullopt);
    EXPECT_EQ(device.core.state(), ClientSessionState::awaitingChallenge);
    const auto proof = device.challenge();
    ASSERT_NE(as<ClientProof>(proof), nullptr);
    EXPECT_TRUE(as<ClientProof>(proof)->pairing);
    // The core counts the proof as sent once it has handed it out, although nothing here transmits
    // it.
    EXPECT_TRUE(device.core.hasSentProof());
    const auto* request = as<ClientProof>(proof)->proof.as<protocol::PairRequest>();
    ASSERT_NE(request, nullptr);
    // Rebuilt from what the device was given: version 1, the fingerprint and the token from the
    // payload. A signature over any other value would fail the check below.
    const auto transcript = PairingTranscript::make(1, coreFingerprint(), Bytes(16, 4), device.identity.publicKey());
    EXPECT_TRUE(transcript->isSigned(request->signature));

    // The accepted answer has to name this device's own ID, otherwise the core treats it as a
    // violation, as the case AnswerForAnotherDevice shows.
    const auto id = device.identity.deviceID().bytes();
    const auto ready =
        device.feed(Message(protocol::PairResponse{protocol::PairResponse::Status::accepted, Bytes(id.begin(), id.end())}));
    ASSERT_NE(as<ClientReady>(ready), nullptr);
    EXPECT_EQ(as<ClientReady>(ready)->established.deviceID, device.identity.deviceID());
    EXPECT_EQ(as<ClientReady>(ready)->established.capabilities, coreCaps);
    EXPECT_EQ(device.core.state(), ClientSessionState::ready);
    EXPECT_EQ(device.core.expire(1h), std::nullopt);
}

struct ClientEndingCase {
    std::string name;
    std::function<std::optional<ClientStep>(ClientCore&)> act;
    ClientSessionError::Kind error;
    // Cases start with pairing credentials unless they set this; ShortChallenge does, so it covers
    // the authentication path.
    bool paired = false;
};

class ClientHandshakeEnding : public ::testing::TestWithParam<ClientEndingCase> {};

TEST_P(ClientHandshakeEnding, EndsWithItsError) {
    ClientCore device(GetParam().paired);
    const auto step = GetParam().act(device);
    ASSERT_NE(as<ClientEnd>(step), nullptr);
    EXPECT_EQ(as<ClientEnd>(step)->error.kind(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientHandshakeEnding,
    ::testing::Values(
        ClientEndingCase{"AnswerForAnotherDevice",
                         [](ClientCore& d) {
                             d.hello();
                             d.challenge();
                             // An accepted status alone is not enough: the ID of a newly made
                             // identity turns the answer into a protocol violation.
                             const auto other = ClientIdentity().deviceID().bytes();
                             return d.feed(Message(protocol::PairResponse{protocol::PairResponse::Status::accepted,
                                                                          Bytes(other.begin(), other.end())}));
                         },
                         ClientSessionError::Kind::protocolViolation},
        ClientEndingCase{"ProofRefused",
                         [](ClientCore& d) {
                             d.hello();
                             d.challenge();
                             // The status decides before the ID does: the result is pairingRefused
                             // and not the violation that a foreign ID causes.
                             return d.feed(Message(protocol::PairResponse{protocol::PairResponse::Status::invalidSignature,
                                                                          Bytes(16, 0)}));
                         },
                         ClientSessionError::Kind::pairingRefused},
        ClientEndingCase{"ShortChallenge",
                         [](ClientCore& d) {
                             d.hello();
                             // One byte short of the 32 that the core needs. The failure is
                             // reported as a signing error rather than a protocol violation.
                             return d.challenge(31);
                         },
                         ClientSessionError::Kind::signingFailed, true},
        ClientEndingCase{"DeadlineReached",
                         [](ClientCore& d) {
                             d.hello();
                             // Same inclusive limit as on the host end: nothing at ten seconds
                             // less a nanosecond, a time-out at ten seconds.
                             EXPECT_EQ(d.core.expire(10s - 1ns), std::nullopt);
                             return d.core.expire(10s);
                         },
                         ClientSessionError::Kind::timeout},
        ClientEndingCase{"ChallengeBeforeHello", [](ClientCore& d) { return d.challenge(); },
                         ClientSessionError::Kind::protocolViolation},
        ClientEndingCase{"OversizedFrame",
                         [](ClientCore& d) -> std::optional<ClientStep> {
                             // As on the host end, an accepted frame returns no step and so fails
                             // the test, while a refused one is turned into a step by the core's
                             // type.
                             if (d.core.decode(Channel::control, oversizedHello)) return std::nullopt;
                             return ClientHandshake::violation();
                         },
                         ClientSessionError::Kind::protocolViolation}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::transport
