/*
 * Tests the table that passes one incoming datagram on to several listeners. Each listener sets a
 * handler and a set of endpoints; setting endpoints or removing a listener returns the union of
 * what remains. Delivery does not filter by the sender's address.
 */
#include "kit/reach/voru_listeners.hpp"

#include <gtest/gtest.h>

#include "tests/reach/reach_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;

TEST(VoruListeners, EveryListenerHearsEachDatagramAndTheUnionFollowsTheTable) {
    VoruListeners table;
    std::vector<std::string> heard;
    table.setHandler(VoruListeners::Listener::devices(),
                     [&](std::span<const std::uint8_t>, const ReachEndpoint&) { heard.push_back("devices"); });
    table.setHandler(VoruListeners::Listener::pairing(0),
                     [&](std::span<const std::uint8_t>, const ReachEndpoint&) { heard.push_back("pairing"); });
    const auto a = globalV4(1, 443), b = globalV4(2, 443), c = globalV4(3, 443);
    table.setEndpoints(VoruListeners::Listener::devices(), {a, b});
    // Both listeners name b, and the union holds it once: {a, b} with {b, c} gives {a, b, c}.
    EXPECT_EQ(table.setEndpoints(VoruListeners::Listener::pairing(0), {b, c}), (VoruListeners::Endpoints{a, b, c}));

    const Bytes datagram{1, 2, 3};
    // Only devices listed a, yet both handlers are called. The names are sorted next, so the order
    // of the calls is left open.
    table.deliver(datagram, a);
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"devices", "pairing"}));

    // b stays in the union because pairing still lists it.
    EXPECT_EQ(table.remove(VoruListeners::Listener::devices()), (VoruListeners::Endpoints{b, c}));
    heard.clear();
    table.deliver(datagram, b);
    EXPECT_EQ(heard, (std::vector<std::string>{"pairing"}));
    EXPECT_EQ(table.remove(VoruListeners::Listener::pairing(0)), VoruListeners::Endpoints{});
    table.deliver(datagram, b);  // nobody listens: dropped
    EXPECT_EQ(heard.size(), 1u);
}

TEST(VoruListeners, AHandlerMayChangeTheTableWhileItIsCalled) {
    VoruListeners table;
    int calls = 0;
    // The handler removes its own entry while it runs, so deliver must keep the function alive
    // until it returns. The second datagram finds no handler and the count stays at 1.
    table.setHandler(VoruListeners::Listener::pairing(3), [&](std::span<const std::uint8_t>, const ReachEndpoint&) {
        ++calls;
        table.remove(VoruListeners::Listener::pairing(3));
    });
    table.deliver(Bytes{1}, globalV4(1, 443));
    table.deliver(Bytes{1}, globalV4(1, 443));
    EXPECT_EQ(calls, 1);
}
