// velmor-host as its owner runs it: a process in its own network namespace (loopback and one private
// address), with private data folders and no desktop, so it starts its own X server. The test reaches it
// as the owner would, through velmorctl, and as a device would, over QUIC from inside that namespace.

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/video/picture_decompressor.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/wiring/client_connection.hpp"
#include "tests/apps/host/program/host_process.hpp"
#include "tests/apps/host/system/qr_test_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using namespace velmor::transport;
using namespace velmor::transport::wiring;
using testing::canMakeNamespaces;
using testing::freshFolder;
using testing::HostProcess;

ClientConnectionConfiguration deviceConfiguration() { return testing::deviceOffering(wiring::testing::allFeatures); }

TEST(VelmorHostTest, ServesPairsAndAnswersVelmorctlOnTheTerminalRoad) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess host(home);
    const auto link = host.waitFor(std::regex("(velmor://pair\\?[^\\s]+)\\r?\\n"));
    ASSERT_TRUE(link) << host.output();
    const std::string url = (*link)[1];
    EXPECT_EQ(velmor::testing::scanTerminalQR(host.output()), std::vector<std::string>{url});

    // The owner's files: the control socket private, no devices file before the first pairing.
    struct stat info {};
    ASSERT_EQ(::stat((home / "data/Velmor/control").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((home / "data/Velmor/control/velmorctl.sock").c_str(), &info), 0);
    EXPECT_FALSE(std::filesystem::exists(home / "data/Velmor/paired-devices.json"));

    auto status = host.velmorctl({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Listening:  port 47860\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Paired devices: none"), std::string::npos) << status.out;
    // No keyring answers here: the status names the file the secrets are in.
    EXPECT_NE(status.out.find("Key storage: the secrets file " + (home / "data/Velmor/host-secrets.json").string() +
                              " (no keyring answered)\n"),
              std::string::npos)
        << status.out;

    // A second copy finds the first serving and serves nothing.
    {
        HostProcess second(home, false);
        ASSERT_TRUE(wiring::testing::Runner().runUntil(
            [&] { return second.fileOutput().find("already running") != std::string::npos; }, 60s))
            << second.fileOutput();
    }

    // A device next to the host pairs with the printed link, then connects.
    host.enterNamespace();
    auto payload = PairingLink::read(url);
    EXPECT_EQ(payload.port, 47860);
    EXPECT_EQ(payload.addresses, std::vector{*IPAddress::parse("10.99.0.2")});
    wiring::testing::Runner runner;
    ClientIdentity device;
    auto [pairing, established] = runner.await(
        ClientConnection::pair(runner.io.get_executor(), payload, "Test Pad", device, deviceConfiguration()),
        20s);
    runner.await(pairing->disconnect());
    auto [client, again] = runner.await(
        ClientConnection::dial(runner.io.get_executor(), *IPAddress::parse("10.99.0.2"), payload.port,
                               ClientCredentials::paired(device.deviceID(), payload.hostFingerprint), device,
                               deviceConfiguration()),
        20s);
    const auto id = device.deviceID().description();
    ASSERT_TRUE(runner.runUntil(
        [&] {
            auto now = host.velmorctl({"status"});
            return now.out.find("Connected:  Test Pad from 10.99.0.2") != std::string::npos &&
                   now.out.find("Paired devices: 1") != std::string::npos;
        },
        20s));
    EXPECT_TRUE(std::filesystem::exists(home / "data/Velmor/paired-devices.json"));

    // Unpairing from the terminal ends the device's session.
    auto unpair = host.velmorctl({"unpair", id.substr(0, 6)});
    EXPECT_EQ(unpair.status, 0) << unpair.err;
    ASSERT_TRUE(runner.runUntil([&] { return client->closeReason().has_value(); }, 20s));

    // A stop signal ends it: status 0, the socket gone.
    EXPECT_EQ(host.stop(), 0) << host.output();
    EXPECT_FALSE(std::filesystem::exists(home / "data/Velmor/control/velmorctl.sock"));
    std::filesystem::remove_all(home);
}

// A device that decodes H.264 only.
ClientConnectionConfiguration h264DeviceConfiguration() {
    auto codecs = wiring::testing::allFeatures;
    codecs.remove(protocol::VideoCodecSet::hevc);
    return testing::deviceOffering(codecs);
}

TEST(VelmorHostTest, APairedDeviceIsShownTheDesktopUntilItIsUnpaired) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess host(home);
    const auto link = host.waitFor(std::regex("(velmor://pair\\?[^\\s]+)\\r?\\n"));
    ASSERT_TRUE(link) << host.output();
    host.enterNamespace();
    auto payload = PairingLink::read((*link)[1].str());
    wiring::testing::Runner runner;
    ClientIdentity device;
    auto [pairing, established] = runner.await(
        ClientConnection::pair(runner.io.get_executor(), payload, "Test Pad", device, h264DeviceConfiguration()), 20s);
    runner.await(pairing->disconnect());
    auto [client, again] = runner.await(
        ClientConnection::dial(runner.io.get_executor(), *IPAddress::parse("10.99.0.2"), payload.port,
                               ClientCredentials::paired(device.deviceID(), payload.hostFingerprint), device,
                               h264DeviceConfiguration()),
        20s);

    // The device never asks for a display: it is shown the desktop as it is, its video starting with a
    // keyframe that decodes.
    struct Seen {
        std::optional<bool> firstIsKeyframe;
        std::vector<video::DecodedPicture> pictures;
        int failures = 0;
    } seen;
    runner.spawn([](support::EventStream<video::EncodedFrame> frames, Seen* seen) -> asio::awaitable<void> {
        video::VideoDecoder decoder;
        auto decompressor = video::makeLivePictureDecompressor();
        while (auto frame = co_await frames.next()) {
            if (!seen->firstIsKeyframe) seen->firstIsKeyframe = frame->isKeyframe;
            try {
                auto decoded = decompressor->decompress(decoder.sampleBuffer(*frame));
                seen->pictures.insert(seen->pictures.end(), decoded.begin(), decoded.end());
            } catch (const std::exception&) {
                ++seen->failures;
            }
        }
    }(client->frames(), &seen));
    ASSERT_TRUE(runner.runUntil([&] { return !seen.pictures.empty(); }, 60s)) << host.fileOutput();
    EXPECT_EQ(seen.firstIsKeyframe, true);
    EXPECT_EQ(seen.failures, 0);
    EXPECT_GT(seen.pictures.front().width, 0);
    EXPECT_GT(seen.pictures.front().height, 0);

    // The device is unpaired, which ends its connection and so the session; the host then stops in order.
    auto unpair = host.velmorctl({"unpair", device.deviceID().description().substr(0, 6)});
    EXPECT_EQ(unpair.status, 0) << unpair.err;
    ASSERT_TRUE(runner.runUntil([&] { return client->closeReason().has_value(); }, 20s));
    EXPECT_EQ(host.stop(), 0) << host.output();
    std::filesystem::remove_all(home);
}

TEST(VelmorHostTest, AnUnreadableDevicesFileStopsStartUpButNotTheProcess) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    std::filesystem::create_directories(home / "data/Velmor");
    std::ofstream(home / "data/Velmor/paired-devices.json") << "garbage";
    HostProcess host(home);
    ASSERT_TRUE(host.waitFor(std::regex("could not start")));
    EXPECT_EQ(::kill(host.pid(), 0), 0);  // still running, showing its failure
    EXPECT_FALSE(std::filesystem::exists(home / "data/Velmor/control/velmorctl.sock"));
    EXPECT_EQ(host.velmorctl({"status"}).status, 3);
    EXPECT_EQ(host.stop(), 0);
    std::filesystem::remove_all(home);
}

// Whether the lock a serving copy holds can be taken now.
bool lockIsFree(const std::filesystem::path& home) {
    const int fd = ::open((home / "data/Velmor/velmor-host.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(VelmorHostTest, EachStopSignalEndsTheHostInOrderWithStatusZero) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        const auto home = freshFolder();
        HostProcess host(home);
        ASSERT_TRUE(host.waitFor(std::regex("velmor://pair\\?"))) << host.output();
        EXPECT_FALSE(lockIsFree(home));
        const auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(host.stop(signal), 0) << host.output();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                signalled);
        std::printf("signal %d: ended %lld ms after the signal\n", signal, static_cast<long long>(took.count()));
        EXPECT_EQ(count(host.output(), "quit finished"), 1u) << host.output();
        EXPECT_FALSE(std::filesystem::exists(home / "data/Velmor/control/velmorctl.sock"));
        EXPECT_TRUE(lockIsFree(home));
        std::filesystem::remove_all(home);
    }
}

TEST(VelmorHostTest, TwoSignalsCloseTogetherMakeOneQuit) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess host(home);
    ASSERT_TRUE(host.waitFor(std::regex("velmor://pair\\?"))) << host.output();
    ::kill(host.pid(), SIGTERM);
    std::this_thread::sleep_for(100ms);  // the second signal's spacing, not a wait for anything
    ::kill(host.pid(), SIGINT);
    EXPECT_EQ(host.wait(), 0) << host.output();
    EXPECT_EQ(count(host.output(), "info: quitting"), 1u) << host.output();
    EXPECT_EQ(count(host.output(), "quit finished"), 1u) << host.output();
    std::filesystem::remove_all(home);
}

TEST(VelmorHostTest, AQuitThatHangsIsCutOffByTheDeadlineWithStatusOne) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess::Options options;
    options.environment["VELMOR_TEST_STALL_QUIT"] = "1";
    HostProcess host(home, options);
    ASSERT_TRUE(host.waitFor(std::regex("velmor://pair\\?"))) << host.output();
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(host.stop(SIGTERM), 1) << host.output();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    std::printf("cut off %lld ms after the signal\n", static_cast<long long>(took.count()));
    EXPECT_GE(took, 2s);  // never before the deadline
    EXPECT_NE(host.output().find("the app did not stop within 2 s of a stop signal; exiting now"),
              std::string::npos)
        << host.output();
    EXPECT_EQ(count(host.output(), "quit finished"), 0u);
    std::filesystem::remove_all(home);
}

// Socket inodes of the process's open UDP sockets.
std::set<std::string> udpSocketsOf(pid_t pid) {
    std::set<std::string> bound;
    for (const char* table : {"udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            bound.insert(field);  // the tenth column: the inode
        }
    }
    std::set<std::string> held;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) != 0) continue;
        const auto inode = target.substr(8, target.size() - 9);
        if (bound.count(inode)) held.insert(inode);
    }
    return held;
}

TEST(VelmorHostTest, ARelaunchedCopyBindsNothingUntilItsOpenerHasEnded) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess opener(home);
    ASSERT_TRUE(opener.waitFor(std::regex("velmor://pair\\?"))) << opener.output();

    HostProcess::Options options;
    options.onTerminal = false;
    options.arguments = {"--reopened-after", std::to_string(opener.pid())};
    options.joinsNamespaceOf = opener.pid();
    options.output = "reopened.txt";
    HostProcess reopened(home, options);
    wiring::testing::Runner runner;
    ASSERT_TRUE(runner.runUntil(
        [&] { return reopened.fileOutput().find("waiting for the copy that opened this one") != std::string::npos; },
        30s))
        << reopened.fileOutput();
    // While the opener runs, the new copy holds no UDP socket and the opener still answers velmorctl.
    EXPECT_TRUE(udpSocketsOf(reopened.pid()).empty());
    EXPECT_FALSE(udpSocketsOf(opener.pid()).empty());
    auto status = opener.velmorctl({"status"});
    EXPECT_EQ(status.status, 0) << status.err;

    EXPECT_EQ(opener.stop(), 0) << opener.output();
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner.runUntil(
        [&] { return reopened.fileOutput().find("listening for phones and tablets") != std::string::npos; }, 30s))
        << reopened.fileOutput();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
    std::printf("the reopened copy served %lld ms after its opener ended\n", static_cast<long long>(took.count()));
    // It took over the opener's port.
    EXPECT_NE(reopened.fileOutput().find("UDP port 47860"), std::string::npos) << reopened.fileOutput();
    status = reopened.velmorctl({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Listening:  port 47860\n"), std::string::npos) << status.out;
    EXPECT_EQ(reopened.stop(), 0) << reopened.fileOutput();
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace velmor::hostapp
