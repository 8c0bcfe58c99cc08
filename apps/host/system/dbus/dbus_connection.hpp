#pragma once
// One D-Bus connection (sd-bus) driven by Asio: the bus's descriptor and timeout are awaited on the
// connection's own strand, method calls are asynchronous and awaited, and signal matches call back on that
// strand. The host keeps one connection per bus for all its D-Bus use (host name, logind, notifications,
// the screen saver, the file manager).

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "kit/support/error.hpp"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace velmor::hostsystem {

struct DBusPendingCall;

class DBusError : public support::Error {
  public:
    DBusError(std::string name, std::string message)
        : support::Error(name + ": " + message), name_(std::move(name)) {}
    // The D-Bus error name ("org.freedesktop.DBus.Error.ServiceUnknown"), or "velmor.Unavailable" when no
    // bus could be reached.
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

// A reference to an sd-bus message; read it with sd_bus_message_read on the strand it was given on.
class DBusMessage {
  public:
    DBusMessage() = default;
    explicit DBusMessage(sd_bus_message* message, bool adopt = false);
    DBusMessage(const DBusMessage& other);
    DBusMessage& operator=(DBusMessage other) noexcept;
    ~DBusMessage();
    sd_bus_message* get() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }

  private:
    sd_bus_message* message_ = nullptr;
};

struct DBusCall {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    // Appends the arguments to the method call (may be empty).
    std::function<int(sd_bus_message*)> append;
    std::chrono::milliseconds timeout{5000};
};

class DBusConnection : public std::enable_shared_from_this<DBusConnection> {
  public:
    enum class Bus { session, system };

    // The session bus is $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that socket exists; one
    // is never started on demand. The system bus is $DBUS_SYSTEM_BUS_ADDRESS or the default socket.
    // Throws DBusError when the bus cannot be reached.
    static std::shared_ptr<DBusConnection> open(asio::any_io_executor executor, Bus bus);
    static std::shared_ptr<DBusConnection> openAddress(asio::any_io_executor executor,
                                                       const std::string& address);
    ~DBusConnection();
    DBusConnection(const DBusConnection&) = delete;
    DBusConnection& operator=(const DBusConnection&) = delete;

    // Calls a method and answers what `read` makes of its reply; throws DBusError with the error's name for
    // an error reply or a time-out. `read` runs on the connection's strand, and the reply never leaves it:
    // sd-bus objects are not thread-safe, and a message holds a reference to its bus.
    template <typename Result>
    asio::awaitable<Result> call(DBusCall call, std::function<Result(sd_bus_message*)> read);
    asio::awaitable<void> call(DBusCall call);

    // A property of type string ("s"), or none when the call fails.
    asio::awaitable<std::optional<std::string>> stringProperty(std::string destination, std::string path,
                                                               std::string interface, std::string property);

    // Calls `onSignal` on the connection's strand for every signal matching the rule; the match lives as
    // long as the returned handle.
    std::shared_ptr<void> match(std::string rule, std::function<void(sd_bus_message*)> onSignal);

    // Our unique name on the bus.
    std::string uniqueName() const;
    // Ends the event loop and closes the bus: calls still waiting for their reply fail at once (with
    // "velmor.Unavailable"), and so does every call made afterwards.
    void close();

  private:
    struct Private {};

  public:
    DBusConnection(Private, asio::any_io_executor executor, sd_bus* bus);

  private:
    asio::awaitable<void> callReading(DBusCall call, std::function<void(sd_bus_message*)> read);
    asio::awaitable<void> callOnStrand(DBusCall call, std::function<void(sd_bus_message*)> read);
    asio::awaitable<void> run();
    void wake();
    // Hands a call its reply or failure, once; on the strand.
    void settle(std::uint64_t call, std::exception_ptr failure, sd_bus_message* reply);
    void failPending(const std::string& why);

    asio::strand<asio::any_io_executor> strand_;
    sd_bus* bus_;
    asio::steady_timer wakeTimer_;
    bool closed_ = false;
    std::map<std::uint64_t, std::unique_ptr<DBusPendingCall>> pending_;  // calls waiting for their reply
    std::uint64_t nextCall_ = 1;
};

template <typename Result>
asio::awaitable<Result> DBusConnection::call(DBusCall call, std::function<Result(sd_bus_message*)> read) {
    std::optional<Result> result;
    std::function<void(sd_bus_message*)> reading = [&result, &read](sd_bus_message* reply) {
        result.emplace(read(reply));
    };
    co_await callReading(std::move(call), std::move(reading));
    co_return std::move(*result);
}

}  // namespace velmor::hostsystem
