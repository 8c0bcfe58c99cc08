/*
 * Runs a BlobReachKeyStore against a save callback that records each blob and reports success or
 * failure as the test chooses. The saved form is one version byte, 0x01, followed by 48-byte
 * records of a 16-byte identifier and a 32-byte key. Changes rewrite the whole blob, so the last
 * recorded save is the full state on disk. The tests check that form, then what stays in memory
 * when a save fails.
 */
#include "kit/reach/reach_key_store.hpp"

#include <gtest/gtest.h>

#include "tests/reach/reach_actor_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::ReachKey;
using velmor::transport::DeviceID;

namespace {

// Identifiers differ in their first byte alone, so that byte decides the order of the records.
DeviceID idStarting(std::uint8_t first) {
    Bytes b(16, 0x11);
    b[0] = first;
    return *DeviceID::fromBytes(b);
}
ReachKey keyOf(std::uint8_t fill) { return *ReachKey::fromBytes(Bytes(32, fill)); }

// A store whose saves are recorded and answered as the test says.
struct StoreRig {
    asio::io_context io;
    std::vector<Bytes> saves;
    bool saveSucceeds = true;
    std::shared_ptr<BlobReachKeyStore> store;

    explicit StoreRig(std::optional<Bytes> saved = std::nullopt) {
        // The callback captures this, so a rig must stay where it was built.
        store = BlobReachKeyStore::make(io.get_executor(), std::move(saved), [this](Bytes blob) -> asio::awaitable<bool> {
            // The blob is recorded before the result is given, so failed saves count in saves too.
            saves.push_back(std::move(blob));
            co_return saveSucceeds;
        });
    }
    ReachKeys all() { return settle(io, store->allKeys()); }
    bool unsaved() { return settle(io, store->hasUnsavedChanges()); }
};

}  // namespace

TEST(BlobReachKeyStore, UnreadableOrEmptySavedBlobsGiveAnEmptyStoreAndWriteNothing) {
    Bytes tooShort(48, 0x01);
    Bytes oddLength(50, 0x01);
    // The length is right for one record (1 + 48); the version byte alone makes it unreadable. The
    // two blobs above have the right version but are one byte short and one byte long.
    Bytes otherVersion(49, 0x00);
    otherVersion[0] = 0x02;
    for (const auto& saved : std::vector<std::optional<Bytes>>{std::nullopt, Bytes{0x01}, Bytes{}, tooShort, oddLength,
                                                                otherVersion}) {
        StoreRig rig(saved);
        EXPECT_TRUE(rig.all().empty());
        EXPECT_TRUE(rig.saves.empty());
        EXPECT_FALSE(rig.unsaved());
    }
}

TEST(BlobReachKeyStore, RecordsAreWrittenInIdentifierByteOrderAndReadBack) {
    StoreRig rig;
    // Stored out of order on purpose. Comparing signed bytes would put 0xff, as -1, before 0x00.
    for (const auto first : {0xff, 0x00, 0x7f}) {
        settle(rig.io, rig.store->store(keyOf(static_cast<std::uint8_t>(first)), idStarting(static_cast<std::uint8_t>(first))));
    }
    ASSERT_EQ(rig.saves.size(), 3u);
    const auto& blob = rig.saves.back();
    ASSERT_EQ(blob.size(), 1u + 3 * 48);
    EXPECT_EQ(blob[0], 0x01);
    EXPECT_EQ(blob[1], 0x00);
    EXPECT_EQ(blob[1 + 48], 0x7f);
    EXPECT_EQ(blob[1 + 96], 0xff);
    EXPECT_EQ(blob[1 + 16], 0x00);        // the first record's key bytes follow its identifier
    EXPECT_EQ(blob[1 + 96 + 47], 0xff);   // the last byte of the last key

    StoreRig reopened(blob);
    EXPECT_EQ(reopened.all(), rig.all());
    EXPECT_EQ(BlobReachKeyStore::encode(BlobReachKeyStore::decode(blob)), blob);
}

TEST(BlobReachKeyStore, ALaterRecordOfTheSameDeviceWins) {
    ReachKeys one{{idStarting(1), keyOf(1)}};
    ReachKeys two{{idStarting(1), keyOf(2)}};
    auto blob = BlobReachKeyStore::encode(one);
    const auto second = BlobReachKeyStore::encode(two);
    // Skips the second blob's version byte, so that its record directly follows the first one.
    blob.insert(blob.end(), second.begin() + 1, second.end());
    EXPECT_EQ(BlobReachKeyStore::decode(blob), two);
}

TEST(BlobReachKeyStore, StoringForADeviceThatHasAKeyKeepsItAndWritesNothing) {
    StoreRig rig;
    settle(rig.io, rig.store->store(keyOf(1), idStarting(1)));
    settle(rig.io, rig.store->store(keyOf(2), idStarting(1)));
    EXPECT_EQ(rig.saves.size(), 1u);
    EXPECT_EQ(settle(rig.io, rig.store->key(idStarting(1))), keyOf(1));
}

TEST(BlobReachKeyStore, AFailedWriteNeverLeavesAnUnsavedNewKeyAndIsRetriedByRetain) {
    StoreRig rig;
    settle(rig.io, rig.store->store(keyOf(1), idStarting(1)));
    settle(rig.io, rig.store->store(keyOf(2), idStarting(2)));
    rig.saveSucceeds = false;

    // A new key that could not be saved is taken back and the caller is told. A removal, below,
    // stands in memory and raises the unsaved flag instead.
    EXPECT_THROW(settle(rig.io, rig.store->store(keyOf(3), idStarting(3))), BlobReachKeyStore::Failure);
    EXPECT_EQ(settle(rig.io, rig.store->key(idStarting(3))), std::nullopt);

    settle(rig.io, rig.store->remove(idStarting(1)));
    EXPECT_EQ(settle(rig.io, rig.store->key(idStarting(1))), std::nullopt);  // removed in memory anyway
    EXPECT_TRUE(rig.unsaved());

    rig.saveSucceeds = true;
    // Counted here because the failed saves above were recorded as well.
    const auto before = rig.saves.size();
    settle(rig.io, rig.store->retain({idStarting(2)}));  // drops nothing, but writes again
    EXPECT_EQ(rig.saves.size(), before + 1);
    EXPECT_FALSE(rig.unsaved());
    EXPECT_EQ(rig.saves.back(), BlobReachKeyStore::encode({{idStarting(2), keyOf(2)}}));

    settle(rig.io, rig.store->retain({idStarting(2)}));  // nothing dropped, nothing unsaved: no write
    EXPECT_EQ(rig.saves.size(), before + 1);
}

TEST(BlobReachKeyStore, RetainingNobodyRemovesEveryKeyAndWritesTheEmptyBlob) {
    StoreRig rig;
    settle(rig.io, rig.store->store(keyOf(1), idStarting(1)));
    settle(rig.io, rig.store->store(keyOf(2), idStarting(2)));
    settle(rig.io, rig.store->retain({}));
    EXPECT_TRUE(rig.all().empty());
    // An emptied store is saved as the version byte alone, not as zero bytes.
    EXPECT_EQ(rig.saves.back(), Bytes{0x01});
}
