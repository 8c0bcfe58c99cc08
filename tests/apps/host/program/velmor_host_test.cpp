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
#include <functional>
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
#include "tests/servers/child_process.hpp"
#include "tests/servers/session_bus.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using namespace velmor::transport;
using namespace velmor::transport::wiring;
using testing::canMakeNamespaces;
using testing::freshFolder;
using testing::HostProcess;

// Runs the built programs against throwaway home folders and judges them from outside, by terminal
// text, exit status, files, sockets, the lock and /proc. A test that needs a serving host waits
// for the pairing link to be printed, takes that as the sign that start-up is done, and only then
// sends signals, runs velmorctl or connects a device. Device tests must enter the host's namespace
// before they dial, and drive their connection through a Runner that polls a condition up to a
// time limit. Helpers further down read the lock file and /proc, so that tests can show what a
// host still holds or has left running.
ClientConnectionConfiguration deviceWithAllFeatures() { return testing::deviceOffering(wiring::testing::allFeatures); }

// Walks one host through its whole life in order: fresh start, refused second copy, pairing,
// reconnecting, unpairing, stop. Each stage relies on the state left by the one before, so the
// steps cannot be reordered freely; the check for a missing devices file, for instance, holds only
// before the pairing.
TEST(VelmorHostTest, ServesPairsAndAnswersVelmorctlOnTheTerminalRoad) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess host(home);
    // The link must be followed by a line end before it counts, so a link that has been only
    // partly read from the terminal is not taken for the whole. The optional carriage return is
    // there because a terminal turns a newline into CR LF.
    const auto link = host.waitFor(std::regex("(velmor://pair\\?[^\\s]+)\\r?\\n"));
    ASSERT_TRUE(link) << host.output();
    const std::string url = (*link)[1];
    // The QR code drawn on the terminal must decode to exactly the printed link, and there must be
    // exactly one code: the comparison is with a list of one.
    EXPECT_EQ(velmor::testing::scanTerminalQR(host.output()), std::vector<std::string>{url});

    // The owner's files: the control socket private, no devices file before the first pairing.
    struct stat info {};
    ASSERT_EQ(::stat((home / "data/Velmor/control").c_str(), &info), 0);
    // The mask drops the file type bits that stat also puts in st_mode, leaving the permissions:
    // 0700 gives the owner full access and group and others none. This is the folder around the
    // socket; the next stat only asks whether the socket exists.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((home / "data/Velmor/control/velmorctl.sock").c_str(), &info), 0);
    EXPECT_FALSE(std::filesystem::exists(home / "data/Velmor/paired-devices.json"));

    auto status = host.velmorctl({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Listening:  port 47860\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Paired devices: none"), std::string::npos) << status.out;
    // No keyring answers here: the status names the file the secrets are in.
    EXPECT_NE(
        status.out.find("Key storage: the secrets file " + (home / "data/Velmor/host-secrets.json").string() +
                        " (no keyring could keep them)\n"),
        std::string::npos)
        << status.out;

    // A second copy finds the first serving and serves nothing.
    {
        // Runs on the same home folder, so it meets the first copy's files. The inner scope
        // destroys this object before the pairing starts.
        HostProcess second(home, false);
        ASSERT_TRUE(wiring::testing::Runner().runUntil(
            [&] { return second.fileOutput().find("already running") != std::string::npos; }, 60s))
            << second.fileOutput();
    }

    // A device next to the host pairs with the printed link, then connects.
    host.enterNamespace();
    // The device learns port, address and host fingerprint from the link alone, as a scanning
    // phone would. The next two checks pin the values that the dialling below depends on.
    auto payload = PairingLink::read(url);
    EXPECT_EQ(payload.port, 47860);
    EXPECT_EQ(payload.addresses, std::vector{*IPAddress::parse("10.99.0.2")});
    wiring::testing::Runner runner;
    ClientIdentity device;
    // Pairing gives a live connection as well. It is closed before the second dial, so that what
    // follows is a separate connection made with the paired credentials and not the pairing one
    // carried on.
    auto [pairing, established] = runner.await(
        ClientConnection::pair(runner.io.get_executor(), payload, "Test Pad", device, deviceWithAllFeatures()),
        60s);
    runner.await(pairing->disconnect());
    // The same identity is used again: its device ID goes into the credentials, and the
    // fingerprint from the link says which host is expected. Another ClientIdentity here would not
    // be the device that was just paired.
    auto [client, again] = runner.await(
        ClientConnection::dial(runner.io.get_executor(), *IPAddress::parse("10.99.0.2"), payload.port,
                               ClientCredentials::paired(device.deviceID(), payload.hostFingerprint), device,
                               deviceWithAllFeatures()),
        60s);
    const auto id = device.deviceID().description();
    // The status is asked for again on each poll, because the host may list the connection a
    // little after the dial has returned on the device's side. Both texts must stand in the same
    // answer, so a half-updated status does not pass.
    ASSERT_TRUE(runner.runUntil(
        [&] {
            auto now = host.velmorctl({"status"});
            return now.out.find("Connected:  Test Pad from 10.99.0.2") != std::string::npos &&
                   now.out.find("Paired devices: 1") != std::string::npos;
        },
        60s))
        << host.velmorctl({"status"}).out;
    EXPECT_TRUE(std::filesystem::exists(home / "data/Velmor/paired-devices.json"));

    // Unpairing from the terminal ends the device's session.
    auto unpair = host.velmorctl({"unpair", id.substr(0, 6)});
    EXPECT_EQ(unpair.status, 0) << unpair.err;
    // The closing is seen from the device's end: closeReason stays empty while the connection
    // lives. The runner has to keep running for the news to arrive, hence runUntil and not a plain
    // check.
    ASSERT_TRUE(runner.runUntil([&] { return client->closeReason().has_value(); }, 60s)) << unpair.out;

    // A stop signal ends it: status 0, the socket gone.
    EXPECT_EQ(host.stop(), 0) << host.output();
    EXPECT_FALSE(std::filesystem::exists(home / "data/Velmor/control/velmorctl.sock"));
    std::filesystem::remove_all(home);
}

// A device that decodes H.264 only.
ClientConnectionConfiguration h264DeviceConfiguration() {
    // A copy of the shared feature set, so that removing HEVC here does not change what
    // deviceWithAllFeatures offers in other tests.
    auto codecs = wiring::testing::allFeatures;
    codecs.remove(protocol::VideoCodecSet::hevc);
    return testing::deviceOffering(codecs);
}

// Follows the picture path from end to end: the host captures its private desktop, encodes it for
// a device without HEVC, and the device decodes what arrives. The decoding runs as a coroutine on
// the same runner that carries the connection, so frames are handled only while the test is inside
// await or runUntil.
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
        ClientConnection::pair(runner.io.get_executor(), payload, "Test Pad", device, h264DeviceConfiguration()), 60s);
    runner.await(pairing->disconnect());
    auto [client, again] = runner.await(
        ClientConnection::dial(runner.io.get_executor(), *IPAddress::parse("10.99.0.2"), payload.port,
                               ClientCredentials::paired(device.deviceID(), payload.hostFingerprint), device,
                               h264DeviceConfiguration()),
        60s);

    // The device never asks for a display: it is shown the desktop as it is, its video starting with a
    // keyframe that decodes.
    struct Seen {
        // Empty until a frame arrives, then set once. This keeps three outcomes apart: no frame at
        // all, a first frame that is a keyframe, and one that is not.
        std::optional<bool> firstIsKeyframe;
        std::vector<video::DecodedPicture> pictures;
        int failures = 0;
    } seen;
    // The lambda captures nothing and gets the stream and the result pointer as parameters.
    // Parameters are kept in the coroutine's own frame, while captures would live in the lambda
    // object, which is gone at the end of this statement, long before the coroutine finishes.
    runner.spawn([](support::EventStream<video::EncodedFrame> frames, Seen* seen) -> asio::awaitable<void> {
        video::VideoDecoder decoder;
        auto decompressor = video::makeLivePictureDecompressor();
        while (auto frame = co_await frames.next()) {
            // Noted before decoding, so the answer is there even if this frame then fails to
            // decode.
            if (!seen->firstIsKeyframe) seen->firstIsKeyframe = frame->isKeyframe;
            try {
                auto decoded = decompressor->decompress(decoder.sampleBuffer(*frame));
                // Appends however many pictures the call returned, which is why the wait below
                // looks for a picture and not for a frame.
                seen->pictures.insert(seen->pictures.end(), decoded.begin(), decoded.end());
            } catch (const std::exception&) {
                // A failed frame is counted and the loop goes on. Letting the exception out would
                // end the coroutine and hide whether later frames decode.
                ++seen->failures;
            }
        }
    }(client->frames(), &seen));
    // Has to be an ASSERT: the checks below call front(), which is undefined on an empty vector.
    ASSERT_TRUE(runner.runUntil([&] { return !seen.pictures.empty(); }, 60s)) << host.fileOutput();
    // Comparing the optional with true fails both for a first frame that is no keyframe and for a
    // value that was never set.
    EXPECT_EQ(seen.firstIsKeyframe, true);
    EXPECT_EQ(seen.failures, 0);
    EXPECT_GT(seen.pictures.front().width, 0);
    EXPECT_GT(seen.pictures.front().height, 0);

    // The device is unpaired, which ends its connection and so the session; the host then stops in order.
    auto unpair = host.velmorctl({"unpair", device.deviceID().description().substr(0, 6)});
    EXPECT_EQ(unpair.status, 0) << unpair.err;
    ASSERT_TRUE(runner.runUntil([&] { return client->closeReason().has_value(); }, 60s));
    EXPECT_EQ(host.stop(), 0) << host.output();
    std::filesystem::remove_all(home);
}

// A damaged devices file must not be treated as an empty one. The host stays up to show the
// failure but opens no control socket, so velmorctl finds nobody, and a stop signal still ends it
// with status 0.
TEST(VelmorHostTest, AnUnreadableDevicesFileStopsStartUpButNotTheProcess) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    std::filesystem::create_directories(home / "data/Velmor");
    // The stream is a temporary, closed and flushed at the end of this statement, so the whole
    // text is on disk before the host is started on the next line.
    std::ofstream(home / "data/Velmor/paired-devices.json") << "garbage";
    HostProcess host(home);
    ASSERT_TRUE(host.waitFor(std::regex("could not start"))) << host.output();
    // Signal 0 delivers nothing; kill only reports whether the process can be signalled.
    EXPECT_EQ(::kill(host.pid(), 0), 0);  // still running, showing its failure
    EXPECT_FALSE(std::filesystem::exists(home / "data/Velmor/control/velmorctl.sock"));
    // Status 3 is what velmorctl returns here with no socket to talk to, where a serving host
    // gives it 0.
    EXPECT_EQ(host.velmorctl({"status"}).status, 3);
    EXPECT_EQ(host.stop(), 0);
    std::filesystem::remove_all(home);
}

// Each start failure in its own words on the terminal, with the way out the popover's card gives.
TEST(VelmorHostTest, AStartFailureSaysWhatFailedAndWhere) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    struct Case {
        const char* name;
        // Gets the path of the Velmor folder, which does not exist yet. Each case decides whether
        // to make a folder there or something else.
        std::function<void(const std::filesystem::path& velmor)> prepare;
        std::vector<std::string> words;
        // Whether the message must offer --start-over. It is checked both ways: where this is
        // false the option must not be mentioned, as starting over would not cure a plain file
        // standing in place of the data folder.
        bool startsOver;
    };
    const std::vector<Case> cases = {
        {"a file where the data folder should be",
         [](const std::filesystem::path& velmor) { std::ofstream(velmor) << "not a folder"; },
         {"could not start: Velmor's data folder cannot be used", "Velmor is not a folder"}, false},
        {"paired devices, no keyring and no secrets file",
         [](const std::filesystem::path& velmor) {
             std::filesystem::create_directories(velmor);
             std::ofstream(velmor / "paired-devices.json") << R"({"version":1,"devices":[]})";
         },
         {"could not start: No keyring answers on this computer", "host-secrets.json"}, true},
        {"a damaged secrets file",
         [](const std::filesystem::path& velmor) {
             std::filesystem::create_directories(velmor);
             std::ofstream(velmor / "paired-devices.json") << R"({"version":1,"devices":[]})";
             std::ofstream(velmor / "host-secrets.json") << "damaged";
         },
         {"could not start: Velmor's secrets file cannot be read", "host-secrets.json is damaged"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto home = freshFolder();
        // Only the parent is created, because the first case needs the name Velmor itself to be
        // still free for its plain file.
        std::filesystem::create_directories(home / "data");
        c.prepare(home / "data" / "Velmor");
        HostProcess host(home);
        // The storage log line may come first; the terminal's own line follows it.
        ASSERT_TRUE(host.waitFor(std::regex("velmor-host: could not start[^\\n]*\\n"))) << host.output();
        // The wait ends at the first matching line, while the words looked for next may stand in
        // text printed after it, so the remaining output is read in first.
        host.drain();
        for (const auto& word : c.words) EXPECT_NE(host.output().find(word), std::string::npos) << host.output();
        EXPECT_EQ(host.output().find("keychain"), std::string::npos) << host.output();
        EXPECT_EQ(host.output().find("--start-over") != std::string::npos, c.startsOver) << host.output();
        EXPECT_EQ(host.stop(), 0) << host.output();
        std::filesystem::remove_all(home);
    }
}

// The card's start-over on the terminal road: both files go aside unchanged, and the host serves.
TEST(VelmorHostTest, StartingOverFromTheCommandLineKeepsTheFilesAside) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    const auto velmor = home / "data" / "Velmor";
    std::filesystem::create_directories(velmor);
    const std::string devices = R"({"version":1,"devices":[]})";
    std::ofstream(velmor / "paired-devices.json") << devices;
    std::ofstream(velmor / "host-secrets.json") << "damaged";
    HostProcess::Options options;
    // With this option the host is expected to move on from the same damaged secrets file that
    // stops start-up in the test above. The cause must still be told, which the check after the
    // wait covers.
    options.arguments = {"--start-over"};
    HostProcess host(home, options);
    ASSERT_TRUE(host.waitFor(std::regex("velmor://pair\\?"))) << host.output();
    EXPECT_NE(host.output().find("Velmor's secrets file cannot be read"), std::string::npos) << host.output();
    // Maps the part of the name before the marker to the file's content: a name starting with
    // paired-devices-set-aside- is stored under paired-devices, whatever follows the marker. Files
    // without the marker, such as those the new start has written, are passed over.
    std::map<std::string, std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(velmor)) {
        const auto name = entry.path().filename().string();
        if (name.find("-set-aside-") == std::string::npos) continue;
        std::ifstream in(entry.path());
        aside[name.substr(0, name.find("-set-aside-"))] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The brackets create an empty entry for a missing key, so a file that was not set aside shows
    // up as a content mismatch and not as an exception.
    EXPECT_EQ(aside["paired-devices"], devices);
    EXPECT_EQ(aside["host-secrets"], "damaged");
    EXPECT_EQ(host.stop(), 0) << host.output();
    std::filesystem::remove_all(home);
}

// Whether the lock a serving copy holds can be taken now.
bool lockIsFree(const std::filesystem::path& home) {
    // Without O_CREAT the probe cannot make the lock file itself. O_CLOEXEC matters because a
    // flock lock belongs to the open file: a child that inherited this descriptor would keep the
    // lock after the close below.
    const int fd = ::open((home / "data/Velmor/velmor-host.lock").c_str(), O_RDWR | O_CLOEXEC);
    // No file to open counts as a free lock. The start-up test relies on this, since a host
    // stopped early may not have come as far as creating it.
    if (fd < 0) return true;
    // LOCK_NB makes the call return at once when another process holds the lock. If the lock is
    // obtained, closing the descriptor gives it back, so the probe leaves nothing held.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Counts every position where the part begins, overlapping ones too, since the search resumes one
// character after each hit: "aa" is found twice in "aaa". For the log phrases used here that
// equals the number of times they were printed.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// SIGTERM, SIGINT and SIGHUP must all lead to the same orderly quit. Each gets its own home folder
// and host, so nothing left by one round can make the next one pass.
TEST(VelmorHostTest, EachStopSignalEndsTheHostInOrderWithStatusZero) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        const auto home = freshFolder();
        HostProcess host(home);
        ASSERT_TRUE(host.waitFor(std::regex("velmor://pair\\?"))) << host.output();
        // Shows that the lock is really held while serving. Without this, finding it free after
        // the stop would prove nothing.
        EXPECT_FALSE(lockIsFree(home));
        const auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(host.stop(signal), 0) << host.output();
        // The time is printed for the reader and not checked; the exit status and the single "quit
        // finished" line decide.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                signalled);
        std::printf("signal %d: ended %lld ms after the signal\n", signal, static_cast<long long>(took.count()));
        EXPECT_EQ(count(host.output(), "quit finished"), 1u) << host.output();
        EXPECT_FALSE(std::filesystem::exists(home / "data/Velmor/control/velmorctl.sock"));
        EXPECT_TRUE(lockIsFree(home));
        std::filesystem::remove_all(home);
    }
}

// The second signal falls during or just after the quit begun by the first. It must neither start
// another quit nor change the exit status, so each log phrase is expected exactly once.
TEST(VelmorHostTest, TwoSignalsCloseTogetherMakeOneQuit) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess host(home);
    ASSERT_TRUE(host.waitFor(std::regex("velmor://pair\\?"))) << host.output();
    ::kill(host.pid(), SIGTERM);
    std::this_thread::sleep_for(100ms);  // the second signal's spacing, not a wait for anything
    ::kill(host.pid(), SIGINT);
    // Only waits, as both signals have already been sent; stop would send another one.
    EXPECT_EQ(host.wait(), 0) << host.output();
    EXPECT_EQ(count(host.output(), "info: quitting"), 1u) << host.output();
    EXPECT_EQ(count(host.output(), "quit finished"), 1u) << host.output();
    std::filesystem::remove_all(home);
}

// The program used here has a quit step that waits on a 24 hour timer, so within the test only the
// stop deadline can end it. Status 1 and the missing "quit finished" line tell this end from an
// orderly one.
TEST(VelmorHostTest, AQuitThatHangsIsCutOffByTheDeadlineWithStatusOne) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess::Options options;
    options.program = VELMOR_HOST_STALLING_PATH;
    HostProcess host(home, options);
    ASSERT_TRUE(host.waitFor(std::regex("velmor://pair\\?"))) << host.output();
    // Taken before the signal is sent, so the measured time cannot come out shorter than the
    // host's own wait. Only the lower bound is checked; a loaded machine may add to it.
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

// Counterpart of the test above with the ordinary program: setting this variable must leave the
// quit as it is, with status 0 and one "quit finished" line.
TEST(VelmorHostTest, NoEnvironmentStallsTheQuitOfTheProgramItself) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess::Options options;
    options.environment["VELMOR_TEST_STALL_QUIT"] = "1";
    HostProcess host(home, options);
    ASSERT_TRUE(host.waitFor(std::regex("velmor://pair\\?"))) << host.output();
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.output();
    EXPECT_EQ(count(host.output(), "quit finished"), 1u) << host.output();
    std::filesystem::remove_all(home);
}

// The processes (other than `except`) whose environment names this home folder: what a host started there
// left running.
std::vector<pid_t> processesOf(const std::filesystem::path& home, pid_t except = 0) {
    // The whole variable is compared, not a part of it, so a home folder whose path merely begins
    // like this one does not match. Programs started by the host are found because they inherit
    // its environment.
    const std::string mark = "XDG_RUNTIME_DIR=" + (home / "run").string();
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        // Only names made up of digits are processes; /proc also has entries such as meminfo, on
        // which stoi would throw.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        // The test program itself is left out, and so is the one process the caller names,
        // normally a host that is meant to be running.
        if (pid == ::getpid() || pid == except) continue;
        // A process that has ended since the listing, or whose environment may not be read, gives
        // a failed stream. The loop below then does not run and the process is not counted.
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string variable;
        // Entries in environ are separated by zero bytes, not newlines.
        while (std::getline(in, variable, '\0')) {
            if (variable == mark) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// Whether the process blocks SIGTERM, from its status in /proc.
bool blocksStopSignals(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The mask is hexadecimal, with signal n at bit n - 1. SIGTERM is 15, so a mask of
        // 0000000000004000 shifted right by 14 gives 1. The text after the seven characters of
        // "SigBlk:" starts with a tab, which stoull skips.
        if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    // Reached when the process is gone or its status cannot be read. A caller that polls simply
    // asks again.
    return false;
}

// Needs no namespace and no X server, so unlike the tests with a serving host it is not skipped
// where those cannot be had.
TEST(VelmorHostTest, TheCommandLineAnswersWithoutStartingAnything) {
    const auto home = freshFolder();
    const std::map<std::string, std::string> environment = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"DISPLAY", ""},
    };
    struct Case {
        // Must hold at least one argument, since the first one names the case in the trace.
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: velmor-host", ""},
        {{"-h"}, 0, "--start-over", ""},
        {{"--version"}, 0, "velmor-host ", ""},
        {{"--bogus"}, 2, "", "velmor-host: unknown option --bogus\nusage: velmor-host"},
        {{"serve"}, 2, "", "velmor-host: unexpected argument serve\nusage: velmor-host"},
        {{"--reopened-after"}, 2, "", "--reopened-after needs a process id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        std::vector<std::string> argv = {VELMOR_HOST_PATH};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto result = velmor::testing::runChild(argv, environment, 120s);  // a loaded machine maps it slowly
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        // Each text where it belongs (an empty one: nothing there).
        EXPECT_EQ(c.out.empty() ? result.out.empty() : result.out.find(c.out) != std::string::npos, true) << result.out;
        EXPECT_EQ(c.err.empty() ? result.err.empty() : result.err.find(c.err) != std::string::npos, true) << result.err;
        // Nothing started: no data folder, no X server's files.
        EXPECT_FALSE(std::filesystem::exists(home / "data")) << result.err;
        EXPECT_FALSE(std::filesystem::exists(home / "run" / "velmor"));
    }
    std::filesystem::remove_all(home);
}

// A Wayland desktop other than GNOME (here: a session bus where GNOME's compositor does not answer) is refused
// before anything starts, with the desktops that work named.
TEST(VelmorHostTest, AWaylandDesktopWithoutGnomesInterfacesIsRefusedNamingTheDesktopsThatWork) {
    const auto home = freshFolder();
    velmor::testing::SessionBus bus;
    const std::map<std::string, std::string> environment = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"XDG_SESSION_TYPE", "wayland"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"DISPLAY", ""},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
    };
    const auto result = velmor::testing::runChild({VELMOR_HOST_PATH}, environment, 120s);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("Velmor Host works on GNOME on Wayland and in X11 sessions"), std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(home / "data")) << result.err;
    std::filesystem::remove_all(home);
}

// The second copy has to notice the first, ask it to show itself and leave with status 1. The test
// checks this from both sides: the second's output file and the first's terminal.
TEST(VelmorHostTest, ASecondCopyShowsTheFirstAndEndsBeforeStartingAnything) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess first(home);
    ASSERT_TRUE(first.waitFor(std::regex("velmor://pair\\?"))) << first.output();
    // The helpers of the first copy, without the copy itself, as they are before the second
    // starts. The same list is expected afterwards, so both a process left behind by the second
    // and a helper lost by the first would show.
    const auto before = processesOf(home, first.pid());

    HostProcess::Options options;
    options.onTerminal = false;
    options.output = "second.txt";
    // Puts the second copy in the first one's network, where port 47860 is already taken, as it
    // would be for two copies on one computer.
    options.joinsNamespaceOf = first.pid();
    const auto started = std::chrono::steady_clock::now();
    HostProcess second(home, options);
    // Bounded loosely: on a loaded machine the sanitizer build takes seconds just to be loaded.
    ASSERT_EQ(second.wait(60s), 1) << second.fileOutput();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("the second copy ended %lld ms after it started\n", static_cast<long long>(took.count()));
    EXPECT_NE(second.fileOutput().find("another copy of Velmor Host is already running for this user "
                                       "(listening on UDP port 47860); it was asked to show its window"),
              std::string::npos)
        << second.fileOutput();
    // It started no X server of its own, and the first was asked to come forward.
    EXPECT_EQ(second.fileOutput().find("private"), std::string::npos) << second.fileOutput();
    EXPECT_EQ(processesOf(home, first.pid()), before);
    EXPECT_TRUE(first.waitFor(std::regex("asked this one to show itself"), 60s)) << first.output();
    EXPECT_EQ(first.stop(), 0) << first.output();
    std::filesystem::remove_all(home);
}

// Start-up passes through many half-built states, and a stop signal may arrive in any of them. The
// delays sample that stretch, and every round must end the same way: status 0, no socket, lock
// free and no process left.
TEST(VelmorHostTest, AStopSignalAtAnyMomentOfStartUpEndsItCleanly) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    // From the first instant to the moment it serves; the spacing is the signal's moment, not a wait.
    for (const auto after : {0ms, 50ms, 150ms, 250ms, 400ms, 700ms, 1200ms}) {
        SCOPED_TRACE(std::to_string(after.count()) + " ms");
        const auto home = freshFolder();
        HostProcess host(home);
        // From the host program's first own step, which blocks the stop signals (before it, the launcher
        // sets up the namespace and the loader maps the libraries: a signal there gets its default action).
        wiring::testing::Runner waiting;
        // Both conditions are needed. The process first runs the launcher, so its exe link must
        // already point to the host program, and SIGTERM must be blocked, so that it stays pending
        // until the host handles it. From then on no signal is lost or kills the process outright.
        ASSERT_TRUE(waiting.runUntil(
            [&] {
                std::error_code error;
                // If the link cannot be read, this overload returns an empty path and does not
                // throw; the comparison then fails and the poll goes on.
                const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(host.pid()) + "/exe", error);
                return program == std::filesystem::path(VELMOR_HOST_PATH) && blocksStopSignals(host.pid());
            },
            60s));
        std::this_thread::sleep_for(after);
        const int status = host.stop(SIGTERM, 60s);
        EXPECT_EQ(status, 0) << host.output();
        // A quit that ran into the deadline would leave this phrase in the output, so its absence
        // shows that the host ended by itself.
        EXPECT_EQ(host.output().find("did not stop"), std::string::npos) << host.output();
        EXPECT_FALSE(std::filesystem::exists(home / "data/Velmor/control/velmorctl.sock")) << host.output();
        EXPECT_TRUE(lockIsFree(home));
        // Nothing left running: no private X server, no restore watchdog.
        wiring::testing::Runner runner;
        // Polled, because helper processes may need a moment to disappear after the host has
        // ended.
        EXPECT_TRUE(runner.runUntil([&] { return processesOf(home).empty(); }, 60s)) << host.output();
        std::filesystem::remove_all(home);
    }
}

// A copy started as the opener's relaunch would start it: in the opener's network, writing to a file.
HostProcess::Options reopenedAfter(const HostProcess& opener) {
    HostProcess::Options options;
    options.onTerminal = false;
    // The new copy is told which process to wait for, so the opener must still be running when
    // this is called, also because its namespace is to be joined.
    options.arguments = {"--reopened-after", std::to_string(opener.pid())};
    options.joinsNamespaceOf = opener.pid();
    options.output = "reopened.txt";
    return options;
}

// Serves as a meeting point for the tests below: once this line is in the file, the new copy is up
// and is holding back for its opener.
bool waitsForItsOpener(const HostProcess& reopened) {
    return reopened.fileOutput().find("waiting for the copy that opened this one") != std::string::npos;
}

// During a relaunch two hosts of the same home folder run side by side, each with its own X
// server. Sharing a configuration or log file would let one of them overwrite or delete what the
// other still uses.
TEST(VelmorHostTest, TwoPrivateXServersKeepTheirOwnConfigurationAndLog) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess opener(home);
    ASSERT_TRUE(opener.waitFor(std::regex("velmor://pair\\?"))) << opener.output();
    HostProcess reopened(home, reopenedAfter(opener));
    wiring::testing::Runner runner;
    ASSERT_TRUE(runner.runUntil([&] { return waitsForItsOpener(reopened); }, 60s)) << reopened.fileOutput();
    // Each X server's command line names the files it uses; no two share one.
    std::set<std::string> files;
    int servers = 0;
    // Neither host is excluded, as both share the home folder; the check on the program name below
    // picks out the X servers.
    for (const pid_t pid : processesOf(home)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::vector<std::string> words;
        std::string word;
        while (std::getline(in, word, '\0')) words.push_back(word);
        if (words.empty() || std::filesystem::path(words[0]).filename() != "Xorg") continue;
        ++servers;
        // Stops one short of the end so that words[i + 1] exists even if an option stands last
        // without a value.
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == "-config" || words[i] == "-logfile") {
                // insert reports false in second when the path is already in the set. Two servers
                // with both options each should therefore give four different paths.
                EXPECT_TRUE(files.insert(words[i + 1]).second) << words[i + 1] << " is shared";
            }
        }
    }
    if (servers < 2) GTEST_SKIP() << "no Xorg with the dummy driver here (Xvfb has no files)";
    EXPECT_EQ(opener.stop(), 0) << opener.output();
    ASSERT_TRUE(runner.runUntil(
        [&] { return reopened.fileOutput().find("listening for phones and tablets") != std::string::npos; }, 60s))
        << reopened.fileOutput();
    EXPECT_EQ(reopened.stop(), 0) << reopened.fileOutput();
    // Each server's files went with it.
    for (const auto& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    std::filesystem::remove_all(home);
}

// Socket inodes of the process's open UDP sockets.
std::set<std::string> udpSocketsOf(pid_t pid) {
    std::set<std::string> bound;
    for (const char* table : {"udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        // Drops the heading line of the table.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            // Reads ten fields into the same string, so the last one read is what remains.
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
        // Cuts the number out of the link text: "socket:[12345]" has 14 characters, and 14 - 9 = 5
        // of them are taken from position 8, giving 12345.
        const auto inode = target.substr(8, target.size() - 9);
        if (bound.count(inode)) held.insert(inode);
    }
    return held;
}

// Covers the handover of the port: the new copy must stay off the network while its opener serves,
// then take over the same port by itself once the opener has gone.
TEST(VelmorHostTest, ARelaunchedCopyBindsNothingUntilItsOpenerHasEnded) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    const auto home = freshFolder();
    HostProcess opener(home);
    ASSERT_TRUE(opener.waitFor(std::regex("velmor://pair\\?"))) << opener.output();

    HostProcess reopened(home, reopenedAfter(opener));
    wiring::testing::Runner runner;
    ASSERT_TRUE(runner.runUntil([&] { return waitsForItsOpener(reopened); }, 60s)) << reopened.fileOutput();
    // While the opener runs, the new copy holds no UDP socket and the opener still answers velmorctl.
    EXPECT_TRUE(udpSocketsOf(reopened.pid()).empty());
    // The opener serves over UDP, so it must show a socket. This proves that the empty result for
    // the new copy is not just a lookup that finds nothing.
    EXPECT_FALSE(udpSocketsOf(opener.pid()).empty());
    auto status = opener.velmorctl({"status"});
    EXPECT_EQ(status.status, 0) << status.err;

    EXPECT_EQ(opener.stop(), 0) << opener.output();
    // Taken once stop has returned, so the printed time covers only what the new copy needs after
    // its opener is gone.
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner.runUntil(
        [&] { return reopened.fileOutput().find("listening for phones and tablets") != std::string::npos; }, 60s))
        << reopened.fileOutput();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
    std::printf("the reopened copy served %lld ms after its opener ended\n", static_cast<long long>(took.count()));
    // It took over the opener's port.
    EXPECT_NE(reopened.fileOutput().find("UDP port 47860"), std::string::npos) << reopened.fileOutput();
    // Asks through the control socket of the same home folder, which must now be answered by the
    // new copy and report the same port as before.
    status = reopened.velmorctl({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Listening:  port 47860\n"), std::string::npos) << status.out;
    EXPECT_EQ(reopened.stop(), 0) << reopened.fileOutput();
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace velmor::hostapp
