#pragma once
// Shared pieces of the control socket tests: a private temporary folder, an event loop on its own thread
// for the control server's answers, and a service whose answers the test sets.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/hostsupport/host_control.hpp"

namespace velmor::hostsupport::testing {

// A fresh folder under /tmp, removed with everything in it.
struct TempFolder {
    TempFolder() {
        std::string pattern = "/tmp/velmor-control-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& relative) const { return (path / relative).string(); }
    std::filesystem::path path;
};

// An io_context running on a thread of its own until the test ends and its work is done. It is never
// stopped early: the blocking pool may still hold work on it for a moment after an answer was handed over.
struct IoThread {
    IoThread() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~IoThread() {
        guard.reset();
        thread.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
};

// Answers what the test set, after `delay`, and counts the calls. The answers are read on the server's
// loop thread and set on the test's: both go through the lock.
class FakeControlService : public HostControlService {
  public:
    asio::awaitable<HostControlPairResult> controlPair() override {
        ++pairCalls;
        co_await wait();
        co_return pairResult();
    }
    asio::awaitable<HostControlStatus> controlStatus() override {
        ++statusCalls;
        co_await wait();
        co_return statusResult();
    }
    asio::awaitable<HostControlUnpairResult> controlUnpair(std::string device) override {
        {
            std::lock_guard lock(mutex_);
            unpairQueries_.push_back(device);
        }
        co_await wait();
        co_return unpairResult();
    }
    std::vector<std::string> queries() { return locked(unpairQueries_); }

    HostControlPairResult pairResult() { return locked(pairResult_); }
    HostControlStatus statusResult() { return locked(statusResult_); }
    HostControlUnpairResult unpairResult() { return locked(unpairResult_); }
    void setPairResult(HostControlPairResult result) { store(pairResult_, std::move(result)); }
    void setStatusResult(HostControlStatus result) { store(statusResult_, std::move(result)); }
    void setUnpairResult(HostControlUnpairResult result) { store(unpairResult_, std::move(result)); }

    std::atomic<int> pairCalls = 0;
    std::atomic<int> statusCalls = 0;
    std::atomic<std::chrono::milliseconds::rep> delayMillis = 0;

  private:
    template <class T>
    T locked(const T& value) {
        std::lock_guard lock(mutex_);
        return value;
    }
    template <class T>
    void store(T& to, T value) {
        std::lock_guard lock(mutex_);
        to = std::move(value);
    }
    asio::awaitable<void> wait() {
        if (delayMillis == 0) co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delayMillis.load()));
        co_await timer.async_wait(asio::use_awaitable);
    }

    std::mutex mutex_;
    HostControlPairResult pairResult_ =
        HostControlFailure(HostControlFailure::Code::internalError, "no pairing set");
    HostControlStatus statusResult_;
    HostControlUnpairResult unpairResult_ = HostControlFailure(HostControlFailure::Code::deviceNotFound, "none set");
    std::vector<std::string> unpairQueries_;
};

}  // namespace velmor::hostsupport::testing
