// The host server's answers to velmorctl: which device an unpair names, the status made from the server's
// state, and the pairing failures.

#include "kit/hostsupport/host_server_control.hpp"

#include <gtest/gtest.h>

#include "kit/transport/core/identity.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::hostsupport {
namespace {

using namespace std::chrono_literals;
using transport::DeviceID;
using transport::InMemoryPairedDeviceStore;
using transport::PairedDevice;
using transport::PairedDeviceStore;
using transport::PairingTokenStore;
using transport::wiring::HostServer;
using transport::wiring::testing::Runner;
using Code = HostControlFailure::Code;

// Turns 32 hex digits into 16 bytes, two digits at a time, so "cafe" starts with 0xca, 0xfe. The
// result is dereferenced unchecked and stoi throws on other characters, so pass complete
// identifiers.
DeviceID idFrom(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < 32; i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return *DeviceID::fromBytes(bytes);
}

// The time is given in whole seconds since 1970, which lets the tests compare it directly with the
// seconds in the answers.
PairedDevice device(const std::string& hex, std::string name, std::int64_t pairedAt = 1'700'000'000) {
    return PairedDevice{idFrom(hex), std::move(name), std::vector<std::uint8_t>(65, 4),
                        std::chrono::system_clock::time_point(std::chrono::seconds(pairedAt))};
}

// A store in which another path removes the device named next between reading the list and revoking.
class RacingStore final : public PairedDeviceStore {
  public:
    asio::awaitable<std::vector<PairedDevice>> allDevices() override {
        // The list is taken before the removal, so the caller still sees a device that is already
        // gone.
        auto all = co_await inner.allDevices();
        // The exchange clears the request before the removal runs, so it happens once. Going to
        // the inner store directly keeps failsToSave out of it.
        if (removeAfterRead) co_await inner.remove(*std::exchange(removeAfterRead, std::nullopt));
        co_return all;
    }
    asio::awaitable<void> add(PairedDevice d) override { co_await inner.add(std::move(d)); }
    asio::awaitable<transport::DeviceRemoval> remove(DeviceID id) override {
        const auto removal = co_await inner.remove(id);
        // The device has really left the inner store; just the answer changes. A removal that
        // found nothing passes through as it is, since there was no change to save.
        if (failsToSave && transport::wasRemoved(removal)) co_return transport::DeviceRemoval::removedNotSaved;
        co_return removal;
    }
    asio::awaitable<std::optional<PairedDevice>> device(DeviceID id) override { co_return co_await inner.device(id); }
    asio::awaitable<bool> wasRevoked(DeviceID id) override { co_return co_await inner.wasRevoked(id); }

    InMemoryPairedDeviceStore inner;
    std::optional<DeviceID> removeAfterRead;
    bool failsToSave = false;
};

const std::string cafeID = "cafe0000000000000000000000000001";
// This identifier and the next share their first seven digits, "beef111", and part at the eighth.
// The prefix cases depend on that.
const std::string beefID = "beef1111000000000000000000000002";
const std::string beef2ID = "beef1112000000000000000000000003";

// Builds a server over the racing store and puts the control in front of it. No test here starts
// listening, which is why the status shows no port and pairing is refused.
class HostServerControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        transport::wiring::HostConnectionConfiguration connection(transport::wiring::testing::hostConfiguration());
        HostServer::Configuration c("Desk", connection);
        // A fixed interface list keeps the reported addresses independent of the machine running
        // the test.
        c.interfaces = [] {
            return std::optional(std::vector<transport::wiring::InterfaceAddress>{
                {"eth0", true, transport::IPAddress::parse("192.168.1.20"), std::nullopt}});
        };
        server = HostServer::make(runner.io.get_executor(), c, store, std::make_shared<PairingTokenStore>());
        control = std::make_shared<HostServerControl>(server);
    }
    // Waits for the stop while the runner and the store still exist, as members are destroyed
    // after TearDown.
    void TearDown() override { runner.await(server->stop()); }

    // Writes straight to the store, without any pairing exchange.
    void pair(std::initializer_list<PairedDevice> devices) {
        for (const auto& d : devices) runner.await(store->add(d));
    }
    // Goes through allDevices, so calling it while removeAfterRead is set would use up the
    // arranged removal.
    std::vector<std::string> pairedIDs() {
        std::vector<std::string> out;
        for (const auto& d : runner.await(store->allDevices())) out.push_back(d.id.description());
        return out;
    }

    // Declared first so that it is destroyed last: the server runs on its executor.
    Runner runner;
    std::shared_ptr<RacingStore> store = std::make_shared<RacingStore>();
    std::shared_ptr<HostServer> server;
    std::shared_ptr<HostServerControl> control;
};

// Each row checks the answer and the store together, so an unpair that names the right device but
// removes a different number of them still fails.
TEST_F(HostServerControlTest, UnpairRemovesOnlyTheOneDeviceMeant) {
    struct Case {
        const char* what;
        std::vector<PairedDevice> devices;
        std::string query;
        std::variant<std::string, Code> outcome;  // the removed identifier, or the failure
    };
    // A complete identifier wins outright, even over another device's equal name. Below that, a
    // prefix of at least four digits and a name rank the same, so "cafe" matching one device's
    // prefix and another's name is ambiguous. Letter case is ignored, also for "Ä", but spaces
    // count.
    const std::vector<Case> cases = {
        {"3 characters never match a prefix", {device(cafeID, "Pad")}, "caf", Code::deviceNotFound},
        {"4 characters match a prefix", {device(cafeID, "Pad")}, "cafe", cafeID},
        {"upper case identifier", {device(cafeID, "Pad")}, "CAFE0000000000000000000000000001", cafeID},
        {"full identifier before another device's name", {device(cafeID, "Pad"), device(beefID, cafeID)}, cafeID, cafeID},
        {"prefix of one and name of another", {device(cafeID, "Pad"), device(beefID, "cafe")}, "cafe", Code::ambiguousDevice},
        {"prefix shared by two", {device(beefID, "A"), device(beef2ID, "B")}, "beef111", Code::ambiguousDevice},
        {"one more digit tells them apart", {device(beefID, "A"), device(beef2ID, "B")}, "beef1112", beef2ID},
        {"names differing in case", {device(cafeID, "Pad"), device(beefID, "PAD")}, "pAd", Code::ambiguousDevice},
        {"name in another case", {device(cafeID, "Ärger Pad")}, "äRGER PAD", cafeID},
        {"trailing space does not match", {device(cafeID, "Pad ")}, "Pad", Code::deviceNotFound},
        {"trailing space matches itself", {device(cafeID, "Pad ")}, "Pad ", cafeID},
        {"nothing paired", {}, "Pad", Code::deviceNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one store, so the devices left by the previous row go first. pairedIDs
        // returns its own list, which makes removing during the loop harmless.
        for (const auto& id : pairedIDs()) runner.await(store->remove(idFrom(id)));
        for (const auto& d : c.devices) runner.await(store->add(d));
        const auto result = runner.await(control->controlUnpair(c.query));
        // get_if gives null when the row holds a failure code, which selects the other branch.
        if (const auto* removed = std::get_if<std::string>(&c.outcome)) {
            ASSERT_TRUE(std::holds_alternative<HostControlDevice>(result));
            const auto& answer = std::get<HostControlDevice>(result);
            EXPECT_EQ(answer.id, *removed);
            EXPECT_EQ(answer.pairedAt, 1'700'000'000);
            EXPECT_EQ(pairedIDs().size(), c.devices.size() - 1);
        } else {
            ASSERT_TRUE(std::holds_alternative<HostControlFailure>(result));
            EXPECT_EQ(std::get<HostControlFailure>(result).code, std::get<Code>(c.outcome));
            // A failed unpair must leave the store as it was, above all when several devices
            // matched.
            EXPECT_EQ(pairedIDs().size(), c.devices.size());
        }
    }
}

TEST_F(HostServerControlTest, UnpairFailureTexts) {
    pair({device(cafeID, "Pad"), device(beefID, "pad")});
    EXPECT_EQ(std::get<HostControlFailure>(runner.await(control->controlUnpair("Phone"))),
              HostControlFailure(Code::deviceNotFound, "No paired device matches that name or identifier."));
    // "PAD" equals both "Pad" and "pad" once case is ignored, so neither may be picked.
    EXPECT_EQ(std::get<HostControlFailure>(runner.await(control->controlUnpair("PAD"))),
              HostControlFailure(Code::ambiguousDevice,
                                 "More than one paired device matches. Use the identifier from velmorctl status."));
    // The removal holds for this run but could not be written: the owner hears so, not "unpaired".
    store->failsToSave = true;
    const auto notSaved = std::get<HostControlFailure>(runner.await(control->controlUnpair(beefID)));
    EXPECT_EQ(notSaved.code, Code::internalError);
    EXPECT_EQ(notSaved.message,
              "pad is unpaired and disconnected for now, but the change could not be saved in the data folder: when "
              "Velmor restarts, pad will be paired again. Make the data folder writable; Velmor saves the change "
              "with its next save.");
    // The device is gone from the running list although saving failed, which matches the "for now"
    // in the message.
    EXPECT_EQ(pairedIDs(), std::vector<std::string>{cafeID});
    store->failsToSave = false;
    // Another path removes the device between the look-up and the revoke.
    store->removeAfterRead = idFrom(cafeID);
    // The look-up still finds the device in the list it read, then the revoke finds nothing. The
    // answer has its own text, because the query did match a device.
    EXPECT_EQ(std::get<HostControlFailure>(runner.await(control->controlUnpair(cafeID))),
              HostControlFailure(Code::deviceNotFound, "That device is no longer paired."));
}

TEST_F(HostServerControlTest, StatusListsOldestPairingFirst) {
    // Added newest first, so the expected order cannot come from insertion alone. The other two
    // share a time, and beefID must come before beef2ID.
    pair({device(cafeID, "Newest", 1'700'000'300), device(beefID, "", 1'700'000'100), device(beef2ID, "Same", 1'700'000'100)});
    const auto status = runner.await(control->controlStatus());
    EXPECT_EQ(status.hostName, "Desk");
    EXPECT_EQ(status.port, std::nullopt);
    EXPECT_EQ(status.addresses, std::vector<std::string>{"192.168.1.20"});
    EXPECT_FALSE(status.isPairingActive);
    EXPECT_FALSE(status.connected);
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(status.paired.size(), 3u);
    // An empty name is passed on unchanged, and the address is absent because the device is not
    // connected.
    EXPECT_EQ(status.paired[0], (HostControlDevice{beefID, "", 1'700'000'100, std::nullopt}));
    EXPECT_EQ(status.paired[1].id, beef2ID);
    EXPECT_EQ(status.paired[2].id, cafeID);
    // The control was built from the server alone, so these optional parts have no source and must
    // stay absent, not filled with defaults.
    EXPECT_FALSE(status.keyStorage || status.sound || status.reach || status.iCloudRecord);
}

TEST_F(HostServerControlTest, PairBeforeListeningIsNotListening) {
    // If a pairing were returned, std::get below would throw and the test would fail.
    const auto result = runner.await(control->controlPair());
    EXPECT_EQ(std::get<HostControlFailure>(result),
              HostControlFailure(Code::notListening, "Velmor is running but not accepting connections."));
}

// The fraction is cut, not rounded or floored: -1500 ms gives -1, where flooring would give -2,
// and 1999 ms gives 1, where rounding would give 2.
TEST(HostServerControlDescribeTest, DropsTheFractionTowardZero) {
    auto d = device(cafeID, "Pad");
    d.pairedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1500));
    EXPECT_EQ(HostServerControl::describe(d).pairedAt, -1);
    d.pairedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1999));
    EXPECT_EQ(HostServerControl::describe(d).pairedAt, 1);
}

}  // namespace
}  // namespace velmor::hostsupport
