/*
 * Runs a private dbus-daemon from a generated config in a temporary folder and puts Secret Service
 * providers on it as child processes. The bus constructor returns once the daemon answers a query,
 * and a provider's constructor once org.freedesktop.secrets has an owner. The bus owns the
 * processes attached to it; GnomeKeyring and RefusingSecretService keep plain pointers to theirs,
 * so they have to be destroyed before it. Both claim the same name: keep one at a time on a bus,
 * or the second's wait is met by the first.
 */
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
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` then holds
    // the real path.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

// Opens a fresh connection for each question, and a failure on the way counts as "no owner". The
// polling loops rely on this: while the daemon has not made its socket yet, connecting fails and
// they ask again.
bool nameHasOwner(const std::string& address, const std::string& name) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    bool owned = false;
    // Marking the connection as a bus client makes sd-bus send Hello first, which a message bus
    // demands before it takes other calls.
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
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before the daemon reads it.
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
        // A constructor that throws gets no destructor call, so the folder is removed here, after
        // the daemon that uses it has been let go.
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw;
    }
}

SessionBus::~SessionBus() {
    // Newest first, so a process may depend on ones attached before it, and all of them before the
    // daemon they talk to. The folder goes last because homes, sockets and logs lie in it.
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
    // The vector holds pointers, so the reference returned below stays valid when later calls make
    // it grow; it ends with the bus.
    attached_.push_back(ChildProcess::spawn(arguments, environment, input, output));
    return *attached_.back();
}

bool SessionBus::waitForName(const std::string& name, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!nameHasOwner(address_, name)) {
        // Checked after the question, so even a timeout of 0 asks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling interval, not a guess
    }
    return true;
}

GnomeKeyring::GnomeKeyring(SessionBus& bus, const std::string& passwordText, LoginKeyring login) : bus_(bus) {
    static int count = 0;
    // The counter runs through the whole process: two keyrings get keyring-1 and keyring-2, even
    // on different buses, and so separate homes.
    home_ = bus.folder() / ("keyring-" + std::to_string(++count));
    const auto runtime = home_ / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const auto password = home_ / "password";
    std::ofstream(password) << passwordText;
    std::vector<std::string> arguments{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    std::optional<std::filesystem::path> input;
    if (login == LoginKeyring::made) {
        // Gives gnome-keyring-daemon --foreground --unlock --components=secrets. With --unlock the
        // daemon reads the login password from standard input, hence the file as `input`; it is
        // written without a line end, so it holds the password's bytes alone.
        arguments.insert(arguments.begin() + 2, "--unlock");
        input = password;
    }
    process_ = &bus.attach(
        arguments,
        {"HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
         "XDG_DATA_HOME=" + (home_ / "data").string(), "XDG_CONFIG_HOME=" + (home_ / "config").string()},
        input, home_ / "gnome-keyring.out");
    if (!bus.waitForName("org.freedesktop.secrets")) {
        // The destructor does not run when this constructor throws, so the process is stopped
        // here; the bus would otherwise keep it until its own end.
        process_->stop();
        throw std::runtime_error("gnome-keyring-daemon did not take org.freedesktop.secrets in time");
    }
}

GnomeKeyring::~GnomeKeyring() {
    process_->stop();
}

namespace {

// Makes a collection through gnome-keyring's own call for it, which takes the password instead of asking
// for it, over a plain session; prints its path.
constexpr const char* makeCollectionScript = R"py(
import sys
import dbus
bus = dbus.SessionBus()
service = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets')
secrets = dbus.Interface(service, 'org.freedesktop.Secret.Service')
_, session = secrets.OpenSession('plain', dbus.String('', variant_level=1))
internal = dbus.Interface(service, 'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface')
label = dbus.String(sys.argv[1], variant_level=1)
path = internal.CreateWithMasterPassword({'org.freedesktop.Secret.Collection.Label': label},
                                         (session, dbus.ByteArray(b''), dbus.ByteArray(b'test'), 'text/plain'))
if sys.argv[2] == 'default':
    secrets.SetAlias('default', path)
print('collection: ' + path)
)py";

// A python3-dbusmock template, whose load() builds the service. Both Collections and
// ReadAlias('default') lead a client to the shelf, and searches find nothing there, so a client
// that wants to store goes on to CreateItem, where the refusal is raised. Other aliases give '/',
// the Secret Service way of saying there is none.
constexpr const char* refusingTemplate = R"py(
import dbus
import dbus.exceptions

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False

SHELF = '/org/freedesktop/secrets/collection/shelf'


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('OpenSession', 'sv', 'vo',
         "if args[0] != 'plain':\n"
         "    raise dbus.exceptions.DBusException('plain only', name='org.freedesktop.DBus.Error.NotSupported')\n"
         "ret = (dbus.String('', variant_level=1), dbus.ObjectPath('/org/freedesktop/secrets/session/1'))"),
        ('SearchItems', 'a{ss}', 'aoao', "ret = (dbus.Array([], signature='o'), dbus.Array([], signature='o'))"),
        ('ReadAlias', 's', 'o', "ret = dbus.ObjectPath('%s' if args[0] == 'default' else '/')" % SHELF),
    ])
    mock.AddProperties(MAIN_IFACE, {'Collections': dbus.Array([dbus.ObjectPath(SHELF)], signature='o')})
    mock.AddObject('/org/freedesktop/secrets/session/1', 'org.freedesktop.Secret.Session', {},
                   [('Close', '', '', '')])
    mock.AddObject(SHELF, 'org.freedesktop.Secret.Collection',
                   {'Items': dbus.Array([], signature='o'), 'Label': 'Shelf', 'Locked': False,
                    'Created': dbus.UInt64(0), 'Modified': dbus.UInt64(0)},
                   [('CreateItem', 'a{sv}(oayays)b', 'oo',
                     "raise dbus.exceptions.DBusException('this keyring keeps nothing new', "
                     "name='org.freedesktop.DBus.Error.AccessDenied')"),
                    ('SearchItems', 'a{ss}', 'ao', "ret = dbus.Array([], signature='o')")])
)py";

}  // namespace

// Runs the script as a child on the keyring's bus and takes the path from its output file. The
// label also names that file, so it has to be valid in a file name.
std::string GnomeKeyring::makeCollection(const std::string& label, bool asDefault) {
    const auto script = home_ / "make_collection.py";
    std::ofstream(script) << makeCollectionScript;
    const auto output = home_ / ("make-collection-" + label + ".out");
    auto child =
        ChildProcess::spawn({"/usr/bin/python3", script.string(), label, asDefault ? "default" : "-"},
                            {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()}, std::nullopt, output);
    const auto status = child->waitForExit(std::chrono::seconds(30));
    std::ifstream in(output);
    std::string all;
    for (std::string line; std::getline(in, line);) {
        // The prefix is 12 characters long: "collection: /a/b" gives "/a/b". The path counts only
        // with exit status 0; otherwise this line too goes into the error text.
        if (line.rfind("collection: ", 0) == 0 && status == 0) return line.substr(12);
        all += line + "\n";
    }
    throw std::runtime_error("the keyring made no collection " + label + ": " + all);
}

RefusingSecretService::RefusingSecretService(SessionBus& bus) {
    const auto script = bus.folder() / "refusing_secret_service.py";
    std::ofstream(script) << refusingTemplate;
    process_ = &bus.attach({"/usr/bin/python3", "-m", "dbusmock", "--template", script.string()}, {},
                           std::nullopt, bus.folder() / "refusing-secret-service.out");
    if (!bus.waitForName("org.freedesktop.secrets")) {
        process_->stop();
        throw std::runtime_error("the refusing Secret Service did not take org.freedesktop.secrets in time");
    }
}

RefusingSecretService::~RefusingSecretService() {
    process_->stop();
}

}  // namespace velmor::testing
