/*
 * Feeds datagrams straight into a FrontRouter, with no socket, and picks results out of the
 * FrontActions it returns. SetUp gives the router the device keys and the rendezvous endpoint,
 * which must be in place before a knock can admit anyone. knock() then delivers from that
 * endpoint, while from() delivers from whatever source the test names, and openLane() chains the
 * two: admission first, then a QUIC datagram from the admitted source.
 */
#pragma once
// A front router with three paired devices and one rendezvous endpoint, and readers of its actions.

#include <gtest/gtest.h>

#include "kit/protocol/pairing_knock.hpp"
#include "kit/protocol/punch.hpp"
#include "kit/reach/front_router.hpp"
#include "tests/reach/reach_test_support.hpp"

namespace velmor::reach::testing {

constexpr std::uint16_t quicPort = 47999;

template <class T>
std::vector<T> actionsOf(const FrontActions& actions) {
    std::vector<T> found;
    for (const auto& action : actions) {
        if (const auto* a = std::get_if<T>(&action)) found.push_back(*a);
    }
    return found;
}

inline Bytes punch() {
    const auto p = protocol::Punch::make({});
    return Bytes(p.begin(), p.end());
}
// Shaped as the start of a QUIC long header: 0xC3 has the two top bits set, then come version 1 in
// four bytes, the length 8 and an eight-byte connection ID, 14 bytes together.
inline Bytes quicDatagram() { return Bytes{0xC3, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8}; }

struct RouterFixture : ::testing::Test {
    TestDevice phone{1};
    TestDevice tablet{2};
    TestDevice laptop{3};
    ReachEndpoint voru = globalV4(200, 443);
    FrontRouter router{quicPort, MoveGate{cookieKey()},
                       [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0x5A); }};

    void SetUp() override {
        router.knocks().setDevices(keysOf({&phone, &tablet, &laptop}), at());
        router.setVoruEndpoints({voru});
    }

    FrontActions knock(TestDevice& device, std::vector<protocol::KnockCandidate> candidates, const ReachNow& now = at()) {
        return router.inbound(device.knockFrom(std::move(candidates), now.wallMillis), voru, now);
    }
    FrontActions from(const ReachEndpoint& source, const Bytes& datagram, const ReachNow& now = at()) {
        return router.inbound(datagram, source, now);
    }
    // Admits the endpoint for the device and opens a QUIC lane from it; gives the lane number.
    LaneNumber openLane(TestDevice& device, const ReachEndpoint& source, const ReachNow& now = at()) {
        knock(device, {quicAt(source)}, now);
        const auto forwards = actionsOf<ForwardAction>(from(source, quicDatagram(), now));
        EXPECT_EQ(forwards.size(), 1u);
        // EXPECT_EQ does not end the test, so an empty result gives 0 here instead of reading past
        // the end.
        return forwards.empty() ? 0 : forwards[0].lane;
    }
};

}  // namespace velmor::reach::testing
