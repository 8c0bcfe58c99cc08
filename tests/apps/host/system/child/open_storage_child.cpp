// Opens the host's storage as start-up does, in a process of its own, and prints the line
// "answer: <fingerprint hex> <device count> <new identity 0|1>" or "answer: error <failure>".

#include <cstdio>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "apps/host/system/storage/open_storage.hpp"
#include "apps/host/system/storage/start_failure.hpp"

// libsecret 0.20 leaks a few bytes in the asynchronous set-up of every item object a search makes
// (secret_item_new_for_dbus_path); nothing of ours is hidden by naming that one function. GLib has no frame
// pointers, so the allocation stacks are unwound the slow way for the name to be seen.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:secret_item_new_for_dbus_path\n";
}
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

int main() {
    using namespace velmor;
    asio::io_context io;
    std::string answer;
    auto run = [&]() -> asio::awaitable<void> {
        try {
            auto opened = co_await hostsystem::openStorage(hostsystem::HostStoragePlaces::live());
            const auto devices = co_await opened.devices->allDevices();
            std::string hex;
            char digits[3];
            for (const auto byte : opened.identity.fingerprint().bytes()) {
                std::snprintf(digits, sizeof digits, "%02x", byte);
                hex += digits;
            }
            answer = hex + " " + std::to_string(devices.size()) + " " + (opened.isNewIdentity ? "1" : "0");
        } catch (...) {
            answer =
                "error " + std::string(hostsystem::name(hostsystem::startFailure(std::current_exception())));
        }
    };
    asio::co_spawn(io, run(), [](std::exception_ptr) {});
    io.run();
    std::printf("answer: %s\n", answer.c_str());
    std::fflush(stdout);
    return answer.rfind("error", 0) == 0 ? 1 : 0;
}
