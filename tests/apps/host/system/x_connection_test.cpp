#include "apps/host/system/x11/x_connection.hpp"

#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/servers/x_server.hpp"

namespace velmor::hostsystem {
namespace {

// The host's pieces open their connections on their own threads (the key layout's watcher among them).
// Without XAUTHORITY, libXau builds the authority file's name in a buffer of its own on every connect; the
// thread sanitizer stage sees any two connects that are not kept apart.
TEST(XConnectionTest, OpensFromSeveralThreadsAtOnceWithoutXAUTHORITY) {
    std::string failure;
    auto server = velmor::testing::XServer::startXvfb({}, &failure);
    ASSERT_TRUE(server) << failure;
    ::unsetenv("XAUTHORITY");
    std::atomic<int> opened = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                try {
                    if (XConnection::open(server->displayName())) ++opened;
                } catch (const XConnectionError&) {
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(opened.load(), 20);
}

}  // namespace
}  // namespace velmor::hostsystem
