// velmor-host with a quit that never finishes, for the test of the stop deadline: the program's own object
// with this step linked in. The program itself has no way to stall its quit.

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::hostapp {

std::function<asio::awaitable<void>()> quitStallForTests() {
    return []() -> asio::awaitable<void> {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await never.async_wait(asio::use_awaitable);
    };
}

}  // namespace velmor::hostapp
