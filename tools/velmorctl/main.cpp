#include <string>
#include <vector>

#include "tools/velmorctl/velmorctl.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return velmor::velmorctl::run(arguments);
}
