/*
 * Hands the arguments to the command run and returns its status.
 */
#include <string>
#include <vector>

#include "kit/support/process_pools.hpp"
#include "tools/velmorctl/velmorctl.hpp"

int main(int argc, char** argv) {
    const velmor::support::ProcessPools pools;
    // With argc 0 nothing is skipped, so the range stays empty.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return velmor::velmorctl::run(arguments);
}
