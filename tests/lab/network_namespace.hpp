#pragma once
// A private network namespace for a test: made with a name of its own, set up with `ip` commands, entered
// by one thread at a time for work that must see its interfaces, and deleted on every path.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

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

private:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

}  // namespace velmor::testing
