#pragma once
// A private network namespace for a test: made with a name of its own, set up with `ip` commands, entered
// by one thread at a time for work that must see its interfaces, and deleted on every path.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/post.hpp>

namespace velmor::testing {

class NetworkNamespace {
public:
    // Nothing when namespaces cannot be made here (not root, or no permission).
    static std::optional<NetworkNamespace> make(const std::string& prefix) {
        static int serial = 0;
        std::string name = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        if (std::system(("ip netns add " + name + " 2>/dev/null").c_str()) != 0) return std::nullopt;
        return NetworkNamespace(std::move(name));
    }
    NetworkNamespace(NetworkNamespace&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }
    NetworkNamespace& operator=(NetworkNamespace&&) = delete;
    ~NetworkNamespace() {
        if (!name_.empty()) (void)std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    }

    const std::string& name() const noexcept { return name_; }
    // Runs `ip -n <name> <arguments>`; true on success.
    bool ip(const std::string& arguments) const {
        return std::system(("ip -n " + name_ + " " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }
    // Runs a command inside the namespace; true on success.
    bool exec(const std::string& command) const {
        return std::system(("ip netns exec " + name_ + " " + command + " >/dev/null 2>&1").c_str()) == 0;
    }
    // Calls `work` on a thread that has entered the namespace; gives its result.
    template <class F>
    auto inside(F work) const -> decltype(work()) {
        std::optional<decltype(work())> result;
        std::thread thread([&] {
            const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) result.emplace(work());
            if (fd >= 0) ::close(fd);
        });
        thread.join();
        return result ? std::move(*result) : decltype(work()){};
    }

    // Moves every thread of a pool of `threads` threads into the namespace, so that work the pool runs
    // afterwards (libcurl, say) sees this namespace's network even when the pool was born in another one,
    // an earlier test's lab for instance. Each thread takes one of `threads` jobs and holds it until all of
    // them are taken, so no thread takes two. False when a thread could not enter or not all of them came
    // within `patience` (the pool is smaller, or busy).
    template <class Executor>
    bool moveThreads(const Executor& pool, std::size_t threads,
                     std::chrono::milliseconds patience = std::chrono::seconds(10)) const {
        struct Gathering {
            std::mutex lock;
            std::condition_variable changed;
            std::size_t arrived = 0;
            std::size_t entered = 0;
            std::size_t left = 0;
            bool apart = false;  // a job gave up waiting for the others
        };
        auto gathering = std::make_shared<Gathering>();
        const auto path = "/var/run/netns/" + name_;
        const auto until = std::chrono::steady_clock::now() + patience;
        for (std::size_t i = 0; i < threads; ++i) {
            asio::post(pool, [gathering, path, threads, until] {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
                if (fd >= 0) ::close(fd);
                std::unique_lock guard(gathering->lock);
                ++gathering->arrived;
                if (entered) ++gathering->entered;
                gathering->changed.notify_all();
                if (!gathering->changed.wait_until(guard, until, [&] { return gathering->arrived >= threads; })) {
                    gathering->apart = true;
                }
                ++gathering->left;
                gathering->changed.notify_all();
            });
        }
        std::unique_lock guard(gathering->lock);
        gathering->changed.wait_until(guard, until + std::chrono::seconds(1),
                                      [&] { return gathering->left >= threads; });
        return gathering->entered == threads && gathering->left == threads && !gathering->apart;
    }

private:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

}  // namespace velmor::testing
