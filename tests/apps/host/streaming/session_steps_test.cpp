/*
 * Checks that a loop over nextOrEnd receives what the stream buffered and then ends normally,
 * whether the stream was finished or failed. Each case fills a stream, ends it in its own way and
 * runs one reading coroutine on a local io_context.
 */
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "apps/host/streaming/stream_session_internal.hpp"

namespace velmor::hoststreaming {
namespace {

// One way to end a stream; the name becomes the suffix of the test's name, so it may hold only
// letters, digits and underscores.
struct StreamEnd {
    std::string name;
    std::function<void(support::EventStream<int>&)> end;
};

class NextOrEndTest : public ::testing::TestWithParam<StreamEnd> {};

// A reading loop gets every buffered item, then ends however the stream ended, without an error escaping it.
TEST_P(NextOrEndTest, ItemsPassThroughThenTheLoopEnds) {
    asio::io_context io;
    support::EventStream<int> stream;
    stream.push(1);
    stream.push(2);
    // The stream ends before the loop starts, so both items have to outlast the end, even a
    // failure.
    GetParam().end(stream);
    std::vector<int> seen;
    bool ended = false;
    std::exception_ptr escaped;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await nextOrEnd(stream)) seen.push_back(*item);
            ended = true;
        },
        [&](std::exception_ptr e) { escaped = e; });
    io.run();
    EXPECT_FALSE(escaped);
    // Tells a loop that ended from one still waiting, which would also leave nothing escaped.
    EXPECT_TRUE(ended);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextOrEndTest,
    ::testing::Values(StreamEnd{"Finished", [](support::EventStream<int>& s) { s.finish(); }},
                      StreamEnd{"FailedWithOurError",
                                [](support::EventStream<int>& s) {
                                    s.fail(std::make_exception_ptr(support::Error("the connection closed")));
                                }},
                      StreamEnd{"FailedWithASystemError",
                                [](support::EventStream<int>& s) {
                                    s.fail(std::make_exception_ptr(
                                        std::system_error(make_error_code(asio::error::connection_reset))));
                                }}),
    [](const ::testing::TestParamInfo<StreamEnd>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::hoststreaming
