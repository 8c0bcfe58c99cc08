/*
 * Fixes the rules that the in-memory store and the list value keep for paired and revoked devices.
 * Adding a device appends it, replacing an entry with the same identifier and clearing its
 * revocation. Removing a paired device records it as revoked, so the order of add and remove
 * decides what is remembered.
 */
#include "kit/transport/trust/paired_device_store.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tests/support/await.hpp"
#include "tests/transport/trust/trust_test_support.hpp"

namespace velmor::transport {
namespace {

using testing::device;
using velmor::testing::await;

std::vector<std::string> names(const std::vector<PairedDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.name);
    return out;
}

TEST(InMemoryPairedDeviceStore, StartsEmpty) {
    InMemoryPairedDeviceStore store;
    EXPECT_TRUE(await(store.allDevices()).empty());
    EXPECT_FALSE(await(store.wasRevoked(device(1, "a").id)));
    EXPECT_FALSE(await(store.device(device(1, "a").id)));
}

TEST(InMemoryPairedDeviceStore, AddReplacesAndMovesToTheEnd) {
    InMemoryPairedDeviceStore store;
    await(store.add(device(1, "iPad")));
    await(store.add(device(2, "Phone")));
    await(store.add(device(3, "Tablet")));
    // The same identifier again: order 1, 2, 3 becomes 2, 3, 1, with no duplicate left at the
    // front.
    await(store.add(device(1, "iPad renamed")));
    const auto all = await(store.allDevices());
    EXPECT_EQ(names(all), (std::vector<std::string>{"Phone", "Tablet", "iPad renamed"}));
    EXPECT_EQ(await(store.device(device(1, "").id))->name, "iPad renamed");
}

TEST(InMemoryPairedDeviceStore, RemoveRecordsRevocationAndAddClearsIt) {
    InMemoryPairedDeviceStore store;
    const auto phone = device(2, "Phone");
    EXPECT_EQ(await(store.remove(phone.id)), DeviceRemoval::notPaired);  // absent: not recorded as revoked
    EXPECT_FALSE(await(store.wasRevoked(phone.id)));

    await(store.add(phone));
    EXPECT_EQ(await(store.remove(phone.id)), DeviceRemoval::removedAndSaved);
    EXPECT_FALSE(await(store.device(phone.id)));
    EXPECT_TRUE(await(store.wasRevoked(phone.id)));
    // A second removal finds nothing to remove, even though the revocation is still on record.
    EXPECT_EQ(await(store.remove(phone.id)), DeviceRemoval::notPaired);

    await(store.add(phone));
    EXPECT_FALSE(await(store.wasRevoked(phone.id)));
    EXPECT_EQ(await(store.device(phone.id)), phone);
}

TEST(PairedDeviceList, IsAPlainValue) {
    PairedDeviceList a, b;
    a.add(device(1, "x"));
    b.add(device(1, "x"));
    EXPECT_EQ(a, b);
    // The copy that lost its device now also holds a revocation, so the two differ in both parts.
    b.remove(device(1, "x").id);
    EXPECT_NE(a, b);
    EXPECT_TRUE(b.revoked().contains(device(1, "x").id));
}

}  // namespace
}  // namespace velmor::transport
