#include "tests/servers/session_bus.hpp"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <systemd/sd-bus.h>
#include <unistd.h>

namespace velmor::testing {

namespace {

std::filesystem::path makeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-bus-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

bool nameHasOwner(const std::string& address, const std::string& name) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    bool owned = false;
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", name.c_str()) >= 0) {
            int has = 0;
            if (sd_bus_message_read(reply, "b", &has) >= 0) owned = has != 0;
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    return owned;
}

}  // namespace

SessionBus::SessionBus() : folder_(makeFolder()) {
    const auto config = folder_ / "bus.conf";
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
        << (folder_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    const auto socket = folder_ / "bus";
    address_ = "unix:path=" + socket.string();
    try {
        daemon_ =
            ChildProcess::spawn({"dbus-daemon", "--nofork", "--nosyslog", "--config-file=" + config.string()},
                                {"HOME=" + folder_.string(), "DBUS_SESSION_BUS_ADDRESS="}, std::nullopt,
                                folder_ / "dbus-daemon.out");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The bus answers once its own name can be asked about.
        while (!nameHasOwner(address_, "org.freedesktop.DBus")) {
            if (!daemon_->isRunning()) throw std::runtime_error("dbus-daemon ended at start");
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("dbus-daemon did not answer in time");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the socket, not a guess
        }
    } catch (...) {
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw;
    }
}

SessionBus::~SessionBus() {
    for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) (*it)->stop();
    attached_.clear();
    daemon_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

ChildProcess& SessionBus::attach(const std::vector<std::string>& arguments,
                                 std::vector<std::string> environment,
                                 const std::optional<std::filesystem::path>& input,
                                 const std::optional<std::filesystem::path>& output) {
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    attached_.push_back(ChildProcess::spawn(arguments, environment, input, output));
    return *attached_.back();
}

bool SessionBus::waitForName(const std::string& name, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!nameHasOwner(address_, name)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling interval, not a guess
    }
    return true;
}

GnomeKeyring::GnomeKeyring(SessionBus& bus, const std::string& passwordText) {
    static int count = 0;
    const auto home = bus.folder() / ("keyring-" + std::to_string(++count));
    const auto runtime = home / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const auto password = home / "password";
    std::ofstream(password) << passwordText;
    process_ = &bus.attach(
        {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
         "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string()},
        password, home / "gnome-keyring.out");
    if (!bus.waitForName("org.freedesktop.secrets")) {
        process_->stop();
        throw std::runtime_error("gnome-keyring-daemon did not take org.freedesktop.secrets in time");
    }
}

GnomeKeyring::~GnomeKeyring() {
    process_->stop();
}

}  // namespace velmor::testing
