/*
 * Makes virtual monitors in the GNOME compositor, or records its existing ones, and hands their
 * pictures to watchers in this process. A Monitor opens linked RemoteDesktop and ScreenCast
 * sessions over D-Bus, waits for the signal that names a PipeWire node, then connects a stream to
 * it. PipeWire's thread copies each picture and passes it to a Feed, which calls the watchers. A
 * process-wide table, guarded by its own mutex, lets other code find feeds and sessions by display
 * id. The session must start before the stream can connect, and teardown stops the session before
 * the stream and feed.
 */
#include "apps/host/display/mutter_virtual_monitor.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <systemd/sd-bus.h>

#include "apps/host/display/mutter_bus.hpp"
#include "apps/host/display/mutter_display_config.hpp"

namespace velmor::hostdisplay {

namespace {

constexpr const char* screenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* screenCastPath = "/org/gnome/Mutter/ScreenCast";
using hostsystem::mutter::remoteDesktopName;
using hostsystem::mutter::remoteDesktopPath;
using hostsystem::mutter::remoteSessionInterface;
constexpr const char* castSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* castStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr int leastScreenCastVersion = 4;
constexpr int leastRemoteDesktopVersion = 1;

using mutterbus::Reply;

// The interface has the same name as the service, so name is passed for both. Gives nothing when
// the property can't be read, which usable() treats as too old.
std::optional<int> versionOf(sd_bus* bus, const char* name, const char* path) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::int32_t version = 0;
    const int r = sd_bus_get_property_trivial(bus, name, path, name, "Version", &error, 'i', &version);
    sd_bus_error_free(&error);
    if (r < 0) {
        return std::nullopt;
    }
    return version;
}

// A failed step: what was asked and what the bus answered.
struct Refusal {
    // Refusal is thrown inside open() and caught by makeMonitor and recordMutterMonitor, which log
    // both strings and return null.
    std::string step;
    std::string why;
};

// Reads an object path reply; throws the refusal otherwise.
std::string objectPath(Reply& reply, int r, const char* step) {
    const char* path = nullptr;
    if (r < 0) {
        throw Refusal{step, reply.why(r)};
    }
    if (sd_bus_message_read(reply.get(), "o", &path) < 0 || !path) {
        throw Refusal{step, "an answer of another shape"};
    }
    // The path points into the reply message, so it is copied into a string before the caller's
    // Reply goes out of scope.
    return path;
}

// PipeWire needs pw_init before its other calls. The once flag lets several monitors open from
// different threads with a single initialisation.
void ensurePipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The format offered to the compositor: BGRx (or BGRA) at exactly the monitor's size (or, for a monitor of
// the compositor's own, whatever size it streams, that size first), any frame rate up to 60.
const spa_pod* videoFormat(spa_pod_builder* b, int width, int height, bool anySize = false) {
    spa_pod_frame object{};
    spa_pod_frame choice{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
    // In an enum choice the first value is the default and the alternatives follow it, which is
    // why BGRx is written twice.
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRx);
    spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRx);
    spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRA);
    spa_pod_builder_pop(b, &choice);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
    if (anySize) {
        constexpr std::uint32_t largest = 16384;
        // A range choice is written as default, minimum, maximum. With 2560x1440 given, that size
        // is preferred but anything from 1x1 to 16384x16384 is accepted.
        spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
        spa_pod_builder_rectangle(b, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
        spa_pod_builder_rectangle(b, 1, 1);
        spa_pod_builder_rectangle(b, largest, largest);
        spa_pod_builder_pop(b, &choice);
    } else {
        spa_pod_builder_rectangle(b, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    }
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
    // A rate of 0/1 means a variable frame rate: pictures come when the content changes, and the
    // limit is set by maxFramerate below.
    spa_pod_builder_fraction(b, 0, 1);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_maxFramerate, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(b, 60, 1);
    spa_pod_builder_fraction(b, 1, 1);
    spa_pod_builder_fraction(b, 60, 1);
    spa_pod_builder_pop(b, &choice);
    // The pod lies in the builder's own buffer, so the result is valid only as long as the
    // caller's space array is.
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

// Plain memory the host maps (MemFd or MemPtr): no GPU needed.
const spa_pod* plainBuffers(spa_pod_builder* b) {
    spa_pod_frame object{};
    spa_pod_frame choice{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

// The most pictures of one monitor alive at once (held downstream, and the newest kept for a new watch); a
// picture that finds every copy in use is dropped.
constexpr std::size_t pictureCopies = 8;

// One copy of a picture.
struct PictureCopy {
    std::vector<std::uint8_t> bytes;
    // Set by Monitor::copy on PipeWire's thread and cleared by whichever thread drops the last
    // reference to the picture, hence atomic.
    std::atomic<bool> busy{false};
};

// The watches of one monitor and its newest picture. Outlives the monitor while a watch holds it.
class Feed {
  public:
    // Registers a watcher and at once gives it the newest picture, if there is one, so that it
    // needn't wait for the screen to change. Both callbacks run with the mutex held, and may run
    // here before the caller has the id.
    std::uint64_t add(std::function<void(const MutterPicture&)> picture, std::function<void()> gone) {
        std::lock_guard lock(mutex_);
        const auto id = ++lastID_;
        // After the end there is nothing to register: gone is called straight away, and the
        // returned id is in no map, so removing it later does nothing.
        if (ended_) {
            if (gone) gone();
            return id;
        }
        watchers_[id] = Watcher{std::move(picture), std::move(gone)};
        if (latest_) {
            // The function is copied before the call because the callback may remove its own
            // watcher, which would destroy the function while it runs.
            auto deliver = watchers_[id].picture;
            deliver(*latest_);
        }
        return id;
    }
    // Waits for a delivery under way on another thread, so once this returns the removed callback
    // is neither running there nor called again. An unknown id is ignored.
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        watchers_.erase(id);
    }
    // Replacing latest_ drops the feed's hold on the previous picture, whose copy becomes free
    // again once no watcher keeps it.
    void deliver(MutterPicture picture) {
        std::lock_guard lock(mutex_);
        latest_ = std::move(picture);
        // Walks a snapshot of the ids and looks each one up again, since a callback may add or
        // remove watchers and so invalidate an iterator into the map.
        for (auto id : ids()) {
            if (auto it = watchers_.find(id); it != watchers_.end()) {
                auto deliver = it->second.picture;
                deliver(*latest_);
            }
        }
    }
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        // Releases the kept picture, so that a feed still held by a watch doesn't hold on to a
        // copy.
        latest_.reset();
        for (auto id : ids()) {
            if (auto it = watchers_.find(id); it != watchers_.end()) {
                auto gone = it->second.gone;
                // Erased before the call, so each watcher hears gone at most once even if end()
                // runs again, as it can when a recording's stream ends before its handle is
                // destroyed.
                watchers_.erase(it);
                if (gone) gone();
            }
        }
    }

  private:
    struct Watcher {
        std::function<void(const MutterPicture&)> picture;
        std::function<void()> gone;
    };
    std::vector<std::uint64_t> ids() const {
        std::vector<std::uint64_t> out;
        for (const auto& [id, w] : watchers_) out.push_back(id);
        return out;
    }

    // Recursive: a watch may be dropped from inside its own call.
    std::recursive_mutex mutex_;
    // Ids count up from 1 and are not reused, so a late remove can't hit a newer watcher.
    std::map<std::uint64_t, Watcher> watchers_;
    std::uint64_t lastID_ = 0;
    std::optional<MutterPicture> latest_;
    bool ended_ = false;
};

class FeedWatch : public MutterPictureWatch {
  public:
    FeedWatch(std::shared_ptr<Feed> feed, std::uint64_t id) : feed_(std::move(feed)), id_(id) {}
    // Destroying the handle is what ends the watch. The shared pointer keeps the feed alive for
    // this call even if the monitor has already gone.
    ~FeedWatch() override { feed_->remove(id_); }

  private:
    std::shared_ptr<Feed> feed_;
    std::uint64_t id_;
};

// The monitors of this process by id, for the capture.
struct Live {
    std::mutex mutex;
    // Holds virtual monitors only; recordings are reached through their own handle and are not
    // entered here.
    std::map<DisplayID, std::shared_ptr<Feed>> feeds;
    // Holds both kinds. A recording opened for an id that already has an entry replaces it.
    std::map<DisplayID, hostsystem::MutterRemoteSession> sessions;
};

Live& live() {
    // Allocated once and deliberately not deleted, so monitors destroyed during static destruction
    // at exit can still use it.
    static auto* l = new Live;
    return *l;
}

// A virtual monitor of this process's, or a recording of one of the compositor's own monitors (`recorded`).
class Monitor : public MutterVirtualMonitorHandle, public MutterMonitorRecording {
  public:
    explicit Monitor(MutterVirtualMonitorProvider::Timing timing)
        : timing_(timing), id_(nextMutterDisplayID()), config_(timing.call) {}
    // A recording of the monitor on that connector, which has that id.
    Monitor(MutterVirtualMonitorProvider::Timing timing, DisplayID id, std::string connector,
            std::pair<int, int> size)
        : timing_(timing), id_(id), recorded_(size), connector_(std::move(connector)), config_(timing.call) {}

    ~Monitor() override {
        // Set first, so that the state changes caused by the teardown below aren't taken by
        // onStateChanged for the compositor ending a recording. The destructor also runs after a
        // failed open(), so each step copes with parts that were never made.
        closing_ = true;
        {
            auto& l = live();
            std::lock_guard lock(l.mutex);
            // Taken out of the table before anything is torn down, so no new watcher can find a
            // feed that is about to end.
            if (!recorded_) l.feeds.erase(id_);
            // A newer recording of the same monitor keeps its own.
            if (auto it = l.sessions.find(id_); it != l.sessions.end() && it->second.bus == bus_) {
                l.sessions.erase(it);
            }
        }
        if (!recorded_) releaseMutterConnector(id_);
        // The session ends first (the compositor removes the monitor and the stream it feeds), then our end:
        // the connection closes for everyone who still shares it.
        if (bus_) {
            bus_->with([&](sd_bus* bus) {
                if (bus && !remoteSession_.empty()) {
                    Reply reply;
                    sd_bus_call_method(bus, remoteDesktopName, remoteSession_.c_str(), remoteSessionInterface,
                                       "Stop", reply.error(), reply.message(), "");
                }
                // Dropping the slot removes the signal match, whose callback holds a raw pointer
                // to this object. It is done inside with(), before the connection closes.
                sd_bus_slot_unref(addedSlot_);
            });
            bus_->close();
        }
        closeStream();
        // Comes after closeStream() has stopped PipeWire's thread, so no picture can be delivered
        // after the watchers are told the monitor is gone.
        feed_->end();
    }

    // The whole sequence; throws a Refusal at the first step that fails. A recording has no spec.
    void open(const VirtualDisplaySpec* spec) {
        bus_ = hostsystem::MutterSessionBus::open(timing_.call);
        if (!bus_) {
            throw Refusal{"the session bus", "no connection"};
        }
        // The whole sequence runs inside one with() call, including the waits for the stream and
        // for the compositor's listing.
        bus_->with([&](sd_bus* bus) { openOn(bus, spec); });
    }

    hostsystem::MutterRemoteSession remoteSession() const override { return {bus_, remoteSession_, stream_}; }

    std::unique_ptr<MutterPictureWatch> watch(std::function<void(const MutterPicture&)> picture,
                                              std::function<void()> gone) override {
        const auto watch = feed_->add(std::move(picture), std::move(gone));
        return std::make_unique<FeedWatch>(feed_, watch);
    }

  private:
    void openOn(sd_bus* bus, const VirtualDisplaySpec* spec) {
        {
            Reply reply;
            const int r = sd_bus_call_method(bus, remoteDesktopName, remoteDesktopPath, remoteDesktopName,
                                             "CreateSession", reply.error(), reply.message(), "");
            remoteSession_ = objectPath(reply, r, "RemoteDesktop.CreateSession");
        }
        std::string sessionID;
        {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            char* value = nullptr;
            // The value is allocated by sd-bus and belongs to the caller, so both the failing and
            // the normal path free it.
            const int r = sd_bus_get_property_string(bus, remoteDesktopName, remoteSession_.c_str(),
                                                     remoteSessionInterface, "SessionId", &error, &value);
            const std::string why = error.message ? error.message : "";
            sd_bus_error_free(&error);
            if (r < 0 || !value) {
                std::free(value);
                throw Refusal{"RemoteDesktop.Session.SessionId", why};
            }
            sessionID = value;
            std::free(value);
        }
        std::string castSession;
        {
            Reply reply;
            // Passing the remote desktop session's id ties the two sessions together. From here
            // only the remote desktop session is started and stopped; the cast session follows it.
            const int r = sd_bus_call_method(bus, screenCastName, screenCastPath, screenCastName, "CreateSession",
                                             reply.error(), reply.message(), "a{sv}", 1, "remote-desktop-session-id",
                                             "s", sessionID.c_str());
            castSession = objectPath(reply, r, "ScreenCast.CreateSession");
        }
        if (spec) {
            // The cursor drawn into the pictures; a real monitor to the desktop, not a shared screen.
            Reply reply;
            // The arguments are variadic and must match the signature exactly: the u value is
            // passed as a 32-bit unsigned integer and the b value as an int, as sd-bus expects.
            const int r = sd_bus_call_method(bus, screenCastName, castSession.c_str(), castSessionInterface,
                                             "RecordVirtual", reply.error(), reply.message(), "a{sv}", 2,
                                             "cursor-mode", "u", std::uint32_t{1}, "is-platform", "b", 1);
            stream_ = objectPath(reply, r, "ScreenCast.Session.RecordVirtual");
        } else {
            Reply reply;
            const int r = sd_bus_call_method(bus, screenCastName, castSession.c_str(), castSessionInterface,
                                             "RecordMonitor", reply.error(), reply.message(), "sa{sv}",
                                             connector_.c_str(), 1, "cursor-mode", "u", std::uint32_t{1});
            stream_ = objectPath(reply, r, "ScreenCast.Session.RecordMonitor");
        }
        // The match must be in place before Start, since the signal is sent once the session
        // starts and would otherwise be missed.
        if (sd_bus_match_signal(bus, &addedSlot_, screenCastName, stream_.c_str(), castStreamInterface,
                                "PipeWireStreamAdded", &Monitor::onStreamAdded, this) < 0) {
            throw Refusal{"ScreenCast.Stream.PipeWireStreamAdded", "no match"};
        }
        // Listed before Start so that findConnector can tell the new monitor from those already
        // there. A recording knows its connector and needs no list.
        const auto before = spec ? connectors() : std::set<std::string>{};
        {
            Reply reply;
            const int r = sd_bus_call_method(bus, remoteDesktopName, remoteSession_.c_str(), remoteSessionInterface,
                                             "Start", reply.error(), reply.message(), "");
            if (r < 0) {
                throw Refusal{"RemoteDesktop.Session.Start", reply.why(r)};
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + timing_.call;
        // onStreamAdded runs inside sd_bus_process on this thread and sets node_. A signal that
        // arrived during the Start call is queued and handled on the first turns of this loop.
        while (!node_) {
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                throw Refusal{"ScreenCast.Stream.PipeWireStreamAdded", std::strerror(-r)};
            }
            // A positive result means a message was handled and more may be queued, so process
            // again before sleeping in sd_bus_wait.
            if (r > 0 || node_) {
                continue;
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                throw Refusal{"ScreenCast.Stream.PipeWireStreamAdded", "no stream in time"};
            }
            // Waits at most for the time left, in microseconds: with 1.5 seconds to go it passes
            // 1500000. Waking early is harmless because the loop checks everything again.
            sd_bus_wait(bus, static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
        }
        if (spec) {
            // The stream has to connect before the monitor is looked for, because the size it asks
            // for is the size the new monitor gets.
            openStream(spec->widthPixels(), spec->heightPixels(), false);
            if (!waitForSize(std::pair{spec->widthPixels(), spec->heightPixels()})) {
                throw Refusal{"the PipeWire stream", "no format of the monitor's size in time"};
            }
            if (!findConnector(before, *spec)) {
                throw Refusal{"DisplayConfig.GetCurrentState", "the new monitor was not listed in time"};
            }
        } else {
            openStream(recorded_->first, recorded_->second, true);
            // Any size will do here: the monitor already exists and decides what it streams, and
            // the size given above is only a preference.
            if (!waitForSize(std::nullopt)) {
                throw Refusal{"the PipeWire stream", "no format in time"};
            }
        }
        // Entered only after every step has succeeded, so other code never finds a half-opened
        // monitor by its id.
        auto& l = live();
        std::lock_guard lock(l.mutex);
        if (!recorded_) l.feeds[id_] = feed_;
        l.sessions[id_] = hostsystem::MutterRemoteSession{bus_, remoteSession_, stream_};
    }

  public:
    DisplayID displayID() const override { return id_; }
    // Making and resizing wait until the compositor lists the monitor at its size.
    bool isListedOnceMade() const override { return true; }

    // Offers the running stream a format of the new size, then waits for the stream to take it and
    // for the compositor to list a monitor of that size. False means a step failed or timed out;
    // nothing is rolled back.
    bool resize(const VirtualDisplaySpec& spec) override {
        if (!loop_ || !stream_pw_) {
            return false;
        }
        std::uint8_t space[1024];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, space, sizeof space);
        const spa_pod* params[] = {videoFormat(&b, spec.widthPixels(), spec.heightPixels())};
        // The compositor makes the monitor again, under our connector's name or a new one.
        auto before = connectors();
        // Our own connector must not count as already there. With DP-1 and Meta-0 listed and
        // Meta-0 ours, only DP-1 stays excluded, so Meta-0 at the new size is accepted.
        before.erase(connector());
        // Calls on the stream from outside PipeWire's thread need the loop lock. It is released
        // before waitForSize, or onParamChanged couldn't run to report the new size.
        pw_thread_loop_lock(loop_);
        const int r = pw_stream_update_params(stream_pw_, params, 1);
        pw_thread_loop_unlock(loop_);
        return r >= 0 && waitForSize(std::pair{spec.widthPixels(), spec.heightPixels()}) &&
               findConnector(before, spec);
    }

    std::string connector() const override {
        std::lock_guard lock(mutex_);
        return connector_;
    }

    std::optional<std::pair<int, int>> streamSize() const override {
        std::lock_guard lock(mutex_);
        return size_;
    }

  private:
    // Called by sd-bus from the loop in openOn. A message that doesn't hold an unsigned number
    // leaves node_ unset, so that loop waits on until its deadline.
    static int onStreamAdded(sd_bus_message* message, void* self, sd_bus_error*) {
        std::uint32_t node = 0;
        if (sd_bus_message_read(message, "u", &node) >= 0) {
            static_cast<Monitor*>(self)->node_ = node;
        }
        return 0;
    }

    // Creates loop, context, core and stream in that order. On failure it throws with the members
    // as they are, and the destructor's closeStream() frees what exists.
    void openStream(int width, int height, bool anySize) {
        ensurePipeWire();
        loop_ = pw_thread_loop_new("velmor-gnome", nullptr);
        if (!loop_ || pw_thread_loop_start(loop_) < 0) {
            throw Refusal{"PipeWire", "no loop"};
        }
        // The loop's thread is already running, so everything made on it from here is made under
        // its lock.
        pw_thread_loop_lock(loop_);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        core_ = context_ ? pw_context_connect(context_, nullptr, 0) : nullptr;
        if (core_) {
            stream_pw_ = pw_stream_new(core_, "velmor-display",
                                       pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                         PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        }
        int r = -1;
        if (stream_pw_) {
            // The table is static because the stream keeps a pointer to it after this function
            // returns. One table serves all monitors, as the monitor itself is passed as the
            // listener's data.
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.state_changed = &Monitor::onStateChanged;
                e.param_changed = &Monitor::onParamChanged;
                e.process = &Monitor::onProcess;
                return e;
            }();
            // Added before connecting so that the first state and format events reach this object.
            pw_stream_add_listener(stream_pw_, &listener_, &events, this);
            std::uint8_t space[1024];
            spa_pod_builder b{};
            spa_pod_builder_init(&b, space, sizeof space);
            const spa_pod* params[] = {videoFormat(&b, width, height, anySize)};
            // MAP_BUFFERS has PipeWire map the memory, which gives onProcess a plain pointer to
            // read. The node is the one onStreamAdded received.
            r = pw_stream_connect(stream_pw_, PW_DIRECTION_INPUT, *node_,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  params, 1);
        }
        pw_thread_loop_unlock(loop_);
        if (r < 0) {
            throw Refusal{"PipeWire", core_ ? "the stream could not connect" : "no PipeWire server"};
        }
    }

    void closeStream() {
        if (!loop_) {
            return;
        }
        pw_thread_loop_lock(loop_);
        if (stream_pw_) {
            // The listener goes first, so destroying the stream doesn't call back into this
            // monitor.
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_pw_);
            stream_pw_ = nullptr;
        }
        if (core_) {
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        // Unlock before stopping: stop waits for the loop's thread to finish, and that thread may
        // need the lock to do so. The context is destroyed only once the thread has ended.
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        if (context_) {
            pw_context_destroy(context_);
            context_ = nullptr;
        }
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }

    // An unreadable state gives an empty set, the same as a state with no monitors.
    std::set<std::string> connectors() {
        std::set<std::string> out;
        if (auto state = config_.read()) {
            for (const auto& m : state->monitors) out.insert(m.connector);
        }
        return out;
    }

    // Waits until the compositor lists a virtual monitor of the requested display's size that was not there `before`.
    bool findConnector(const std::set<std::string>& before, const VirtualDisplaySpec& spec) {
        const auto deadline = std::chrono::steady_clock::now() + timing_.call;
        for (;;) {
            // A failed read counts as not listed yet and is tried again 20 ms later. Even with no
            // time left, the state is read once before giving up.
            if (auto state = config_.read()) {
                for (const auto& m : state->monitors) {
                    const auto* mode = m.current();
                    // All conditions are needed: with a virtual monitor Meta-0 already at
                    // 1920x1080, a new one of the same size is told apart only because Meta-0 is
                    // in before.
                    if (m.product == mutterVirtualProduct && !before.contains(m.connector) && mode &&
                        mode->width == spec.widthPixels() && mode->height == spec.heightPixels()) {
                        // Ties the connector to this monitor's id; the destructor releases it by
                        // the same id.
                        claimMutterConnector(m.connector, id_);
                        std::lock_guard lock(mutex_);
                        connector_ = m.connector;
                        return true;
                    }
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Until the stream runs at that size (none: at any size).
    bool waitForSize(std::optional<std::pair<int, int>> size) {
        std::unique_lock lock(mutex_);
        // Gives false when timing_.stream runs out. During a resize size_ still holds the old
        // size, so 1920x1080 doesn't satisfy a wait for 1280x720, while asking for the current
        // size returns at once.
        return changed_.wait_for(lock, timing_.stream, [&] { return size_ && (!size || *size_ == *size); });
    }

    // A recording whose stream the compositor ends (its monitor went) is gone; a virtual monitor goes with
    // its handle.
    static void onStateChanged(void* self, pw_stream_state, pw_stream_state state, const char*) {
        auto* monitor = static_cast<Monitor*>(self);
        if (!monitor->recorded_ || monitor->closing_ ||
            (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED)) {
            return;
        }
        // A stream that fails before its first format has no size yet. That case is left to
        // open(), whose wait for a size times out and reports the failure.
        bool ran = false;
        {
            std::lock_guard lock(monitor->mutex_);
            ran = monitor->size_.has_value();
        }
        if (ran) monitor->feed_->end();
    }

    static void onParamChanged(void* self, std::uint32_t id, const spa_pod* param) {
        auto* monitor = static_cast<Monitor*>(self);
        // A null param means the format was cleared; size_ then keeps its last value.
        if (!param || id != SPA_PARAM_Format) {
            return;
        }
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) {
            return;
        }
        std::uint8_t space[256];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, space, sizeof space);
        const spa_pod* params[] = {plainBuffers(&b)};
        // Answers the agreed format with the kinds of buffer wanted. This comes before the size is
        // published, so a waiter wakes only after the answer has been given.
        pw_stream_update_params(monitor->stream_pw_, params, 1);
        {
            std::lock_guard lock(monitor->mutex_);
            monitor->size_ = std::pair{static_cast<int>(info.size.width), static_cast<int>(info.size.height)};
        }
        monitor->changed_.notify_all();
    }

    // Copies each picture and gives its buffer straight back.
    static void onProcess(void* self) {
        auto* monitor = static_cast<Monitor*>(self);
        pw_buffer* buffer = pw_stream_dequeue_buffer(monitor->stream_pw_);
        if (!buffer) {
            return;
        }
        const spa_data& data = buffer->buffer->datas[0];
        std::optional<std::pair<int, int>> size;
        {
            std::lock_guard lock(monitor->mutex_);
            // Copied out under the lock, since other threads read size_ through streamSize() and
            // waitForSize().
            size = monitor->size_;
        }
        std::optional<MutterPicture> picture;
        if (data.data && data.chunk && data.chunk->size > 0 && size) {
            // Without a stride the rows are taken as packed, four bytes a pixel: 1920 wide gives
            // 7680 bytes a row, and 1080 rows give 8294400 bytes.
            const int stride = data.chunk->stride > 0 ? data.chunk->stride : size->first * 4;
            const auto bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(size->second);
            // Copies only when the whole picture lies inside the mapped memory; otherwise it is
            // skipped and the buffer still goes back.
            if (data.chunk->offset + bytes <= data.maxsize) {
                picture = monitor->copy(static_cast<const std::uint8_t*>(data.data) + data.chunk->offset, bytes);
                if (picture) {
                    picture->width = size->first;
                    picture->height = size->second;
                    picture->bytesPerRow = stride;
                }
            }
        }
        // The buffer is returned on every path before the watchers run, so a slow watcher doesn't
        // keep it from the compositor.
        pw_stream_queue_buffer(monitor->stream_pw_, buffer);
        if (picture) {
            monitor->feed_->deliver(std::move(*picture));
        }
    }

    // A copy in a free one of the monitor's copies; nothing when every one is in use.
    std::optional<MutterPicture> copy(const std::uint8_t* from, std::size_t bytes) {
        std::shared_ptr<PictureCopy> slot;
        for (auto& c : copies_) {
            bool expected = false;
            // Claims a free copy of exactly this size. The exchange succeeds only if busy was
            // false, and the memory is reused without a new allocation.
            if (c->bytes.size() == bytes && c->busy.compare_exchange_strong(expected, true)) {
                slot = c;
                break;
            }
        }
        if (!slot) {
            // Copies of another size that nobody holds make room for this size.
            std::erase_if(copies_, [&](const auto& c) { return c->bytes.size() != bytes && !c->busy; });
            // Copies still held count towards the limit whatever their size. If 3 of 8 old-sized
            // copies are held after a resize, the other 5 are removed and 5 of the new size can be
            // made.
            if (copies_.size() >= pictureCopies) {
                return std::nullopt;
            }
            slot = std::make_shared<PictureCopy>();
            slot->bytes.resize(bytes);
            slot->busy = true;
            copies_.push_back(slot);
        }
        std::memcpy(slot->bytes.data(), from, bytes);
        MutterPicture picture;
        picture.pixels = slot->bytes.data();
        // The deleter frees no memory; it only marks the copy free once the last holder lets go.
        // Because it captures slot, the pixels stay valid even after the monitor is destroyed.
        picture.keep = std::shared_ptr<const void>(slot->bytes.data(), [slot](const void*) { slot->busy = false; });
        return picture;
    }

    // call limits the wait for the stream signal and for the compositor's listing; stream limits
    // the wait for a format.
    MutterVirtualMonitorProvider::Timing timing_;
    DisplayID id_;
    // A recording's: the size its monitor has in the compositor's state.
    std::optional<std::pair<int, int>> recorded_;
    // Written by the destroying thread and read on PipeWire's thread.
    std::atomic<bool> closing_{false};
    std::shared_ptr<hostsystem::MutterSessionBus> bus_;
    std::string remoteSession_;
    std::string stream_;
    sd_bus_slot* addedSlot_ = nullptr;
    std::optional<std::uint32_t> node_;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_pw_ = nullptr;
    spa_hook listener_{};

    // Guards size_ and connector_. changed_ is notified after size_ has been set.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::pair<int, int>> size_;
    std::string connector_;
    MutterDisplayConfig config_;
    // Shared with each FeedWatch, so a watch may outlive the monitor.
    std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
    // Touched only on PipeWire's thread.
    std::vector<std::shared_ptr<PictureCopy>> copies_;
};

}  // namespace

// Both interfaces must be present and new enough: ScreenCast 4 with RemoteDesktop 1 passes,
// ScreenCast 3 or a missing version doesn't.
bool MutterInterfaces::usable() const {
    return screenCastVersion && *screenCastVersion >= leastScreenCastVersion && remoteDesktopVersion &&
           *remoteDesktopVersion >= leastRemoteDesktopVersion;
}

// Without a session bus both versions stay empty, so the result is not usable.
MutterInterfaces MutterInterfaces::probe(std::chrono::milliseconds timeout) {
    MutterInterfaces found;
    if (auto bus = hostsystem::MutterSessionBus::open(timeout)) {
        bus->with([&](sd_bus* b) {
            found.screenCastVersion = versionOf(b, screenCastName, screenCastPath);
            found.remoteDesktopVersion = versionOf(b, remoteDesktopName, remoteDesktopPath);
        });
    }
    return found;
}

// Watches a virtual monitor by id. Gives null when the id is unknown or belongs to a recording.
// The picture callback may already run before this returns.
std::unique_ptr<MutterPictureWatch> watchMutterMonitor(DisplayID id, std::function<void(const MutterPicture&)> picture,
                                                       std::function<void()> gone) {
    std::shared_ptr<Feed> feed;
    {
        auto& l = live();
        std::lock_guard lock(l.mutex);
        if (auto it = l.feeds.find(id); it != l.feeds.end()) feed = it->second;
    }
    if (!feed) {
        return nullptr;
    }
    // The table's lock has been released by now. add() may call the watcher, which is then free to
    // use the functions here that take that lock.
    const auto watch = feed->add(std::move(picture), std::move(gone));
    return std::make_unique<FeedWatch>(std::move(feed), watch);
}

std::vector<DisplayID> mutterMonitors() {
    auto& l = live();
    std::lock_guard lock(l.mutex);
    std::vector<DisplayID> ids;
    for (const auto& [id, feed] : l.feeds) ids.push_back(id);
    return ids;
}

// Gives a copy that shares the bus connection, so it can outlive the table's entry; once the
// monitor is destroyed that connection is closed.
std::optional<hostsystem::MutterRemoteSession> mutterRemoteSession(DisplayID id) {
    auto& l = live();
    std::lock_guard lock(l.mutex);
    if (auto it = l.sessions.find(id); it != l.sessions.end()) return it->second;
    return std::nullopt;
}

MutterVirtualMonitorProvider::MutterVirtualMonitorProvider(Timing timing) : timing_(timing) {}

std::unique_ptr<VirtualDisplayHandle> MutterVirtualMonitorProvider::make(const VirtualDisplaySpec& spec) {
    return makeMonitor(spec);
}

std::unique_ptr<MutterVirtualMonitorHandle> MutterVirtualMonitorProvider::makeMonitor(const VirtualDisplaySpec& spec) {
    // Refused before any bus call. The size is later converted to unsigned, where -1 would become
    // 4294967295.
    if (spec.widthPixels() <= 0 || spec.heightPixels() <= 0) {
        return nullptr;
    }
    auto monitor = std::make_unique<Monitor>(timing_);
    try {
        // If this throws, leaving the function destroys the monitor, and its destructor stops
        // whatever part of the session had been opened.
        monitor->open(&spec);
    } catch (const Refusal& refusal) {
        log_.error("GNOME made no display for the device: {} failed ({})", refusal.step, refusal.why);
        return nullptr;
    }
    return monitor;
}

std::unique_ptr<MutterMonitorRecording> recordMutterMonitor(DisplayID id,
                                                           MutterVirtualMonitorProvider::Timing timing) {
    support::Logger log("com.dalvon.velmor.host", "capture");
    auto state = MutterDisplayConfig(timing.call).read();
    // Goes from id to connector to current mode, and a miss at any step leaves mode null. mode
    // points into state, so state has to live until the size is read below.
    const auto connector = state ? mutterConnectorOf(*state, id) : std::nullopt;
    const auto* mode = connector ? state->monitor(*connector)->current() : nullptr;
    if (!mode) {
        log.notice("GNOME shows no such display to record");
        return nullptr;
    }
    auto monitor = std::make_unique<Monitor>(timing, id, *connector, std::pair{mode->width, mode->height});
    try {
        // The null spec selects RecordMonitor on the connector instead of making a new monitor.
        monitor->open(nullptr);
    } catch (const Refusal& refusal) {
        log.error("GNOME's display {} cannot be recorded: {} failed ({})", *connector, refusal.step,
                  refusal.why);
        return nullptr;
    }
    return monitor;
}

}  // namespace velmor::hostdisplay
