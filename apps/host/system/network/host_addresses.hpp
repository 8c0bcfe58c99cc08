#pragma once
// Small platform services of the host: which of the server's addresses the owner is shown, the
// computer's Tailscale name, opening the host at login, and the program's own desktop entry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/transport/core/ip_address.hpp"

namespace velmor::hostsystem {

struct HostAddresses {
    struct Split {
        std::optional<transport::IPAddress> local;
        std::optional<transport::IPAddress> tailscale;
    };
    // 100.64.0.0/10 or fd7a:115c:a1e0::/48.
    static bool isTailscale(const transport::IPAddress& address);
    // The first address that is not a Tailscale address, and the first that is.
    static Split split(const std::vector<transport::IPAddress>& addresses);
};

struct TailscaleName {
    // Tailscale's DNS domain for the machines of a tailnet.
    static constexpr std::string_view suffix = ".ts.net";

    // The reverse name of the address, when it is a well-formed Tailscale name. The resolver runs on the
    // blocking pool.
    static asio::awaitable<std::optional<std::string>> lookUp(std::string address);
    // The blocking lookup itself.
    static std::optional<std::string> lookUpNow(const std::string& address);
    // The name lower-cased without one final dot, when it ends in the suffix, is at most 253 bytes, does not
    // begin with a dot and holds only a-z, 0-9, "." and "-".
    static std::optional<std::string> accepted(std::string_view name);
};

// Opening the host at login: an autostart entry, $XDG_CONFIG_HOME/autostart/velmor-host.desktop.
class LoginItem {
  public:
    virtual ~LoginItem() = default;
    // Registers (true) or removes (false) the entry; whether that succeeded.
    virtual bool set(bool on) = 0;
    // The entry is there, not hidden, and starts this program.
    virtual bool isEnabled() const = 0;
};

class AutostartLoginItem final : public LoginItem {
  public:
    // `program` is the host program's installed path.
    AutostartLoginItem(std::filesystem::path entry, std::filesystem::path program);
    static std::filesystem::path defaultEntry();

    bool set(bool on) override;
    bool isEnabled() const override;

  private:
    std::filesystem::path entry_;
    std::filesystem::path program_;
};

// The program's desktop entry, <data home>/applications/velmor-host.desktop, where the desktop looks for the
// entry its notifications name: the program's name, icon and categories for menus, notifications and their
// settings, and one window at a time (a second launch raises the first copy).
struct ApplicationEntry {
    // The entry's name; also the icon's and the one notifications give.
    static constexpr std::string_view name = "velmor-host";
    static std::filesystem::path defaultPath();
    // The entry's text for the program installed at `program`.
    static std::string text(const std::filesystem::path& program);
    // Writes the entry unless the same text is there already; whether the entry is in place.
    static bool install(const std::filesystem::path& entry, const std::filesystem::path& program);
};

// The path of the running program (/proc/self/exe, less a " (deleted)" mark).
std::filesystem::path runningProgram();

}  // namespace velmor::hostsystem
