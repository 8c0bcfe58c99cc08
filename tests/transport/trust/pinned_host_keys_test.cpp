/*
 * Checks that the process-wide map keeps the latest key learned for a fingerprint and calls its
 * observer when a key is new or different, but not when the same key is learned again. The first
 * test relies on the observer having run by the time learn returns; the second writes from four
 * threads with no observer set.
 */
#include "kit/transport/trust/pinned_host_keys.hpp"
#include "kit/transport/core/transport_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmor::transport {
namespace {

// The map is process-wide and never forgets: each run uses fresh fingerprints and removes its observer.
CertificateFingerprint freshFingerprint() { return *CertificateFingerprint::fromBytes(RandomBytes::make(32)); }

// A destructor also runs when a failed ASSERT returns early, so no later test can call a lambda
// whose captured vector is gone.
struct ObserverGuard {
    ~ObserverGuard() { PinnedHostKeys::observe(nullptr); }
};

TEST(PinnedHostKeys, LearnsReplacesAndTellsTheObserverOnlyOfChanges) {
    ObserverGuard guard;
    std::vector<std::pair<CertificateFingerprint, std::vector<std::uint8_t>>> seen;
    PinnedHostKeys::observe([&](const CertificateFingerprint& f, const std::vector<std::uint8_t>& k) {
        // Runs outside the lock: reading the map from here must not deadlock.
        EXPECT_EQ(PinnedHostKeys::key(f), k);
        seen.emplace_back(f, k);
    });
    const auto host = freshFingerprint();
    EXPECT_FALSE(PinnedHostKeys::key(host));
    const ClientIdentity first, second;
    PinnedHostKeys::learn(first.publicKey(), host);
    PinnedHostKeys::learn(first.publicKey(), host);
    EXPECT_EQ(seen.size(), 1u);
    PinnedHostKeys::learn(second.publicKey(), host);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, host);
    EXPECT_EQ(seen[1].second, second.publicKey());
    EXPECT_EQ(PinnedHostKeys::key(host), second.publicKey());
}

TEST(PinnedHostKeys, WithoutObserverAndFromManyThreads) {
    const ClientIdentity key;
    std::vector<CertificateFingerprint> hosts;
    for (int t = 0; t < 4; ++t) hosts.push_back(freshFingerprint());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads start; hosts is shared
        // by reference and must not grow before the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) PinnedHostKeys::learn(key.publicKey(), hosts[t]);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& host : hosts) EXPECT_EQ(PinnedHostKeys::key(host), key.publicKey());
    EXPECT_FALSE(PinnedHostKeys::key(freshFingerprint()));
}

}  // namespace
}  // namespace velmor::transport
