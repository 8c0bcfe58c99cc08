#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/host/system/network/host_addresses.hpp"
#include "kit/support/atomic_file.hpp"

namespace velmor::hostsystem {
namespace {

using transport::IPAddress;

IPAddress ip(const char* text) {
    return *IPAddress::parse(text);
}

TEST(HostAddressesTest, SplitsLocalFromTailscale) {
    struct Case {
        std::vector<const char*> addresses;
        std::optional<const char*> local;
        std::optional<const char*> tailscale;
    };
    const Case cases[] = {
        {{"100.101.102.103", "192.168.1.5"}, "192.168.1.5", "100.101.102.103"},
        {{"100.128.0.1"}, "100.128.0.1", std::nullopt},
        {{"100.63.255.255", "100.64.0.0"}, "100.63.255.255", "100.64.0.0"},
        {{"fd7a:115c:a1e0::1"}, std::nullopt, "fd7a:115c:a1e0::1"},
        {{"fd7a:115c:a1e1::1"}, "fd7a:115c:a1e1::1", std::nullopt},
        {{"10.0.0.2", "10.0.0.3"}, "10.0.0.2", std::nullopt},
        {{}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<IPAddress> list;
        for (auto text : c.addresses) list.push_back(ip(text));
        const auto split = HostAddresses::split(list);
        EXPECT_EQ(split.local, c.local ? std::optional(ip(*c.local)) : std::nullopt);
        EXPECT_EQ(split.tailscale, c.tailscale ? std::optional(ip(*c.tailscale)) : std::nullopt);
    }
}

TEST(TailscaleNameTest, AcceptsOnlyWellFormedNamesInTheSuffix) {
    const std::string label253(253 - 7, 'a');  // with ".ts.net": 253 bytes
    struct Case {
        std::string name;
        std::optional<std::string> accepted;
    };
    const Case cases[] = {
        {"Desk.Tail1234.TS.NET.", "desk.tail1234.ts.net"},
        {"desk.tail1234.ts.net..", std::nullopt},
        {"desk.example.com", std::nullopt},
        {"my_desk.tail.ts.net", std::nullopt},
        {"my desk.tail.ts.net", std::nullopt},
        {".ts.net", std::nullopt},
        {".desk.ts.net", std::nullopt},
        {"desk..tail.ts.net", "desk..tail.ts.net"},
        {label253 + ".ts.net", label253 + ".ts.net"},
        {"a" + label253 + ".ts.net", std::nullopt},
        {"d\xc3\xa9sk.ts.net", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(TailscaleName::accepted(c.name), c.accepted) << c.name;
}

TEST(TailscaleNameTest, AnAddressWithoutAReverseNameGivesNone) {
    EXPECT_EQ(TailscaleName::lookUpNow("192.0.2.1"), std::nullopt);
    EXPECT_EQ(TailscaleName::lookUpNow("not an address"), std::nullopt);
}

TEST(LoginItemTest, RegistersAndRemovesItsOwnAutostartEntry) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-login-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    const auto entry = folder / "autostart" / "velmor-host.desktop";
    AutostartLoginItem item(entry, "/usr/bin/velmor-host");
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(item.set(true));
    EXPECT_TRUE(item.isEnabled());
    // An entry of another program, or one the desktop hid, does not count.
    EXPECT_FALSE(AutostartLoginItem(entry, "/opt/other").isEnabled());
    auto text = *support::AtomicFile(entry).readText();
    support::AtomicFile(entry).write(text + "Hidden=true\n");
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(item.set(true));
    EXPECT_TRUE(item.set(false));
    EXPECT_FALSE(std::filesystem::exists(entry));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velmor::hostsystem
