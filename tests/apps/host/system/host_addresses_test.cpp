/*
 * Checks how the host's addresses split into a local and a Tailscale one, which Tailscale names
 * pass, and how desktop entries are written for autostart and for the applications folder. The
 * address and name rules are tables of inputs with exact results. The entry tests write real files
 * below a new temporary folder and read them back. The helpers between them parse an entry's text
 * on their own, so a quoting mistake in the writer cannot hide behind the same mistake in a
 * reader.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/host/system/network/host_addresses.hpp"
#include "kit/support/atomic_file.hpp"
#include "tests/servers/child_process.hpp"

namespace velmor::hostsystem {
namespace {

using transport::IPAddress;

// The parse result is dereferenced unchecked, so pass only text that is an address.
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
    // One final dot is dropped and capitals are lowered, but a second final dot refuses the name.
    // The length row is one label of 246 letters plus 7 bytes, 253 in all; one more letter makes
    // 254 and is refused. An empty label passes in the middle, not at the start.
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
    // Switching on works over the hidden entry, and switching off deletes the file instead of
    // marking it hidden.
    EXPECT_TRUE(item.set(true));
    EXPECT_TRUE(item.set(false));
    EXPECT_FALSE(std::filesystem::exists(entry));
    std::filesystem::remove_all(folder);
}

// The value of `key` in an entry's text, or none.
std::optional<std::string> entryValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    // The match is tied to the line's start, so Name= does not find GenericName=. The first match
    // wins, whatever group it stands in.
    while (std::getline(lines, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return std::nullopt;
}

// The one argument of a quoted Exec value, read as a launcher reads it: the file's escaping first, then the
// quoting, then %%.
std::string execArgument(const std::string& exec) {
    std::string value;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size() && exec[i + 1] == '\\') ++i;
        value += exec[i];
    }
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return "(not quoted) " + exec;
    std::string argument;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // A backslash gives way to the character after it, unless that is the closing quote. A
        // backslash in the path is four in the file: the first loop makes them two, this one makes
        // them one.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        else if (value[i] == '%' && value[i + 1] == '%') ++i;
        argument += value[i];
    }
    return argument;
}

TEST(ApplicationEntryTest, TheEntryNotificationsNameIsInstalledWhereTheDesktopLooksAndIsValid) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-entry-XXXXXX").string();
    const std::filesystem::path home = ::mkdtemp(pattern.data());
    const auto entry = home / "applications" / "velmor-host.desktop";
    // The path holds a space, a backslash, double quotes, a dollar sign and a percent sign, to try
    // the escaping of a quoted Exec value.
    const std::filesystem::path program = "/opt/Velmor \\Host \"$2\" 100%/velmor-host";
    ASSERT_TRUE(ApplicationEntry::install(entry, program));

    const auto checked = velmor::testing::runChild({"/usr/bin/desktop-file-validate", entry.string()});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "") << "the validator has remarks";
    const auto text = support::AtomicFile(entry).readText().value_or("");
    EXPECT_EQ(entryValue(text, "Name"), "Velmor Host");
    EXPECT_EQ(entryValue(text, "Icon"), std::string(ApplicationEntry::name));
    EXPECT_EQ(execArgument(entryValue(text, "Exec").value_or("")), program.string());
    EXPECT_EQ(entryValue(text, "X-GNOME-SingleWindow"), "true");
    EXPECT_EQ(entryValue(text, "Categories"), "Network;RemoteAccess;");

    // The same entry is left alone; another program's path replaces it.
    const auto written = std::filesystem::last_write_time(entry) - std::chrono::hours(1);
    // An hour in the past makes a rewrite visible even where file times are coarse.
    std::filesystem::last_write_time(entry, written);
    EXPECT_TRUE(ApplicationEntry::install(entry, program));
    EXPECT_EQ(std::filesystem::last_write_time(entry), written);
    EXPECT_TRUE(ApplicationEntry::install(entry, "/usr/bin/velmor-host"));
    EXPECT_EQ(entryValue(support::AtomicFile(entry).readText().value_or(""), "Exec"), "\"/usr/bin/velmor-host\"");
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace velmor::hostsystem
