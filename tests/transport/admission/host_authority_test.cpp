#include "kit/transport/admission/host_authority.hpp"

#include <gtest/gtest.h>

#include "tests/transport/session/session_test_support.hpp"

namespace velmor::transport {
namespace {

using namespace std::chrono_literals;
using testing::Loop;
using Registration = HostAuthority::Registration;

// A session that answers eviction as told and records how it was ended.
class FakeSession final : public HostAuthoritySession {
public:
    bool leavesOnEviction = true;
    int evictions = 0;
    int revoked = 0;
    int replaced = 0;
    asio::awaitable<bool> evictIfStillWaiting() override {
        ++evictions;
        co_return leavesOnEviction;
    }
    void pairingRevoked() override { ++revoked; }
    void replacedByAnotherClient() override { ++replaced; }
};

class HostAuthorityTest : public ::testing::Test {
protected:
    std::shared_ptr<HostAuthority> authority() {
        if (!authority_) {
            authority_ = std::make_shared<HostAuthority>(loop.io.get_executor(), store, tokens, limits,
                                                         [this] { return now; });
        }
        return authority_;
    }

    template <class T>
    T run(asio::awaitable<T> body) {
        std::optional<T> out;
        loop.spawn([](asio::awaitable<T> b, std::optional<T>* o) -> asio::awaitable<void> {
            *o = co_await std::move(b);
        }(std::move(body), &out));
        loop.settle();
        EXPECT_TRUE(out);
        return *out;
    }

    bool begin(const std::shared_ptr<FakeSession>& s, const char* address) {
        return run(authority()->beginHandshake(s, *IPAddress::parse(address)));
    }
    Registration registerSession(const std::shared_ptr<FakeSession>& s, DeviceID device, bool shares) {
        return run(authority()->registerSession(s, device, shares));
    }
    DeviceID stored(std::uint64_t n) {
        const DeviceID id{n, n};
        loop.spawn(store->add(PairedDevice{id, "Pad", std::vector<std::uint8_t>(65, 4), {}}));
        loop.settle();
        return id;
    }
    static std::vector<std::shared_ptr<FakeSession>> sessions(int n) {
        std::vector<std::shared_ptr<FakeSession>> out;
        for (int i = 0; i < n; ++i) out.push_back(std::make_shared<FakeSession>());
        return out;
    }

    Loop loop;
    support::ContinuousClock::time_point now{std::chrono::hours(1)};
    std::shared_ptr<InMemoryPairedDeviceStore> store = std::make_shared<InMemoryPairedDeviceStore>();
    std::shared_ptr<PairingTokenStore> tokens = std::make_shared<PairingTokenStore>();
    HostAuthority::Limits limits;

    std::shared_ptr<HostAuthority> authority_;
};

TEST_F(HostAuthorityTest, LimitsAreBoundedOnCreation) {
    limits.maxHandshakes = 0;
    limits.maxHandshakesPerSource = 9;
    limits.maxHandshakesPerPrefix = 0;
    limits.takeOversPerSharedPrefix = 0;
    limits.maxLiveSessions = -2;
    const auto& bounded = authority()->limits();
    EXPECT_EQ(bounded.maxHandshakes, 1);
    EXPECT_EQ(bounded.maxHandshakesPerSource, 1);
    EXPECT_EQ(bounded.maxHandshakesPerPrefix, 1);
    EXPECT_EQ(bounded.takeOversPerSharedPrefix, 1);
    EXPECT_EQ(bounded.maxLiveSessions, 1);
}

TEST_F(HostAuthorityTest, FifthHandshakeFromOneAddressEvictsOnlyAStaleOneOfItsOwn) {
    auto own = sessions(4);
    for (auto& s : own) EXPECT_TRUE(begin(s, "192.0.2.7"));
    auto newcomer = std::make_shared<FakeSession>();
    EXPECT_FALSE(begin(newcomer, "192.0.2.7"));  // all four younger than 0.25 s
    EXPECT_EQ(own[0]->evictions, 0);

    // A handshake that said hello is kept over one that did not.
    now += 250ms;
    run([](std::shared_ptr<HostAuthority> a, HostAuthoritySession* s) -> asio::awaitable<bool> {
        co_await a->handshakeSaidHello(s);
        co_return true;
    }(authority(), own[0].get()));
    EXPECT_TRUE(begin(newcomer, "192.0.2.7"));
    EXPECT_EQ(own[0]->evictions, 0);
    EXPECT_EQ(own[1]->evictions, 1);
    EXPECT_EQ(run(authority()->handshakeCount()), 4);
}

TEST_F(HostAuthorityTest, FullHouseTakeOverIsRationedPerSource) {
    auto held = sessions(8);
    for (int i = 0; i < 8; ++i) {
        const auto address = "192.0.2." + std::to_string(10 + i);
        EXPECT_TRUE(begin(held[static_cast<std::size_t>(i)], address.c_str()));
    }
    now += 1s;
    auto a = std::make_shared<FakeSession>();
    EXPECT_TRUE(begin(a, "198.51.100.1"));  // evicts the oldest of eight equal sources
    EXPECT_EQ(held[0]->evictions, 1);
    // Its handshake ends; the source then holds none, like the first time.
    run([](std::shared_ptr<HostAuthority> auth, HostAuthoritySession* x) -> asio::awaitable<bool> {
        co_await auth->unregister(x);
        co_return true;
    }(authority(), a.get()));
    auto refill = std::make_shared<FakeSession>();
    EXPECT_TRUE(begin(refill, "192.0.2.40"));
    now += 3900ms;
    auto b = std::make_shared<FakeSession>();
    EXPECT_FALSE(begin(b, "198.51.100.1"));  // refused before any candidate is sought
    for (const auto& s : held) EXPECT_LE(s->evictions, 1);
    EXPECT_EQ(held[1]->evictions, 0);
    now += 100ms;
    EXPECT_TRUE(begin(b, "198.51.100.1"));
    EXPECT_EQ(held[1]->evictions, 1);
}

TEST_F(HostAuthorityTest, HandshakeThatRefusesEvictionBecomesProtected) {
    limits.maxHandshakesPerSource = 2;
    auto held = sessions(2);
    held[0]->leavesOnEviction = false;  // already verifying
    EXPECT_TRUE(begin(held[0], "192.0.2.7"));
    EXPECT_TRUE(begin(held[1], "192.0.2.7"));
    now += 1s;
    auto newcomer = std::make_shared<FakeSession>();
    EXPECT_TRUE(begin(newcomer, "192.0.2.7"));
    EXPECT_EQ(held[0]->evictions, 1);
    EXPECT_EQ(held[1]->evictions, 1);
    auto another = std::make_shared<FakeSession>();
    now += 1s;
    EXPECT_TRUE(begin(another, "192.0.2.7"));
    EXPECT_EQ(held[0]->evictions, 1);  // protected: never asked again
}

TEST_F(HostAuthorityTest, RecentSignInGetsASparePlaceOncePerCooldown) {
    const auto device = stored(1);
    auto first = std::make_shared<FakeSession>();
    EXPECT_TRUE(begin(first, "192.0.2.7"));
    EXPECT_EQ(registerSession(first, device, true), Registration::admitted);

    auto held = sessions(8);
    for (int i = 0; i < 8; ++i) {
        const auto address = "198.51.100." + std::to_string(10 + i);
        EXPECT_TRUE(begin(held[static_cast<std::size_t>(i)], address.c_str()));
    }
    now += 29min;
    auto back = std::make_shared<FakeSession>();
    EXPECT_TRUE(begin(back, "192.0.2.7"));
    for (const auto& s : held) EXPECT_EQ(s->evictions, 0);
    auto again = std::make_shared<FakeSession>();
    now += 2s;
    // No spare place so soon; a take-over is all that is left.
    EXPECT_TRUE(begin(again, "192.0.2.7"));
    EXPECT_EQ(held[0]->evictions, 1);
}

TEST_F(HostAuthorityTest, LiveSessionsShareReplaceAndRefuse) {
    const auto a = stored(1), b = stored(2), c = stored(3), d = stored(4), solo = stored(5);
    auto s = sessions(6);
    EXPECT_EQ(registerSession(s[0], a, true), Registration::admitted);
    EXPECT_EQ(registerSession(s[1], b, true), Registration::admitted);
    EXPECT_EQ(registerSession(s[2], c, true), Registration::admitted);
    EXPECT_FALSE(run(authority()->hasRoom(d, true)));
    EXPECT_EQ(registerSession(s[3], d, true), Registration::tooManyDevices);
    // A second session of a live device replaces the older one.
    EXPECT_EQ(registerSession(s[4], a, true), Registration::admitted);
    EXPECT_EQ(s[0]->replaced, 1);
    EXPECT_TRUE(run(authority()->hasReplaced(s[0].get(), a)));
    EXPECT_FALSE(run(authority()->hasReplaced(s[4].get(), a)));
    // A device that does not share is refused while sharing devices of others are live.
    EXPECT_FALSE(run(authority()->hasRoom(solo, false)));
    EXPECT_EQ(registerSession(s[5], solo, false), Registration::tooManyDevices);
    EXPECT_EQ(run(authority()->liveCount()), 3);
}

TEST_F(HostAuthorityTest, SharingDeviceReplacesASoloOne) {
    const auto solo = stored(1), sharing = stored(2);
    auto s = sessions(2);
    EXPECT_EQ(registerSession(s[0], solo, false), Registration::admitted);
    EXPECT_TRUE(run(authority()->hasRoom(sharing, true)));
    EXPECT_EQ(registerSession(s[1], sharing, true), Registration::admitted);
    EXPECT_EQ(s[0]->replaced, 1);
    EXPECT_EQ(run(authority()->liveCount()), 1);
}

TEST_F(HostAuthorityTest, UnpairedDeviceIsNotRegistered) {
    auto s = std::make_shared<FakeSession>();
    EXPECT_EQ(registerSession(s, DeviceID{9, 9}, true), Registration::notPaired);
    EXPECT_EQ(run(authority()->liveCount()), 0);
}

TEST_F(HostAuthorityTest, RevokeEndsTheDevicesSessionsAndPassesOnTheStoresAnswer) {
    const auto device = stored(1);
    auto s = sessions(2);
    EXPECT_EQ(registerSession(s[0], device, true), Registration::admitted);
    EXPECT_EQ(run(authority()->revoke(device)), DeviceRemoval::removedAndSaved);
    EXPECT_EQ(s[0]->revoked, 1);
    EXPECT_FALSE(run(authority()->hasAdmittedSession(device)));
    EXPECT_EQ(run(authority()->revoke(DeviceID{7, 7})), DeviceRemoval::notPaired);
    EXPECT_EQ(s[1]->revoked, 0);
}

TEST_F(HostAuthorityTest, UnregisterForgetsPendingAndLiveSessions) {
    const auto device = stored(1);
    auto s = sessions(2);
    EXPECT_TRUE(begin(s[0], "192.0.2.7"));
    EXPECT_EQ(registerSession(s[1], device, true), Registration::admitted);
    EXPECT_EQ(run(authority()->handshakeCount()), 1);
    for (const auto& session : s) {
        run([](std::shared_ptr<HostAuthority> a, HostAuthoritySession* x) -> asio::awaitable<bool> {
            co_await a->unregister(x);
            co_return true;
        }(authority(), session.get()));
    }
    EXPECT_EQ(run(authority()->handshakeCount()), 0);
    EXPECT_EQ(run(authority()->liveCount()), 0);
}

// Two sources that reconnect every millisecond, each new handshake pushing out a stale one of its own
// address or /64, must not keep a genuine device out: it gets a place within one eviction age of its first
// try and keeps it while its own handshake runs.
TEST_F(HostAuthorityTest, SelfEvictingFloodDoesNotLockOutAGenuineDevice) {
    struct Case {
        const char* name;
        const char* attackers[2];
        const char* device;
    };
    const Case cases[] = {
        {"two IPv4 addresses", {"192.0.2.7", "192.0.2.8"}, "198.51.100.9"},
        {"one unique-local /64", {"fd12:3456:789a:1::a", "fd12:3456:789a:1::b"}, "fd12:3456:789a:1::c"},
        {"one link-local /64", {"fe80::a", "fe80::b"}, "fe80::c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto auth = std::make_shared<HostAuthority>(loop.io.get_executor(), store, tokens, limits,
                                                    [this] { return now; });
        auto begins = [&](const std::shared_ptr<FakeSession>& s, const char* address) {
            return run(auth->beginHandshake(s, *IPAddress::parse(address)));
        };
        // Attackers' sessions leave when evicted; the authority forgets them then.
        auto flood = [&] {
            for (const char* address : c.attackers) begins(std::make_shared<FakeSession>(), address);
            now += 1ms;
        };
        for (int ms = 0; ms < 400; ++ms) flood();  // well past any eviction age: a steady flood

        auto device = std::make_shared<FakeSession>();
        const auto firstTry = now;
        bool admitted = false;
        // Each millisecond the attackers move first, so a place that just turned stale is theirs again
        // before the device asks.
        while (!admitted && now - firstTry <= limits.minEvictionAge) {
            for (const char* address : c.attackers) begins(std::make_shared<FakeSession>(), address);
            admitted = begins(device, c.device);
            now += 1ms;
        }
        ASSERT_TRUE(admitted) << "still out after " << (now - firstTry) / 1ms << " ms";
        run([](std::shared_ptr<HostAuthority> a, HostAuthoritySession* s) -> asio::awaitable<bool> {
            co_await a->handshakeSaidHello(s);
            co_return true;
        }(auth, device.get()));
        // Its own handshake (half a second here) runs while the flood goes on; it is never asked to leave.
        for (int ms = 0; ms < 500; ++ms) flood();
        EXPECT_EQ(device->evictions, 0);
        EXPECT_LE(run(auth->handshakeCount()), limits.maxHandshakes);
    }
}

// A handshake asked to leave that refuses, but ends and unregisters while it is being asked, leaves no
// entry behind: the authority only protects a candidate that is still handshaking.
TEST_F(HostAuthorityTest, RefusedEvictionOfASessionThatEndedMeanwhileLeavesNoEntry) {
    class EndsWhileAsked final : public HostAuthoritySession {
    public:
        std::shared_ptr<HostAuthority> authority;
        asio::awaitable<bool> evictIfStillWaiting() override {
            co_await authority->unregister(this);
            co_return false;
        }
        void pairingRevoked() override {}
        void replacedByAnotherClient() override {}
    };
    limits.maxHandshakesPerSource = 1;
    auto victim = std::make_shared<EndsWhileAsked>();
    victim->authority = authority();
    EXPECT_TRUE(run(authority()->beginHandshake(victim, *IPAddress::parse("192.0.2.7"))));
    now += 1s;
    auto newcomer = std::make_shared<FakeSession>();
    EXPECT_TRUE(begin(newcomer, "192.0.2.7"));  // the place came free when the victim ended
    EXPECT_EQ(run(authority()->handshakeCount()), 1);
    run([](std::shared_ptr<HostAuthority> a, HostAuthoritySession* s) -> asio::awaitable<bool> {
        co_await a->unregister(s);
        co_return true;
    }(authority(), newcomer.get()));
    EXPECT_EQ(run(authority()->handshakeCount()), 0);
}

// IPv6 sources: a private (unique-local or link-local) /64 shares six places among its addresses and
// evicts only within itself; a public /64 is one source; Tailscale's range is never grouped.
TEST_F(HostAuthorityTest, IPv6SourcesShareByPrefixAsTheirKindSays) {
    struct Case {
        const char* what;
        std::vector<std::string> firsts;  // admitted, in order
        std::string next;                 // refused while the firsts are young
        bool nextRefused;
    };
    const Case cases[] = {
        {"a private /64 holds six addresses",
         {"fd00:1:2:3::1", "fd00:1:2:3::2", "fd00:1:2:3::3", "fd00:1:2:3::4", "fd00:1:2:3::5", "fd00:1:2:3::6"},
         "fd00:1:2:3::7",
         true},
        {"a link-local /64 too",
         {"fe80::1", "fe80::2", "fe80::3", "fe80::4", "fe80::5", "fe80::6"},
         "fe80::7",
         true},
        {"a public /64 is one source of four",
         {"2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:2::c", "2001:db8:1:2::d"},
         "2001:db8:1:2::e",
         true},
        {"Tailscale addresses are each their own source",
         {"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2", "fd7a:115c:a1e0::3", "fd7a:115c:a1e0::4",
          "fd7a:115c:a1e0::5", "fd7a:115c:a1e0::6"},
         "fd7a:115c:a1e0::7",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        authority_.reset();
        for (const auto& address : c.firsts) EXPECT_TRUE(begin(std::make_shared<FakeSession>(), address.c_str()));
        EXPECT_EQ(begin(std::make_shared<FakeSession>(), c.next.c_str()), !c.nextRefused);
    }
}

TEST_F(HostAuthorityTest, AFullPrivatePrefixEvictsOnlyWithinItself) {
    auto outsider = std::make_shared<FakeSession>();
    EXPECT_TRUE(begin(outsider, "192.0.2.7"));  // the oldest handshake of all
    now += 1s;
    auto inside = sessions(6);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(begin(inside[i], ("fd00:1:2:3::" + std::to_string(i + 1)).c_str()));
    // Another private /64 is not held back by the full one.
    EXPECT_TRUE(begin(std::make_shared<FakeSession>(), "fd00:1:2:4::1"));

    now += 250ms;
    auto newcomer = std::make_shared<FakeSession>();
    EXPECT_TRUE(begin(newcomer, "fd00:1:2:3::99"));
    EXPECT_EQ(outsider->evictions, 0);
    int evictedInside = 0;
    for (const auto& s : inside) evictedInside += s->evictions;
    EXPECT_EQ(evictedInside, 1);
    EXPECT_EQ(run(authority()->handshakeCount()), 8);
}

}  // namespace
}  // namespace velmor::transport
