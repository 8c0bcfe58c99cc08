// Opens the host's storage as start-up does, in a process of its own, and writes to descriptor 3
// "<fingerprint hex> <device count> <new identity 0|1>" or "error <failure>".

#include <cstdio>
#include <string>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "apps/host/system/open_storage.hpp"
#include "apps/host/system/start_failure.hpp"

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
            answer = "error " + std::string(hostsystem::name(hostsystem::startFailure(std::current_exception())));
        }
    };
    asio::co_spawn(io, run(), [](std::exception_ptr) {});
    io.run();
    answer += "\n";
    return ::write(3, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) &&
                   answer.rfind("error", 0) != 0
               ? 0
               : 1;
}
