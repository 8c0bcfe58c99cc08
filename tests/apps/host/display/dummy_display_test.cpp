// The device's display on a real X server: Xorg with the dummy driver, started by each test. Two roads: a
// spare output of the dummy driver, and a RandR monitor over a grown screen with DUMMY0 the one output in use
// (the road of a real GPU driver).
#include <array>
#include <csignal>
#include <cstdlib>
#include <regex>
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
#include "apps/host/display/randr_monitor_provider.hpp"
#include "apps/host/system/session/restore_watchdog.hpp"
#include "apps/host/display/randr_displays.hpp"
#include "apps/host/display/randr_screen.hpp"
#include "apps/host/display/virtual_display_controller.hpp"
#include "kit/support/log.hpp"
#include "tests/apps/host/streaming/x11_fixture.hpp"
#include "tests/apps/host/display/display_fakes.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/servers/x_server.hpp"

namespace velmor::hostdisplay {
namespace {

using namespace std::chrono_literals;
using Controller = VirtualDisplayController;
using Outcome = Controller::Outcome;

// In pixels this is twice as large, 1178x2556, which is where those numbers in the checks below
// come from.
const VirtualDisplaySpec phone{589, 1278, 60};

// What one test drives and looks at. The controller is declared last and so destroyed first, while
// the displays and the record it uses are still there.
struct Live {
    std::shared_ptr<hostsystem::XConnection> x;
    std::shared_ptr<RandRDisplays> displays;
    std::shared_ptr<ArrangementRecordFile> record;
    std::unique_ptr<Controller> controller;
};

enum class Road { spareOutput, monitor };

// The provider gets an X connection of its own, apart from the ones that the test and
// RandRDisplays use.
std::shared_ptr<VirtualDisplayProviding> providerFor(Road road, const std::string& display) {
    if (road == Road::monitor) {
        return std::make_shared<RandRMonitorProvider>(hostsystem::XConnection::open(display));
    }
    return std::make_shared<DummyOutputProvider>(hostsystem::XConnection::open(display));
}

Live makeLive(asio::io_context& io, const std::string& display, const std::filesystem::path& recordPath,
              Controller::Layout layout, Controller::Timing timing = {}, Road road = Road::spareOutput) {
    Live live;
    live.x = hostsystem::XConnection::open(display);
    live.displays = std::make_shared<RandRDisplays>(hostsystem::XConnection::open(display));
    live.record = std::make_shared<ArrangementRecordFile>(recordPath);
    // The layout is copied into the function the controller asks, so it stays valid after this
    // call returns.
    live.controller = std::make_unique<Controller>(io.get_executor(), providerFor(road, display), live.displays,
                                                   live.record, [layout] { return layout; }, timing);
    return live;
}

// Runs the context until this one operation has ended and then stops, leaving other work, such as
// a keep timer, pending for a later run. An exception from the operation comes out of run_one and
// so reaches the test.
template <typename T>
T runToEnd(asio::io_context& io, asio::awaitable<T> operation) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
        if (e) {
            std::rethrow_exception(e);
        }
        result = value;
    });
    // An earlier run may have left the context stopped for want of work; without a restart run_one
    // would return 0 at once.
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

// The pointer leads into the given screen, so it is good for as long as that screen is kept.
const RandROutput* outputNamed(const RandRScreen& screen, const std::string& name) {
    for (const auto& o : screen.outputs) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

// Finds traces of either road: a mode with our prefix, or a monitor that the screen lists.
bool hasOurModes(const RandRScreen& screen) {
    return std::any_of(screen.modes.begin(), screen.modes.end(),
                       [](const RandRMode& m) { return m.name.starts_with("velmor-"); }) ||
           !screen.monitors().empty();
}

// Whether any CRTC has panning (the pointer's trick for a monitor without an output).
bool hasPanning(const hostsystem::XConnection& x, const RandRScreen& screen) {
    return std::any_of(screen.crtcs.begin(), screen.crtcs.end(), [&](const RandRCrtc& c) {
        // A monitor's area appears among the CRTCs under an id of our own, which the server could
        // not answer for.
        if (isMonitorDisplay(c.id)) {
            return false;
        }
        auto p = VELMOR_X_REPLY(x.raw(), xcb_randr_get_panning, x.raw(), c.id);
        // No reply counts as no panning.
        return p && (p->width != 0 || p->track_width != 0);
    });
}

// Moves the pointer with XTest and reads where it landed.
std::pair<int, int> movePointer(const hostsystem::XConnection& x, int rootX, int rootY) {
    // The zero after the event type asks for absolute coordinates. If the pointer cannot be read,
    // the result is -1,-1, which matches none of the expected positions.
    xcb_test_fake_input(x.raw(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.root(), static_cast<std::int16_t>(rootX),
                        static_cast<std::int16_t>(rootY), 0);
    x.sync();
    auto pointer = VELMOR_X_REPLY(x.raw(), xcb_query_pointer, x.raw(), x.root());
    return pointer ? std::pair{int(pointer->root_x), int(pointer->root_y)} : std::pair{-1, -1};
}

// DUMMY0 alone, primary, at 0,0 on a 1920x1080 screen, and no mode of ours left.
void expectOriginalArrangement(const hostsystem::XConnection& x) {
    auto screen = RandRScreen::read(x);
    // A failed ASSERT leaves this helper alone; the calling test goes on with its next line.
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
    EXPECT_FALSE(hasPanning(x, *screen));
}

// The placements as the controller reads them back: the device's display main at 0,0, DUMMY0 right of the
// phone-sized display or mirroring it.
void expectDummy0BesideOrMirroring(const std::vector<DisplayPlacement>& placements, Controller::Layout layout,
                                   DisplayID dummy0, DisplayID device) {
    // 1178 is the phone's width in pixels. The comparison depends on order: DUMMY0 is listed
    // before the device's display in both layouts.
    if (layout == Controller::Layout::main) {
        EXPECT_EQ(placements, (std::vector<DisplayPlacement>{{dummy0, 1178, 0, {}}, {device, 0, 0, {}}}));
    } else {
        EXPECT_EQ(placements, (std::vector<DisplayPlacement>{{dummy0, 0, 0, device}, {device, 0, 0, {}}}));
    }
}

// Starts a new X server with the dummy driver for each test, so no arrangement carries over from
// one test to the next. The record's folder is not there at first.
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
    // Side by side the widths add up, 1178 + 1920 = 3098; mirrored, the wider of the two counts,
    // 1920. The height is the taller one, 2556, in both layouts.
    const Case cases[] = {{Controller::Layout::main, 1178, 1178 + 1920}, {Controller::Layout::mirror, 0, 1920}};
    // The rows share one server, so the second starts from what the first one's close put back.
    for (const auto& c : cases) {
        SCOPED_TRACE(Controller::rawValue(c.layout));
        auto live = makeLive(io, server->displayName(), recordPath, c.layout);
        // The screen read here lives until the end of the statement, so the id is copied out at
        // once.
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
        expectDummy0BesideOrMirroring(live.displays->current(), c.layout, dummy0, outcome.display);

        // The pointer can enter the new display.
        EXPECT_EQ(movePointer(*live.x, 589, 2000), std::pair(589, 2000));

        // The record holds the arrangement from before the show, DUMMY0 alone at 0,0, since that
        // is what has to come back.
        EXPECT_EQ(live.record->load(), (std::vector<DisplayPlacement>{{dummy0, 0, 0, {}}}));

        // close does its work before it returns: the context is not run again before the
        // arrangement is checked.
        live.controller->close();
        expectOriginalArrangement(*live.x);
        EXPECT_FALSE(std::filesystem::exists(recordPath));
    }
}

TEST_F(DummyDisplayTest, ThreeDisplaysSitWhereTheTargetPutsThemAndComeBackExactly) {
    // DUMMY0 main at 0,0, DUMMY1 right of it, DUMMY2 mirroring DUMMY0.
    const std::string xrandr = "xrandr -display " + server->displayName();
    // The spare outputs are given the 1920x1080 mode first, since xrandr sets an output only to a
    // mode it has. The commands are joined so that a failure in one shows in the exit status.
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
    // As the main display the tablet pushes the whole group right by 2048: DUMMY0 from 0 to 2048,
    // DUMMY1 from 1920 to 3968, and DUMMY2 stays on top of DUMMY0. When mirroring, all three go to
    // 0,0.
    const Case cases[] = {
        {Controller::Layout::main, {{{2048, 0}, {3968, 0}, {2048, 0}}}},
        {Controller::Layout::mirror, {{{0, 0}, {0, 0}, {0, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Controller::rawValue(c.layout));
        auto live = makeLive(io, server->displayName(), recordPath, c.layout);
        // The controller's own view of the three displays, mirror included; the record and the
        // arrangement after close must both equal it.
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
        // Two displays side by side, 1920 + 1920; the mirroring DUMMY2 adds no width.
        EXPECT_EQ(screen->width, 3840);
        EXPECT_EQ(screen->height, 1080);
        EXPECT_FALSE(hasOurModes(*screen));
    }
}

TEST_F(DummyDisplayTest, AReleasedDisplayIsKeptThenRemovedAndEverythingPutBack) {
    Controller::Timing timing;
    // Long enough for the next owner to return within it, short enough for the test to wait it out
    // at the end.
    timing.kept = 300ms;
    auto live = makeLive(io, server->displayName(), recordPath, Controller::Layout::main, timing);
    const auto first = Controller::newOwner();
    const auto shown = runToEnd(io, live.controller->show(phone, first));
    ASSERT_EQ(shown.kind, Outcome::Kind::shown);
    runToEnd(io, live.controller->release(first, {"device-1"}));

    const auto returning = Controller::newOwner();
    // Another owner asks for the same size while the display is kept, so it is handed over as it
    // is, with no new output and no new arrangement.
    EXPECT_EQ(runToEnd(io, live.controller->show(phone, returning)), Outcome::unchanged(shown.display));
    // A new size on the kept display: resized in place, same output.
    const VirtualDisplaySpec tablet{1024, 1366, 60};
    EXPECT_EQ(runToEnd(io, live.controller->show(tablet, returning)), Outcome::shown(shown.display));
    auto screen = RandRScreen::read(*live.x);
    const auto* crtc = screen->crtc(screen->output(shown.display)->crtc);
    EXPECT_EQ(crtc->width, 2048);
    EXPECT_EQ(crtc->height, 2732);
    // The phone's mode must be gone once the tablet's has replaced it, or each new size would
    // leave a mode behind on the server.
    EXPECT_EQ(std::count_if(screen->modes.begin(), screen->modes.end(),
                            [](const RandRMode& m) { return m.name.starts_with("velmor-"); }),
              1);

    runToEnd(io, live.controller->release(returning, {"device-1"}));
    // Release returns with the display still on; taking it away is left to the keep timer.
    EXPECT_TRUE(live.displays->isOnline(shown.display));
    // The keep timer is the only work left: the context runs dry once it has removed the display.
    io.restart();
    io.run();
    expectOriginalArrangement(*live.x);
    EXPECT_FALSE(std::filesystem::exists(recordPath));
}

TEST_F(DummyDisplayTest, AScreenTooBigForTheVideoMemoryFailsAndChangesNothing) {
    // The usual server is stopped and one with less video memory takes its place. The screen for
    // both displays would be 3098x2556, which has to be refused there without leaving a mode, a
    // monitor or a record behind.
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
    // These variables are set by the crash test for its child. In a normal run they are missing
    // and the test skips itself, since it would otherwise wait without end.
    const char* display = std::getenv("VELMOR_TEST_CHILD_DISPLAY");
    const char* record = std::getenv("VELMOR_TEST_CHILD_RECORD");
    if (!display || !record) {
        GTEST_SKIP() << "runs only as the crash test's child";
    }
    // Started before this process opens its X connections and makes its context, and given copies
    // of the name and the path, so the watchdog relies on nothing that goes with this process.
    std::optional<pid_t> watchdog;
    if (std::getenv("VELMOR_TEST_CHILD_WATCHDOG")) {
        const std::string name = display;
        const std::filesystem::path path = record;
        watchdog = hostsystem::RestoreWatchdog::start(
            [name, path] { putBackDisplaysAfterHost(name, std::make_shared<ArrangementRecordFile>(path)); });
    }
    asio::io_context io;
    const Road road = std::getenv("VELMOR_TEST_CHILD_MONITOR") ? Road::monitor : Road::spareOutput;
    auto live = makeLive(io, display, record, Controller::Layout::main, {}, road);
    const auto outcome = runToEnd(io, live.controller->show(phone, Controller::newOwner()));
    // One line carries both answers, for example "shown 4242" with a watchdog's process id, or
    // "shown 0" without one.
    const std::string word = std::string(outcome.kind == Outcome::Kind::shown ? "shown " : "failed ") +
                             std::to_string(watchdog.value_or(0)) + "\n";
    [[maybe_unused]] auto written = ::write(3, word.data(), word.size());
    // pause returns after a handled signal, hence the loop. Nothing after it runs, so the display
    // is not closed in good order: that is the crash being played.
    for (;;) {
        ::pause();
    }
}

// Starts the child above (with a restore watchdog when asked), waits for its display, kills it with SIGKILL
// and reaps it. Returns the watchdog's process id (0 without one), or nothing when the child failed.
std::optional<pid_t> showInAChildAndKillIt(const std::string& displayName, const std::filesystem::path& recordPath,
                                           bool withWatchdog, Road road = Road::spareOutput) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return std::nullopt;
    }
    // The strings are built before the fork, so the child need not allocate between fork and exec.
    // putenv keeps the pointer and makes no copy, so they must also live until execv.
    const std::string displayVar = "VELMOR_TEST_CHILD_DISPLAY=" + displayName;
    const std::string recordVar = "VELMOR_TEST_CHILD_RECORD=" + recordPath.string();
    std::string watchdogVar = "VELMOR_TEST_CHILD_WATCHDOG=1";
    std::string self(4096, '\0');
    // readlink writes no end mark, so the buffer is cut to the length it returns. The path is this
    // test program's own, and the filter picks the one test that plays the child.
    self.resize(static_cast<std::size_t>(::readlink("/proc/self/exe", self.data(), self.size())));
    std::string filter = "--gtest_filter=DummyDisplayChild.ShowsAndWaits";
    // Taken before the fork, for the child to compare with.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers a parent that ends after the call above. If the parent had
        // already gone by then, no signal would come, so the child checks and leaves by itself.
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::dup2(pipeEnds[1], 3);
        ::putenv(const_cast<char*>(displayVar.c_str()));
        ::putenv(const_cast<char*>(recordVar.c_str()));
        if (withWatchdog) {
            ::putenv(watchdogVar.data());
        }
        if (road == Road::monitor) {
            ::putenv(const_cast<char*>("VELMOR_TEST_CHILD_MONITOR=1"));
        }
        // The new program starts with the variables set above and with the pipe on descriptor 3.
        // Should exec fail, _exit leaves without running the test program's exit handlers in this
        // copy of it.
        char* argv[] = {self.data(), filter.data(), nullptr};
        ::execv(self.c_str(), argv);
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::string word;
    pollfd p{pipeEnds[0], POLLIN, 0};
    // The parent's own write end is closed by now, so a child that ends without a word shows as
    // the end of the pipe and not as a full minute's wait. The read then gives 0 bytes and the
    // word stays empty.
    if (::poll(&p, 1, 60000) == 1) {
        char buffer[32];
        auto n = ::read(pipeEnds[0], buffer, sizeof buffer);
        // A failed read returns -1, which must not become a huge length.
        word.assign(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    ::close(pipeEnds[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Both "failed" and an empty word end here, after the child has been killed and reaped.
    if (!word.starts_with("shown ")) {
        return std::nullopt;
    }
    // "shown " is six characters long, and stol stops at the line's end: "shown 4242" gives 4242.
    return static_cast<pid_t>(std::stol(word.substr(6)));
}

// The same question as expectOriginalArrangement, but answered with a bool and without failing a
// test by itself. The count is checked first, because the later parts use the first online output.
bool isOriginalArrangement(const hostsystem::XConnection& x) {
    auto screen = RandRScreen::read(x);
    if (!screen) {
        return false;
    }
    const auto online = screen->online();
    return online.size() == 1 && online[0]->name == "DUMMY0" && screen->primary == online[0]->id &&
           screen->crtc(online[0]->crtc)->x == 0 && screen->width == 1920 && !hasOurModes(*screen) &&
           !hasPanning(x, *screen);
}

TEST_F(DummyDisplayTest, AfterACrashTheNextStartRemovesTheDisplayAndPutsTheArrangementBack) {
    // This asks whether the optional holds anything, so the 0 returned without a watchdog passes.
    ASSERT_TRUE(showInAChildAndKillIt(server->displayName(), recordPath, false));

    auto x = hostsystem::XConnection::open(server->displayName());
    {
        // What a crash leaves: the device's display still on, primary.
        auto screen = RandRScreen::read(*x);
        // Killing the child closed its X connections, yet the display stays on: the server keeps
        // outputs and modes after the client that set them has gone. That is why the next start
        // has to clean up.
        ASSERT_EQ(screen->online().size(), 2u);
        EXPECT_NE(screen->output(screen->primary)->name, "DUMMY0");
        EXPECT_TRUE(std::filesystem::exists(recordPath));
    }
    std::vector<std::string> lines;
    // The function keeps a reference to lines, so the capture is switched off again before the
    // checks and before lines goes away.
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
    // The log names the display it found and whose it was.
    const std::regex named("removing the display velmor-(\\d+)-\\d+x\\d+ that process \\1 left on; it has ended");
    // The back reference makes the number in the display's name and the process named after it
    // agree, as in velmor-4242-1178x2556 and process 4242.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return std::regex_match(line, named); }),
              lines.end());
}

// Joins the X server fixture with the road as parameter, so the same kill is tried once with a
// spare output and once with a monitor.
class RestoreWatchdogTest : public DummyDisplayTest, public ::testing::WithParamInterface<Road> {};

TEST_P(RestoreWatchdogTest, PutsTheArrangementBackAfterAKill) {
    // The orphaned watchdog is handed to this process, so it can be reaped and ended by its id.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto watchdog = showInAChildAndKillIt(server->displayName(), recordPath, true, GetParam());
    ASSERT_TRUE(watchdog && *watchdog > 0);
    // Cleans up however the test ends. waitpid gives 0 only while the watchdog is still running,
    // and then it is killed and reaped. If the test has reaped it already, the call fails and
    // nothing is killed, so a process that was since given the same id is left alone.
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
    // Asks without blocking, about every 5 ms and for at most 20 seconds, so a watchdog that hangs
    // fails the test and does not stall it. poll with no descriptors is just the short sleep.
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

INSTANTIATE_TEST_SUITE_P(Roads, RestoreWatchdogTest, ::testing::Values(Road::spareOutput, Road::monitor),
                         [](const auto& info) { return info.param == Road::monitor ? "monitor" : "spareOutput"; });

// The monitor over a grown screen, read back through RandR 1.5.
struct MonitorFacts {
    xcb_atom_t name = XCB_ATOM_NONE;
    bool primary = false;
    int x = 0, y = 0, width = 0, height = 0;
    // How many outputs the monitor covers; 0 for one that exists only as an area of the screen.
    int outputs = 0;
};

std::vector<MonitorFacts> listedMonitors(const hostsystem::XConnection& x) {
    std::vector<MonitorFacts> list;
    // The last argument asks for active monitors only. Without a reply the list stays empty, and
    // the callers' checks on its size then fail.
    auto reply = VELMOR_X_REPLY(x.raw(), xcb_randr_get_monitors, x.raw(), x.root(), 1);
    if (!reply) {
        return list;
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        list.push_back({it.data->name, it.data->primary != 0, it.data->x, it.data->y, it.data->width, it.data->height,
                        it.data->nOutput});
    }
    return list;
}

TEST_F(DummyDisplayTest, WithOneOutputInUseADisplayIsAMonitorOverAGrownScreenBesideOrMirroredByIt) {
    struct Case {
        Controller::Layout layout;
        int dummy0X;
        int screenWidth;
    };
    // The same numbers as on the spare output: from the outside the two roads must give the same
    // layout.
    const Case cases[] = {{Controller::Layout::main, 1178, 1178 + 1920}, {Controller::Layout::mirror, 0, 1920}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Controller::rawValue(c.layout));
        auto live = makeLive(io, server->displayName(), recordPath, c.layout, {}, Road::monitor);
        const auto dummy0 = outputNamed(*RandRScreen::read(*live.x), "DUMMY0")->id;
        const auto outcome = runToEnd(io, live.controller->show(phone, Controller::newOwner()));
        ASSERT_EQ(outcome.kind, Outcome::Kind::shown);
        EXPECT_TRUE(isMonitorDisplay(outcome.display));

        // Listed first, as the primary monitor, with no output of its own; DUMMY0 beside it or under it.
        const auto monitors = listedMonitors(*live.x);
        ASSERT_EQ(monitors.size(), 2u);
        // The monitor's name is an atom, and the display id is derived from it, so the server's
        // list and the controller's answer can be compared.
        EXPECT_EQ(monitorDisplay(monitors[0].name), outcome.display);
        EXPECT_TRUE(monitors[0].primary);
        EXPECT_EQ(monitors[0].outputs, 0);
        EXPECT_EQ(std::tuple(monitors[0].x, monitors[0].y, monitors[0].width, monitors[0].height),
                  std::tuple(0, 0, 1178, 2556));
        EXPECT_FALSE(monitors[1].primary);
        EXPECT_EQ(std::pair(monitors[1].x, monitors[1].y), std::pair(c.dummy0X, 0));
        auto screen = RandRScreen::read(*live.x);
        EXPECT_EQ(screen->width, c.screenWidth);
        EXPECT_EQ(screen->height, 2556);
        EXPECT_EQ(screen->primary, outcome.display);
        expectDummy0BesideOrMirroring(live.displays->current(), c.layout, dummy0, outcome.display);
        // DUMMY0's picture stays where it is while the pointer goes anywhere on the screen.
        EXPECT_EQ(movePointer(*live.x, 589, 2000), std::pair(589, 2000));
        // A point 50 pixels inside DUMMY0's picture: 1228,50 when it stands beside the monitor,
        // 50,50 when it mirrors it.
        EXPECT_EQ(movePointer(*live.x, c.dummy0X + 50, 50), std::pair(c.dummy0X + 50, 50));
        EXPECT_EQ(screen->crtc(screen->output(dummy0)->crtc)->x, c.dummy0X);

        live.controller->close();
        expectOriginalArrangement(*live.x);
        // What remains is the monitor that the server lists for DUMMY0 itself.
        EXPECT_EQ(listedMonitors(*live.x).size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(recordPath));
    }
}

TEST_F(DummyDisplayTest, AMonitorTakesANewSizeInPlace) {
    auto live = makeLive(io, server->displayName(), recordPath, Controller::Layout::main, {}, Road::monitor);
    const auto owner = Controller::newOwner();
    const auto shown = runToEnd(io, live.controller->show(phone, owner));
    ASSERT_EQ(shown.kind, Outcome::Kind::shown);
    const VirtualDisplaySpec tablet{1024, 1366, 60};
    // The same owner asks again without a release. The answer is shown with the same display id,
    // so the monitor was resized and not replaced.
    EXPECT_EQ(runToEnd(io, live.controller->show(tablet, owner)), Outcome::shown(shown.display));
    auto screen = RandRScreen::read(*live.x);
    // A monitor has no output to go through, so its area is looked up directly by the display id.
    const auto* area = screen->crtc(shown.display);
    ASSERT_TRUE(area);
    EXPECT_EQ(std::tuple(int(area->x), int(area->y), int(area->width), int(area->height)), std::tuple(0, 0, 2048, 2732));
    // DUMMY0 has to move on from 1178 to 2048 to make room, and the screen grows with it to 2048 +
    // 1920 = 3968.
    EXPECT_EQ(screen->crtc(screen->output(outputNamed(*screen, "DUMMY0")->id)->crtc)->x, 2048);
    EXPECT_EQ(screen->width, 2048 + 1920);
    EXPECT_EQ(screen->height, 2732);
    // This point lies outside the old 1178x2556 area, so the pointer gets there only if the new
    // size really took effect.
    EXPECT_EQ(movePointer(*live.x, 2000, 2700), std::pair(2000, 2700));
    live.controller->close();
    expectOriginalArrangement(*live.x);
}

// Maps a plain window at a root position (a position the user asked for, which window managers keep).
xcb_window_t mapWindow(const hostsystem::XConnection& x, int rootX, int rootY) {
    auto* c = x.raw();
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x.root(), static_cast<std::int16_t>(rootX),
                      static_cast<std::int16_t>(rootY), 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x.screen()->root_visual, 0, nullptr);
    // WM_NORMAL_HINTS: USPosition | USSize.
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2;
    hints[1] = static_cast<std::uint32_t>(rootX);
    hints[2] = static_cast<std::uint32_t>(rootY);
    hints[3] = 400;
    hints[4] = 300;
    // The property is 18 values of 32 bits, the full length of WM_SIZE_HINTS; unused fields stay
    // zero. It is set before the window is mapped, because a window manager reads it when it takes
    // the window in.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
    xcb_map_window(c, window);
    x.sync();
    return window;
}

std::optional<std::tuple<int, int, int, int>> rootGeometry(const hostsystem::XConnection& x, xcb_window_t window) {
    // A window manager puts the window inside a frame, and the geometry's own x and y are then
    // relative to that frame. Translating the window's 0,0 to the root gives its true place with
    // and without a manager.
    auto at = VELMOR_X_REPLY(x.raw(), xcb_translate_coordinates, x.raw(), window, x.root(), 0, 0);
    auto size = VELMOR_X_REPLY(x.raw(), xcb_get_geometry, x.raw(), window);
    if (!at || !size) {
        return std::nullopt;
    }
    return std::tuple(int(at->dst_x), int(at->dst_y), int(size->width), int(size->height));
}

using hoststreaming::testing::atom;

// Asks the window manager to maximise a window, or to stop.
void setMaximised(const hostsystem::XConnection& x, xcb_window_t window, bool on) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(x, "_NET_WM_STATE");
    // 1 adds the state and 0 removes it. Both directions go in one message so that the manager
    // changes them together; the 1 in the last field says that an ordinary application is asking.
    event.data.data32[0] = on ? 1 : 0;
    event.data.data32[1] = atom(x, "_NET_WM_STATE_MAXIMIZED_VERT");
    event.data.data32[2] = atom(x, "_NET_WM_STATE_MAXIMIZED_HORZ");
    event.data.data32[3] = 1;
    // Sent to the root window with the substructure masks, which is where a window manager listens
    // for such requests.
    xcb_send_event(x.raw(), 0, x.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    x.sync();
}

using velmor::testing::waitUntil;

TEST_F(DummyDisplayTest, WindowsOnAMonitorComeBackOntoTheScreenBeforeItGoes) {
    // A window manager on a loaded machine answers in seconds.
    constexpr auto openboxPatience = std::chrono::seconds(30);
    // Without a manager nothing but the controller can move the window; with one, the manager has
    // its own view of the screen and may move it too. Both rounds use the same server, so each
    // must leave it as it was.
    for (const bool withOpenbox : {false, true}) {
        SCOPED_TRACE(withOpenbox ? "openbox" : "no window manager");
        auto live = makeLive(io, server->displayName(), recordPath, Controller::Layout::main, {}, Road::monitor);
        const auto shown = runToEnd(io, live.controller->show(phone, Controller::newOwner()));
        ASSERT_EQ(shown.kind, Outcome::Kind::shown);
        // Low on the monitor, below where DUMMY0's picture ends.
        const auto window = mapWindow(*live.x, 200, 2000);
        // The lower bounds leave room for a manager that shifts the window by its frame; 1178 is
        // the monitor's right edge.
        ASSERT_TRUE(waitUntil([&] {
            auto g = rootGeometry(*live.x, window);
            return g && std::get<0>(*g) >= 200 && std::get<0>(*g) < 1178 && std::get<1>(*g) >= 2000;
        }, openboxPatience));
        std::unique_ptr<velmor::testing::ChildProcess> openbox;
        if (withOpenbox) {
            // Started once the display and the window are there: it reads the monitors and takes the window
            // in as it starts.
            openbox = hoststreaming::testing::startOpenbox(*live.x, server->displayName(), folder.path(),
                                                         openboxPatience);
            ASSERT_TRUE(openbox);
            // The manager has taken in the screen once its desktop is the grown screen's size.
            const auto geometry = atom(*live.x, "_NET_DESKTOP_GEOMETRY");
            ASSERT_TRUE(waitUntil([&] {
                auto p = VELMOR_X_REPLY(live.x->raw(), xcb_get_property, live.x->raw(), 0, live.x->root(), geometry,
                                        XCB_ATOM_CARDINAL, 0, 2);
                // Two values of 32 bits make 8 bytes; anything else means the property has not
                // been set yet.
                if (!p || xcb_get_property_value_length(p.get()) != 8) return false;
                const auto* size = static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()));
                return size[0] == 1178 + 1920 && size[1] == 2556;
            }, openboxPatience));
            // Managed once the manager has framed it.
            const auto extents = atom(*live.x, "_NET_FRAME_EXTENTS");
            ASSERT_TRUE(waitUntil([&] {
                auto p = VELMOR_X_REPLY(live.x->raw(), xcb_get_property, live.x->raw(), 0, window, extents,
                                        XCB_ATOM_CARDINAL, 0, 4);
                // Four frame widths of 32 bits each, 16 bytes in all.
                return p && xcb_get_property_value_length(p.get()) == 16;
            }, openboxPatience));
            // The window manager takes the monitor for a screen of its own: maximised, the window fills its width.
            setMaximised(*live.x, window, true);
            // Filling the whole screen would give a width of 3098; 1178 shows that the manager
            // kept to the monitor. The height may stay somewhat under 2556 because the frame takes
            // its share.
            EXPECT_TRUE(waitUntil([&] {
                auto g = rootGeometry(*live.x, window);
                return g && std::get<0>(*g) == 0 && std::get<2>(*g) == 1178 && std::get<3>(*g) > 2400;
            }, openboxPatience)) << std::get<0>(*rootGeometry(*live.x, window)) << " " << std::get<2>(*rootGeometry(*live.x, window));
            // Back to the 400 pixels it was mapped with, since the last check adds that width to
            // the window's position.
            setMaximised(*live.x, window, false);
            ASSERT_TRUE(waitUntil([&] {
                auto g = rootGeometry(*live.x, window);
                return g && std::get<2>(*g) == 400;
            }, openboxPatience));
        }
        live.controller->close();
        expectOriginalArrangement(*live.x);
        // Back on DUMMY0, whole.
        EXPECT_TRUE(waitUntil([&] {
            // DUMMY0's picture is 1920x1080 again, so a window of 400x300 fits when x is at most
            // 1520 and y at most 780. It was mapped at y 2000 and would be out of reach if it had
            // been left there.
            auto g = rootGeometry(*live.x, window);
            return g && std::get<0>(*g) >= 0 && std::get<0>(*g) + 400 <= 1920 && std::get<1>(*g) + 300 <= 1080;
        }, openboxPatience)) << std::get<0>(*rootGeometry(*live.x, window)) << "," << std::get<1>(*rootGeometry(*live.x, window));
        // The server goes on to the next round, so the window is removed here and the manager is
        // stopped after it.
        xcb_destroy_window(live.x->raw(), window);
        live.x->sync();
        if (openbox) {
            openbox->stop();
        }
    }
}

TEST(X11DisplayChoice, ASpareOutputFirstThenAMonitorThenNone) {
    struct Case {
        bool spare;
        bool monitor;
        std::optional<DisplayID> made;
        bool usesSpare = true;
    };
    // The fake spare output hands out 100 and the monitor 200, so the id tells which one made the
    // display. With usesSpare false the spare is passed over even when it could make one: the
    // fourth row gives 200, the fifth nothing.
    const Case cases[] = {{true, true, 100},
                          {false, true, 200},
                          {false, false, std::nullopt},
                          {true, true, 200, false},
                          {true, false, std::nullopt, false}};
    for (const auto& c : cases) {
        auto displays = std::make_shared<testing::FakeDisplays>();
        auto spare = std::make_shared<testing::FakeProvider>(displays);
        auto monitor = std::make_shared<testing::FakeProvider>(displays);
        spare->canMake = c.spare;
        monitor->canMake = c.monitor;
        monitor->nextID = 200;
        X11DisplayProvider choice(spare, monitor, c.usesSpare);
        auto handle = choice.make(phone);
        EXPECT_EQ(handle ? std::optional(handle->displayID()) : std::nullopt, c.made);
        // Both are swept in every row, even where the spare output is not to be used, since an
        // earlier run may have left something on either road.
        choice.sweepLeftBehind();
        EXPECT_EQ(std::pair(spare->sweeps, monitor->sweeps), std::pair(1, 1));
    }
}

// Xvfb takes the place of the dummy driver here: there is no spare output to use and the screen
// cannot grow, so both roads have to give up. The attempt must leave no trace in size, monitors or
// panning.
TEST(X11DisplayChoice, AScreenThatCannotGrowGetsNoMonitorAndStaysAsItWas) {
    std::string failure;
    auto xvfb = velmor::testing::XServer::startXvfb({}, &failure);
    ASSERT_TRUE(xvfb) << failure;
    auto x = hostsystem::XConnection::open(xvfb->displayName());
    X11DisplayProvider choice(std::make_shared<DummyOutputProvider>(hostsystem::XConnection::open(xvfb->displayName())),
                              std::make_shared<RandRMonitorProvider>(hostsystem::XConnection::open(xvfb->displayName())));
    EXPECT_EQ(choice.make(phone), nullptr);
    auto screen = RandRScreen::read(*x);
    ASSERT_TRUE(screen);
    EXPECT_EQ(std::pair(int(screen->width), int(screen->height)), std::pair(1920, 1080));
    EXPECT_TRUE(screen->monitors().empty());
    EXPECT_FALSE(hasPanning(*x, *screen));
}

}  // namespace
}  // namespace velmor::hostdisplay
