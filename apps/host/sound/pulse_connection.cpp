/*
 * Turns PulseAudio's callback interface into blocking calls with a time limit. A call takes the
 * main loop's lock, connects if needed, starts an operation and sleeps until its callback fills a
 * reply on the caller's stack and signals. Server events travel the other way: the loop thread
 * translates them and queues them to a second thread, where handlers may make blocking calls
 * themselves. Blocking calls made on the loop thread are turned away, because that thread would be
 * waiting for itself. Methods ending in `Locked` expect the lock to be held.
 */
#include "apps/host/sound/pulse_connection.hpp"

#include <cstdlib>
#include <unistd.h>

#include <asio/post.hpp>
#include <pulse/pulseaudio.h>

#include "kit/support/log.hpp"
#include "kit/support/error.hpp"

namespace velmor::hostsound {

namespace {

const support::Logger& log() {
    // Never deleted, so logging still works while static objects are being destroyed at exit.
    static const support::Logger& logger = *new support::Logger("com.dalvon.velmor.host", "connections");
    return logger;
}

std::optional<pid_t> processOf(const pa_proplist* properties) {
    const char* text = properties != nullptr ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (text == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be one positive number: "4120" gives 4120, while "", "41x", "0" and "-5"
    // give none. The upper bound keeps the cast from changing the value.
    if (end == text || *end != '\0' || value <= 0 || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<pid_t>(value);
}

PulseSinkInput inputOf(const pa_sink_input_info& info) {
    return {info.index, info.sink, info.client, info.corked != 0, processOf(info.proplist)};
}

PulseSink sinkOf(const pa_sink_info& info) {
    // Missing names become empty strings, since building a string from a null pointer is
    // undefined. A sink that is idle or suspended counts as not running.
    return {info.index, info.name != nullptr ? info.name : "",
            info.monitor_source_name != nullptr ? info.monitor_source_name : "", info.state == PA_SINK_RUNNING,
            info.owner_module};
}

// A round trip's result and whether its last callback came.
template <typename T>
struct Reply {
    PulseConnection* connection = nullptr;
    T value{};
    bool done = false;
    // Turns false when a list ends with an error; `done` alone just says that the server has
    // finished answering.
    bool ok = true;
};

void onSuccess(pa_context*, int success, void* userdata) {
    // A refusal by the server also completes the reply, so callers need both `done` and a true
    // `value` for success.
    auto* reply = static_cast<Reply<bool>*>(userdata);
    reply->value = success != 0;
    reply->done = true;
    reply->connection->signal();
}

}  // namespace

PulseConnection::Lock::Lock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {
    // PulseAudio forbids taking this lock on the loop's own thread, which is why the public calls
    // test inCallback() before they create one.
    pa_threaded_mainloop_lock(mainloop_);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(mainloop_); }

std::shared_ptr<PulseConnection> PulseConnection::make(std::optional<std::string> server,
                                                       std::chrono::milliseconds timeLimit) {
    return std::make_shared<PulseConnection>(std::move(server), timeLimit);
}

PulseConnection::PulseConnection(std::optional<std::string> server, std::chrono::milliseconds timeLimit)
    : server_(std::move(server)), timeLimit_(timeLimit), mainloop_(pa_threaded_mainloop_new()) {
    // Named before it starts: renaming a running loop renames the calling thread instead of the loop's.
    if (mainloop_ != nullptr) pa_threaded_mainloop_set_name(mainloop_, "velmor-pulse");
    if (mainloop_ == nullptr || pa_threaded_mainloop_start(mainloop_) < 0) {
        throw support::Error("the sound server's main loop cannot start");
    }
}

PulseConnection::~PulseConnection() {
    {
        Lock lock(mainloop_);
        if (context_ != nullptr) {
            // The callbacks go first, because disconnecting changes the context's state and would
            // otherwise call back into an object that is being destroyed.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    // Stopping joins the loop thread, which may need the lock to finish, so the lock has been
    // released by the end of the block above.
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
    events_.stop();
}

bool PulseConnection::inCallback() const { return pa_threaded_mainloop_in_thread(mainloop_) != 0; }

// Wakes the threads sleeping in waitLocked; the zero means that the loop does not wait for them to
// take up the result.
void PulseConnection::signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

// Sleeps until the condition holds or the limit passes. The caller must hold the lock: the wait
// gives it up while sleeping, which lets the loop thread run callbacks, and takes it back before
// returning.
bool PulseConnection::waitLocked(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) {
        return true;
    }
    struct Alarm {
        PulseConnection* self;
        bool rang = false;
    } alarm{this};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count()));
    // The wait itself has no time limit, so a timer on the loop sets a flag and signals when the
    // limit is over.
    pa_time_event* timer = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* a = static_cast<Alarm*>(userdata);
            a->rang = true;
            a->self->signal();
        },
        &alarm);
    // A signal wakes the waiters whatever it was meant for, so both conditions are tested again
    // after a wake.
    while (!done() && !alarm.rang) {
        pa_threaded_mainloop_wait(mainloop_);
    }
    // The timer points at `alarm` on this stack and must be freed before returning. The condition
    // then decides the result, so an answer that arrives together with the alarm still counts.
    api->time_free(timer);
    return done();
}

void PulseConnection::onState(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        self->contextReady_ = true;
    } else if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->contextReady_) {
        // Only a connection that was up is reported lost, once.
        self->contextReady_ = false;
        self->deliver({PulseEvent::Facility::connection, PulseEvent::Kind::removed, 0});
    }
    // Sent for intermediate states too; the waiting connectLocked() looks at the state itself and
    // goes back to sleep if it is not final.
    self->signal();
}

void PulseConnection::onEvent(pa_context*, unsigned type, std::uint32_t index, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    PulseEvent event;
    event.index = index;
    // The type packs two values: the low bits name the kind of object and higher bits what
    // happened to it. For example 0x22 is a sink input (2) that was removed (0x20). Other objects,
    // such as clients or modules, are dropped.
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
        case PA_SUBSCRIPTION_EVENT_SERVER:
            event.facility = PulseEvent::Facility::server;
            break;
        case PA_SUBSCRIPTION_EVENT_SINK:
            event.facility = PulseEvent::Facility::sink;
            break;
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
            event.facility = PulseEvent::Facility::sinkInput;
            break;
        default:
            return;
    }
    switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
        case PA_SUBSCRIPTION_EVENT_NEW:
            event.kind = PulseEvent::Kind::added;
            break;
        case PA_SUBSCRIPTION_EVENT_REMOVE:
            event.kind = PulseEvent::Kind::removed;
            break;
        default:
            event.kind = PulseEvent::Kind::changed;
            break;
    }
    self->deliver(event);
}

void PulseConnection::deliver(PulseEvent event) {
    // Called on the loop thread or with its lock held, where a handler could not make a round
    // trip, so the event is queued. The queue also keeps events in the order in which they came.
    asio::post(events_.executor(), [this, event] {
        std::vector<Handler> handlers;
        {
            std::lock_guard guard(handlersMutex_);
            for (auto& [id, handler] : handlers_) {
                // Copied so that the mutex is free while handlers run; a handler may then call
                // listen() or unlisten() without blocking itself.
                handlers.push_back(handler);
            }
        }
        for (auto& handler : handlers) {
            handler(event);
        }
    });
}

// Returns true with a ready context, reusing the present one where it can. Since each round trip
// begins here, a lost server is reconnected by the next call, without a reconnect timer.
bool PulseConnection::connectLocked() {
    if (context_ != nullptr) {
        const auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
            return true;
        }
        // A good state that is not ready means the connection is still being set up. This caller
        // waits for that attempt instead of starting a second context.
        if (PA_CONTEXT_IS_GOOD(state)) {
            // Still connecting (another caller started it).
            waitLocked([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                                    pa_context_get_state(context_) == PA_CONTEXT_READY; },
                       timeLimit_);
            return pa_context_get_state(context_) == PA_CONTEXT_READY;
        }
        // A failed or ended context cannot be connected again, so it is released and a new one is
        // built below. Its callbacks are detached first, so it reports nothing more to this
        // object.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velmor");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.dalvon.velmor.host");
    // Cleared for the new context, so an attempt that fails before becoming ready is not announced
    // as a lost connection.
    contextReady_ = false;
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), "Velmor", properties);
    pa_proplist_free(properties);
    if (context_ == nullptr) {
        return false;
    }
    pa_context_set_state_callback(context_, &PulseConnection::onState, this);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
            onEvent(context, static_cast<unsigned>(type), index, self);
        },
        this);
    // With no server name PulseAudio picks its default one. The flag keeps the library from
    // launching a server of its own when none is running.
    if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // Every round trip tries again: the owner hears of it once, until the server answers again.
        if (!saidUnreachable_ && !leavesUnreachableUnsaid_) {
            log().warning("sound: the sound server cannot be reached ({})",
                          pa_strerror(pa_context_errno(context_)));
        }
        // Stays false when the warning is suppressed, so a later success does not announce a
        // return from an outage that was never mentioned.
        saidUnreachable_ = !leavesUnreachableUnsaid_;
        return false;
    }
    waitLocked(
        [&] {
            // Also ends on a failed state, so a refused connection returns at once instead of
            // using up the time limit.
            const auto state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timeLimit_);
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        if (!saidUnreachable_ && !leavesUnreachableUnsaid_) {
            log().warning("sound: the sound server did not answer");
        }
        saidUnreachable_ = !leavesUnreachableUnsaid_;
        return false;
    }
    if (saidUnreachable_) log().notice("sound: the sound server answers again");
    saidUnreachable_ = false;
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SINK_INPUT);
    // The subscription's answer is not awaited; the release gives up this reference, while the
    // context keeps its own until the operation is finished.
    if (pa_operation* subscribed = pa_context_subscribe(context_, mask, nullptr, nullptr)) {
        pa_operation_unref(subscribed);
    }
    // The first success is silent. After a server restart, listeners get `removed` when the old
    // connection fails and `added` here, which tells them to read their state again.
    if (wasReady_) {
        // A new connection: whatever was known may have changed.
        deliver({PulseEvent::Facility::connection, PulseEvent::Kind::added, 0});
    }
    wasReady_ = true;
    return true;
}

// Waits for an operation and releases it. `done` is a reference to the flag in the caller's reply,
// so the callback's change is seen here. A null operation, meaning that the request could not be
// started, gives false.
bool PulseConnection::finishLocked(pa_operation* operation, const bool& done) {
    if (operation == nullptr) {
        return false;
    }
    // The operation's state is watched too: when the connection breaks, it can end without its
    // callback having run, and `done` then stays false.
    waitLocked([&] { return done || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeLimit_);
    if (!done && pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        // After a timeout the callback must not come any more, because the reply it would write to
        // leaves the stack when the caller returns.
        pa_operation_cancel(operation);
    }
    pa_operation_unref(operation);
    return done;
}

bool PulseConnection::connect() {
    if (inCallback()) {
        return false;
    }
    Lock lock(mainloop_);
    return connectLocked();
}

// None stands for both a failed round trip and a server without a default sink, so callers cannot
// read it as "the default was removed".
std::optional<std::string> PulseConnection::defaultSinkName() {
    if (inCallback()) {
        return std::nullopt;
    }
    Lock lock(mainloop_);
    if (!connectLocked()) {
        return std::nullopt;
    }
    // The reply lives on this stack and holds the connection, because the callback gets a single
    // pointer and needs both. The callback has no captures, as a C interface requires.
    Reply<std::optional<std::string>> reply{this};
    auto* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* r = static_cast<Reply<std::optional<std::string>>*>(userdata);
            if (info != nullptr && info->default_sink_name != nullptr && info->default_sink_name[0] != '\0') {
                r->value = std::string(info->default_sink_name);
            }
            r->done = true;
            r->connection->signal();
        },
        &reply);
    if (!finishLocked(op, reply.done)) {
        return std::nullopt;
    }
    return reply.value;
}

std::optional<std::vector<PulseSink>> PulseConnection::sinks() {
    if (inCallback()) {
        return std::nullopt;
    }
    Lock lock(mainloop_);
    if (!connectLocked()) {
        return std::nullopt;
    }
    Reply<std::vector<PulseSink>> reply{this};
    auto* op = pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* r = static_cast<Reply<std::vector<PulseSink>>*>(userdata);
            // The callback comes once for each sink with `eol` zero, then once more without a
            // sink: positive at the end, negative on an error. Two sinks therefore make three
            // calls, and the last one completes the reply.
            if (eol != 0) {
                r->ok = eol > 0;
                r->done = true;
                r->connection->signal();
                return;
            }
            r->value.push_back(sinkOf(*info));
        },
        &reply);
    // A list that broke off in the middle is dropped whole, so callers do not take missing sinks
    // for removed ones.
    if (!finishLocked(op, reply.done) || !reply.ok) {
        return std::nullopt;
    }
    return std::move(reply.value);
}

std::optional<PulseSink> PulseConnection::sink(const std::string& name) {
    // Takes no lock here, since sinks() does its own round trip. None means either that no sink
    // has this name or that the list could not be read.
    auto all = sinks();
    if (!all) {
        return std::nullopt;
    }
    for (auto& s : *all) {
        if (s.name == name) {
            return s;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<PulseSinkInput>> PulseConnection::sinkInputs() {
    if (inCallback()) {
        return std::nullopt;
    }
    Lock lock(mainloop_);
    if (!connectLocked()) {
        return std::nullopt;
    }
    Reply<std::vector<PulseSinkInput>> reply{this};
    auto* op = pa_context_get_sink_input_info_list(
        context_,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
            auto* r = static_cast<Reply<std::vector<PulseSinkInput>>*>(userdata);
            if (eol != 0) {
                r->ok = eol > 0;
                r->done = true;
                r->connection->signal();
                return;
            }
            r->value.push_back(inputOf(*info));
        },
        &reply);
    // An empty list is a valid answer and means that no stream exists, which callers can tell
    // apart from none, a failed question.
    if (!finishLocked(op, reply.done) || !reply.ok) {
        return std::nullopt;
    }
    return std::move(reply.value);
}

std::optional<PulseSinkInput> PulseConnection::sinkInput(std::uint32_t index) {
    if (inCallback()) {
        return std::nullopt;
    }
    Lock lock(mainloop_);
    if (!connectLocked()) {
        return std::nullopt;
    }
    Reply<std::optional<PulseSinkInput>> reply{this};
    auto* op = pa_context_get_sink_input_info(
        context_, index,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
            auto* r = static_cast<Reply<std::optional<PulseSinkInput>>*>(userdata);
            // An unknown index comes back as an error with no stream, so the value stays empty and
            // the result is none. A stream that is found arrives in a call of its own before this
            // closing one.
            if (eol != 0) {
                r->done = true;
                r->connection->signal();
                return;
            }
            r->value = inputOf(*info);
        },
        &reply);
    if (!finishLocked(op, reply.done)) {
        return std::nullopt;
    }
    return reply.value;
}

bool PulseConnection::moveSinkInput(std::uint32_t index, const std::string& sinkName) {
    if (inCallback()) {
        return false;
    }
    Lock lock(mainloop_);
    if (!connectLocked()) {
        return false;
    }
    Reply<bool> reply{this};
    auto* op = pa_context_move_sink_input_by_name(context_, index, sinkName.c_str(), &onSuccess, &reply);
    // False covers a timeout and a refusal, for instance when the stream has ended or no sink has
    // that name.
    return finishLocked(op, reply.done) && reply.value;
}

std::optional<std::uint32_t> PulseConnection::loadModule(const std::string& name, const std::string& arguments) {
    if (inCallback()) {
        return std::nullopt;
    }
    Lock lock(mainloop_);
    if (!connectLocked()) {
        return std::nullopt;
    }
    Reply<std::optional<std::uint32_t>> reply{this};
    auto* op = pa_context_load_module(
        context_, name.c_str(), arguments.c_str(),
        [](pa_context*, std::uint32_t index, void* userdata) {
            auto* r = static_cast<Reply<std::optional<std::uint32_t>>*>(userdata);
            // The server reports a failed load with the invalid index. That still completes the
            // reply but leaves its value empty, so callers get none, not a number they might later
            // try to unload.
            if (index != PA_INVALID_INDEX) {
                r->value = index;
            }
            r->done = true;
            r->connection->signal();
        },
        &reply);
    if (!finishLocked(op, reply.done)) {
        return std::nullopt;
    }
    return reply.value;
}

bool PulseConnection::unloadModule(std::uint32_t module) {
    if (inCallback()) {
        return false;
    }
    Lock lock(mainloop_);
    if (!connectLocked()) {
        return false;
    }
    Reply<bool> reply{this};
    // Takes the index that loadModule() returned or that a sink names as its owner.
    auto* op = pa_context_unload_module(context_, module, &onSuccess, &reply);
    return finishLocked(op, reply.done) && reply.value;
}

std::optional<std::uint32_t> PulseConnection::clientIndex() {
    if (inCallback()) {
        return std::nullopt;
    }
    Lock lock(mainloop_);
    if (!connectLocked()) {
        return std::nullopt;
    }
    // The context already knows its own index once connected, so no further round trip is made.
    // The index belongs to this connection and may differ after a reconnect, so it should not be
    // stored.
    const std::uint32_t index = pa_context_get_index(context_);
    if (index == PA_INVALID_INDEX) {
        return std::nullopt;
    }
    return index;
}

bool PulseConnection::isOurs(const PulseSinkInput& input) {
    // The process identifier is tested first because it needs no server and also matches streams
    // opened over other connections of this process. Streams without a usable identifier are
    // matched by this connection's client index. On the loop thread that index is not available,
    // and just the first test counts.
    if (input.processID && *input.processID == ::getpid()) {
        return true;
    }
    const auto client = clientIndex();
    return client && input.client == *client;
}

std::uint64_t PulseConnection::listen(Handler handler) {
    std::lock_guard guard(handlersMutex_);
    // Numbers count upwards and are not reused, so an old number cannot remove a newer handler.
    const std::uint64_t id = nextHandler_++;
    handlers_.emplace(id, std::move(handler));
    return id;
}

void PulseConnection::unlisten(std::uint64_t id) {
    std::lock_guard guard(handlersMutex_);
    // An unknown number does nothing. A delivery that has already copied the handlers can still
    // call this one after the removal, so what the handler uses must outlive that call or be held
    // weakly.
    handlers_.erase(id);
}

void PulseConnection::post(std::function<void()> work) {
    // Shares the thread that runs the event handlers, so the work takes its turn among the events
    // and may make blocking calls.
    asio::post(events_.executor(), std::move(work));
}

}  // namespace velmor::hostsound
