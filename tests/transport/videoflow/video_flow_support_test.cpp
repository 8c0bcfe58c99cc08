/*
 * Checks the conversions between IP addresses with ports and asio UDP endpoints, in both
 * directions. A table drives the building side, comparing the printed endpoint and then turning it
 * back into an address; a second test starts from endpoints and covers IPv4-mapped and scoped
 * addresses. No socket is opened, but an interface called lo must exist on the machine.
 */
#include "kit/transport/videoflow/video_flow_support.hpp"

#include <gtest/gtest.h>

#include <net/if.h>

#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace velmor::transport::videoflow {
namespace {

TEST(VideoFlowEndpoint, BuildsEndpointsFromAddresses) {
    const auto linkLocal = *IPAddress::parse("fe80::1");
    const NetworkInterface loopback{"lo", ::if_nametoindex("lo")};
    struct Case {
        const char* name;
        IPAddress address;
        std::uint16_t port;
        std::optional<NetworkInterface> interface;
        std::optional<std::string> expected;
    };
    // An empty expected value means that no endpoint may be built: port 0 is refused, and so is a
    // link-local address without an interface, since its scope would be unknown.
    const Case cases[] = {
        {"IPv4", IPAddress::v4(0x0A000002), 5000, std::nullopt, "10.0.0.2:5000"},
        {"IPv4 ignores an interface", IPAddress::v4(0x0A000002), 5000, loopback, "10.0.0.2:5000"},
        {"unique-local IPv6", *IPAddress::parse("fd00::2"), 6000, std::nullopt, "[fd00::2]:6000"},
        {"link-local without interface", linkLocal, 6000, std::nullopt, std::nullopt},
        {"link-local with interface", linkLocal, 6000, loopback, "[fe80::1%lo]:6000"},
        {"port 0", IPAddress::v4(0x0A000002), 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto endpoint = VideoFlowEndpoint::endpoint(c.address, c.port, c.interface);
        ASSERT_EQ(endpoint.has_value(), c.expected.has_value());
        if (!endpoint) continue;
        std::ostringstream text;
        text << *endpoint;
        EXPECT_EQ(text.str(), *c.expected);
        // Link-local addresses are left out here; the next test checks that converting a scoped
        // endpoint drops the scope.
        if (!c.address.isIPv6LinkLocal()) {
            EXPECT_EQ(VideoFlowEndpoint::address(*endpoint), c.address);
        }
    }
}

TEST(VideoFlowEndpoint, AddressOfEndpointKeepsMappedFormAndUnmappingFoldsIt) {
    const asio::ip::udp::endpoint v4(asio::ip::make_address("10.0.0.2"), 5000);
    EXPECT_EQ(VideoFlowEndpoint::address(v4), IPAddress::v4(0x0A000002));

    const asio::ip::udp::endpoint mapped(asio::ip::make_address("::ffff:10.0.0.2"), 5000);
    const auto mappedAddress = VideoFlowEndpoint::address(mapped);
    EXPECT_TRUE(mappedAddress.isV6());
    EXPECT_EQ(mappedAddress.unmapped(), IPAddress::v4(0x0A000002));
    EXPECT_EQ(unmappedEndpoint(mapped), v4);

    const asio::ip::udp::endpoint scoped(asio::ip::make_address("fe80::1%lo"), 5000);
    EXPECT_EQ(VideoFlowEndpoint::address(scoped), *IPAddress::parse("fe80::1"));
    EXPECT_EQ(IPAddress::parse("::1")->unmapped(), *IPAddress::parse("::1"));
}

}  // namespace
}  // namespace velmor::transport::videoflow
