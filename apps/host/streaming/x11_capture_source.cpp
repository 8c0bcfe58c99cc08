/*
 * Captures one output of an X server as a stream of pictures. start() prepares the connection,
 * damage tracking, shared buffers and timer on the caller's thread, then starts the capture
 * thread, which uses them from there on. That thread loops in run(): drainEvents() turns X events
 * into flags, and tick() turns the flags and the cursor state into at most one picture. Settings
 * cross over under a mutex, while the stop flag and the buffers' busy marks are atomic. A buffer
 * returns to the pool when the last holder of its picture lets go.
 */
#include "apps/host/streaming/x11_capture_source.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include "apps/host/streaming/capture_pipeline.hpp"
#include "apps/host/display/randr_screen.hpp"
#include "apps/host/system/x11/x_connection.hpp"
#include "apps/host/system/x11/x_permissions.hpp"
#include "kit/support/log.hpp"
#include "kit/support/owned_thread.hpp"
#include "kit/support/thread_safety.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::hoststreaming {

namespace {

using hostsystem::XConnection;

// Position and size on the root window, in the widths the X protocol uses. Comparing two of them
// tells whether the output moved or was resized.
struct CrtcRect {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const CrtcRect&) const = default;
};

// The output's CRTC rectangle (a RandR monitor's own rectangle), or nothing when the output is gone or drives
// no CRTC with a mode.
std::optional<CrtcRect> crtcOf(const XConnection& x, DisplayID output) {
    auto screen = hostdisplay::RandRScreen::read(x);
    if (!screen) return std::nullopt;
    const auto* o = screen->output(output);
    if (!o || o->crtc == 0) return std::nullopt;
    const auto* c = screen->crtc(o->crtc);
    if (!c || c->mode == 0 || c->width == 0 || c->height == 0) return std::nullopt;
    return CrtcRect{c->x, c->y, c->width, c->height};
}

// One shared-memory picture buffer attached to the server.
struct ShmSlot {
    // Shared, because a picture still held downstream can keep its slot alive after the stream is
    // gone, and the destructor needs the connection to detach.
    std::shared_ptr<XConnection> x;
    xcb_shm_seg_t segment = 0;
    int id = -1;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // True from the tick that claims the slot until the picture's keep is dropped, which may
    // happen on another thread.
    std::atomic<bool> busy{false};

    ~ShmSlot() {
        // The server is asked to detach only if it attached and the connection still works. The
        // process's own mapping goes in either case.
        if (segment && x && !x->hasFailed()) {
            xcb_shm_detach(x->raw(), segment);
            xcb_flush(x->raw());
        }
        if (data) shmdt(data);
    }

    static std::shared_ptr<ShmSlot> make(std::shared_ptr<XConnection> x, std::size_t size) {
        auto slot = std::make_shared<ShmSlot>();
        slot->x = x;
        slot->size = size;
        slot->id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (slot->id < 0) return nullptr;
        void* at = shmat(slot->id, nullptr, 0);
        // shmat reports failure as -1, not null. Without the removal here the segment would
        // outlive the process, as System V segments do.
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(slot->id, IPC_RMID, nullptr);
            return nullptr;
        }
        slot->data = static_cast<std::uint8_t*>(at);
        slot->segment = xcb_generate_id(x->raw());
        // The last argument asks for a writable attachment, since the server writes the picture
        // into it. The checked call waits for the server's answer, so its attach is settled before
        // the segment is marked for removal.
        bool attached = x->check(xcb_shm_attach_checked(x->raw(), slot->segment, slot->id, 0)) == 0;
        // Marked for removal at once: the segment goes when the last of us and the server detach.
        shmctl(slot->id, IPC_RMID, nullptr);
        if (!attached) {
            // Zero keeps the destructor from detaching a segment the server never took; it still
            // unmaps the memory.
            slot->segment = 0;
            return nullptr;
        }
        return slot;
    }
};

// Draws an XFixes cursor (premultiplied ARGB) into a BGR0 picture whose top left sits at `origin` of the root.
void drawCursor(const xcb_xfixes_get_cursor_image_reply_t& cursor, std::uint8_t* pixels, int width, int height,
                int stride, CrtcRect origin) {
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(&cursor);
    // The reply gives the hotspot's place on the root. A cursor at x 2000 with a hotspot of 4 on
    // an output starting at 1920 is drawn from column 76. The result may be negative at an edge,
    // hence the clipping below.
    int left = cursor.x - cursor.xhot - origin.x;
    int top = cursor.y - cursor.yhot - origin.y;
    for (int row = 0; row < cursor.height; ++row) {
        int y = top + row;
        if (y < 0 || y >= height) continue;
        for (int col = 0; col < cursor.width; ++col) {
            int x = left + col;
            if (x < 0 || x >= width) continue;
            std::uint32_t p = image[row * cursor.width + col];
            std::uint32_t a = p >> 24;
            if (a == 0) continue;
            std::uint8_t* d = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
            // The colour is already multiplied by its alpha, so only the picture below is scaled.
            // With alpha 128, a cursor value of 100 over 200 gives 100 + 200 * 127 / 255 = 199.
            // The cap at 255 stops a bright sum from wrapping in the byte.
            std::uint32_t keep = 255 - a;
            d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (p & 0xff) + d[0] * keep / 255));
            d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 8) & 0xff) + d[1] * keep / 255));
            d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 16) & 0xff) + d[2] * keep / 255));
        }
    }
}

bool intersects(const xcb_rectangle_t& a, const CrtcRect& b) {
    // Edges are half-open, so damage covering columns 0 to 99 does not meet an output that starts
    // at 100. The 16-bit values are widened to int before adding, so the sums cannot overflow.
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// One stream on its own connection. Fields without a lock or an atomic are set in start() before
// the thread exists and belong to that thread afterwards.
class X11CaptureStream : public CaptureStream {
  public:
    X11CaptureStream(std::optional<std::string> displayName, DisplayID output, CaptureStreamConfiguration configuration,
                     std::weak_ptr<CaptureStreamOutput> delivery)
        : displayName_(std::move(displayName)),
          output_(output),
          configuration_(configuration),
          delivery_(std::move(delivery)) {}

    ~X11CaptureStream() override {
        // The thread polls both descriptors, so it is stopped before they are closed.
        stop();
        if (timer_ >= 0) ::close(timer_);
        if (wake_ >= 0) ::close(wake_);
    }

    void start() override {
        try {
            x_ = std::shared_ptr<XConnection>(XConnection::open(displayName_));
        } catch (const std::exception& e) {
            throw CaptureError(x11CaptureDomain, X11CaptureSource::connectionBroken, e.what());
        }
        for (const char* name : {"MIT-SHM", "DAMAGE", "RANDR", "XFIXES"}) {
            if (!x_->hasExtension(name)) {
                throw CaptureError(x11CaptureDomain, X11CaptureSource::connectionBroken,
                                   std::string("the X server lacks ") + name);
            }
        }
        auto* c = x_->raw();
        // Both extensions expect the client to announce its version before it uses their other
        // requests.
        VELMOR_X_REPLY(c, xcb_damage_query_version, c, 1, 1);
        VELMOR_X_REPLY(c, xcb_xfixes_query_version, c, 4, 0);
        auto rect = crtcOf(*x_, output_);
        if (!rect) {
            throw CaptureError(x11CaptureDomain, X11CaptureSource::outputGone, "the display has no picture");
        }
        rect_ = *rect;
        // The server assigns event numbers at run time, so the number to compare with is computed
        // for this connection.
        damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        damage_ = xcb_generate_id(c);
        // At this level the server reports again only when the bounding box of the damage grows.
        // Until the damage is subtracted, a change inside the box already reported raises no
        // event.
        xcb_damage_create(c, damage_, x_->root(), XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
        hostdisplay::watchDisplayChanges(*x_);
        xcb_flush(c);
        makePool();
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (timer_ < 0 || wake_ < 0) {
            throw CaptureError(x11CaptureDomain, X11CaptureSource::connectionBroken, "no timer for the capture");
        }
        {
            support::MutexLock lock(mutex_);
            armTimer(configuration_.framesPerSecond);
        }
        // A still desktop causes no damage, so the first picture has to be forced.
        forced_ = true;
        // Started last, so the thread finds the connection, pool and descriptors ready, and a
        // failure above throws with no thread running.
        thread_ = support::OwnedThread("velmor-x11grab", [this] { run(); });
    }

    // May run beside the capture thread: it only stores the settings and wakes the loop, which
    // re-arms the timer itself.
    void update(const CaptureStreamConfiguration& configuration) override {
        {
            support::MutexLock lock(mutex_);
            configuration_ = configuration;
            changed_ = true;
        }
        wake();
    }

    void stop() override {
        // Set before the wake-up. The other way round, the thread could consume the wake-up, see
        // no stop and go back to waiting.
        stopping_ = true;
        wake();
        thread_.join();  // returns at once when a delivery on the thread itself stops the stream
    }

  private:
    void wake() {
        if (wake_ >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        }
    }

    void armTimer(int framesPerSecond) {
        // At 60 frames per second this is 16,666,666 ns. A rate of zero or less counts as 1, which
        // avoids dividing by zero.
        long interval = 1'000'000'000L / std::max(1, framesPerSecond);
        itimerspec spec{};
        // Split because tv_nsec must stay below one second: 1 frame per second becomes 1 s and 0
        // ns.
        spec.it_interval.tv_sec = interval / 1'000'000'000L;
        spec.it_interval.tv_nsec = interval % 1'000'000'000L;
        // A zero first expiry would disarm the timer, so it gets the interval as well.
        spec.it_value = spec.it_interval;
        timerfd_settime(timer_, 0, &spec, nullptr);
    }

    void makePool() {
        // Buffers still held downstream survive this, because the release function of their
        // picture owns the slot too.
        pool_.clear();
        // Four bytes per pixel: 1920 x 1080 needs 8,294,400 bytes.
        std::size_t size = static_cast<std::size_t>(rect_.width) * rect_.height * 4;
        for (int i = 0; i < X11CaptureSource::poolSize; ++i) {
            // A slot that cannot be made is left out. The stream runs with fewer buffers and fails
            // only when there is none.
            if (auto slot = ShmSlot::make(x_, size)) pool_.push_back(std::move(slot));
        }
        if (pool_.empty()) {
            throw CaptureError(x11CaptureDomain, X11CaptureSource::grabFailed, "no shared memory for the capture");
        }
    }

    void report(long code, const char* what) {
        // With the receiver gone there is nobody to tell, and the callers end the loop regardless.
        if (auto d = delivery_.lock()) d->stopped(*this, CaptureError(x11CaptureDomain, code, what));
    }

    void run() {
        int fd = xcb_get_file_descriptor(x_->raw());
        while (!stopping_) {
            pollfd fds[3] = {{fd, POLLIN, 0}, {timer_, POLLIN, 0}, {wake_, POLLIN, 0}};
            int n = ::poll(fds, 3, -1);
            // An interrupted poll leaves the zeroed revents as they are, so the pass below merely
            // drains events and waits again.
            if (n < 0 && errno != EINTR) {
                report(X11CaptureSource::connectionBroken, "poll failed");
                return;
            }
            if (stopping_) return;
            if (fds[2].revents & POLLIN) {
                std::uint64_t count = 0;
                // Reading resets the counter, so several wake-ups in a row are handled as one.
                [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
                support::MutexLock lock(mutex_);
                if (changed_) {
                    changed_ = false;
                    armTimer(configuration_.framesPerSecond);
                    forced_ = true;
                }
            }
            // Drained on each pass, whatever the socket reports: xcb may have queued events in
            // memory while it waited for a reply, and those no longer make the socket readable.
            if (!drainEvents()) return;
            if (fds[1].revents & POLLIN) {
                std::uint64_t expirations = 0;
                // Clears the expirations. Their number is ignored, so ticks missed during a slow
                // grab are not made up.
                [[maybe_unused]] auto r = ::read(timer_, &expirations, sizeof expirations);
                if (!tick()) return;
            }
        }
    }

    // False when the stream ended.
    bool drainEvents() {
        auto* c = x_->raw();
        while (auto* event = xcb_poll_for_event(c)) {
            // The top bit marks events sent by another client and is not part of the type.
            std::uint8_t type = event->response_type & 0x7f;
            if (type == damageEvent_) {
                const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
                // Damage beside the output needs no picture, yet it must still be subtracted or
                // later reports may stay away. That is why damagePending_ is set for both cases.
                if (intersects(d->area, rect_)) damaged_ = true;
                damagePending_ = true;
            } else if (hostdisplay::isDisplayChange(*x_, *event)) {
                screenChanged_ = true;
            }
            std::free(event);
        }
        // xcb_poll_for_event returns null for an empty queue and for a broken connection, so the
        // two are told apart here.
        if (xcb_connection_has_error(c)) {
            report(X11CaptureSource::connectionBroken, "the connection to the X server broke");
            return false;
        }
        // A burst of display events leads to a single read of the screen.
        if (screenChanged_) {
            screenChanged_ = false;
            auto rect = crtcOf(*x_, output_);
            if (!rect) {
                report(X11CaptureSource::outputGone, "the display is gone");
                return false;
            }
            // Moving alone also renews the pool. Otherwise the buffers already have the right size
            // and are kept.
            if (!(*rect == rect_)) {
                rect_ = *rect;
                try {
                    makePool();
                } catch (const CaptureError& e) {
                    report(e.code(), e.what());
                    return false;
                }
            }
            // The output may now show another part of the root that reports no damage.
            forced_ = true;
        }
        return true;
    }

    // False when the stream ended.
    bool tick() {
        CaptureStreamConfiguration configuration;
        {
            support::MutexLock lock(mutex_);
            // A copy, so the lock is not held during the round trips to the server and update()
            // does not wait for them.
            configuration = configuration_;
        }
        auto* c = x_->raw();
        hostsystem::XReply<xcb_xfixes_get_cursor_image_reply_t> cursor;
        bool cursorMoved = false;
        if (configuration.showsCursor) {
            cursor = VELMOR_X_REPLY(c, xcb_xfixes_get_cursor_image, c);
            // Without a reply the tick goes on and the picture is delivered without a cursor.
            if (cursor) {
                CursorState now{cursor->x, cursor->y, cursor->cursor_serial};
                bool onOutput = cursor->x >= rect_.x && cursor->x < rect_.x + rect_.width && cursor->y >= rect_.y &&
                                cursor->y < rect_.y + rect_.height;
                // A cursor that has just left the output counts too, since the last picture still
                // shows it. Movement wholly on other outputs does not. The serial in the
                // comparison catches a new shape at the same place.
                cursorMoved = !(now == lastCursor_) && (onOutput || lastCursorOnOutput_);
                lastCursor_ = now;
                lastCursorOnOutput_ = onOutput;
            }
        }
        if (!forced_ && !damaged_ && !cursorMoved) {
            if (damagePending_) {
                // Nothing to grab, but clearing the damage lets the server report the next change.
                xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
                xcb_flush(c);
                damagePending_ = false;
            }
            return true;
        }
        std::shared_ptr<ShmSlot> slot;
        for (auto& s : pool_) {
            bool expected = false;
            // Claims the slot in one atomic step, as a holder downstream may be freeing it at the
            // same moment.
            if (s->busy.compare_exchange_strong(expected, true)) {
                slot = s;
                break;
            }
        }
        // Returning before the damage is subtracted leaves forced_ and damaged_ set for a later
        // tick.
        if (!slot) return true;  // every buffer is still in use downstream: skip this tick
        // A shared_ptr runs its deleter even for a null pointer, so the slot is freed when the
        // last copy goes, including on the early returns below. The capture also keeps the mapping
        // alive.
        auto release = std::shared_ptr<void>(nullptr, [slot](void*) { slot->busy = false; });

        // Subtracted before the grab: a change between the two requests is reported again and at
        // worst grabbed twice. In the other order it would be cleared without having been seen.
        xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
        damaged_ = false;
        damagePending_ = false;
        const auto grabbedAt = transport::TransportClock::monotonicMicros();
        auto image = VELMOR_X_REPLY(c, xcb_shm_get_image, c, x_->root(), rect_.x, rect_.y, rect_.width,
                                    rect_.height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, slot->segment, 0);
        if (!image) {
            if (xcb_connection_has_error(c)) {
                report(X11CaptureSource::connectionBroken, "the connection to the X server broke");
                return false;
            }
            // drainEvents() then reads the output anew and sets forced_, which makes up for the
            // damage flag cleared above.
            screenChanged_ = true;  // read the CRTC again before the next grab
            return drainEvents();
        }
        // Cleared only once a grab has succeeded, so a failed one is tried again.
        forced_ = false;
        int stride = rect_.width * 4;
        if (cursor) drawCursor(*cursor, slot->data, rect_.width, rect_.height, stride, rect_);
        auto picture = std::make_shared<CapturedPicture>();
        picture->buffer = video::PixelBuffer{rect_.width, rect_.height, stride,
                                             std::span<const std::uint8_t>(slot->data, slot->size)};
        // The requested size travels with the picture; the buffer itself keeps the size of the
        // output.
        picture->configuredWidth = configuration.width;
        picture->configuredHeight = configuration.height;
        picture->presentationMicros = grabbedAt;
        // From here on the picture owns the slot. If the receiver is gone, the picture is dropped
        // and the slot is free at once.
        picture->keep = std::move(release);
        if (auto d = delivery_.lock()) d->picture(*this, std::move(picture));
        return true;
    }

    struct CursorState {
        std::int16_t x = 0;
        std::int16_t y = 0;
        std::uint32_t serial = 0;
        bool operator==(const CursorState&) const = default;
    };

    std::optional<std::string> displayName_;
    DisplayID output_;
    support::Mutex mutex_;  // the settings update() hands to the capture thread
    CaptureStreamConfiguration configuration_ VELMOR_GUARDED_BY(mutex_);
    bool changed_ VELMOR_GUARDED_BY(mutex_) = false;
    std::weak_ptr<CaptureStreamOutput> delivery_;
    std::shared_ptr<XConnection> x_;
    CrtcRect rect_;
    std::uint8_t damageEvent_ = 0;
    xcb_damage_damage_t damage_ = 0;
    std::vector<std::shared_ptr<ShmSlot>> pool_;
    int timer_ = -1;
    int wake_ = -1;
    support::OwnedThread thread_;
    std::atomic<bool> stopping_{false};
    // Asks for a grab without damage: after the start, new settings or a display change.
    bool forced_ = false;
    // Damage met the output since the last grab.
    bool damaged_ = false;
    // The server holds damage not yet subtracted, on the output or elsewhere.
    bool damagePending_ = false;
    // The output must be read again before its rectangle is relied on.
    bool screenChanged_ = false;
    CursorState lastCursor_;
    bool lastCursorOnOutput_ = false;
};

}  // namespace

X11CaptureSource::X11CaptureSource(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}

std::vector<DisplayID> X11CaptureSource::displays() {
    // A connection for this call alone, closed on return.
    std::unique_ptr<XConnection> x;
    try {
        x = XConnection::open(displayName_);
    } catch (const std::exception& e) {
        throw CaptureError(x11CaptureDomain, connectionBroken, e.what());
    }
    auto screen = hostdisplay::RandRScreen::read(*x);
    if (!screen) throw CaptureError(x11CaptureDomain, connectionBroken, "the X server did not answer");
    std::vector<DisplayID> ids;
    for (const auto* o : screen->online()) ids.push_back(o->id);
    return ids;
}

std::unique_ptr<CaptureStream> X11CaptureSource::makeStream(DisplayID display,
                                                            const CaptureStreamConfiguration& configuration,
                                                            std::weak_ptr<CaptureStreamOutput> output) {
    // Nothing is opened or checked yet; an unknown output shows up as an error from start().
    return std::make_unique<X11CaptureStream>(displayName_, display, configuration, std::move(output));
}

bool X11CaptureSource::isAllowed() {
    // Under Wayland the answer is no without probing the X server.
    return !hostsystem::isWaylandSession() && hostsystem::probeXPermissions(displayName_).screenRecording;
}

}  // namespace velmor::hoststreaming
