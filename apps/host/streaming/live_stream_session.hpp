#pragma once
// The live streaming session as the host model uses it: the StreamSession behind the model's handle, made over
// this desktop's live pieces. Each session gets its own capture pipeline over the desktop's capture, its own input
// poster and its own inventory (on X11: XShm, XTest and RandR, each on a connection of its own; on GNOME on
// Wayland: the monitors' PipeWire streams and DisplayConfig); the process's shared pieces (device displays,
// sound, pointer reader and clipboard, the display-awake hold) are handed in once and used by every session.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "apps/host/app/stream_session_handle.hpp"
#include "apps/host/input/key_layout.hpp"
#include "apps/host/streaming/stream_session.hpp"
#include "apps/host/system/x11/display_awake.hpp"

namespace velmor::hostsound {
class SoundCapture;
}

namespace velmor::hoststreaming {

// The desktop's pieces one session uses; a session without a poster takes no input.
struct SessionDesktop {
    std::shared_ptr<CaptureSource> source;
    std::shared_ptr<DisplayInventory> inventory;
    std::shared_ptr<hostinput::InputEventPosting> poster;
    // Where input goes when it goes to one display at a time (see StreamSession::Platform::inputFollows).
    std::function<void(DisplayID display, const Rect& bounds)> inputFollows;
};

struct LiveSessionServices {
    // The X display ($DISPLAY when none).
    std::optional<std::string> displayName;
    // None: no device-shaped displays; the devices see the desktop's own.
    std::shared_ptr<hostdisplay::VirtualDisplayController> displays;
    std::shared_ptr<SessionHelpers> helpers;
    std::shared_ptr<SessionSoundServices> sound;
    // Records the desktop's sound while a capture wants it.
    std::shared_ptr<hostsound::SoundCapture> soundCapture;
    std::shared_ptr<hostsystem::DisplayAwake> awake;
    // The "shareClipboard" setting.
    std::function<bool()> sharesClipboard;
    // Makes each session's desktop pieces; throws when the desktop cannot be reached. None: the X server's.
    std::function<SessionDesktop()> desktop;
    // This computer's keyboard layout, through which a device's characters are typed; its owner keeps it
    // while any session may read it.
    std::shared_ptr<hostinput::KeyLayout> keyLayout;
};

// The GNOME on Wayland pieces: input goes through the remote-desktop session of the shown monitor (the
// device's own, or the recording of one of GNOME's).
SessionDesktop gnomeSessionDesktop(std::chrono::milliseconds callTimeout);

// Lets go of every key and button a device still holds on GNOME on Wayland, through a poster of its own on the
// remote-desktop session of this process's virtual monitor, where the device pressed them (without a monitor
// the compositor has let go of them with its session). Blocking until the calls have left, at most `within`:
// the calls that have not left by then are dropped.
void releaseHeldInputOnGnome(std::chrono::milliseconds within);

class LiveStreamSession : public hostapp::StreamSessionHandle {
  public:
    // The maker the host model calls for each first device. Throws nothing: a session whose X pieces
    // cannot be opened refuses its start and closes its devices.
    static hostapp::MakeStreamSessionHandle maker(asio::any_io_executor executor, LiveSessionServices services);

    LiveStreamSession(std::shared_ptr<StreamSession> session, std::shared_ptr<CapturePipeline> pipeline,
                         std::function<std::shared_ptr<hostinput::InputInjector>()> makeInjector);

    asio::awaitable<void> run() override;
    asio::awaitable<bool> join(std::shared_ptr<transport::wiring::HostConnection> connection,
                               std::optional<transport::DeviceID> device) override;
    std::int64_t unreleased() const override;
    bool captureWasRefused() const override;
    bool captureHasStarted() const override;
    asio::awaitable<void> displayDidChange() override;
    asio::awaitable<void> dropDisplay(transport::DeviceID device) override;
    asio::awaitable<void> sendConfigured() override;

    const std::shared_ptr<StreamSession>& session() const { return session_; }

  private:
    std::shared_ptr<StreamSession> session_;
    std::shared_ptr<CapturePipeline> pipeline_;
    std::function<std::shared_ptr<hostinput::InputInjector>()> makeInjector_;
    std::atomic<bool> captureWasRefused_{false};
    std::atomic<bool> captureHasStarted_{false};
};

}  // namespace velmor::hoststreaming
