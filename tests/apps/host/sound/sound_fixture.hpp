/*
 * Gives each test its own sound server, a connection to it and a folder path derived from the
 * server's. SetUp starts the server before connecting; TearDown drops the connection before the
 * server.
 */
#pragma once
// A private PulseAudio server per test, a connection to it and a private data folder.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "apps/host/sound/pulse_connection.hpp"
#include "tests/servers/pulse_server.hpp"
#include "tests/support/await.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostsound::test {

inline bool loud(double rms) { return rms > 0.1; }
// Levels from 0.001 to 0.1 are neither loud nor silent, so a fading tone meets neither check.
inline bool silent(double rms) { return rms < 0.001; }

using velmor::testing::await;
using velmor::testing::waitUntil;

class SoundServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string failure;
        server = velmor::testing::PulseServer::start(&failure);
        // A failed assertion leaves only this function, so a derived SetUp has to check
        // HasFatalFailure() before using the connection.
        ASSERT_TRUE(server) << failure;
        ::setenv("PULSE_SERVER", server->address().c_str(), 1);
        connection = PulseConnection::make(server->address());
        ASSERT_TRUE(connection->connect());
    }
    void TearDown() override {
        connection.reset();
        ::unsetenv("PULSE_SERVER");
        // Null when the start failed. The folder's name comes from the server, so this precedes
        // the reset.
        if (server) {
            std::error_code ignored;
            std::filesystem::remove_all(server->folder().parent_path() / (server->folder().filename().string() + "-data"),
                                        ignored);
        }
        server.reset();
    }
    std::filesystem::path dataFolder() const {
        // A server folder /tmp/p1 gives /tmp/p1-data/Velmor.
        return server->folder().parent_path() / (server->folder().filename().string() + "-data") / "Velmor";
    }

    std::unique_ptr<velmor::testing::PulseServer> server;
    std::shared_ptr<PulseConnection> connection;
};

}  // namespace velmor::hostsound::test
