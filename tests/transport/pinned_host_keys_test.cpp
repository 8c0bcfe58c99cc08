/*
 * Exercises a process-wide map from certificate fingerprint to host public key. One test takes a
 * single fingerprint through a first key, the same key again and a different key, with an observer
 * recording each call. The other has four threads learn at once with no observer set, then reads
 * the results back after joining them.
 */
#include "kit/transport/pinned_host_keys.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmor::transport {
namespace {

// The map is process-wide: each test uses fingerprints of its own and removes its observer.
CertificateFingerprint fingerprint(std::uint8_t tag) {
    return *CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, tag));
}

// Clears the observer on every way out, including an early return from a failed ASSERT, because
// the lambda refers to locals of the test.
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
    const auto host = fingerprint(0xA1);
    EXPECT_FALSE(PinnedHostKeys::key(host));
    const ClientIdentity first, second;
    PinnedHostKeys::learn(first.publicKey(), host);
    // Learning an unchanged key is silent, so the count stays at one.
    PinnedHostKeys::learn(first.publicKey(), host);
    EXPECT_EQ(seen.size(), 1u);
    PinnedHostKeys::learn(second.publicKey(), host);
    // Stops here on a wrong count, since seen[1] is read next.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, host);
    EXPECT_EQ(seen[1].second, second.publicKey());
    EXPECT_EQ(PinnedHostKeys::key(host), second.publicKey());
}

TEST(PinnedHostKeys, WithoutObserverAndFromManyThreads) {
    const ClientIdentity key;
    std::vector<std::thread> threads;
    for (std::uint8_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) PinnedHostKeys::learn(key.publicKey(), fingerprint(0xB0 + t));
        });
    }
    for (auto& t : threads) t.join();
    for (std::uint8_t t = 0; t < 4; ++t) EXPECT_EQ(PinnedHostKeys::key(fingerprint(0xB0 + t)), key.publicKey());
    // The threads use tags 0xB0 to 0xB3, so 0xBF stays unknown.
    EXPECT_FALSE(PinnedHostKeys::key(fingerprint(0xBF)));
}

}  // namespace
}  // namespace velmor::transport
