#pragma once
// Runs a settings tool and reads what it prints: posix_spawn (no shell), standard input and error on
// /dev/null, signals as the tool expects them however the caller's threads block them.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::hostsystem {

// What the program (an absolute path) wrote on standard output when it exits with status 0 in valid UTF-8;
// none otherwise. At the limit the program is sent SIGTERM (SIGKILL a second later) and gives none.
// Blocks the calling thread.
std::optional<std::string> programOutput(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments,
                                         std::chrono::nanoseconds limit);

}  // namespace velmor::hostsystem
