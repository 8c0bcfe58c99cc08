/*
 * Pins the protocol version and the Bonjour service type to the exact values clients use.
 */
#include "kit/protocol/protocol_version.hpp"

#include <gtest/gtest.h>

namespace velmor::protocol {
namespace {

TEST(ProtocolVersion, CurrentIsOne) {
    EXPECT_EQ(ProtocolVersion::current, 1);
    EXPECT_EQ(ProtocolVersion::bonjourServiceType, "_velmor._udp");
}

}  // namespace
}  // namespace velmor::protocol
