#pragma once
// velmor-host's command line: what a run was asked for, read before anything starts, and the usage text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::hostapp {

struct HostCommandLine {
    enum class Action : std::uint8_t { run, help, version, usageError };

    Action action = Action::run;
    // usageError: what was wrong, one line for the owner.
    std::string problem;
    // The owner asked to set the paired-devices file aside and start with no paired devices.
    bool startOver = false;

    static inline constexpr const char* startOverArgument = "--start-over";

    // Reads the arguments after the program name. "--reopened-after" takes the next argument as its
    // value; "--reopen-setup" stands alone; both are what quit and reopen hands the new copy.
    static HostCommandLine read(const std::vector<std::string>& arguments);
    // The usage text, ending with a newline.
    static std::string usage();
};

}  // namespace velmor::hostapp
