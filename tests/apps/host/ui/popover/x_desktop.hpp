#pragma once
// What the tests on a real X server share: one Xvfb per process, which outlives the application (ended after
// the last test), xdotool run against it, and a fixture that puts the application on it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "tests/apps/host/ui/popover/ui_test_support.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/servers/x_server.hpp"

namespace velmor::hostui::testing {

struct XDesktop {
    std::unique_ptr<velmor::testing::XServer> server;
    std::string failure;

    // The first call starts the server, at `size`; later calls share it.
    static XDesktop& shared(velmor::testing::XServer::XvfbOptions size = {1280, 800}) {
        static XDesktop made = [size] {
            XDesktop d;
            d.server = velmor::testing::XServer::startXvfb(size, &d.failure);
            if (d.server) ::setenv("DISPLAY", d.server->displayName().c_str(), 1);
            return d;
        }();
        return made;
    }
};

// Runs xdotool against the test's X server; true when it ended well.
inline bool xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto process = velmor::testing::ChildProcess::spawn(
        command, {"DISPLAY=" + XDesktop::shared().server->displayName()});
    return process->waitForExit(10s) == std::optional<int>(0);
}

// A test whose application runs on the X server. A process whose application already runs elsewhere skips
// it (ctest runs each suite in a process of its own, and these suites hold only tests on X).
class OnXTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (QCoreApplication::instance() && QGuiApplication::platformName() != "xcb") {
            GTEST_SKIP() << "needs a process of its own (ctest runs each suite alone)";
        }
        ASSERT_TRUE(XDesktop::shared(screenSize()).server) << XDesktop::shared().failure;
        beforeApplication();
        application("xcb");
    }
    // What must run on the X server before the application connects to it.
    virtual void beforeApplication() {}
    // The X server's screen, when this test starts it.
    virtual velmor::testing::XServer::XvfbOptions screenSize() const { return {1280, 800}; }
};

}  // namespace velmor::hostui::testing
