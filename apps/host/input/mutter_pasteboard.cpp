/*
 * Keeps a local picture of the clipboard (a list of type names, an optional offer of our own, a
 * change count) current from bus signals, and reads or replaces the real contents through bus
 * calls. A loop thread polls the bus and an eventfd, while callers use the same connection through
 * the bus lock and write to the eventfd when the loop must look again. Signal handlers run inside
 * sd_bus_process with the bus lock held and take mutex_ within it, so no code may ask for the bus
 * while holding mutex_. Contents move through non-blocking descriptors with a deadline. The signal
 * matches must be in place before the clipboard is enabled, and the loop starts only after the
 * first signals are drained.
 */
#include "apps/host/input/mutter_pasteboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include <systemd/sd-bus.h>

#include "kit/support/clocks.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hostinput {

namespace {

using hostsystem::mutter::remoteDesktopName;
using hostsystem::mutter::remoteDesktopPath;
using hostsystem::mutter::remoteSessionInterface;

// Types of our offers, in the order programs should prefer them.
const char* const offeredTextTypes[] = {MutterPasteboard::textType, "text/plain"};
// Types the desktop's text may come in, best first.
const char* const readableTextTypes[] = {MutterPasteboard::textType, "UTF8_STRING", "text/plain", "STRING"};

// Rounds down and stops at zero, because poll takes a negative timeout as waiting forever. With
// 1.9 ms left this gives 1, and with the deadline 5 ms past it gives 0, a check that returns at
// once.
int millisLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Waits for the descriptor (bounded); false at the deadline or on an error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, millisLeft(deadline));
        // A signal handler's interruption is no timeout: the loop polls again with the time left
        // recomputed, so interruptions cannot stretch the deadline.
        if (r < 0 && errno == EINTR) continue;
        // Hang-up and error conditions also count as ready here; the read or write that follows
        // reports them.
        return r > 0;
    }
}

// Reads until the writer closes, keeping at most `limit` bytes (the rest is read and dropped, so that the
// compositor finishes the transfer and takes the next read); none when the deadline passes first.
std::optional<std::string> readAll(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
    std::string contents;
    char buffer[16384];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // The contents never grow past the limit, so the subtraction cannot wrap. With a limit
            // of 1,048,577, 64 full buffers give 1,048,576 bytes, the next read adds one byte, and
            // later reads add none.
            contents.append(buffer, std::min(static_cast<std::size_t>(n), limit - contents.size()));
        } else if (n == 0) {
            return contents;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN || !waitFor(fd, POLLIN, deadline)) {
            return std::nullopt;
        }
    }
}

// Writes the whole contents or returns false. A pipe may take less than it is given: if 65,536 of
// 100,000 bytes go in, the next round starts at that offset with the other 34,464. Empty contents
// succeed without a write.
bool writeAll(int fd, const std::string& contents, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < contents.size()) {
        const auto n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN || !waitFor(fd, POLLOUT, deadline)) {
            return false;
        }
    }
    return true;
}

// A descriptor of a reply, our own copy (non-blocking, closed on exec); -1 when the reply holds none.
int ownDescriptor(sd_bus_message* reply) {
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) return -1;
    // The descriptor in the message is closed with the message, so the copy is what lets callers
    // release the reply first and go on with the transfer. The lowest number allowed is 3, which
    // keeps it off the standard streams. The caller closes it.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) ::fcntl(copy, F_SETFL, ::fcntl(copy, F_GETFL) | O_NONBLOCK);
    return copy;
}

// The "mime-types" of an owner-changed signal's options: a structure holding a list of strings.
std::vector<std::string> mimeTypes(sd_bus_message* m, bool& isOurs) {
    std::vector<std::string> types;
    isOurs = false;
    // Each container entered must be left again before the next dictionary entry can be read, so
    // the exits below mirror the enters one for one. A message of another shape gives an empty
    // list and counts as not ours.
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return types;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        const std::string name = key ? key : "";
        if (name == "mime-types" && sd_bus_message_enter_container(m, 'v', "(as)") > 0) {
            if (sd_bus_message_enter_container(m, 'r', "as") > 0) {
                if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
                    const char* type = nullptr;
                    while (sd_bus_message_read(m, "s", &type) > 0) types.emplace_back(type);
                    sd_bus_message_exit_container(m);
                }
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
        } else if (name == "session-is-owner" && sd_bus_message_enter_container(m, 'v', "b") > 0) {
            int owner = 0;
            sd_bus_message_read(m, "b", &owner);
            isOurs = owner != 0;
            sd_bus_message_exit_container(m);
        } else {
            // Unknown keys land here, and so do known keys whose value has an unexpected type; the
            // value has to be stepped over or the entry could not be left.
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return types;
}

}  // namespace

std::shared_ptr<MutterPasteboard> MutterPasteboard::open(Timing timing) {
    auto bus = hostsystem::MutterSessionBus::open(timing.call);
    if (!bus) {
        support::Logger("com.dalvon.velmor.host", "input").error("the desktop's clipboard cannot be shared: no session bus");
        return nullptr;
    }
    std::shared_ptr<MutterPasteboard> pasteboard(new MutterPasteboard(std::move(bus), timing));
    // Starting is a separate step that may fail halfway; the destructor then runs on an object
    // without a thread, perhaps without an eventfd or slots, and has to cope with each of these.
    if (!pasteboard->start()) return nullptr;
    return pasteboard;
}

MutterPasteboard::MutterPasteboard(std::shared_ptr<hostsystem::MutterSessionBus> bus, Timing timing)
    : bus_(std::move(bus)), timing_(timing) {}

MutterPasteboard::~MutterPasteboard() {
    if (loop_.holdsThread()) {
        // The flag is set before the wake-up, so the loop finds it set when its poll returns. The
        // join comes before the slots, the bus and the eventfd go away, since the loop uses them
        // until it ends.
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        loop_.join();
    }
    bus_->with([&](sd_bus*) {
        sd_bus_slot_unref(ownerSlot_);
        sd_bus_slot_unref(transferSlot_);
    });
    // The compositor ends the session, and takes back what we offered, when the connection closes.
    bus_->close();
    if (wake_ >= 0) ::close(wake_);
}

// The variable arguments must match the D-Bus signature in `types` exactly, with a boolean passed
// as an int. A reply handed back belongs to the caller, who must unref it.
bool MutterPasteboard::call(sd_bus* bus, const char* member, sd_bus_message** reply, const char* types, ...) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    va_list arguments;
    va_start(arguments, types);
    const int r = sd_bus_call_methodv(bus, remoteDesktopName, session_.c_str(), remoteSessionInterface, member, &error,
                                      reply, types, arguments);
    va_end(arguments);
    // Only the first of a run of failures is logged; a later success clears the flag, so a new run
    // is reported again.
    if (r < 0 && !std::exchange(toldFailure_, true)) {
        log_.notice("the desktop's clipboard: {} failed ({})", member, error.message ? error.message : std::strerror(-r));
    }
    if (r >= 0) toldFailure_ = false;
    sd_bus_error_free(&error);
    return r >= 0;
}

bool MutterPasteboard::start() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const bool started = bus_->with([&](sd_bus* bus) {
        if (!bus || wake_ < 0) return false;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const char* path = nullptr;
        int r = sd_bus_call_method(bus, remoteDesktopName, remoteDesktopPath, remoteDesktopName, "CreateSession",
                                   &error, &reply, "");
        if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
        if (r < 0 || !path) {
            log_.error("the desktop's clipboard cannot be shared: RemoteDesktop.CreateSession failed ({})",
                       error.message ? error.message : std::strerror(-r));
            sd_bus_error_free(&error);
            sd_bus_message_unref(reply);
            return false;
        }
        // The path points into the reply's memory, so it is copied before the reply is released.
        session_ = path;
        sd_bus_message_unref(reply);
        auto onOwnerChanged = [](sd_bus_message* m, void* self, sd_bus_error*) {
            static_cast<MutterPasteboard*>(self)->ownerChanged(m);
            return 0;
        };
        auto onTransfer = [](sd_bus_message* m, void* self, sd_bus_error*) {
            static_cast<MutterPasteboard*>(self)->transfer(m);
            return 0;
        };
        // Both matches are made before the clipboard is switched on, so that no announcement sent
        // from then on is missed. The slots hold a raw pointer to this object, which is why the
        // destructor releases them.
        if (sd_bus_match_signal(bus, &ownerSlot_, remoteDesktopName, session_.c_str(), remoteSessionInterface,
                                "SelectionOwnerChanged", onOwnerChanged, this) < 0 ||
            sd_bus_match_signal(bus, &transferSlot_, remoteDesktopName, session_.c_str(), remoteSessionInterface,
                                "SelectionTransfer", onTransfer, this) < 0) {
            return false;
        }
        if (!call(bus, "EnableClipboard", nullptr, "a{sv}", 0)) {
            return false;
        }
        // The compositor names the current contents before it answers: they are there already, not a change.
        ownChange_ = true;
        // Handles the queued signals while ownChange_ is set, so ownerChanged ignores them and the
        // change count stays at 0.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        ownChange_ = false;
        return true;
    });
    if (!started) return false;
    loop_ = support::OwnedThread("velmor-clipboard", [this] { run(); });
    return true;
}

// Must be called on the locked bus, after the new offer is stored: a paste request handled in this
// drain is answered from offer_.
void MutterPasteboard::settleOwnChange(sd_bus* bus) {
    // The compositor announces our own offer before it answers the call that made it; anything older that is
    // still waiting was replaced by it.
    ownChange_ = true;
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    ownChange_ = false;
    // The loop may be asleep with events and a timeout taken before this call; the wake-up makes
    // it ask the bus again.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
}

void MutterPasteboard::ownerChanged(sd_bus_message* message) {
    bool isOurs = false;
    auto types = mimeTypes(message, isOurs);
    // Our own offer was already counted when it was made, so counting its announcement too would
    // show one write as two changes.
    if (isOurs || ownChange_) return;
    std::lock_guard lock(mutex_);
    types_ = std::move(types);
    // Another program owns the clipboard now. Dropping the offer makes text() and data() read from
    // the desktop again and stops clear() from overwriting that program's contents.
    offer_.reset();
    ++changes_;
}

// A program pastes what we offered: the contents go through a descriptor the compositor hands us.
void MutterPasteboard::transfer(sd_bus_message* message) {
    const char* type = nullptr;
    std::uint32_t serial = 0;
    if (sd_bus_message_read(message, "su", &type, &serial) < 0 || !type) return;
    std::optional<std::string> contents;
    {
        // The contents are copied out so that mutex_ is free during the write, which may wait for
        // a slow reader up to the transfer limit. The bus lock stays held throughout, so other bus
        // calls wait for it.
        std::lock_guard lock(mutex_);
        if (offer_) {
            // The hint type is answered with a marker, and only for a secret offer; for an
            // ordinary one the contents stay unset and the request is refused below.
            if (std::string(type) == passwordManagerHint) {
                if (offer_->secret) contents = "secret";
            } else {
                contents = offer_->text;
            }
        }
    }
    sd_bus* bus = sd_bus_message_get_bus(message);
    bool written = false;
    if (contents) {
        sd_bus_message* reply = nullptr;
        if (call(bus, "SelectionWrite", &reply, "u", serial)) {
            const int fd = ownDescriptor(reply);
            if (fd >= 0) {
                written = writeAll(fd, *contents, std::chrono::steady_clock::now() + timing_.transfer);
                ::close(fd);
            }
        }
        sd_bus_message_unref(reply);
    }
    // Sent on each path past a readable request, with false when there was nothing to give or the
    // write failed, so the compositor can finish the request with this serial. The descriptor is
    // closed before this, which gives the reader its end of data.
    call(bus, "SelectionWriteDone", nullptr, "ub", serial, written ? 1 : 0);
}

void MutterPasteboard::run() {
    for (;;) {
        int fd = -1;
        short events = 0;
        std::uint64_t until = 0;
        const bool open = bus_->with([&](sd_bus* bus) {
            if (!bus) return false;
            // Drains everything first, because messages already taken into the bus's own queue no
            // longer make its descriptor readable and a poll would sleep on them.
            while (sd_bus_process(bus, nullptr) > 0) {
            }
            fd = sd_bus_get_fd(bus);
            events = static_cast<short>(sd_bus_get_events(bus));
            if (sd_bus_get_timeout(bus, &until) < 0) until = UINT64_MAX;
            return fd >= 0;
        });
        if (!open || stopping_) return;
        int wait = -1;
        if (until != UINT64_MAX) {
            // The bus's deadline is an uptime instant in microseconds; a poll waits a minute at most.
            using std::chrono::milliseconds;
            const std::uint64_t now = support::uptimeMicros();
            // Rounded up, so the poll does not end just before the deadline and spin: 1,500
            // microseconds left become 2 ms. A deadline already past gives 0, and one five minutes
            // away is cut to 60,000 ms, after which the loop simply comes round again.
            const auto left = std::chrono::ceil<milliseconds>(support::microsSpan(until > now ? until - now : 0));
            wait = static_cast<int>(std::min<milliseconds>(left, std::chrono::minutes(1)).count());
        }
        // The bus lock is free during the poll, so other threads can make calls. A wake-up written
        // before the poll begins is not lost, since the eventfd stays readable until it is read.
        pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) return;
        std::uint64_t count = 0;
        // Resets the counter, or the next poll would return at once. The eventfd is non-blocking,
        // so this does not stall when the bus ended the poll.
        [[maybe_unused]] auto drained = ::read(wake_, &count, sizeof count);
        if (stopping_) return;
    }
}

// Starts at 0 and goes up by one for each owner change by another program and each offer of ours
// that the compositor accepted.
std::int64_t MutterPasteboard::changeCount() {
    std::lock_guard lock(mutex_);
    return changes_;
}

std::vector<std::string> MutterPasteboard::typeNames() {
    std::lock_guard lock(mutex_);
    return types_;
}

std::optional<std::string> MutterPasteboard::read(const std::string& type) {
    // Held for the whole transfer, and taken before the bus lock, so a second reader waits until
    // the first has its contents.
    std::lock_guard reading(readMutex_);
    int fd = -1;
    bus_->with([&](sd_bus* bus) {
        if (!bus) return;
        sd_bus_message* reply = nullptr;
        if (call(bus, "SelectionRead", &reply, "s", type.c_str())) fd = ownDescriptor(reply);
        sd_bus_message_unref(reply);
        // Signals that came meanwhile wait for the loop.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    });
    if (fd < 0) return std::nullopt;
    // Runs after the bus lock is released, so a slow writer holds up only other readers, while the
    // loop can still serve signals and pastes.
    auto contents = readAll(fd, readLimit, std::chrono::steady_clock::now() + timing_.transfer);
    ::close(fd);
    return contents;
}

std::optional<std::string> MutterPasteboard::text() {
    std::vector<std::string> types;
    {
        std::lock_guard lock(mutex_);
        // Our own text is returned directly, without a trip through the compositor.
        if (offer_) return offer_->text;
        types = types_;
    }
    // The order of our list decides, not the order the owner announced: for STRING followed by
    // UTF8_STRING, UTF8_STRING is read. Only the first match is tried, and a failed read gives
    // none.
    for (const char* type : readableTextTypes) {
        if (std::find(types.begin(), types.end(), type) != types.end()) return read(type);
    }
    return std::nullopt;
}

std::optional<std::string> MutterPasteboard::data(const std::string& type) {
    std::vector<std::string> types;
    {
        std::lock_guard lock(mutex_);
        if (offer_) {
            if (type == passwordManagerHint) {
                // Matches what transfer() serves to a pasting program, so the hint is seen only on
                // a secret offer.
                return offer_->secret ? std::optional<std::string>("secret") : std::nullopt;
            }
            return offer_->text;
        }
        types = types_;
    }
    // A type the owner did not announce is answered here, without a bus call.
    if (std::find(types.begin(), types.end(), type) == types.end()) return std::nullopt;
    return read(type);
}

void MutterPasteboard::clear() {
    {
        std::lock_guard lock(mutex_);
        if (!offer_) return;
    }
    // Taking the offer back would not do: the compositor keeps a copy of text whose owner leaves. Empty text
    // replaces it.
    writeText("", false);
}

void MutterPasteboard::writeText(const std::string& text, bool secret) {
    bus_->with([&](sd_bus* bus) {
        if (!bus) return;
        std::vector<std::string> types(std::begin(offeredTextTypes), std::end(offeredTextTypes));
        if (secret) types.emplace_back(passwordManagerHint);
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(bus, &message, remoteDesktopName, session_.c_str(),
                                               remoteSessionInterface, "SetSelection");
        // From here on each step runs only if the ones before it succeeded, so a single check
        // after the call covers building and sending.
        if (r >= 0) r = sd_bus_message_open_container(message, 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_open_container(message, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(message, "s", "mime-types");
        if (r >= 0) r = sd_bus_message_open_container(message, 'v', "as");
        if (r >= 0) r = sd_bus_message_open_container(message, 'a', "s");
        for (const auto& type : types) {
            if (r >= 0) r = sd_bus_message_append(message, "s", type.c_str());
        }
        // Four containers are open at this point: the dictionary, its entry, the variant and the
        // string list. They close from the inside out.
        for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(message);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (r >= 0) r = sd_bus_call(bus, message, 0, &error, nullptr);
        sd_bus_message_unref(message);
        // A failed call returns before the shared state is touched, so the earlier offer, type
        // list and change count stay as they were.
        if (r < 0) {
            log_.notice("the desktop's clipboard: SetSelection failed ({})",
                        error.message ? error.message : std::strerror(-r));
            sd_bus_error_free(&error);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Stored only after the compositor accepted the offer, and before settling, which may
            // already handle a paste of it. The types go in here because ownerChanged ignores the
            // announcement that would have brought them.
            offer_ = Offer{text, secret};
            types_ = std::move(types);
            ++changes_;
        }
        settleOwnChange(bus);
    });
}

}  // namespace velmor::hostinput
