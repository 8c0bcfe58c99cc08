#pragma once
// An X server of the host's own, for a host started without a graphical session: Xorg with the dummy
// driver (its spare outputs can carry the devices' displays), else Xvfb. It ends with the host: the server
// gets the parent-death signal and is ended by its process id when this object goes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmor::hostsystem {

class PrivateXServer {
  public:
    // Starts a server and waits until it reports its display number; none when neither server starts.
    // The server's configuration and log go in a folder of this process's own inside `folder`, removed
    // when the server ends.
    static std::unique_ptr<PrivateXServer> start(const std::filesystem::path& folder);
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":N".
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }
    // "Xorg" or "Xvfb".
    const std::string& kind() const { return kind_; }

  private:
    PrivateXServer(pid_t pid, std::string display, std::string kind)
        : pid_(pid), display_(std::move(display)), kind_(std::move(kind)) {}
    static std::unique_ptr<PrivateXServer> launch(const std::string& kind,
                                                  const std::vector<std::string>& arguments);

    pid_t pid_;
    std::string display_;
    std::string kind_;
    std::filesystem::path folder_;
};

}  // namespace velmor::hostsystem
