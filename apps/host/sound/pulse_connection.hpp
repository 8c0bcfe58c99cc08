#pragma once
// The host's one connection to the sound server (PulseAudio, or pipewire-pulse): one threaded main loop and
// one context, connected on first use and again after the server went away. Its round trips block the
// calling thread for at most their time limit, so they run on the sound service's own thread or the
// blocking pool, never on a strand and never inside a server callback. Changes of the server, its sinks and
// its sink inputs are delivered on the connection's own event thread, where handlers may make round trips.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kit/support/loop_thread.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace velmor::hostsound {

// One playing stream as the server lists it.
struct PulseSinkInput {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    std::uint32_t client = 0;
    bool isCorked = false;
    std::optional<pid_t> processID;  // the "application.process.id" property
};

struct PulseSink {
    std::uint32_t index = 0;
    std::string name;
    std::string monitorSource;
    bool isRunning = false;  // the sink's state is RUNNING: an uncorked stream plays to it
    std::uint32_t ownerModule = 0;
};

struct PulseEvent {
    enum class Facility : std::uint8_t { server, sink, sinkInput, connection };
    enum class Kind : std::uint8_t { added, changed, removed };
    Facility facility = Facility::server;
    Kind kind = Kind::changed;
    std::uint32_t index = 0;
};

class PulseConnection : public std::enable_shared_from_this<PulseConnection> {
  public:
    using Handler = std::function<void(const PulseEvent&)>;

    // `server` as PULSE_SERVER would name it; none uses the environment and the client configuration.
    static std::shared_ptr<PulseConnection> make(std::optional<std::string> server = std::nullopt,
                                                 std::chrono::milliseconds timeLimit = std::chrono::seconds(2));

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Round trips: nothing (or false) when the server cannot be reached or does not answer in time.
    bool connect();
    // Leaves a server that cannot be reached unsaid, for a connection whose process is not the one the owner
    // hears of it from (the restore watchdog after the host).
    void leaveUnreachableUnsaid() {
        Lock lock(mainloop_);
        leavesUnreachableUnsaid_ = true;
    }
    std::optional<std::string> defaultSinkName();
    std::optional<std::vector<PulseSink>> sinks();
    std::optional<PulseSink> sink(const std::string& name);
    std::optional<std::vector<PulseSinkInput>> sinkInputs();
    std::optional<PulseSinkInput> sinkInput(std::uint32_t index);
    bool moveSinkInput(std::uint32_t index, const std::string& sinkName);
    std::optional<std::uint32_t> loadModule(const std::string& name, const std::string& arguments);
    bool unloadModule(std::uint32_t module);

    // The context's own client index (streams of this process are not the desktop's).
    std::optional<std::uint32_t> clientIndex();
    // A stream belongs to this process: made through this connection or naming this process.
    bool isOurs(const PulseSinkInput& input);

    // Event handlers run on the event thread, in order.
    std::uint64_t listen(Handler handler);
    void unlisten(std::uint64_t id);
    // Runs the function on the event thread (after the events already queued).
    void post(std::function<void()> work);

    // Holds the main loop's lock (recursive) for its lifetime.
    class Lock {
      public:
        explicit Lock(pa_threaded_mainloop* mainloop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* mainloop_;
    };

    // For streams: the main loop and context, to be used only while a `Lock` is held. The context is
    // none while disconnected.
    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }
    // True on the main loop's own thread (inside a server callback), where round trips must not run.
    bool inCallback() const;
    // Waits (with the main loop's lock held) until `done` is true or the time limit passes.
    bool waitLocked(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Wakes every waiter; call from server callbacks.
    void signal();
    std::chrono::milliseconds timeLimit() const { return timeLimit_; }

    PulseConnection(std::optional<std::string> server, std::chrono::milliseconds timeLimit);

  private:
    bool connectLocked();
    bool finishLocked(pa_operation* operation, const bool& done);
    void deliver(PulseEvent event);
    static void onState(pa_context* context, void* self);
    static void onEvent(pa_context* context, unsigned type, std::uint32_t index, void* self);

    std::optional<std::string> server_;
    std::chrono::milliseconds timeLimit_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool wasReady_ = false;     // some context of this connection was ready once
    bool contextReady_ = false;  // the current context reached READY
    // The log said the server cannot be reached, and it has not answered since.
    bool saidUnreachable_ = false;
    bool leavesUnreachableUnsaid_ = false;

    std::mutex handlersMutex_;
    std::map<std::uint64_t, Handler> handlers_;
    std::uint64_t nextHandler_ = 1;
    // Where server events reach the handlers; the last owner may let go there.
    support::LoopThread events_{"velmor-pulse-ev"};
};

}  // namespace velmor::hostsound
