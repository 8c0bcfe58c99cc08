#pragma once
// What the host asks of the desktop session beyond its own files: keeping the computer awake, opening a new
// copy of itself, and showing a file in the file manager.

#include <filesystem>
#include <string>
#include <vector>

namespace velmor::hostsystem {

class HostSystem {
  public:
    virtual ~HostSystem() = default;
    // Takes (true) or drops (false) the keep-awake hold; false when it could not be done.
    virtual bool keepAwake(bool on) = 0;
    // Starts a new copy of the host with the arguments; whether it is running.
    virtual bool openNewCopy(const std::vector<std::string>& arguments) = 0;
    // Shows the file in the file manager.
    virtual void showInFiles(const std::filesystem::path& file) = 0;
};

// A session that offers none of these: nothing is kept awake, no copy opens, nothing is shown.
class NoHostSystem final : public HostSystem {
  public:
    bool keepAwake(bool on) override { return !on; }
    bool openNewCopy(const std::vector<std::string>&) override { return false; }
    void showInFiles(const std::filesystem::path&) override {}
};

}  // namespace velmor::hostsystem
