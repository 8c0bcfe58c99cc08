// Typed-code pairing from the typed code to a stored device: the device knocks, the window answers, the
// device pairs over a real host and device session pair on the in-memory transport, and the owner decides.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kit/transport/session/client_session.hpp"
#include "kit/transport/admission/host_authority.hpp"
#include "kit/transport/session/host_session.hpp"
#include "kit/transport/core/in_memory_transport.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"
#include "kit/transport/pairing/typed_pairing_client.hpp"
#include "kit/transport/pairing/typed_pairing_window.hpp"
#include "tests/transport/pairing/typed_pairing_test_support.hpp"

namespace velmor::transport {
namespace {

using namespace pairing_testing;
using namespace std::chrono_literals;
using Ending = TypedPairingWindow::Ending;
using Status = TypedPairingWindow::Status;
using PairStatus = protocol::PairResponse::Status;

const protocol::Capabilities pairingCaps{
    protocol::VideoCodecSet::hevc | protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::severalDevices, 60};
const auto hostAddress = IPAddress::v4(0xC0A80105);  // 192.168.1.5

// Used for both the host's configuration and the window, so the fingerprint a device learns from
// the knock reply is that of the host it then dials.
CertificateFingerprint pairingHostFingerprint() { return *CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 0x2B)); }

// Joins a real token store, authority, device file and window, all reading one ManualTime; the
// front door and the transport are the in-memory parts. SetUp opens the window, dial() adds device
// sessions to it, and tests then answer as the owner or move time.
class TypedPairingEndToEnd : public ::testing::Test {
public:
    // Filled by the coroutine in dial(). Once done is true, either established or error is set;
    // while it is false, the device is still waiting.
    struct Outcome {
        std::optional<ClientEstablished> established;
        std::optional<ClientSessionError> error;
        bool done = false;
    };
    struct Device {
        ClientIdentity identity;
        std::shared_ptr<HostSession> host;
        std::shared_ptr<ClientSession> client;
        std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    };

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmor-typed-XXXXXX").string();
        // mkdtemp writes the chosen letters over the six X's in this very buffer, so pattern has
        // to be mutable and holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        devices = std::make_shared<FilePairedDeviceStore>(folder / "paired-devices.json", seal);
        // This clock begins at one hour instead of zero, and moves with the same elapsed time as
        // the others.
        authority = std::make_shared<HostAuthority>(loop.io.get_executor(), devices, tokens, HostAuthorityLimits{},
                                                    [this] { return support::ContinuousClock::time_point(time.elapsed + 1h); });
        host.sleep = time.sleep();
        host.now = time.wallClock();
        host.monotonicMicros = time.micros();
        // The window's clocks must be set before open() below, which takes the settings. Sharing
        // them with the host means one advance() moves the deadlines of both.
        windowSettings.now = time.wallClock();
        windowSettings.monotonicMicros = time.micros();
        windowSettings.sleep = time.sleep();
        // Matches the version that dial() gives its devices, so an owner's refusal reaches them as
        // declinedByOwner. A version that fails this test would be told pairingNotActive.
        windowSettings.peerTakesDecline = [](const std::string& version) { return version == "Pad 2.0"; };
        socket->macLAN = {endpoint({192, 168, 1, 5})};
        // The reply needs a LAN candidate: credentialsFromCode() takes its addresses from there,
        // and payload() throws on an empty list.
        socket->details->candidates = {{protocol::TypedPairing::MacCandidateOrigin::lan,
                                        protocol::TypedPairing::Endpoint(endpoint({192, 168, 1, 5}, 47'000))}};
        window = loop.run(TypedPairingWindow::open(loop.io.get_executor(), code, tokens, socket, pairingHostFingerprint(),
                                                   "Studio", windowSettings));
    }

    void TearDown() override {
        // The clients leave first and the loop settles, so whatever their leaving does to the
        // window has happened before its ending is read.
        for (auto& d : dialed) loop.spawn(d->client->finish(ClientSessionError(ClientSessionError::Kind::disconnectedLocally)));
        loop.settle();
        if (!window->ending()) {
            if (window->isAskingOwner()) loop.run(window->answer(false));
            loop.run(window->close(Ending::cancelled));
        }
        std::filesystem::remove_all(folder);
    }

    // What the device learns from the typed code: knock, check the reply, build the credentials.
    PairingPayload credentialsFromCode(const protocol::TypedPairingCode& typed) {
        const auto knock = TypedPairingClient::knock(typed, protocol::RouterKind::none, {candidate({192, 168, 1, 20})}, time.wall);
        EXPECT_TRUE(knock);
        const auto reply = only(loop.run(knockReplies(window, knock->datagram)));
        EXPECT_TRUE(reply);
        const auto opened = TypedPairingClient::accept(*reply, *knock, time.wall);
        EXPECT_TRUE(opened);
        // The port is the reply's own field, 47'001 from the recording front door, not the 47'000
        // inside the LAN candidate.
        return TypedPairingClient::payload(*opened, knock->keys, TypedPairingClient::lanAddresses(*opened), opened->fields().port);
    }

    // A device session dials the host with the credentials, through the gate when one is given.
    Device& dial(PairingPayload payload, std::optional<TypedPairingGate> gate = std::nullopt) {
        auto pair = InMemoryTransport::makePair(IPAddress::v4(0xC0A80114), hostAddress);
        auto d = std::make_unique<Device>();
        d->host = HostSession::make(loop.io.get_executor(), pair.host, authority, host);
        // Queued ahead of start(), so that the gate is handed over before the session begins its
        // work.
        if (gate) loop.spawn(d->host->usePairingGate(*gate));
        loop.spawn(d->host->start());
        ClientConfiguration device("Pad 2.0", pairingCaps);
        device.sleep = time.sleep();
        device.monotonicMicros = time.micros();
        d->client = ClientSession::make(loop.io.get_executor(), pair.client, d->identity, device.waitingForOwner());
        // The lambda is a temporary that is gone after this statement while its coroutine lives
        // on. It therefore captures nothing and takes all it needs as parameters by value, which
        // the coroutine frame keeps; captures would dangle.
        loop.spawn([](std::shared_ptr<ClientSession> c, ClientCredentials credentials,
                      std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
            try {
                out->established = co_await c->connect(std::move(credentials));
            } catch (const ClientSessionError& e) {
                out->error = e;
            }
            out->done = true;
        }(d->client, ClientCredentials::pairing(std::move(payload), "Ann's iPad"), d->outcome));
        // Runs the sessions as far as they get without more time or an owner's answer, so a caller
        // can look at the outcome or at isAskingOwner() straight away.
        loop.settle();
        dialed.push_back(std::move(d));
        // Devices are held by pointer, so this reference stays good when a later dial() makes the
        // vector grow.
        return *dialed.back();
    }

    // Takes what is in the stream now without waiting for more; the tests look at the last entry
    // only.
    std::vector<Status> statuses() {
        std::vector<Status> out;
        auto stream = window->status();
        while (auto s = stream.tryNext()) out.push_back(*s);
        return out;
    }

    // Members are destroyed in reverse order, so the loop goes last, after the sessions, window
    // and authority that were given its executor. time has to stand before tokens, whose
    // initialiser takes clocks that point back to it.
    Loop loop;
    ManualTime time;
    std::filesystem::path folder;
    const PairedDeviceFileSeal seal{std::vector<std::uint8_t>(32, 0x7E)};
    std::shared_ptr<PairingTokenStore> tokens = std::make_shared<PairingTokenStore>(300s, time.wallClock(), time.elapsedClock());
    std::shared_ptr<FilePairedDeviceStore> devices;
    std::shared_ptr<HostAuthority> authority;
    std::shared_ptr<RecordingFrontSocket> socket = std::make_shared<RecordingFrontSocket>();
    HostConfiguration host{"Mac 3.1", pairingCaps, pairingHostFingerprint()};
    TypedPairingWindow::Configuration windowSettings;
    const protocol::TypedPairingCode code = protocol::TypedPairingCode::random();
    std::shared_ptr<TypedPairingWindow> window;
    std::vector<std::unique_ptr<Device>> dialed;
};

// On the local network the session makes its own gate from the spent token; from away the front door
// hands it one.
class TypedPairingRoutes : public TypedPairingEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(TypedPairingRoutes, TheRightCodePairsOnceTheOwnerConfirms) {
    {
        const bool fromAway = GetParam();
        // A gate with an admission stands for the internet route, and accepting the device binds
        // that admission at the front door. Without one there is nothing to bind, hence the
        // expected count of 1 or 0 below.
        const auto gate = fromAway ? std::optional(window->gate(PairingAdmissionID{11, 1})) : std::nullopt;
        auto& device = dial(credentialsFromCode(code), gate);
        ASSERT_TRUE(window->isAskingOwner());
        EXPECT_FALSE(device.outcome->done);
        EXPECT_EQ(statuses().back(),
                  Status::awaitingOwner("Ann's iPad", fromAway ? TypedPairingRoute::internet : TypedPairingRoute::localNetwork));

        loop.run(window->answer(true));
        ASSERT_TRUE(device.outcome->done);
        ASSERT_TRUE(device.outcome->established) << device.outcome->error->what();
        EXPECT_EQ(device.outcome->established->deviceID, device.identity.deviceID());
        EXPECT_EQ(window->ending(), Ending::paired);
        EXPECT_EQ(statuses().back(), Status::closed(Ending::paired));
        EXPECT_EQ(socket->bound.size(), fromAway ? 1u : 0u);

        // The pairing is in the sealed devices file.
        FilePairedDeviceStore reopened(folder / "paired-devices.json", seal);
        // A second store reads the file with the same seal, which proves the device is on disk and
        // not just in the first store's memory.
        const auto stored = loop.run(reopened.allDevices());
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].id, device.identity.deviceID());
        EXPECT_EQ(stored[0].name, "Ann's iPad");
    }
}
INSTANTIATE_TEST_SUITE_P(LocalAndAway, TypedPairingRoutes, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "fromAway" : "local"); });

TEST_F(TypedPairingEndToEnd, TheOwnersRefusalReachesTheDevice) {
    auto& device = dial(credentialsFromCode(code));
    loop.run(window->answer(false));
    ASSERT_TRUE(device.outcome->error);
    EXPECT_EQ(*device.outcome->error, ClientSessionError::pairingRefused(PairStatus::declinedByOwner));
    EXPECT_EQ(window->ending(), Ending::refused);
    // A refused device must leave no trace in the store.
    EXPECT_TRUE(loop.run(devices->allDevices()).empty());
}

TEST_F(TypedPairingEndToEnd, TenWrongCodesEndTheWindow) {
    const auto rightCredentials = credentialsFromCode(code);
    for (std::uint64_t i = 0; i < 10; ++i) {
        auto wrong = rightCredentials;
        // XOR with 1 to 10 changes the first byte to another wrong value each round and never
        // gives back the right one.
        wrong.token[0] ^= static_cast<std::uint8_t>(i + 1);
        auto& device = dial(wrong, window->gate(PairingAdmissionID{i, 1}));
        ASSERT_TRUE(device.outcome->error) << i;
        EXPECT_EQ(*device.outcome->error, ClientSessionError::pairingRefused(PairStatus::invalidToken)) << i;
        // Each wrong token counts once, so the round with i = 9 brings the count to 10 and ends
        // the window.
        EXPECT_EQ(window->failures(), static_cast<int>(i + 1));
    }
    EXPECT_EQ(window->ending(), Ending::tooManyWrongCodes);
    EXPECT_EQ(statuses().back(), Status::closed(Ending::tooManyWrongCodes));

    // The code is dead: its token was withdrawn with the window.
    auto& late = dial(rightCredentials);
    ASSERT_TRUE(late.outcome->error);
    // The token is the right one this time, and the answer is pairingNotActive where the wrong
    // ones got invalidToken.
    EXPECT_EQ(*late.outcome->error, ClientSessionError::pairingRefused(PairStatus::pairingNotActive));
}

TEST_F(TypedPairingEndToEnd, AnUnansweredQuestionTimesOutForTheDevice) {
    auto& device = dial(credentialsFromCode(code));
    // The question runs out after 60 s: at 59 s the device still waits, and one second more ends
    // it.
    time.advance(59s);
    loop.settle();
    EXPECT_FALSE(device.outcome->done);
    time.advance(1s);
    loop.settle();
    ASSERT_TRUE(device.outcome->error);
    // Only the kind is compared, so the status sent with a timeout is left open here.
    EXPECT_EQ(device.outcome->error->kind(), ClientSessionError::Kind::pairingRefused);
    EXPECT_EQ(window->ending(), Ending::timedOut);
}

}  // namespace
}  // namespace velmor::transport
