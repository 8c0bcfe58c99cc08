// Logging out, as velmor-host meets it on a desktop: the session manager's SIGTERM, and the X server and
// the sound server ending at the same moment, in every order. The host must finish its own stop path and
// end with status 0 whichever comes first: a lost X connection (Qt and Xlib would end the process with
// exit(1)) enters that path, and nothing another thread still uses is destroyed at exit.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/apps/host/streaming/x11_fixture.hpp"
#include "tests/apps/host/program/host_process.hpp"
#include "tests/servers/pulse_server.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;

enum class Ending { signal, xServer, soundServer };

TEST(VelmorHostLogOut, TheStopPathFinishesWhenTheDesktopEndsWithTheSignalInAnyOrder) {
    if (!testing::canMakeNamespaces()) GTEST_SKIP() << "network namespaces or an X server are not available here";
    // Every order once; VELMOR_LOG_OUT_ROUNDS repeats them for a longer run.
    std::array<Ending, 3> order = {Ending::signal, Ending::xServer, Ending::soundServer};
    int rounds = 6;
    if (const char* wanted = std::getenv("VELMOR_LOG_OUT_ROUNDS")) rounds = std::max(1, std::atoi(wanted));
    int held = 0;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0 && !std::next_permutation(order.begin(), order.end())) std::sort(order.begin(), order.end());
        SCOPED_TRACE("round " + std::to_string(round));
        auto x = hoststreaming::testing::startDummyOrSkip();
        if (!x) GTEST_SKIP() << "no Xorg dummy here";
        std::string failure;
        auto pulse = velmor::testing::PulseServer::start(&failure);
        ASSERT_TRUE(pulse) << failure;

        // The desktop answers before the host comes: a server that does not is the fixture's fault.
        transport::wiring::testing::Runner runner;
        ASSERT_TRUE(runner.runUntil(
            [&] {
                try {
                    return hostsystem::XConnection::open(x->displayName()) != nullptr;
                } catch (const std::exception&) {
                    return false;
                }
            },
            30s));

        const auto home = testing::freshFolder();
        testing::HostProcess::Options options;
        options.onTerminal = false;
        // In the test's own network namespace: the X server's abstract socket is reachable only there.
        options.joinsNamespaceOf = ::getpid();
        options.environment = {{"DISPLAY", x->displayName()}, {"PULSE_SERVER", pulse->address()}};
        testing::HostProcess host(home, options);
        ASSERT_TRUE(runner.runUntil(
            [&] { return host.fileOutput().find("listening for phones") != std::string::npos; }, 60s))
            << host.fileOutput();

        for (const auto ending : order) {
            switch (ending) {
                case Ending::signal: ::kill(host.pid(), SIGTERM); break;
                case Ending::xServer: ::kill(x->pid(), SIGTERM); break;
                case Ending::soundServer: ::kill(pulse->pid(), SIGTERM); break;
            }
        }
        const int status = host.wait(20s);
        const auto output = host.fileOutput();
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("quit finished"), std::string::npos) << output;
        EXPECT_EQ(output.find("did not stop"), std::string::npos) << output;
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
        EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
        held += status == 0 ? 1 : 0;
        x->stop();
        pulse.reset();
        std::filesystem::remove_all(home);
    }
    std::printf("the stop path held %d of %d log-outs\n", held, rounds);
}

}  // namespace
}  // namespace velmor::hostapp
