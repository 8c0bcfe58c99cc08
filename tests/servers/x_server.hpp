#pragma once
// A private X server for tests: Xorg with the dummy driver (sixteen outputs DUMMY0..DUMMY15, DUMMY0 on at
// 1920x1080, a framebuffer limited by VideoRam) or Xvfb. The server picks a free display number itself
// (-displayfd); it is ended by its process id when the object goes, and gets SIGKILL when the test process
// dies first (parent-death signal).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmor::testing {

class XServer {
  public:
    struct DummyOptions {
        int videoRamKiB = 262144;
    };
    struct XvfbOptions {
        int width = 1920;
        int height = 1080;
    };

    // Nothing (with the reason in `failure`) when the server did not start within the time limit.
    static std::unique_ptr<XServer> startDummy(DummyOptions options, std::string* failure = nullptr);
    static std::unique_ptr<XServer> startXvfb(XvfbOptions options, std::string* failure = nullptr);

    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N"
    const std::string& displayName() const { return displayName_; }
    pid_t pid() const { return pid_; }
    // Ends the server now (SIGTERM, then SIGKILL after a second) and reaps it.
    void stop();

  private:
    XServer() = default;
    static std::unique_ptr<XServer> launch(const std::string& program, const std::vector<std::string>& arguments,
                                           std::filesystem::path folder, std::string* failure);

    pid_t pid_ = -1;
    std::string displayName_;
    std::filesystem::path folder_;
};

// A fresh private folder under the system's temporary folder, removed with the object.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace velmor::testing
