/*
 * Makes sd-bus usable from coroutines. Calls, matches and the loop in run() share one strand,
 * because the bus object must not be used from two threads at once. A call is sent in
 * callOnStrand() and parked in pending_ under a number; sd_bus_process() in run() later hands the
 * reply to onReply(), and settle() finds the parked call and posts the result to its waiting
 * coroutine. A closed or lost connection fails the parked calls instead, so their callers do not
 * wait for a reply that cannot come.
 */
#include "apps/host/system/dbus/dbus_connection.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/clocks.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hostsystem {
namespace {

// Takes a positive errno value. sd-bus returns negative ones, which is why callers negate them.
[[noreturn]] void unavailable(const std::string& what, int error) {
    throw DBusError("velmor.Unavailable", what + ": " + std::strerror(error));
}

sd_bus* connectTo(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) unavailable("cannot make a bus connection", -r);
    // Being a bus client makes sd-bus introduce itself to the daemon, which gives the connection
    // its unique name. The three steps stop at the first failure, and r keeps its code.
    if ((r = sd_bus_set_address(bus, address.c_str())) < 0 || (r = sd_bus_set_bus_client(bus, 1)) < 0 ||
        (r = sd_bus_start(bus)) < 0) {
        sd_bus_unref(bus);
        unavailable("cannot reach the bus at " + address, -r);
    }
    return bus;
}

// A signal subscription. Dropping the slot removes it from the bus, and sd-bus holds a raw pointer
// to this object, so it must stay in place while subscribed.
struct Match {
    sd_bus_slot* slot = nullptr;
    std::function<void(sd_bus_message*)> onSignal;
    ~Match() { sd_bus_slot_unref(slot); }
};

int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    static_cast<Match*>(userdata)->onSignal(message);
    // Zero lets other matches see the same signal.
    return 0;
}

}  // namespace

// A method call waiting for its reply; owned by its connection, which hands it the reply through `answer`.
struct DBusPendingCall {
    std::function<void(std::exception_ptr, sd_bus_message*)> answer;
    // Delivers the outcome to the waiting coroutine, whereas answer goes by way of the
    // connection's table.
    std::function<void(std::exception_ptr, DBusMessage)> complete;
    sd_bus_slot* slot = nullptr;
    // Releasing the slot also cancels a call whose reply has not arrived.
    ~DBusPendingCall() { sd_bus_slot_unref(slot); }
};

namespace {

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const auto* pending = static_cast<DBusPendingCall*>(userdata);
    std::exception_ptr failure;
    // A timeout arrives here too, as an error reply made by sd-bus itself.
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        failure = std::make_exception_ptr(DBusError(error && error->name ? error->name : "unknown",
                                                    error && error->message ? error->message : ""));
    }
    const auto answer = pending->answer;  // a copy: answering ends the pending call
    answer(failure, failure ? nullptr : reply);
    return 1;
}

}  // namespace

void DBusConnection::settle(std::uint64_t call, std::exception_ptr failure, sd_bus_message* reply) {
    const auto found = pending_.find(call);
    // Already settled or failed, so there is nothing left to deliver.
    if (found == pending_.end()) return;
    // Taken out of the table before completing, so a call is completed once. Its slot goes when
    // this function returns.
    auto pending = std::move(found->second);
    pending_.erase(found);
    pending->complete(failure, DBusMessage(reply));
}

void DBusConnection::failPending(const std::string& why) {
    // The table is emptied first, and the loop then walks the calls taken from it.
    for (auto& [id, pending] : std::exchange(pending_, {}))
        pending->complete(std::make_exception_ptr(DBusError("velmor.Unavailable", why)), {});
}

DBusMessage::DBusMessage(sd_bus_message* message, bool adopt) : message_(message) {
    // sd-bus messages are reference counted. An adopted message brings its own reference, while a
    // borrowed one, such as a reply inside a callback, needs a new one to outlive the callback.
    if (message_ && !adopt) sd_bus_message_ref(message_);
}
DBusMessage::DBusMessage(const DBusMessage& other) : DBusMessage(other.message_) {}
DBusMessage& DBusMessage::operator=(DBusMessage other) noexcept {
    // The parameter is already a copy, so after the swap its destructor releases the old message.
    // Self-assignment works as well.
    std::swap(message_, other.message_);
    return *this;
}
DBusMessage::~DBusMessage() {
    if (message_) sd_bus_message_unref(message_);
}

std::shared_ptr<DBusConnection> DBusConnection::open(asio::any_io_executor executor, Bus bus) {
    std::string address;
    if (bus == Bus::session) {
        // A variable that is set but empty counts as missing. The fallback is the socket named bus
        // in the runtime folder, taken only if it exists and is a socket.
        if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given && *given) {
            address = given;
        } else if (auto runtime = support::runtimeFolder()) {
            struct stat info {};
            const auto socket = *runtime / "bus";
            if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
                address = "unix:path=" + socket.string();
        }
        if (address.empty()) throw DBusError("velmor.Unavailable", "no session bus is known");
    } else {
        const char* given = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        address = given && *given ? given : "unix:path=/run/dbus/system_bus_socket";
    }
    return openAddress(std::move(executor), address);
}

std::shared_ptr<DBusConnection> DBusConnection::openAddress(asio::any_io_executor executor,
                                                            const std::string& address) {
    auto connection = std::make_shared<DBusConnection>(Private{}, std::move(executor), connectTo(address));
    // Spawned after make_shared, since run() takes a weak reference to the connection and that
    // needs an owner to exist.
    asio::co_spawn(connection->strand_, connection->run(), asio::detached);
    return connection;
}

DBusConnection::DBusConnection(Private, asio::any_io_executor executor, sd_bus* bus)
    : strand_(asio::make_strand(executor)), bus_(bus), wakeTimer_(strand_) {}

DBusConnection::~DBusConnection() {
    pending_.clear();  // their slots go before the bus
    if (bus_) sd_bus_flush_close_unref(bus_);
}

void DBusConnection::close() {
    // Posted so that the flag and the table change on the strand. The flag is set first, and a
    // call sent later fails with ENOTCONN.
    asio::post(strand_, [self = shared_from_this()] {
        self->closed_ = true;
        self->failPending("the connection was closed");
        self->wakeTimer_.cancel();
    });
}

void DBusConnection::wake() {
    wakeTimer_.cancel();
}

// The event loop: process everything pending, then wait for the descriptor, the bus's own timeout or a
// wake-up from a new call. Holds the connection only weakly while it waits.
asio::awaitable<void> DBusConnection::run() {
    using namespace asio::experimental::awaitable_operators;
    std::weak_ptr<DBusConnection> weak = weak_from_this();
    // A duplicate, so that the descriptor object closes its own copy and leaves the bus's socket
    // alone.
    asio::posix::stream_descriptor descriptor(strand_, ::dup(sd_bus_get_fd(bus_)));
    for (;;) {
        // A strong reference for this round: the bus and the timer cannot be destroyed while they
        // are used below.
        auto self = weak.lock();
        if (!self || self->closed_) break;
        int r;
        // sd_bus_process handles one step at a time and returns a positive number while there may
        // be more.
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) {  // the bus went away: no reply can come any more
            self->failPending("the bus connection was lost");
            break;
        }
        const int events = sd_bus_get_events(bus_);
        std::uint64_t until = 0;
        sd_bus_get_timeout(bus_, &until);
        // No deadline is set, so a long wait stands in and the code below stays the same for both
        // cases.
        if (until == UINT64_MAX) {
            wakeTimer_.expires_after(std::chrono::hours(24));
        } else {
            // The bus's deadline is an uptime instant in microseconds.
            const std::uint64_t now = support::uptimeMicros();
            // With a deadline of 5,000,000 and an uptime of 4,200,000 the wait is 800,000
            // microseconds. A deadline already past gives 0 rather than a wrapped difference.
            wakeTimer_.expires_after(support::microsSpan(until > now ? until - now : 0));
        }
        // Let go before waiting, or the loop would keep an otherwise unused connection alive.
        self.reset();
        try {
            if (events & POLLOUT) {
                co_await (
                    descriptor.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable) ||
                    wakeTimer_.async_wait(asio::use_awaitable));
            } else {
                co_await (
                    descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                    wakeTimer_.async_wait(asio::use_awaitable));
            }
        } catch (const std::system_error&) {
            // A cancelled wait is a wake-up.
        }
    }
}

asio::awaitable<void> DBusConnection::callReading(DBusCall call, std::function<void(sd_bus_message*)> read) {
    // Keeps the connection alive until the call has finished.
    auto self = shared_from_this();
    auto body = [self, call = std::move(call), read = std::move(read)]() mutable {
        return self->callOnStrand(std::move(call), std::move(read));
    };
    // Runs the exchange on the strand and carries its exception back. The caller resumes on its
    // own executor, but read runs on the strand.
    co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

asio::awaitable<void> DBusConnection::callOnStrand(DBusCall call, std::function<void(sd_bus_message*)> read) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &raw, call.destination.c_str(), call.path.c_str(),
                                           call.interface.c_str(), call.member.c_str());
    if (r < 0) unavailable("cannot make a method call", -r);
    // The new message already carries a reference for us, so it is adopted.
    DBusMessage message(raw, true);
    if (call.append && (r = call.append(raw)) < 0) unavailable("cannot append the arguments", -r);
    // sd-bus counts in microseconds: a timeout of 25,000 becomes 25,000,000. Zero makes it use its
    // own default.
    const auto timeout = static_cast<std::uint64_t>(call.timeout.count()) * 1000u;
    // Named before the co_await: g++ 12 destroys a temporary of the awaited expression twice.
    auto send = [this, message, timeout](auto handler) {
        // The handler can only be moved, while std::function needs something it can copy, hence
        // the shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto pending = std::make_unique<DBusPendingCall>();
        const auto id = nextCall_++;
        pending->answer = [this, id](std::exception_ptr failure, sd_bus_message* reply) {
            settle(id, failure, reply);
        };
        pending->complete = [shared](std::exception_ptr error, DBusMessage reply) {
            auto executor = asio::get_associated_executor(*shared);
            // Posted rather than called, so the coroutine does not resume inside sd_bus_process().
            // Capturing the reply holds a reference to it until then.
            asio::post(executor, [shared, error, reply]() mutable { (*shared)(error, std::move(reply)); });
        };
        const int sent = closed_ ? -ENOTCONN
                                 : sd_bus_call_async(bus_, &pending->slot, message.get(), onReply, pending.get(),
                                                     timeout);
        if (sent < 0) {
            // onReply() will not run for a call that was not sent, so the failure is delivered
            // here and the pending call ends with this scope.
            pending->complete(std::make_exception_ptr(DBusError("velmor.Unavailable", std::strerror(-sent))),
                              {});
            return;
        }
        // Storing it after sending is early enough: replies are dispatched by run() on this same
        // strand. Moving the unique_ptr leaves the object in place, so the pointer given to sd-bus
        // stays valid.
        pending_.emplace(id, std::move(pending));  // until its reply, a failure or the connection's close
        wake();
    };
    auto reply =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, DBusMessage)>(
            std::move(send), asio::use_awaitable);
    message = DBusMessage();
    // The reply lives until this coroutine ends, so read must copy whatever it wants to keep.
    if (read) read(reply.get());
}

asio::awaitable<void> DBusConnection::call(DBusCall call) {
    co_await callReading(std::move(call), {});
}

asio::awaitable<std::optional<std::string>> DBusConnection::stringProperty(std::string destination,
                                                                           std::string path,
                                                                           std::string interface,
                                                                           std::string property) {
    DBusCall get{std::move(destination), std::move(path), "org.freedesktop.DBus.Properties", "Get",
                 [interface, property](sd_bus_message* m) {
                     return sd_bus_message_append(m, "ss", interface.c_str(), property.c_str());
                 }};
    std::optional<std::string> value;
    std::function<void(sd_bus_message*)> read = [&value](sd_bus_message* reply) {
        const char* text = nullptr;
        // The text points into the reply and is copied at once. A property that is not a string
        // leaves the value empty.
        if (sd_bus_message_read(reply, "v", "s", &text) >= 0 && text) value = text;
    };
    try {
        co_await callReading(std::move(get), std::move(read));
    } catch (const DBusError&) {
        // A missing service, an unknown property and a lost bus look the same to the caller: no
        // value.
        co_return std::nullopt;
    }
    co_return value;
}

std::shared_ptr<void> DBusConnection::match(std::string rule,
                                            std::function<void(sd_bus_message*)> onSignalFn) {
    auto entry = std::make_shared<Match>();
    entry->onSignal = std::move(onSignalFn);
    auto self = shared_from_this();
    // Installed and removed on the strand, like every other use of the bus.
    asio::post(strand_, [self, entry, rule = std::move(rule)] {
        sd_bus_add_match(self->bus_, &entry->slot, rule.c_str(), onSignal, entry.get());
        self->wake();
    });
    // The returned handle owns the subscription and the connection. Dropping it posts the entry to
    // the strand, where the empty handler's destruction releases the slot.
    return std::shared_ptr<void>(entry.get(), [self, entry](void*) mutable {
        asio::post(self->strand_, [entry = std::move(entry)] {});
    });
}

std::string DBusConnection::uniqueName() const {
    const char* name = nullptr;
    // A failure and a missing name both give an empty string.
    if (sd_bus_get_unique_name(bus_, &name) < 0 || !name) return {};
    return name;
}

}  // namespace velmor::hostsystem
