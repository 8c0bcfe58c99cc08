// The device's display on a real X server: Xorg with the dummy driver, started by each test.
#include <array>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <xcb/xtest.h>

#include "apps/host/display/dummy_output_provider.hpp"
#include "apps/host/display/live_display_controller.hpp"
#include "apps/host/system/restore_watchdog.hpp"
#include "apps/host/display/randr_displays.hpp"
#include "apps/host/display/randr_screen.hpp"
#include "apps/host/display/virtual_display_controller.hpp"
#include "kit/support/log.hpp"
#include "tests/servers/x_server.hpp"

namespace velmor::hostdisplay {
namespace {

using namespace std::chrono_literals;
using Controller = VirtualDisplayController;
using Outcome = Controller::Outcome;

const VirtualDisplaySpec phone{589, 1278, 60};

struct Live {
    std::shared_ptr<hostsystem::XConnection> x;
    std::shared_ptr<RandRDisplays> displays;
    std::shared_ptr<ArrangementRecordFile> record;
    std::unique_ptr<Controller> controller;
};

Live makeLive(asio::io_context& io, const std::string& display, const std::filesystem::path& recordPath,
              Controller::Layout layout, Controller::Timing timing = {}) {
    Live live;
    live.x = hostsystem::XConnection::open(display);
    live.displays = std::make_shared<RandRDisplays>(hostsystem::XConnection::open(display));
    live.record = std::make_shared<ArrangementRecordFile>(recordPath);
    live.controller = std::make_unique<Controller>(
        io.get_executor(), std::make_shared<DummyOutputProvider>(hostsystem::XConnection::open(display)),
        live.displays, live.record, [layout] { return layout; }, timing);
    return live;
}

template <typename T>
T runToEnd(asio::io_context& io, asio::awaitable<T> operation) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
        if (e) {
            std::rethrow_exception(e);
        }
        result = value;
    });
    io.restart();
    while (!result && io.run_one() > 0) {
    }
    return *result;
}

void runToEnd(asio::io_context& io, asio::awaitable<void> operation) {
    bool done = false;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
        done = true;
    });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
}

const RandROutput* outputNamed(const RandRScreen& screen, const std::string& name) {
    for (const auto& o : screen.outputs) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

bool hasOurModes(const RandRScreen& screen) {
    return std::any_of(screen.modes.begin(), screen.modes.end(),
                       [](const RandRMode& m) { return m.name.starts_with("velmor-"); });
}

// DUMMY0 alone, primary, at 0,0 on a 1920x1080 screen, and no mode of ours left.
void expectOriginalArrangement(const hostsystem::XConnection& x) {
    auto screen = RandRScreen::read(x);
    ASSERT_TRUE(screen);
    const auto online = screen->online();
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0]->name, "DUMMY0");
    EXPECT_EQ(screen->primary, online[0]->id);
    const auto* crtc = screen->crtc(online[0]->crtc);
    EXPECT_EQ(crtc->x, 0);
    EXPECT_EQ(crtc->y, 0);
    EXPECT_EQ(screen->width, 1920);
    EXPECT_EQ(screen->height, 1080);
    EXPECT_FALSE(hasOurModes(*screen));
}

class DummyDisplayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string failure;
        server = velmor::testing::XServer::startDummy({}, &failure);
        ASSERT_TRUE(server) << failure;
        recordPath = folder.path() / "Velmor" / ArrangementRecordFile::fileName;
    }

    velmor::testing::TemporaryFolder folder;
    std::unique_ptr<velmor::testing::XServer> server;
    std::filesystem::path recordPath;
    asio::io_context io;
};

TEST_F(DummyDisplayTest, ShowsAPhoneDisplayAsThePrimaryOutputBesideOrMirroredByTheOthers) {
    struct Case {
        Controller::Layout layout;
        int dummy0X;  // root pixels
        int screenWidth;
    };
    const Case cases[] = {{Controller::Layout::main, 1178, 1178 + 1920}, {Controller::Layout::mirror, 0, 1920}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Controller::rawValue(c.layout));
        auto live = makeLive(io, server->displayName(), recordPath, c.layout);
        const auto dummy0 = outputNamed(*RandRScreen::read(*live.x), "DUMMY0")->id;
        const auto owner = Controller::newOwner();
        const auto outcome = runToEnd(io, live.controller->show(phone, owner));
        ASSERT_EQ(outcome.kind, Outcome::Kind::shown);

        auto screen = RandRScreen::read(*live.x);
        ASSERT_TRUE(screen);
        const auto* output = screen->output(outcome.display);
        ASSERT_TRUE(output && output->crtc);
        EXPECT_TRUE(output->name.starts_with("DUMMY"));
        EXPECT_EQ(screen->primary, outcome.display);
        const auto* crtc = screen->crtc(output->crtc);
        EXPECT_EQ(crtc->x, 0);
        EXPECT_EQ(crtc->y, 0);
        EXPECT_EQ(crtc->width, 1178);
        EXPECT_EQ(crtc->height, 2556);
        EXPECT_EQ(screen->mode(crtc->mode)->name, DummyOutputProvider::modeName(1178, 2556));
        const auto* other = screen->crtc(screen->output(dummy0)->crtc);
        EXPECT_EQ(other->x, c.dummy0X);
        EXPECT_EQ(other->y, 0);
        EXPECT_EQ(screen->width, c.screenWidth);
        EXPECT_EQ(screen->height, 2556);
        EXPECT_EQ(live.controller->displayID(owner), outcome.display);

        // Read back as the controller sees it: the main display at 0,0; a mirror names its master.
        const auto placements = live.displays->current();
        ASSERT_EQ(placements.size(), 2u);
        if (c.layout == Controller::Layout::main) {
            EXPECT_EQ(placements, (std::vector<DisplayPlacement>{{dummy0, 1178, 0, {}}, {outcome.display, 0, 0, {}}}));
        } else {
            EXPECT_EQ(placements,
                      (std::vector<DisplayPlacement>{{dummy0, 0, 0, outcome.display}, {outcome.display, 0, 0, {}}}));
        }

        // The pointer can enter the new display.
        xcb_test_fake_input(live.x->raw(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, live.x->root(), 589, 2000, 0);
        live.x->sync();
        hostsystem::XReply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(live.x->raw(), xcb_query_pointer(live.x->raw(), live.x->root()), nullptr));
        ASSERT_TRUE(pointer);
        EXPECT_EQ(pointer->root_x, 589);
        EXPECT_EQ(pointer->root_y, 2000);

        EXPECT_EQ(live.record->load(), (std::vector<DisplayPlacement>{{dummy0, 0, 0, {}}}));

        live.controller->close();
        expectOriginalArrangement(*live.x);
        EXPECT_FALSE(std::filesystem::exists(recordPath));
    }
}

TEST_F(DummyDisplayTest, ThreeDisplaysSitWhereTheTargetPutsThemAndComeBackExactly) {
    // DUMMY0 main at 0,0, DUMMY1 right of it, DUMMY2 mirroring DUMMY0.
    const std::string xrandr = "xrandr -display " + server->displayName();
    const std::string command = xrandr + " --addmode DUMMY1 1920x1080 && " + xrandr + " --addmode DUMMY2 1920x1080 && " +
                                xrandr + " --output DUMMY1 --mode 1920x1080 --pos 1920x0 --output DUMMY2 --mode 1920x1080"
                                " --same-as DUMMY0";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const VirtualDisplaySpec tablet{1024, 1366, 60};
    struct Case {
        Controller::Layout layout;
        // Root origins of DUMMY0, DUMMY1, DUMMY2 with the tablet's 2048-pixel-wide display at 0,0.
        std::array<std::pair<int, int>, 3> origins;
    };
    const Case cases[] = {
        {Controller::Layout::main, {{{2048, 0}, {3968, 0}, {2048, 0}}}},
        {Controller::Layout::mirror, {{{0, 0}, {0, 0}, {0, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Controller::rawValue(c.layout));
        auto live = makeLive(io, server->displayName(), recordPath, c.layout);
        const auto before = live.displays->current();
        ASSERT_EQ(before.size(), 3u);
        const auto outcome = runToEnd(io, live.controller->show(tablet, Controller::newOwner()));
        ASSERT_EQ(outcome.kind, Outcome::Kind::shown);
        auto screen = RandRScreen::read(*live.x);
        EXPECT_EQ(screen->primary, outcome.display);
        const char* names[] = {"DUMMY0", "DUMMY1", "DUMMY2"};
        for (int i = 0; i < 3; ++i) {
            const auto* crtc = screen->crtc(outputNamed(*screen, names[i])->crtc);
            EXPECT_EQ(std::make_pair(int(crtc->x), int(crtc->y)), c.origins[static_cast<std::size_t>(i)]) << names[i];
        }
        EXPECT_EQ(live.record->load(), before);
        live.controller->close();
        EXPECT_EQ(live.displays->current(), before);
        screen = RandRScreen::read(*live.x);
        EXPECT_EQ(screen->output(screen->primary)->name, "DUMMY0");
        EXPECT_EQ(screen->width, 3840);
        EXPECT_EQ(screen->height, 1080);
        EXPECT_FALSE(hasOurModes(*screen));
    }
}

TEST_F(DummyDisplayTest, AReleasedDisplayIsKeptThenRemovedAndEverythingPutBack) {
    Controller::Timing timing;
    timing.kept = 300ms;
    auto live = makeLive(io, server->displayName(), recordPath, Controller::Layout::main, timing);
    const auto first = Controller::newOwner();
    const auto shown = runToEnd(io, live.controller->show(phone, first));
    ASSERT_EQ(shown.kind, Outcome::Kind::shown);
    runToEnd(io, live.controller->release(first, {"device-1"}));

    const auto returning = Controller::newOwner();
    EXPECT_EQ(runToEnd(io, live.controller->show(phone, returning)), Outcome::unchanged(shown.display));
    // A new size on the kept display: resized in place, same output.
    const VirtualDisplaySpec tablet{1024, 1366, 60};
    EXPECT_EQ(runToEnd(io, live.controller->show(tablet, returning)), Outcome::shown(shown.display));
    auto screen = RandRScreen::read(*live.x);
    const auto* crtc = screen->crtc(screen->output(shown.display)->crtc);
    EXPECT_EQ(crtc->width, 2048);
    EXPECT_EQ(crtc->height, 2732);
    EXPECT_EQ(std::count_if(screen->modes.begin(), screen->modes.end(),
                            [](const RandRMode& m) { return m.name.starts_with("velmor-"); }),
              1);

    runToEnd(io, live.controller->release(returning, {"device-1"}));
    EXPECT_TRUE(live.displays->isOnline(shown.display));
    // The keep timer is the only work left: the context runs dry once it has removed the display.
    io.restart();
    io.run();
    expectOriginalArrangement(*live.x);
    EXPECT_FALSE(std::filesystem::exists(recordPath));
}

TEST_F(DummyDisplayTest, AScreenTooBigForTheVideoMemoryFailsAndChangesNothing) {
    server.reset();
    std::string failure;
    server = velmor::testing::XServer::startDummy({16384}, &failure);
    ASSERT_TRUE(server) << failure;
    auto live = makeLive(io, server->displayName(), recordPath, Controller::Layout::main);
    EXPECT_EQ(runToEnd(io, live.controller->show(phone, Controller::newOwner())), Outcome::failed());
    expectOriginalArrangement(*live.x);
    EXPECT_FALSE(std::filesystem::exists(recordPath));
}

// Run in a child process by the crash test: shows a display, says so on fd 3, then waits to be killed.
TEST(DummyDisplayChild, ShowsAndWaits) {
    const char* display = std::getenv("VELMOR_TEST_CHILD_DISPLAY");
    const char* record = std::getenv("VELMOR_TEST_CHILD_RECORD");
    if (!display || !record) {
        GTEST_SKIP() << "runs only as the crash test's child";
    }
    std::optional<pid_t> watchdog;
    if (std::getenv("VELMOR_TEST_CHILD_WATCHDOG")) {
        const std::string name = display;
        const std::filesystem::path path = record;
        watchdog = hostsystem::RestoreWatchdog::start(
            [name, path] { putBackDisplaysAfterHost(name, std::make_shared<ArrangementRecordFile>(path)); });
    }
    asio::io_context io;
    auto live = makeLive(io, display, record, Controller::Layout::main);
    const auto outcome = runToEnd(io, live.controller->show(phone, Controller::newOwner()));
    const std::string word = std::string(outcome.kind == Outcome::Kind::shown ? "shown " : "failed ") +
                             std::to_string(watchdog.value_or(0)) + "\n";
    [[maybe_unused]] auto written = ::write(3, word.data(), word.size());
    for (;;) {
        ::pause();
    }
}

// Starts the child above (with a restore watchdog when asked), waits for its display, kills it with SIGKILL
// and reaps it. Returns the watchdog's process id (0 without one), or nothing when the child failed.
std::optional<pid_t> showInAChildAndKillIt(const std::string& displayName, const std::filesystem::path& recordPath,
                                           bool withWatchdog) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return std::nullopt;
    }
    const std::string displayVar = "VELMOR_TEST_CHILD_DISPLAY=" + displayName;
    const std::string recordVar = "VELMOR_TEST_CHILD_RECORD=" + recordPath.string();
    std::string watchdogVar = "VELMOR_TEST_CHILD_WATCHDOG=1";
    std::string self(4096, '\0');
    self.resize(static_cast<std::size_t>(::readlink("/proc/self/exe", self.data(), self.size())));
    std::string filter = "--gtest_filter=DummyDisplayChild.ShowsAndWaits";
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::dup2(pipeEnds[1], 3);
        ::putenv(const_cast<char*>(displayVar.c_str()));
        ::putenv(const_cast<char*>(recordVar.c_str()));
        if (withWatchdog) {
            ::putenv(watchdogVar.data());
        }
        char* argv[] = {self.data(), filter.data(), nullptr};
        ::execv(self.c_str(), argv);
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::string word;
    pollfd p{pipeEnds[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) == 1) {
        char buffer[32];
        auto n = ::read(pipeEnds[0], buffer, sizeof buffer);
        word.assign(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    ::close(pipeEnds[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!word.starts_with("shown ")) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(word.substr(6)));
}

bool isOriginalArrangement(const hostsystem::XConnection& x) {
    auto screen = RandRScreen::read(x);
    if (!screen) {
        return false;
    }
    const auto online = screen->online();
    return online.size() == 1 && online[0]->name == "DUMMY0" && screen->primary == online[0]->id &&
           screen->crtc(online[0]->crtc)->x == 0 && screen->width == 1920 && !hasOurModes(*screen);
}

TEST_F(DummyDisplayTest, AfterACrashTheNextStartRemovesTheDisplayAndPutsTheArrangementBack) {
    ASSERT_TRUE(showInAChildAndKillIt(server->displayName(), recordPath, false));

    auto x = hostsystem::XConnection::open(server->displayName());
    {
        // What a crash leaves: the device's display still on, primary.
        auto screen = RandRScreen::read(*x);
        ASSERT_EQ(screen->online().size(), 2u);
        EXPECT_NE(screen->output(screen->primary)->name, "DUMMY0");
        EXPECT_TRUE(std::filesystem::exists(recordPath));
    }
    std::vector<std::string> lines;
    support::captureLogLines([&](support::LogLevel, std::string_view category, std::string_view line) {
        if (category == "display") {
            lines.emplace_back(line);
        }
    });
    auto live = makeLive(io, server->displayName(), recordPath, Controller::Layout::main);
    runToEnd(io, live.controller->putBackWhatWasLeftBehind());
    support::captureLogLines(nullptr);
    expectOriginalArrangement(*x);
    EXPECT_FALSE(std::filesystem::exists(recordPath));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "the displays were put back as they were before Velmor last stopped"),
              lines.end());
}

TEST_F(DummyDisplayTest, TheRestoreWatchdogPutsTheArrangementBackAfterAKill) {
    // The orphaned watchdog is handed to this process, so it can be reaped and ended by its id.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto watchdog = showInAChildAndKillIt(server->displayName(), recordPath, true);
    ASSERT_TRUE(watchdog && *watchdog > 0);
    struct Ender {
        pid_t pid;
        ~Ender() {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    } ender{*watchdog};
    const auto killed = std::chrono::steady_clock::now();
    auto x = hostsystem::XConnection::open(server->displayName());
    // The watchdog ends once it has put things back.
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(*watchdog, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - killed < 20s) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 5);
    }
    // How soon is for the benchmarks; the test asks only that the watchdog did it.
    EXPECT_EQ(reaped, *watchdog);
    EXPECT_TRUE(isOriginalArrangement(*x));
    EXPECT_FALSE(std::filesystem::exists(recordPath));
}

}  // namespace
}  // namespace velmor::hostdisplay
