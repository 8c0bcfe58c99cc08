/*
 * Builds a streaming session from the desktop and the host's services, and wraps it in a handle
 * that callers outside its strand can use. maker() returns a factory that opens the X11 or
 * supplied desktop, fills the platforms of the capture pipeline and the session with callbacks,
 * and adds the first device; later devices come through join(). The handle's coroutines hop to the
 * session's strand for their work and resume on the caller's executor. The capture results are
 * copied out when run() ends.
 */
#include "apps/host/streaming/live_stream_session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/streaming/mutter_capture_source.hpp"
#include "apps/host/streaming/mutter_display_inventory.hpp"
#include "apps/host/streaming/randr_display_inventory.hpp"
#include "apps/host/streaming/stream_session_internal.hpp"
#include "apps/host/streaming/x11_capture_source.hpp"
#include "apps/host/display/mutter_virtual_monitor.hpp"
#include "apps/host/input/held_input_registry.hpp"
#include "apps/host/input/key_layout.hpp"
#include "apps/host/input/mutter_event_poster.hpp"
#include "apps/host/input/system_event_poster.hpp"
#include "apps/host/sound/sound_capture.hpp"
#include "apps/host/system/dbus/mutter_session_bus.hpp"
#include "apps/host/system/x11/x_permissions.hpp"
#include "kit/wiring/host_connection.hpp"

namespace velmor::hoststreaming {

namespace {

// Allocated once and never destroyed, so logging still works while other static objects are being
// torn down.
support::Logger& log() {
    static support::Logger& logger = *new support::Logger("com.dalvon.velmor.host", "session");
    return logger;
}

// The desktop as it stands when nothing of it can be read: one display and no capture allowed, so the
// session refuses its start and closes its devices.
class NoDisplays : public DisplayInventory {
  public:
    std::vector<MacDisplay> displays() override { return {}; }
    DisplayID mainDisplay() override { return 0; }
    Rect bounds(DisplayID) override { return {}; }
    video::DisplayPixelSize pixelSize(DisplayID) override { return {}; }
    bool isAsleep(DisplayID) override { return false; }
    bool isBuiltIn(DisplayID) override { return false; }
    int backingScale() override { return video::VirtualDisplaySpec::standardBackingScale; }
};

// Stands in when the services carry no display controller: show() answers an empty result and no
// owner ever has a display id, so the session needs no null test.
class NoVirtualDisplays : public SessionVirtualDisplays {
  public:
    asio::awaitable<Shown> show(video::VirtualDisplaySpec, Owner) override { co_return Shown{}; }
    asio::awaitable<void> remove(Owner) override { co_return; }
    asio::awaitable<void> release(Owner, std::set<std::string>) override { co_return; }
    std::optional<DisplayID> displayID(Owner) override { return std::nullopt; }
};

// Keeps the shared controller alive as long as a session uses it.
class SharedControllerDisplays : public ControllerVirtualDisplays {
  public:
    // The base is initialised before the member, so `*controller` is read before the pointer is
    // moved from.
    explicit SharedControllerDisplays(std::shared_ptr<hostdisplay::VirtualDisplayController> controller)
        : ControllerVirtualDisplays(*controller), controller_(std::move(controller)) {}

  private:
    std::shared_ptr<hostdisplay::VirtualDisplayController> controller_;
};

// Leaves inputFollows unset, unlike the GNOME desktop. An exception from any of the three parts
// reaches the catch in maker().
SessionDesktop x11SessionDesktop(const std::optional<std::string>& displayName,
                                 std::shared_ptr<hostinput::KeyLayout> layout) {
    SessionDesktop desktop;
    desktop.source = std::make_shared<X11CaptureSource>(displayName);
    desktop.inventory = std::make_shared<RandRDisplayInventory>(displayName);
    desktop.poster = std::make_shared<hostinput::SystemEventPoster>(
        hostsystem::XConnection::open(displayName), std::move(layout));
    return desktop;
}

}  // namespace

// The input poster has to be told which remote session and scale the shown display has, so this
// desktop supplies inputFollows. The callback shares ownership of the poster but holds the
// inventory weakly.
SessionDesktop gnomeSessionDesktop(std::chrono::milliseconds callTimeout) {
    SessionDesktop desktop;
    desktop.source = std::make_shared<MutterCaptureSource>(callTimeout);
    auto inventory = std::make_shared<MutterDisplayInventory>(callTimeout);
    desktop.inventory = inventory;
    auto poster = std::make_shared<hostinput::MutterEventPoster>();
    desktop.poster = poster;
    // The shown display's session and place, in its pixels: the session of the device's monitor, or of the
    // recording of GNOME's own monitor that the capture holds.
    desktop.inputFollows = [poster, weak = std::weak_ptr<MutterDisplayInventory>(inventory)](DisplayID display,
                                                                                            const Rect& bounds) {
        auto session = hostdisplay::mutterRemoteSession(display);
        auto inventory = weak.lock();
        // Without a session or an inventory there is nothing to aim input at, and the width is the
        // divisor below. Detaching keeps input from going on to the display shown before.
        if (!session || !inventory || bounds.width <= 0) {
            poster->detach();
            return;
        }
        const auto pixels = inventory->pixelSize(display);
        // The scale is pixels per unit of the bounds: 3840 pixels across a width of 1920 give 2.0.
        // An unknown mode, with 0 pixels, counts as 1.0.
        poster->attach(*session, {{bounds.x, bounds.y},
                                  pixels.width > 0 ? static_cast<double>(pixels.width) / bounds.width : 1.0});
    };
    return desktop;
}

// Works without a running streaming session: it makes a poster of its own and attaches it to the
// first monitor that has a remote session. The deadline is set before attaching, so it counts from
// the start of the call. The registry is asked to release even when no session was found.
void releaseHeldInputOnGnome(std::chrono::milliseconds within) {
    hostinput::MutterEventPoster poster;
    poster.endCallsBy(std::chrono::steady_clock::now() + within);
    for (const auto id : hostdisplay::mutterMonitors()) {
        if (auto session = hostdisplay::mutterRemoteSession(id)) {
            poster.attach(*session, {});
            break;
        }
    }
    hostinput::HeldInputRegistry::shared().releaseEverything(poster, within);
}

// The factory keeps its own copies of the executor and services and can be called once for each
// session. `services.displays`, `soundCapture`, `awake` and `desktop` may be empty, but
// `keyLayout` must be set, since it is dereferenced without a test.
hostapp::MakeStreamSessionHandle LiveStreamSession::maker(asio::any_io_executor executor,
                                                          LiveSessionServices services) {
    return [executor, services](std::shared_ptr<transport::wiring::HostConnection> connection,
                                std::optional<transport::DeviceID> device) -> std::shared_ptr<hostapp::StreamSessionHandle> {
        std::shared_ptr<CaptureSource> source;
        std::shared_ptr<DisplayInventory> inventory;
        std::shared_ptr<hostinput::InputEventPosting> poster;
        std::function<void(DisplayID, const Rect&)> inputFollows;
        try {
            auto desktop = services.desktop ? services.desktop()
                                            : x11SessionDesktop(services.displayName, services.keyLayout);
            source = std::move(desktop.source);
            inventory = std::move(desktop.inventory);
            poster = std::move(desktop.poster);
            inputFollows = std::move(desktop.inputFollows);
        } catch (const std::exception& error) {
            // A desktop that cannot be opened does not stop the session from being made. The null
            // source makes captureAllowed false, the null poster gives devices no injector, and
            // NoDisplays answers the inventory's questions.
            log().error("the desktop cannot be shown: {}", error.what());
            source.reset();
            inventory = std::make_shared<NoDisplays>();
        }

        CapturePipeline::Platform sp;
        sp.source = source;
        if (services.soundCapture) {
            auto capture = services.soundCapture;
            // Without a sound server the picture still goes out; only the sound is missing.
            sp.attachSound = [capture](bool isWanted) -> asio::awaitable<void> {
                try {
                    co_await capture->attach(isWanted);
                } catch (const std::exception& error) {
                    log().notice("sound: the desktop's sound cannot be recorded: {}", error.what());
                }
            };
            // A plain callback cannot await, so the detaching runs as a task of its own. The
            // lambda itself is passed to co_spawn, which keeps the captured recorder alive until
            // the task ends.
            sp.finishSound = [capture, executor] {
                asio::co_spawn(
                    executor,
                    [capture]() -> asio::awaitable<void> {
                        co_await bestEffort(capture->attach(false));
                    },
                    asio::detached);
            };
        }
        auto pipeline = source ? CapturePipeline::make(std::move(sp)) : nullptr;

        StreamSession::Platform p;
        p.inventory = inventory;
        p.virtualDisplay = services.displays
                               ? std::shared_ptr<SessionVirtualDisplays>(
                                     std::make_shared<SharedControllerDisplays>(services.displays))
                               : std::make_shared<NoVirtualDisplays>();
        // With no source the session still gets a pipeline object, made from an empty platform, so
        // neither it nor the handle has to deal with a null one.
        if (!pipeline) {
            CapturePipeline::Platform none;
            pipeline = CapturePipeline::make(std::move(none));
        }
        p.pipeline = pipeline;
        p.captureAllowed = [source] { return source && source->isAllowed(); };
        // The test follows how the desktop was obtained: the built-in X11 one asks the X server, a
        // supplied one asks the compositor. Both record the loss before answering true, and an
        // answering server or compositor records nothing.
        if (!services.desktop) {
            p.desktopHasGone = [display = services.displayName] {
                if (hostsystem::xServerAnswers(display)) return false;
                hostsystem::noteXServerGone();
                return true;
            };
        } else {
            p.desktopHasGone = [] {
                if (hostsystem::compositorAnswers()) return false;
                hostsystem::noteDesktopSessionGone();
                return true;
            };
        }
        if (services.awake) {
            auto awake = services.awake;
            p.declareUserActivity = [awake] { awake->declareActivity(); };
            p.keepDisplayAwake = [awake] { return awake->hold(); };
        }
        p.inputFollows = std::move(inputFollows);
        p.sharesClipboard = services.sharesClipboard;
        p.characterKeys = services.keyLayout->lookup();
        p.helpers = services.helpers;
        p.sound = services.sound;
        auto session = StreamSession::make(executor, std::move(p));

        // Each device gets an injector of its own over the one shared poster. The handle keeps
        // this function so that join() can make more; it returns null when the desktop could not
        // be opened.
        auto makeInjector = [poster,
                             layout = services.keyLayout]() -> std::shared_ptr<hostinput::InputInjector> {
            if (!poster) return nullptr;
            auto injector = std::make_shared<hostinput::InputInjector>(hostinput::DisplayMapping{}, poster);
            injector->setLayoutKeys(layout->lookup());
            return injector;
        };
        // The first device is added before the handle exists, so the session already has a member
        // when run() is called.
        session->addMember(std::make_shared<HostConnectionMember>(std::move(connection)), makeInjector(), device);
        return std::make_shared<LiveStreamSession>(session, pipeline, makeInjector);
    };
}

LiveStreamSession::LiveStreamSession(std::shared_ptr<StreamSession> session,
                                           std::shared_ptr<CapturePipeline> pipeline,
                                           std::function<std::shared_ptr<hostinput::InputInjector>()> makeInjector)
    : session_(std::move(session)), pipeline_(std::move(pipeline)), makeInjector_(std::move(makeInjector)) {}

// Returns when the session has ended. Only then are the two results stored, so captureWasRefused()
// and captureHasStarted() say nothing about a session still running.
asio::awaitable<void> LiveStreamSession::run() {
    auto session = session_;
    co_await asio::co_spawn(session->strand(), session->run(), asio::use_awaitable);
    // The flags belong to the session and are read on its strand. `read` is a named local because
    // a coroutine lambda reaches its captures through the lambda object, which must outlive the
    // co_await.
    auto read = [session]() -> asio::awaitable<std::pair<bool, bool>> {
        co_return std::make_pair(session->captureWasRefused(), session->captureHasStarted());
    };
    auto [refused, started] = co_await asio::co_spawn(session->strand(), read(), asio::use_awaitable);
    // A refusal counts whether the session or the pipeline noticed it.
    captureWasRefused_ = refused || pipeline_->wasRefused();
    captureHasStarted_ = started;
}

// The member and its injector are made on the caller's side; the joining itself runs on the
// strand, and its answer is passed back unchanged.
asio::awaitable<bool> LiveStreamSession::join(std::shared_ptr<transport::wiring::HostConnection> connection,
                                                 std::optional<transport::DeviceID> device) {
    auto member = std::make_shared<HostConnectionMember>(std::move(connection));
    auto joining = session_->join(member, makeInjector_(), device);
    co_return co_await asio::co_spawn(session_->strand(), std::move(joining), asio::use_awaitable);
}

// Reads the counter directly without a hop to the strand, so code that is not a coroutine can call
// it.
std::int64_t LiveStreamSession::unreleased() const {
    return session_->unreleased()->value();
}

bool LiveStreamSession::captureWasRefused() const {
    return captureWasRefused_;
}

bool LiveStreamSession::captureHasStarted() const {
    return captureHasStarted_;
}

asio::awaitable<void> LiveStreamSession::displayDidChange() {
    co_await asio::co_spawn(session_->strand(), session_->displayDidChange(), asio::use_awaitable);
}

// The session's dropDisplay() is an ordinary function, so it is wrapped in a small coroutine to
// run on the strand. The captured pointer keeps the session alive until that is done.
asio::awaitable<void> LiveStreamSession::dropDisplay(transport::DeviceID device) {
    auto session = session_;
    auto drop = [session, device]() -> asio::awaitable<void> {
        session->dropDisplay(device);
        co_return;
    };
    co_await asio::co_spawn(session->strand(), drop(), asio::use_awaitable);
}

// What this passes on is a change of the clipboard setting, through the session's relay.
asio::awaitable<void> LiveStreamSession::sendConfigured() {
    co_await asio::co_spawn(session_->strand(), session_->relay().clipboardSettingChanged(), asio::use_awaitable);
}

}  // namespace velmor::hoststreaming
