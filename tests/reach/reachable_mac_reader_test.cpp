#include "kit/reach/reachable_mac_reader.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/p256.hpp"
#include "tests/reach/reach_actor_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::P256SigningKey;
using velmor::protocol::ReachableMacHighWater;
using velmor::protocol::ReachableMacPayload;
using velmor::protocol::ReachableMacRecord;
using velmor::protocol::ReachableMacRejection;
using velmor::transport::CertificateFingerprint;

namespace {

constexpr std::uint64_t now = 1'800'000'000;

// A record source holding whatever the test puts in it, counting fetches.
struct Shelf final : ReachableMacSource {
    std::map<std::string, ReachableMacFields> records;
    int fetches = 0;
    asio::awaitable<std::optional<ReachableMacFields>> fetch(std::string recordName) override {
        ++fetches;
        const auto found = records.find(recordName);
        if (found == records.end()) co_return std::nullopt;
        co_return found->second;
    }
};

struct ReaderTest : ::testing::Test {
    asio::io_context io;
    P256SigningKey key = P256SigningKey::generate();
    CertificateFingerprint fingerprint = *CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 0x3C));
    std::string recordName = ReachableMacRecord::recordName(fingerprint.bytes());
    std::shared_ptr<Shelf> shelf = std::make_shared<Shelf>();
    std::shared_ptr<InMemoryReachableMacMarkStore> marks = std::make_shared<InMemoryReachableMacMarkStore>();
    std::uint64_t clock = now;
    std::shared_ptr<ReachableMacReader> reader = ReachableMacReader::make(io.get_executor(), shelf, marks, [this] { return clock; });

    ReachableMacPayload payload(std::uint64_t writtenAt = now - 60, std::uint64_t sequence = 50,
                                std::uint64_t span = ReachableMacPayload::validity) const {
        ReachableMacPayload p;
        p.fingerprint = fingerprint.bytes();
        p.name = "Workshop";
        p.sequence = sequence;
        p.writtenAt = writtenAt;
        p.validUntil = writtenAt + span;
        p.isReachOn = true;
        p.port = 47860;
        p.voruRegions = {"eu1"};
        return p;
    }
    ReachableMacFields signedBy(const P256SigningKey& signer, const ReachableMacPayload& p) const {
        const auto bytes = p.encoded();
        const auto signature = ReachableMacRecord::sign(bytes, signer.x963Representation());
        return {bytes, std::vector<std::uint8_t>(signature.begin(), signature.end())};
    }
    void put(const ReachableMacFields& fields) { shelf->records.insert_or_assign(recordName, fields); }
    void put(const ReachableMacPayload& p) { put(signedBy(key, p)); }
    std::vector<std::uint8_t> publicKey() const { return {key.publicKeyX963().begin(), key.publicKeyX963().end()}; }
    std::optional<velmor::protocol::ReachableMacHint> read() { return settle(io, reader->hint(fingerprint, publicKey())); }
    ReachableMacReader::Rejections rejections() { return settle(io, reader->rejections()); }
};

TEST_F(ReaderTest, EachRejectionIsCountedByItsReasonAndLeavesTheMark) {
    const ReachableMacHighWater kept{60, now - 100, now - 200};
    auto otherMac = payload();
    otherMac.fingerprint[0] ^= 1;
    auto tooLong = signedBy(key, payload());
    tooLong.payload.resize(ReachableMacPayload::maxBytes + 1);
    struct Case {
        const char* name;
        ReachableMacFields fields;
        std::optional<ReachableMacRejection> rejection;
    };
    const std::vector<Case> cases{
        {"over 512 bytes", tooLong, ReachableMacRejection::malformed},
        {"not a payload", {std::vector<std::uint8_t>(40, 7), std::vector<std::uint8_t>(64, 1)}, ReachableMacRejection::malformed},
        {"signed by another key", signedBy(P256SigningKey::generate(), payload(now - 60, 70)), ReachableMacRejection::badSignature},
        {"another computer's", signedBy(key, [&] { auto p = otherMac; p.sequence = 70; return p; }()), ReachableMacRejection::wrongMac},
        {"valid for 3,600 s", signedBy(key, payload(now - 60, 70, 3600)), std::nullopt},
        {"valid for 3,601 s", signedBy(key, payload(now - 60, 71, 3601)), ReachableMacRejection::badValidity},
        {"written 300 s ahead", signedBy(key, payload(now + 300, 72)), std::nullopt},
        {"written 301 s ahead", signedBy(key, payload(now + 301, 73)), ReachableMacRejection::fromTheFuture},
        {"written a day and a second ago", signedBy(key, payload(now - 86'401, 74)), ReachableMacRejection::tooOld},
        {"below the mark", signedBy(key, payload(now - 60, 59)), ReachableMacRejection::olderSequence},
    };
    ReachableMacReader::Rejections expected;
    for (const auto& c : cases) {
        marks->setMark(kept, recordName);
        put(c.fields);
        const auto hint = read();
        EXPECT_EQ(hint.has_value(), !c.rejection) << c.name;
        if (c.rejection) {
            ++expected[*c.rejection];
            EXPECT_EQ(marks->mark(recordName), kept) << c.name;
        }
        EXPECT_EQ(rejections(), expected) << c.name;
    }
}

TEST_F(ReaderTest, WithoutAKeyOrARecordNothingIsCounted) {
    put(payload());
    EXPECT_FALSE(settle(io, reader->hint(fingerprint, std::nullopt)));
    EXPECT_EQ(shelf->fetches, 0);
    shelf->records.clear();
    EXPECT_FALSE(read());
    EXPECT_EQ(shelf->fetches, 1);
    EXPECT_TRUE(rejections().empty());
    EXPECT_EQ(marks->mark(recordName), std::nullopt);
}

TEST_F(ReaderTest, TheMarkKeepsItsFirstAcceptanceAndLastsADayPastItsRecord) {
    put(payload(now - 60, 50));
    const auto first = read();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isStale);
    EXPECT_EQ(marks->mark(recordName), (ReachableMacHighWater{50, now, now - 60}));

    // The same record an hour later: accepted, stale, and the mark keeps its first acceptance time.
    clock = now + 3600;
    const auto again = read();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isStale);
    EXPECT_EQ(marks->mark(recordName), (ReachableMacHighWater{50, now, now - 60}));

    // An older record (written before the marked one) is refused for as long as it could pass as fresh.
    put(payload(now - 120, 49));
    EXPECT_FALSE(read());
    EXPECT_EQ(rejections()[ReachableMacRejection::olderSequence], 1);

    // A mark from before write times were kept counts a day from its acceptance.
    marks->setMark(ReachableMacHighWater{60, now + 3600 - 86'401, std::nullopt}, recordName);
    put(payload(now + 3000, 55));
    EXPECT_TRUE(read());
}

TEST_F(ReaderTest, AMarkAcceptedOnASlowClockStillHoldsOffAnOlderRecord) {
    // The device's clock is 250 s behind the computer's: the newer record (sequence 60) is accepted at
    // the device's `now`, written 250 s "ahead".
    put(payload(now + 250, 60));
    ASSERT_TRUE(read());
    // A day and 100 s later by the device's clock the mark is more than a day old by its acceptance
    // time, yet the older record (written just before the marked one, still under a day old) is refused.
    clock = now + 86'400 + 100;
    put(payload(now + 200, 59));
    EXPECT_FALSE(read());
    EXPECT_EQ(rejections()[ReachableMacRejection::olderSequence], 1);
    // Once the marked record is a day and 300 s old the mark is gone, and so is every older record.
    clock = now + 250 + 86'400 + 301;
    EXPECT_FALSE(read());
    EXPECT_EQ(rejections()[ReachableMacRejection::tooOld], 1);
}

TEST_F(ReaderTest, ForgettingDropsTheMarkSoAnOlderRecordIsTakenAgain) {
    put(payload(now - 60, 50));
    ASSERT_TRUE(read());
    put(payload(now - 120, 49));
    EXPECT_FALSE(read());
    settle(io, reader->forget(fingerprint));
    EXPECT_EQ(marks->mark(recordName), std::nullopt);
    const auto hint = read();
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->payload.sequence, 49u);
}

}  // namespace
