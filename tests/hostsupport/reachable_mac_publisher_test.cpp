// The reachable-Mac publisher over an in-memory record store, with hand-moved clocks.

#include "kit/hostsupport/reachable_mac_publisher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/hostsupport/in_memory_reachable_mac_store.hpp"
#include "kit/protocol/reachable_mac_record.hpp"

namespace velmor::hostsupport {
namespace {

using namespace std::chrono_literals;
using reach::ReachableMacCloudStatus;
using Operation = InMemoryReachableMacStore::Operation;
using Call = InMemoryReachableMacStore::Call;
using PublishedKind = ReachableMacPublisher::Published::Kind;

// Made on first use and kept for the whole test process, so separately built publishers share one
// key, one fingerprint and therefore one record name.
const transport::quic::HostIdentity& identity() {
    static const auto made = HostIdentityGenerator::make(hostCommonName);
    return made;
}

// Sixteen bytes that differ only in the last one: v6(1) is 2001::1. Tests compare byte 15 to tell
// which address was published.
std::vector<std::uint8_t> v6(std::uint8_t last) {
    std::vector<std::uint8_t> bytes(16, 0);
    bytes[0] = 0x20;
    bytes[1] = 0x01;
    bytes[15] = last;
    return bytes;
}

// The baseline that makes a publisher write: reach is on and a device is paired. Tests change one
// field of it at a time, and checks such as port 47860 or name "Studio" rely on these values.
ReachableMacInputs onInputs() {
    ReachableMacInputs inputs;
    inputs.isReachOn = true;
    inputs.hasPairedDevices = true;
    inputs.name = "Studio";
    inputs.port = 47860;
    inputs.ipv6Addresses = {v6(1)};
    inputs.reflectedIPv4 = protocol::ReachableMacPayload::ReflectedIPv4{{198, 51, 100, 7}, 47860};
    inputs.routerKind = 2;
    inputs.voruRegions = {"eu1"};
    return inputs;
}

ReachableMacInputs offInputs() {
    auto inputs = onInputs();
    inputs.isReachOn = false;
    return inputs;
}

// Holds what outlives a publisher: the store, both clocks, the saved sequence and the
// clear-pending flag. Building a second publisher in the same test therefore acts like a restart
// of the host. The clocks stand still unless a test moves them.
class PublisherTest : public ::testing::Test {
  protected:
    asio::io_context io;
    std::shared_ptr<InMemoryReachableMacStore> store = std::make_shared<InMemoryReachableMacStore>();
    std::uint64_t wallMillis = 1'800'000'000'000;
    std::chrono::nanoseconds elapsed = 1000s;
    std::optional<std::uint64_t> sequence;
    bool clearPending = false;

    // The callbacks capture the fixture and read its fields at each call, so a test can move a
    // clock or look at a saved value after the publisher is built.
    std::unique_ptr<ReachableMacPublisher> make(bool isNewIdentity = false) {
        ReachableMacPublisher::Surroundings s;
        s.wallMillis = [this] { return wallMillis; };
        s.elapsed = [this] { return elapsed; };
        s.loadSequence = [this] { return sequence; };
        s.saveSequence = [this](std::uint64_t value) { sequence = value; };
        s.loadClearPending = [this] { return clearPending; };
        s.saveClearPending = [this](bool value) { clearPending = value; };
        return std::make_unique<ReachableMacPublisher>(io.get_executor(), identity(), isNewIdentity, store,
                                                       s);
    }

    // Runs the loop until the coroutine has ended and no work is left. An exception from the work
    // is rethrown in the completion handler, leaves io.run() and so fails the calling test.
    template <class T>
    T run(asio::awaitable<T> work) {
        std::optional<T> result;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            result = std::move(value);
        });
        // A run that ends for lack of work leaves the io_context stopped, and a further run()
        // would return at once. Restarting lets one test drive several coroutines in turn.
        io.restart();
        io.run();
        return *result;
    }
    void run(asio::awaitable<void> work) {
        bool done = false;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done = true;
        });
        io.restart();
        io.run();
        // ASSERT returns only from this helper; the test that called it goes on.
        ASSERT_TRUE(done);
    }
    void update(ReachableMacPublisher& publisher, ReachableMacInputs inputs, bool force = false) {
        run(publisher.update(std::move(inputs), force));
    }
    // Reads and empties the log, so each expectation covers just the calls since the previous
    // take. Some tests call it only to discard the calls of their setup.
    std::vector<Call> takeCalls() {
        auto calls = store->calls();
        store->clearCalls();
        return calls;
    }
    // The stored record as a device checks it.
    protocol::ReachableMacPayload checkedRecord(const ReachableMacPublisher& publisher) {
        const auto records = store->records();
        const auto found = records.find(publisher.recordName());
        EXPECT_NE(found, records.end());
        // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned,
        // so this return keeps the end iterator from being dereferenced.
        if (found == records.end()) return {};
        const auto& key = identity().privateKey();
        // The key's bytes must begin with the 65-byte public part, as that prefix is what the
        // signature is checked against.
        const std::span<const std::uint8_t> publicKey(key.data(), 65);
        const auto outcome = protocol::ReachableMacCheck::verify(
            found->second.payload, found->second.signature, publisher.recordName(),
            identity().fingerprint().bytes(), publicKey, std::nullopt, wallMillis / 1000);
        EXPECT_TRUE(std::holds_alternative<protocol::ReachableMacHint>(outcome));
        if (!std::holds_alternative<protocol::ReachableMacHint>(outcome)) return {};
        return std::get<protocol::ReachableMacHint>(outcome).payload;
    }
};

TEST_F(PublisherTest, AFreshPublisherWritesOneSignedRecordThatADeviceAccepts) {
    const auto publisher = make();
    update(*publisher, onInputs());
    // The account status is asked before the save, so one publication shows up as two calls.
    EXPECT_EQ(takeCalls(),
              (std::vector<Call>{{Operation::status, ""}, {Operation::save, publisher->recordName()}}));
    EXPECT_EQ(publisher->controlStatus(), HostICloudRecordStatus::written);
    EXPECT_EQ(publisher->writes(), 1u);
    EXPECT_EQ(publisher->recordName(),
              protocol::ReachableMacRecord::recordName(identity().fingerprint().bytes()));

    const auto payload = checkedRecord(*publisher);
    EXPECT_EQ(payload.name, "Studio");
    EXPECT_EQ(payload.port, 47860);
    EXPECT_TRUE(payload.isReachOn);
    // The sequence is in milliseconds, the two times in seconds: wall time 1,800,000,000,000 gives
    // writtenAt 1,800,000,000 and validUntil 1,800,002,700.
    EXPECT_EQ(payload.sequence, wallMillis);
    EXPECT_EQ(payload.writtenAt, wallMillis / 1000);
    EXPECT_EQ(payload.validUntil, wallMillis / 1000 + 2700);
    EXPECT_EQ(payload.reflectedIPv4, onInputs().reflectedIPv4);
    EXPECT_EQ(payload.routerKind, 2);
    EXPECT_EQ(payload.voruRegions, std::vector<std::string>{"eu1"});
    ASSERT_EQ(payload.ipv6Addresses.size(), 1u);
    EXPECT_EQ(payload.ipv6Addresses[0][15], 1);
    EXPECT_EQ(sequence, wallMillis);
}

TEST_F(PublisherTest, UnchangedInputsRestUntilTheRecordIsHalfAnHourOld) {
    const auto publisher = make();
    update(*publisher, onInputs());
    takeCalls();
    // The record was written at elapsed 1000 s. At 2799 s it is 1799 s old and rests; one second
    // later it is 1800 s old and is written again, 900 s before its 2700 s validity ends.
    elapsed += 1799s;
    wallMillis += 1'799'000;
    update(*publisher, onInputs());
    EXPECT_TRUE(takeCalls().empty());

    elapsed += 1s;
    wallMillis += 1000;
    // Copied before the update, because saveSequence overwrites the fixture's value during it.
    const auto first = *sequence;
    update(*publisher, onInputs());
    EXPECT_EQ(takeCalls(),
              (std::vector<Call>{{Operation::status, ""}, {Operation::save, publisher->recordName()}}));
    EXPECT_GT(*sequence, first);
    EXPECT_EQ(checkedRecord(*publisher).sequence, *sequence);
}

TEST_F(PublisherTest, EachPublishedFieldChangeRewrites) {
    const std::vector<std::function<void(ReachableMacInputs&)>> changes = {
        [](auto& i) { i.name = "Den"; },
        [](auto& i) { i.port = 50000; },
        [](auto& i) { i.ipv6Addresses.push_back(v6(2)); },
        [](auto& i) { i.reflectedIPv4.reset(); },
        [](auto& i) { i.routerKind = 3; },
        [](auto& i) { i.voruRegions = {"us1"}; },
    };
    // A new publisher each round starts its write count at 0, while the store and the saved
    // sequence carry over. No clock moves, so the second write can only come from the changed
    // field.
    for (std::size_t index = 0; index < changes.size(); ++index) {
        // Adds the index to a failure message, which tells which entry of the list did not cause a
        // rewrite.
        SCOPED_TRACE(index);
        const auto publisher = make();
        update(*publisher, onInputs());
        takeCalls();
        auto changed = onInputs();
        changes[index](changed);
        update(*publisher, changed);
        EXPECT_EQ(takeCalls().size(), 2u);
        EXPECT_EQ(publisher->writes(), 2u);
    }
}

TEST_F(PublisherTest, InputsTurningOffDeleteOnceAndThenRest) {
    const auto publisher = make();
    update(*publisher, onInputs());
    takeCalls();
    update(*publisher, offInputs());
    EXPECT_EQ(takeCalls(), (std::vector<Call>{{Operation::status, ""},
                                              {Operation::deleteRecord, publisher->recordName()}}));
    EXPECT_EQ(publisher->controlStatus(), HostICloudRecordStatus::deleted);
    EXPECT_EQ(publisher->deletes(), 1u);
    EXPECT_TRUE(store->records().empty());

    // Reach is on here but no device is paired, which must count as off just like offInputs().
    auto unpaired = onInputs();
    unpaired.hasPairedDevices = false;
    // An hour is well past the 1800 s after which a written record is renewed; a deleted one has
    // no such renewal, so neither update calls the store.
    elapsed += 3600s;
    update(*publisher, offInputs());
    update(*publisher, unpaired);
    EXPECT_TRUE(takeCalls().empty());
    update(*publisher, onInputs());
    EXPECT_EQ(publisher->writes(), 2u);
}

TEST_F(PublisherTest, ASignedOutAccountIsShownAndAskedAgainOnlyAfterAMinute) {
    store->setStatus(ReachableMacCloudStatus::noAccount);
    const auto publisher = make();
    EXPECT_EQ(publisher->controlStatus(), HostICloudRecordStatus::waiting);
    update(*publisher, onInputs());
    EXPECT_EQ(publisher->controlStatus(), HostICloudRecordStatus::signedOut);
    // The answer depends on the inputs passed as well as on the account: with reach off, a
    // signed-out account is not worth showing.
    EXPECT_TRUE(publisher->showsRecordStoreOff(onInputs()));
    EXPECT_FALSE(publisher->showsRecordStoreOff(offInputs()));
    EXPECT_EQ(takeCalls().size(), 1u);

    // The first ask was at 1000 s, so at 1059 s the one-minute wait still holds. The forced ask
    // goes through anyway, and at 1119 s, 60 s after it, an ordinary update asks again.
    elapsed += 59s;
    update(*publisher, onInputs());
    EXPECT_TRUE(takeCalls().empty());
    update(*publisher, onInputs(), true);  // forced: asks at once
    EXPECT_EQ(takeCalls().size(), 1u);
    elapsed += 60s;
    update(*publisher, onInputs());
    EXPECT_EQ(takeCalls().size(), 1u);

    // Signing back in ends the wait at the next account check.
    store->setStatus(ReachableMacCloudStatus::available);
    // Only 1 s has passed since the last ask, so without the account check the next unforced
    // update would still be waiting.
    elapsed += 1s;
    EXPECT_EQ(run(publisher->checkAccount()), ReachableMacCloudStatus::available);
    update(*publisher, onInputs());
    EXPECT_EQ(publisher->controlStatus(), HostICloudRecordStatus::written);
}

TEST_F(PublisherTest, AnUnavailableStoreReadsAsUnavailable) {
    store->setStatus(ReachableMacCloudStatus::unavailable);
    const auto publisher = make();
    update(*publisher, onInputs());
    EXPECT_EQ(publisher->controlStatus(), HostICloudRecordStatus::unavailable);
    // Only a signed-out account shows the store as off; an unavailable one does not, even with
    // reach on.
    EXPECT_FALSE(publisher->showsRecordStoreOff(onInputs()));
}

TEST_F(PublisherTest, ANewIdentityWithReachOffClearsEverythingWithOneCall) {
    store->setRecord("OLD", {{1}, {2}});
    const auto publisher = make(true);
    // The flag is saved while the publisher is being built, before any store call, so a quit
    // before the first update cannot lose it.
    EXPECT_TRUE(clearPending);
    update(*publisher, offInputs());
    // Deleting all records covers the publisher's own one too, so no separate deleteRecord follows
    // and the delete count is 1.
    EXPECT_EQ(takeCalls(), (std::vector<Call>{{Operation::status, ""}, {Operation::deleteAllRecords, ""}}));
    EXPECT_EQ(publisher->snapshot().published.kind, PublishedKind::deleted);
    EXPECT_EQ(publisher->deletes(), 1u);
    EXPECT_FALSE(clearPending);
    EXPECT_TRUE(store->records().empty());
}

TEST_F(PublisherTest, ANewIdentityWithReachOnClearsThenWrites) {
    store->setRecord("OLD", {{1}, {2}});
    const auto publisher = make(true);
    update(*publisher, onInputs());
    // One status answer serves both steps. The clearing has to come before the save, or it would
    // remove the record just written.
    EXPECT_EQ(takeCalls(), (std::vector<Call>{{Operation::status, ""},
                                              {Operation::deleteAllRecords, ""},
                                              {Operation::save, publisher->recordName()}}));
    EXPECT_EQ(store->records().size(), 1u);
    EXPECT_EQ(publisher->writes(), 1u);
}

TEST_F(PublisherTest, ClearingEarlierRecordsOutlivesAQuitBeforeItSucceeded) {
    // The co_return makes this lambda a coroutine even though one path throws, so the exception
    // surfaces when the store awaits the hook. The other operations pass.
    store->setBeforeCall([](Operation operation) -> asio::awaitable<void> {
        if (operation == Operation::deleteAllRecords) throw std::runtime_error("refused");
        co_return;
    });
    {
        const auto first = make(true);
        update(*first, onInputs());
        EXPECT_TRUE(first->snapshot().clearsEarlierRecords);
        // With elapsed at 1000 s, the failed clearing may be tried again from 1060 s.
        EXPECT_EQ(first->snapshot().retryAfter, elapsed + 60s);
    }
    EXPECT_TRUE(clearPending);
    store->setBeforeCall({});
    store->setRecord("OLD", {{1}, {2}});
    takeCalls();

    // The next run's identity is no longer new, yet the clearing still comes first.
    const auto next = make(false);
    // The elapsed clock has not moved since the failure, yet this publisher calls the store at
    // once: the 60 s wait ended with the first publisher, and only the pending flag was kept.
    update(*next, onInputs());
    EXPECT_EQ(takeCalls(), (std::vector<Call>{{Operation::status, ""},
                                              {Operation::deleteAllRecords, ""},
                                              {Operation::save, next->recordName()}}));
    EXPECT_FALSE(clearPending);
    EXPECT_FALSE(store->records().contains("OLD"));
}

TEST_F(PublisherTest, AWallClockSetBackStillRaisesTheSequenceByOne) {
    const auto publisher = make();
    update(*publisher, onInputs());
    const auto first = *sequence;
    // One hour back gives 1,799,996,400,000, below the saved 1,800,000,000,000, so the next
    // sequence is 1,800,000,000,001. The update is forced because unchanged inputs would otherwise
    // rest.
    wallMillis -= 3'600'000;
    update(*publisher, onInputs(), true);
    EXPECT_EQ(*sequence, first + 1);
}

TEST_F(PublisherTest, OnlyTheFirstFourWholeIPv6AddressesAndRegionsArePublished) {
    auto inputs = onInputs();
    // The 4-byte entry is skipped without using up a place: v6(1) to v6(4) are published in order
    // and v6(5) is cut off.
    inputs.ipv6Addresses = {v6(1), {10, 0, 0, 1}, v6(2), v6(3), v6(4), v6(5)};
    inputs.voruRegions = {"a", "b", "c", "d", "e"};
    inputs.routerKind = 9;
    // Outer spaces, a control character and the invisible left-to-right mark must all go. The \x01
    // escape ends at "S" only because that is no hex digit; a name starting with A to F would be
    // swallowed into it.
    inputs.name = "  \x01Studio\u200e  ";
    const auto publisher = make();
    update(*publisher, inputs);
    const auto payload = checkedRecord(*publisher);
    ASSERT_EQ(payload.ipv6Addresses.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(payload.ipv6Addresses[i][15], i + 1);
    EXPECT_EQ(payload.voruRegions, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(payload.routerKind, 3);
    EXPECT_EQ(payload.name, "Studio");
}

TEST_F(PublisherTest, AFailedSaveUsesUpItsSequenceAndWaitsAMinute) {
    store->setBeforeCall([](Operation operation) -> asio::awaitable<void> {
        if (operation == Operation::save) throw std::runtime_error("disk full");
        co_return;
    });
    const auto publisher = make();
    update(*publisher, onInputs());
    // The sequence is saved before the store is asked to save, so a number that may have reached
    // the store is not used twice.
    EXPECT_EQ(sequence, wallMillis);
    EXPECT_EQ(publisher->controlStatus(), HostICloudRecordStatus::waiting);
    EXPECT_EQ(publisher->writes(), 0u);
    takeCalls();
    elapsed += 30s;
    update(*publisher, onInputs());
    EXPECT_TRUE(takeCalls().empty());

    store->setBeforeCall({});
    // Together with the earlier 30 s this makes the full minute. The wall clock stayed put, so the
    // retry takes the used sequence plus one, 1,800,000,000,001.
    elapsed += 30s;
    update(*publisher, onInputs());
    EXPECT_EQ(publisher->writes(), 1u);
    EXPECT_EQ(checkedRecord(*publisher).sequence, wallMillis + 1);
}

TEST_F(PublisherTest, AnUpdateWhileAnotherRunsIsDropped) {
    // This timer does not expire by itself, so the first save stays suspended until hold.cancel().
    // The redirected error keeps the cancellation from being thrown, and the save then goes on as
    // normal.
    asio::steady_timer hold(io, asio::steady_timer::time_point::max());
    store->setBeforeCall([&hold](Operation operation) -> asio::awaitable<void> {
        if (operation != Operation::save) co_return;
        std::error_code ignored;
        co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    });
    const auto publisher = make();
    bool firstDone = false;
    bool secondDone = false;
    asio::co_spawn(io, publisher->update(onInputs(), false), [&](std::exception_ptr) { firstDone = true; });
    // poll() runs what is ready without waiting, which leaves the first update parked inside its
    // save; run() would block on the timer.
    io.poll();
    auto other = onInputs();
    other.port = 1;
    asio::co_spawn(io, publisher->update(other, true), [&](std::exception_ptr) { secondDone = true; });
    io.poll();
    // Even a forced update returns without touching the store while another is in progress; it is
    // not queued, so port 1 is never published.
    EXPECT_TRUE(secondDone);
    EXPECT_FALSE(firstDone);
    hold.cancel();
    io.restart();
    io.run();
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(store->calls().size(), 2u);  // the first update's status and save only
    EXPECT_EQ(publisher->snapshot().published.inputs.port, 47860);
}

TEST_F(PublisherTest, AStoreThatThrowsForItsStatusCountsAsUnavailableAndFreesThePublisher) {
    store->setBeforeCall([](Operation operation) -> asio::awaitable<void> {
        if (operation == Operation::status) throw std::runtime_error("no answer");
        co_return;
    });
    const auto publisher = make();
    update(*publisher, onInputs());
    EXPECT_EQ(publisher->controlStatus(), HostICloudRecordStatus::unavailable);
    store->setBeforeCall({});
    // Forcing skips the wait after the failure. The write also shows that the failed update no
    // longer counts as running, or this one would have been dropped.
    update(*publisher, onInputs(), true);
    EXPECT_EQ(publisher->controlStatus(), HostICloudRecordStatus::written);
}

}  // namespace
}  // namespace velmor::hostsupport
