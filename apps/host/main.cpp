// velmor-host: the host program. Reads the command line and runs the program's composition root, which
// wires the live platform pieces into the host model, starts it, and on the terminal road (no desktop) runs
// a private X server and prints a pairing link with its QR code.

#include <cstdio>
#include <string>
#include <vector>

#include "apps/host/app/command_line.hpp"
#include "apps/host/host_program.hpp"
#include "kit/support/process_pools.hpp"

#ifndef VELMOR_VERSION
#define VELMOR_VERSION "0"
#endif

// x265 3.5 keeps a few allocations past encoder_close, and Qt 6.4's Wayland platform leaves a few of the
// compositor's objects (libwayland-client proxies) undestroyed when the application goes; they are the
// libraries', not ours. Only a leak-checking build reads this.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libwayland-client.so\n"; }

int main(int argc, char** argv) {
    using velmor::hostapp::HostCommandLine;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto commandLine = HostCommandLine::read(arguments);
    switch (commandLine.action) {
        case HostCommandLine::Action::help:
            std::fputs(HostCommandLine::usage().c_str(), stdout);
            return 0;
        case HostCommandLine::Action::version:
            std::printf("velmor-host %s\n", VELMOR_VERSION);
            return 0;
        case HostCommandLine::Action::usageError:
            std::fprintf(stderr, "velmor-host: %s\n%s", commandLine.problem.c_str(), HostCommandLine::usage().c_str());
            return 2;
        case HostCommandLine::Action::run:
            break;
    }
    // Made before anything starts a thread and kept to the end: when main returns, the work on the
    // process-wide pools has ended and their threads are joined before any exit handler runs. The answers
    // above need neither the pools nor OpenSSL, which the owner sets up.
    velmor::hostprogram::HostProgram* program = nullptr;
    int status = 0;
    {
        const velmor::support::ProcessPools pools;
        program = &velmor::hostprogram::HostProgram::make(argv[0], std::move(arguments), commandLine.startOver);
        status = program->run();
    }
    program->processEnded();
    return status;
}
