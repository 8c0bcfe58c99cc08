#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <asio/post.hpp>

#include "kit/support/process_pools.hpp"
#include "tests/servers/child_process.hpp"

namespace velmor::support {
namespace {

constexpr const char* childVariable = "VELMOR_TEST_PROCESS_POOLS_CHILD";

void say(std::string_view line) {
    const std::string text = "pools: " + std::string(line) + "\n";
    [[maybe_unused]] auto written = ::write(STDOUT_FILENO, text.data(), text.size());
}

bool hashes(std::vector<unsigned char>& block) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (EVP_Digest(block.data(), block.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) return false;
    block[digest[0] % block.size()] ^= digest[1];
    return true;
}

// Run as a process of its own by the test below: a program's main in miniature, whose last piece of work
// on the shared pool (tens of milliseconds of OpenSSL) is still running when main ends, and whose exit
// handler (a stop path) still uses OpenSSL.
TEST(ProcessPoolsChild, MainEndsWhileItsWorkRuns) {
    if (!std::getenv(childVariable)) {
        GTEST_SKIP() << "runs only as the process pools test's child";
    }
    {
        const ProcessPools pools;
        std::atexit([] {
            std::vector<unsigned char> block(64, 0x17);
            say(hashes(block) ? "exit handler" : "exit handler without OpenSSL");
        });
        asio::post(BlockingPool::shared().executor(), [] {
            std::vector<unsigned char> block(1 << 20, 0x5a);
            bool hashed = true;
            for (int round = 0; round < 64 && hashed; ++round) hashed = hashes(block);
            say(hashed ? "work ended" : "work failed");
        });
    }
    std::exit(0);
}

TEST(ProcessPools, WorkOnThePoolsEndsBeforeExitHandlersWhichRunBeforeOpenSSLsCleanUp) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto result = velmor::testing::runChild(
        {self.string(), "--gtest_filter=ProcessPoolsChild.MainEndsWhileItsWorkRuns"}, {{childVariable, "1"}});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    std::vector<std::string> said;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("pools: ")) said.push_back(line.substr(7));
    }
    EXPECT_EQ(said, (std::vector<std::string>{"work ended", "exit handler"})) << result.out;
}

}  // namespace
}  // namespace velmor::support
