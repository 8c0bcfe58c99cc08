/*
 * Reads the program's arguments into one HostCommandLine value and holds the usage text. read()
 * goes from left to right and stops at the first help, version or faulty argument, so nothing
 * after that is looked at; reaching the end leaves Action::run in place.
 */
#include "apps/host/app/command_line.hpp"

#include "apps/host/app/relaunch.hpp"

namespace velmor::hostapp {

HostCommandLine HostCommandLine::read(const std::vector<std::string>& arguments) {
    HostCommandLine line;
    // Returns a copy of the line, so what was read before the fault stays set: "--start-over --x"
    // gives usageError with startOver still true.
    auto fault = [&line](std::string problem) {
        line.action = Action::usageError;
        line.problem = std::move(problem);
        return line;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            line.action = Action::help;
            return line;
        }
        if (argument == "--version") {
            line.action = Action::version;
            return line;
        }
        if (argument == startOverArgument) {
            line.startOver = true;
        } else if (argument == Relaunch::reopenSetupArgument) {
            // Read by the model once it starts.
        } else if (argument == Relaunch::reopenedAfterArgument) {
            // The value is stepped over, not checked: in "--reopened-after 812" the extra ++i
            // skips 812, which would otherwise be refused as an unexpected argument.
            if (i + 1 == arguments.size()) return fault("--reopened-after needs a process id");
            ++i;
        } else if (!argument.empty() && argument.front() == '-') {
            return fault("unknown option " + argument);
        } else {
            return fault("unexpected argument " + argument);
        }
    }
    return line;
}

std::string HostCommandLine::usage() {
    return "usage: velmor-host [--start-over]\n"
           "       velmor-host --help | --version\n"
           "\n"
           "Serves this computer's screen, sound, pointer and keyboard to paired phones and tablets. On a\n"
           "desktop it shows a tray icon; without one it starts an X server of its own and prints a pairing\n"
           "link on the terminal. velmorctl drives the running host.\n"
           "\n"
           "  --start-over   when the paired-devices file cannot be used, set it aside (it is kept under a\n"
           "                 dated name next to it) and start with no paired devices\n"
           "  --help         show this text\n"
           "  --version      print the version\n";
}

}  // namespace velmor::hostapp
