/*
 * Runs the host's desktop services on one private loop: holding off sleep, reading the login
 * session's lock state, starting a new copy of the program and showing a file in the file manager.
 * The synchronous operations go through `run`, which takes the mutex and blocks the caller until a
 * coroutine on the loop answers, while `showInFiles` only queues its work and returns. D-Bus
 * failures become plain values here (false, none or a fallback), so callers of these services see
 * no DBusError from a failed call. Both buses may be null, and each user of one checks for that.
 */
#include "apps/host/system/dbus/live_host_system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <glib.h>

#include <systemd/sd-bus.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/block_on.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/log.hpp"

extern char** environ;

namespace velmor::hostsystem {
namespace {

const support::Logger& log() {
    // Allocated once and not freed, so it can still be used while other statics are being
    // destroyed at exit.
    static const support::Logger& logger = *new support::Logger("com.dalvon.velmor.host", "system");
    return logger;
}

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";

// A boolean property, or none when it cannot be read.
asio::awaitable<std::optional<bool>> boolProperty(DBusConnection& bus, std::string path,
                                                  const char* property) {
    // Named locals: a braced temporary inside a co_await expression is mishandled by GCC 12.
    DBusCall get{
        kLogind,
        std::move(path),
        "org.freedesktop.DBus.Properties",
        "Get",
        [property](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kLogindSession, property); },
        std::chrono::milliseconds(2000)};
    std::function<std::optional<bool>(sd_bus_message*)> read =
        [](sd_bus_message* reply) -> std::optional<bool> {
        // sd-bus stores a "b" as an int, so reading into a C++ bool would write past it.
        int value = 0;
        if (sd_bus_message_read(reply, "v", "b", &value) < 0) return std::nullopt;
        return value != 0;
    };
    try {
        co_return co_await bus.call<std::optional<bool>>(std::move(get), std::move(read));
    } catch (const DBusError&) {
        // Failure and refusal both read as none; isLockedNow decides what an unknown value means.
        co_return std::nullopt;
    }
}

// The file:// address of an absolute path, or none.
std::optional<std::string> fileURI(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    std::string text(uri);
    g_free(uri);
    return text;
}

// Both parameters are taken by value because the coroutine runs detached and outlives the caller's
// own variables. The file manager is asked first, since it can select the item; xdg-open is the
// fallback when there is no bus, no address or no answer.
asio::awaitable<void> reveal(std::shared_ptr<DBusConnection> sessionBus, std::filesystem::path file) {
    const auto item = shownItem(file);
    if (sessionBus) {
        if (auto uri = fileURI(item)) {
            DBusCall show{"org.freedesktop.FileManager1",
                          "/org/freedesktop/FileManager1",
                          "org.freedesktop.FileManager1",
                          "ShowItems",
                          [uri = *uri](sd_bus_message* m) {
                              // The list must end in a null pointer, which is how
                              // sd_bus_message_append_strv finds its length.
                              const char* items[] = {uri.c_str(), nullptr};
                              int result = sd_bus_message_append_strv(m, const_cast<char**>(items));
                              return result < 0 ? result : sd_bus_message_append(m, "s", "");
                          },
                          std::chrono::milliseconds(5000)};
            try {
                co_await sessionBus->call(std::move(show));
                co_return;
            } catch (const DBusError& error) {
                log().info("no file manager answered on the session bus ({}); opening the folder",
                           error.what());
            }
        }
    }
    // xdg-open gets a folder, not the file, which it would open in an application. For an existing
    // /a/b.txt that is /a; when b.txt is missing, shownItem has already answered /a and taking the
    // parent again would go one level too high.
    const auto folder = item == file ? file.parent_path() : item;
    const pid_t child = spawnDetached({"xdg-open", folder.string()});
    if (child < 0) {
        log().warning("could not open the folder in Files");
        co_return;
    }
    // Reaped on the blocking pool; nothing comes back to us.
    asio::post(support::BlockingPool::shared().executor(), [child] {
        int status = 0;
        // This blocks until xdg-open ends, which on the loop would hold up the other services. A
        // signal can interrupt the wait, and giving up then would leave a zombie.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    });
}

}  // namespace

pid_t spawnDetached(const std::vector<std::string>& arguments) {
    // argv[0] is used below, so there must be at least a program name.
    if (arguments.empty()) return -1;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return -1;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, as does the blocked mask; without the reset the
    // child could be deaf to a SIGTERM that we ignore or block.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    // These pointers borrow from `arguments`, which stays alive until posix_spawnp has returned.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attributes);
        return -1;
    }
    // Closes descriptors from 3 up in the child, including those not marked close-on-exec, so it
    // cannot keep our sockets or the sleep hold open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = -1;
    const int result = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number itself, and `child` means nothing unless that is 0.
    return result == 0 ? child : -1;
}

std::filesystem::path shownItem(const std::filesystem::path& file) {
    std::error_code error;
    // The overload with an error code does not throw: a path that cannot be examined counts as
    // missing and gives its folder.
    if (std::filesystem::exists(file, error)) return file;
    return file.parent_path();
}

SleepBlocker::SleepBlocker(std::shared_ptr<DBusConnection> systemBus) : bus_(std::move(systemBus)) {}

SleepBlocker::~SleepBlocker() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

asio::awaitable<bool> SleepBlocker::setKeepsAwake(bool on) {
    if (!on) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            // Marks the hold as gone, so that the destructor does not close a number the system
            // may have given to something else by then.
            descriptor_ = -1;
            log().info("stopped keeping this computer awake");
        }
        co_return true;
    }
    // A repeated "on" must stop here: a second inhibitor would overwrite descriptor_, and the
    // first could then no longer be released.
    if (descriptor_ >= 0) co_return true;
    if (!bus_) {
        log().warning("cannot keep this computer awake: no system bus");
        co_return false;
    }
    DBusCall inhibit{kLogind,
                     kLogindPath,
                     kLogindManager,
                     "Inhibit",
                     [](sd_bus_message* m) {
                         // The four strings are what to inhibit, who asks, why, and the mode.
                         // "block" prevents sleep for as long as the descriptor is open, where
                         // "delay" would only postpone it briefly.
                         return sd_bus_message_append(m, "ssss", "sleep", "Velmor",
                                                      "Velmor keeps this computer reachable", "block");
                     },
                     std::chrono::milliseconds(2000)};
    std::function<int(sd_bus_message*)> read = [](sd_bus_message* reply) {
        int fd = -1;
        if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) return -1;
        // The message owns its descriptor; keep a copy of our own.
        return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    };
    try {
        const int held = co_await bus_->call<int>(std::move(inhibit), std::move(read));
        // Covers both a reply without a usable descriptor and a failed duplication, as `read`
        // answers -1 for either.
        if (held < 0) {
            log().warning("cannot keep this computer awake: logind gave no inhibitor");
            co_return false;
        }
        // Set only after the await, so two overlapping calls could both pass the check above;
        // LiveHostSystem's mutex keeps them apart.
        descriptor_ = held;
        log().info("keeping this computer awake");
        co_return true;
    } catch (const DBusError& error) {
        log().warning("cannot keep this computer awake: {}", error.what());
        co_return false;
    }
}

namespace ScreenLock {

bool isLocked(const std::optional<Session>& session) {
    if (!session) return true;
    // An unread `locked` counts as not locked here, leaving the decision to `console`. With locked
    // none, an active session is unlocked and an inactive one is locked; with both none the answer
    // would be unlocked, which isLockedNow prevents.
    if (session->locked.value_or(false)) return true;
    if (!session->console) return false;
    return !*session->console;
}

asio::awaitable<std::optional<std::string>> sessionPath(std::shared_ptr<DBusConnection> systemBus) {
    if (!systemBus) co_return std::nullopt;
    std::string path;
    DBusCall find{
        kLogind,
        kLogindPath,
        kLogindManager,
        "GetSessionByPID",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "u", static_cast<uint32_t>(::getpid())); },
        std::chrono::milliseconds(2000)};
    std::function<std::string(sd_bus_message*)> read = [](sd_bus_message* reply) {
        const char* object = nullptr;
        if (sd_bus_message_read(reply, "o", &object) < 0 || object == nullptr) return std::string();
        // `object` points into the reply, so the text is copied before the message goes.
        return std::string(object);
    };
    try {
        path = co_await systemBus->call<std::string>(std::move(find), std::move(read));
    } catch (const DBusError& error) {
        log().debug("no login session for this process: {}", error.what());
    }
    // An empty path stands for both a failed call and an unreadable reply.
    if (path.empty()) co_return std::nullopt;
    co_return path;
}

asio::awaitable<bool> isLockedNow(std::shared_ptr<DBusConnection> systemBus) {
    if (!systemBus) co_return isLocked(std::nullopt);
    const auto found = co_await sessionPath(systemBus);
    if (!found) co_return isLocked(std::nullopt);
    const std::string path = *found;
    Session session;
    session.locked = co_await boolProperty(*systemBus, path, "LockedHint");
    session.console = co_await boolProperty(*systemBus, path, "Active");
    // With neither value read, nothing is known of the session, so it is treated like a missing
    // one and counts as locked. A single value is enough to go on.
    if (!session.locked && !session.console) co_return isLocked(std::nullopt);
    co_return isLocked(session);
}

}  // namespace ScreenLock

LiveHostSystem::LiveHostSystem(std::filesystem::path program) : program_(std::move(program)) {
    // Each bus has its own try, so one that is missing leaves its pointer null without costing us
    // the other.
    try {
        systemBus_ = DBusConnection::open(loop_.executor(), DBusConnection::Bus::system);
    } catch (const DBusError& error) {
        log().notice("no system bus: {}", error.what());
    }
    try {
        sessionBus_ = DBusConnection::open(loop_.executor(), DBusConnection::Bus::session);
    } catch (const DBusError& error) {
        log().notice("no session bus: {}", error.what());
    }
    // Made even without a system bus, so keepAwake can use it unchecked and simply gets false when
    // turning on.
    sleepBlocker_ = std::make_unique<SleepBlocker>(systemBus_);
}

LiveHostSystem::~LiveHostSystem() {
    {
        // Waits for a synchronous operation still in progress before anything is taken down.
        std::lock_guard lock(mutex_);
        try {
            support::blockOn(loop_.executor(), [this]() -> asio::awaitable<void> {
                // The hold is released and the buses closed on the loop, where their other work
                // runs, and before the loop stops; afterwards nothing could run this coroutine.
                sleepBlocker_.reset();
                if (systemBus_) systemBus_->close();
                if (sessionBus_) sessionBus_->close();
                co_return;
            });
        } catch (const std::exception& error) {  // going anyway: the buses close with the context
            log().notice("the system's connections did not close in order: {}", error.what());
        }
    }
    loop_.stop();
}

template <typename Result>
Result LiveHostSystem::run(std::function<asio::awaitable<Result>()> work) {
    // Held until the answer is in, so callers queue up behind one another. The mutex is not
    // recursive: `work` must not call `run` again.
    std::lock_guard lock(mutex_);
    return support::blockOn(loop_.executor(), std::move(work));
}

bool LiveHostSystem::keepAwake(bool on) {
    return run<bool>(
        [this, on]() -> asio::awaitable<bool> { co_return co_await sleepBlocker_->setKeepsAwake(on); });
}

bool LiveHostSystem::openNewCopy(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{program_.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run<bool>([this, command]() -> asio::awaitable<bool> {
        const pid_t child = spawnDetached(command);
        if (child < 0) {
            log().error("could not start a new copy of {}", program_.string());
            co_return false;
        }
        // A copy that is still running half a second later has started.
        asio::steady_timer settle(loop_.executor(), std::chrono::milliseconds(500));
        // Suspends the coroutine without blocking the loop, though other synchronous operations
        // wait on the mutex for this half second.
        co_await settle.async_wait(asio::use_awaitable);
        int status = 0;
        // With WNOHANG this gives 0 while the copy is running and its pid once it has ended, which
        // also reaps it. `status` is the raw wait status: an exit code of 1 is logged as 256.
        if (::waitpid(child, &status, WNOHANG) == child) {
            log().error("the new copy ended at once (status {})", status);
            co_return false;
        }
        log().notice("started a new copy (process {})", child);
        co_return true;
    });
}

// Bypasses `run`, so it takes no lock and returns before the file manager is asked. The bus and
// path are copied into the coroutine, which does not touch this object.
void LiveHostSystem::showInFiles(const std::filesystem::path& file) {
    // Nothing to answer: the file manager (or xdg-open) takes it from here.
    asio::co_spawn(
        loop_.executor(),
        [bus = sessionBus_, file]() -> asio::awaitable<void> { co_await reveal(bus, file); }, asio::detached);
}

}  // namespace velmor::hostsystem
