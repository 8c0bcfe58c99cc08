/*
 * Checks the gate that tells a probe its host was reached, the probe that runs a dial around that
 * gate, and the helpers that choose addresses, mark the app version and look up regions. Each
 * probe test passes in its own dial coroutine, which asks the gate, sleeps or returns a report,
 * and then checks which result that ending produces. Those dials sleep on a VirtualClock, so ten
 * minutes cost nothing, while the lookup test runs against real time.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kit/away/remote_connect.hpp"
#include "kit/away/remote_probe.hpp"
#include "tests/away/away_test_support.hpp"

namespace velmor::away {
namespace {

using namespace testing;

transport::wiring::ClientConnectionConfiguration configuration() {
    return transport::wiring::ClientConnectionConfiguration(
        transport::ClientConfiguration("Phone 1.0", protocol::Capabilities{}));
}

TEST(ProbeGateTest, AlwaysRefusesAndRunsTheHook) {
    ProbeGate gate;
    int hooked = 0;
    gate.onAdmit([&] { ++hooked; });
    EXPECT_FALSE(gate.admit());
    EXPECT_FALSE(gate.admit());
    // The hook runs on every admit, not just on the first.
    EXPECT_EQ(hooked, 2);
    EXPECT_TRUE(gate.wasAdmitted());
    int late = 0;
    gate.onAdmit([&] { ++late; });  // already admitted: runs at once
    EXPECT_EQ(late, 1);
}

TEST(RemoteProbeTest, ReachedWhenTheGateWasAskedAndTheDialIsCancelled) {
    asio::io_context context;
    auto clock = std::make_shared<VirtualClock>();
    std::optional<RemoteProbeResult> result;
    bool dialCancelled = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        // The dial has to use the configuration it is handed, because the gate it asks is reached
        // through that.
        result = co_await RemoteProbe::run(configuration(), [&](transport::wiring::ClientConnectionConfiguration c)
                                                                -> asio::awaitable<RemoteReport> {
            // The first attempt reaches the host: the gate refuses it and the rest of the dial is cut short.
            EXPECT_FALSE(c.gate->admit());
            try {
                // Asking the gate must already have cancelled the dial, so this sleep ends by
                // throwing.
                co_await clock->sleep(std::chrono::minutes(10));
            } catch (...) {
                dialCancelled = true;
            }
            // A default report carries the outcome noReply, yet the probe must still say reached:
            // being asked at the gate outweighs what the dial returns.
            co_return RemoteReport{};
        });
    }, asio::detached);
    ASSERT_TRUE(clock->runUntil(context, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, RemoteProbeResult::reached());
    EXPECT_TRUE(dialCancelled);
    // No virtual time passed, so the result came from the gate and not from a timer.
    EXPECT_EQ(clock->elapsed(), 0u);
}

TEST(RemoteProbeTest, ACancelledProbeCancelsItsDialAndReturnsOnceItHasEnded) {
    asio::io_context context;
    auto clock = std::make_shared<VirtualClock>();
    asio::cancellation_signal cancel;
    std::optional<RemoteProbeResult> result;
    bool dialEnded = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        result = co_await RemoteProbe::run(configuration(), [&](transport::wiring::ClientConnectionConfiguration)
                                                                -> asio::awaitable<RemoteReport> {
            try {
                co_await clock->sleep(std::chrono::minutes(10));  // a dial that reaches nothing
            } catch (...) {
            }
            // Placed after the handler, so it is set whether the sleep runs out or is cancelled.
            dialEnded = true;
            co_return RemoteReport{};
        });
        // Runs in the coroutine that awaited the probe, so it sees the state at the moment run
        // returned and catches a probe that leaves its dial behind.
        EXPECT_TRUE(dialEnded) << "the probe returned before its dial had ended";
    }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        // A second coroutine sends the cancellation at 500 ms, far inside the dial's ten minutes.
        co_await clock->sleep(std::chrono::milliseconds(500));
        cancel.emit(asio::cancellation_type::terminal);
    }, asio::detached);
    ASSERT_TRUE(clock->runUntil(context, [&] { return result.has_value(); }));
    EXPECT_EQ(clock->elapsed(), 500u);
    // No sleep is left on the clock, so the dial's timer went away with it.
    EXPECT_EQ(clock->sleeping(), 0u);
}

TEST(RemoteProbeTest, FailedWithTheDialsOutcome) {
    asio::io_context context;
    auto clock = std::make_shared<VirtualClock>();
    std::optional<RemoteProbeResult> result;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        // This dial never asks the gate, so the probe has nothing but the report to go by and
        // passes its outcome on.
        result = co_await RemoteProbe::run(configuration(), [](transport::wiring::ClientConnectionConfiguration)
                                                                -> asio::awaitable<RemoteReport> {
            RemoteReport report;
            report.outcome = RemoteOutcome::of(RemoteOutcome::Kind::noReply);
            co_return report;
        });
    }, asio::detached);
    ASSERT_TRUE(clock->runUntil(context, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, RemoteProbeResult::failed(RemoteOutcome::of(RemoteOutcome::Kind::noReply)));
}

TEST(RemoteConnectTest, PhoneAddressesKeepOnlyUsableOnes) {
    using transport::IPAddress;
    using transport::wiring::InterfaceAddress;
    const auto list = [] {
        std::vector<InterfaceAddress> l;
        const auto add = [&](std::string name, const char* text, bool up = true) {
            l.push_back(InterfaceAddress{std::move(name), up, IPAddress::parse(text), std::nullopt});
        };
        add("lo", "127.0.0.1");
        add("eth0", "169.254.3.3");
        add("eth0", "10.88.0.2");
        add("eth0", "fe80::1");
        add("eth0", "fd00::1");
        add("eth0", "2606:4700::5");
        add("eth0", "10.88.0.2");
        add("wlan0", "192.168.1.7");
        add("down0", "81.2.3.4", false);
        return std::optional(l);
    };
    const auto all = RemoteConnect::phoneAddresses(std::nullopt, list);
    // The survivors keep the order of the list, so the IPv6 address stays between the two IPv4
    // ones.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], address({10, 88, 0, 2}));
    EXPECT_EQ(all[1], globalV6(5));
    EXPECT_EQ(all[2], address({192, 168, 1, 7}));
    // An interface name narrows the same list to that interface; nullopt above took them all.
    const auto wlan = RemoteConnect::phoneAddresses(std::string("wlan0"), list);
    ASSERT_EQ(wlan.size(), 1u);
}

// The mark goes after marks already there, and a version that has it comes back unchanged, so
// applying it twice is harmless.
TEST(RemoteConnectTest, AnnouncesReachOnce) {
    EXPECT_EQ(RemoteConnect::announcingReach("Phone 1.0"), "Phone 1.0 +reach1");
    EXPECT_EQ(RemoteConnect::announcingReach("Phone 1.0 +playing1"), "Phone 1.0 +playing1 +reach1");
    EXPECT_EQ(RemoteConnect::announcingReach("Phone 1.0 +reach1"), "Phone 1.0 +reach1");
}

TEST(RemoteConnectTest, ResolveMeetsTable) {
    reach::VoruServiceSettings settings;
    settings.domain = "voru.test";
    // Stands in for DNS: each label is asked for as label-a and label-b under the domain, and an
    // empty answer means no address.
    const auto resolver = [](const std::string& name) -> std::vector<std::vector<std::uint8_t>> {
        if (name == "one-a.voru.test") return {};
        if (name == "two-a.voru.test") return {{198, 18, 0, 10}};
        if (name == "two-b.voru.test") return {{198, 18, 0, 11}};
        if (name == "three-a.voru.test") return {{198, 18, 0, 12}};
        return {};
    };
    asio::io_context context;
    std::optional<std::vector<VoruRegion>> regions;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        std::vector<std::string> labels{"one", "two", "three"};
        regions = co_await RemoteConnect::resolveMeets(labels, std::chrono::seconds(30), settings, resolver);
    }, asio::detached);
    // Nothing of the limit is left waiting once the answer is in: the loop runs dry well before it.
    context.run_for(std::chrono::seconds(10));
    // run_for returns early when the loop has no work left, and stopped() is true in that case. A
    // timer still waiting for the 30 s limit would leave it false.
    EXPECT_TRUE(context.stopped());
    ASSERT_TRUE(regions);
    // "one" has no -a address and is left out. "three" lacks just its -b address, so it stays with
    // an empty second endpoint.
    ASSERT_EQ(regions->size(), 2u);
    EXPECT_EQ((*regions)[0], (VoruRegion{"two", endpoint({198, 18, 0, 10}, 443), endpoint({198, 18, 0, 11}, 443)}));
    EXPECT_EQ((*regions)[1], (VoruRegion{"three", endpoint({198, 18, 0, 12}, 443), std::nullopt}));

    // Lookups slower than the limit give nothing at all.
    std::atomic<bool> release{false};
    // Blocks its thread until release is set, which happens on the loop after resolveMeets
    // returns. Lookups must therefore run off the loop's thread, or this would never end.
    const auto slow = [&](const std::string& name) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return resolver(name);
    };
    asio::io_context again;
    // Cleared so that the first answer cannot satisfy the checks below.
    regions.reset();
    asio::co_spawn(again, [&]() -> asio::awaitable<void> {
        std::vector<std::string> labels{"two"};
        regions = co_await RemoteConnect::resolveMeets(labels, std::chrono::milliseconds(50), settings, slow);
        // Set after the answer is in, so the lookup was still blocked when the 50 ms limit ended
        // the wait.
        release = true;
    }, asio::detached);
    again.run();
    ASSERT_TRUE(regions);
    // Running out of time gives an empty list rather than an error.
    EXPECT_TRUE(regions->empty());
}

}  // namespace
}  // namespace velmor::away
