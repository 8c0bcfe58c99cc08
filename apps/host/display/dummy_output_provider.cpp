/*
 * Shows a device's display by putting a newly made mode on an idle spare output and CRTC of the X
 * server, and takes it down again. make() finds the pair, attaches the mode, grows the screen and
 * switches the CRTC on; the returned handle owns that mode until resize() swaps it or the
 * destructor removes it. Mode names carry a process id, by which sweepLeftBehind() recognises what
 * an ended process left. With the default liveCopy_ this process's own modes count as left behind
 * too, so the sweep belongs before the first make().
 */
#include "apps/host/display/dummy_output_provider.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

extern "C" {
#include <libxcvt/libxcvt.h>
}

#include "apps/host/display/arrangement_record_file.hpp"
#include "apps/host/display/randr_screen.hpp"
#include "kit/video/sound/quiet_record_file.hpp"

namespace velmor::hostdisplay {

namespace {

using hostsystem::XConnection;
using hostsystem::XReply;

// modeOwner() looks for this prefix, so after a change to it the sweep would pass over modes named
// with the old one.
constexpr std::string_view modePrefix = "velmor-";

// The match is case-sensitive: DUMMY0 and VIRTUAL1 pass, HDMI-1 and Virtual-1 do not.
bool isSpareKind(const std::string& name) { return name.starts_with("DUMMY") || name.starts_with("VIRTUAL"); }

// Creates the mode for the pixel size at the rate, with the CVT blanking and hdisplay exactly the width.
std::optional<xcb_randr_mode_t> createMode(const XConnection& x, int width, int height, int rate) {
    // Sizes and positions are later cast to 16-bit types, and 32767 is the largest signed value
    // that fits.
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) {
        return std::nullopt;
    }
    // A zero or negative rate is raised to 1 before it reaches the timing calculation. The result
    // is heap memory, freed below once its fields are copied.
    libxcvt_mode_info* cvt = libxcvt_gen_mode_info(width, height, static_cast<float>(std::max(rate, 1)), false, false);
    if (!cvt) {
        return std::nullopt;
    }
    const std::string name = DummyOutputProvider::modeName(width, height);
    xcb_randr_mode_info_t info{};
    // Taken from the request because CVT rounds its own hdisplay to a multiple of 8, which a width
    // such as 1366 is not.
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(cvt->vdisplay);
    // libxcvt gives the clock in kHz and RandR takes Hz: 148500 becomes 148500000.
    info.dot_clock = static_cast<std::uint32_t>(cvt->dot_clock * 1000);
    info.hsync_start = cvt->hsync_start;
    info.hsync_end = cvt->hsync_end;
    info.htotal = cvt->htotal;
    info.vsync_start = cvt->vsync_start;
    info.vsync_end = cvt->vsync_end;
    info.vtotal = cvt->vtotal;
    info.name_len = static_cast<std::uint16_t>(name.size());
    info.mode_flags = static_cast<std::uint32_t>(cvt->mode_flags);
    std::free(cvt);
    XReply<xcb_randr_create_mode_reply_t> reply(xcb_randr_create_mode_reply(
        x.raw(), xcb_randr_create_mode(x.raw(), x.root(), info, static_cast<std::uint32_t>(name.size()), name.data()),
        nullptr));
    if (!reply) {
        return std::nullopt;
    }
    return reply->mode;
}

// Output 0 stands for a mode that was not attached to an output. Both results are discarded, so
// callers do not learn of a failure.
void dropMode(const XConnection& x, xcb_randr_output_t output, xcb_randr_mode_t mode) {
    // Deleting from the output comes first: a mode still on an output cannot be destroyed.
    if (output) {
        x.check(xcb_randr_delete_output_mode_checked(x.raw(), output, mode));
    }
    x.check(xcb_randr_destroy_mode_checked(x.raw(), mode));
}

// Shares ownership of the connection because the destructor still sends requests over it.
class DummyOutputHandle : public VirtualDisplayHandle {
  public:
    DummyOutputHandle(std::shared_ptr<XConnection> x, xcb_randr_output_t output, xcb_randr_crtc_t crtc,
                      xcb_randr_mode_t mode)
        : x_(std::move(x)), output_(output), crtc_(crtc), mode_(mode) {}

    // The CRTC goes off first, since the server refuses to remove a mode in use; then the screen
    // shrinks and the mode is dropped. If the screen cannot be read, the switch-off is skipped and
    // the rest is still tried.
    ~DummyOutputHandle() override {
        auto screen = RandRScreen::read(*x_);
        if (screen) {
            RandRCrtc off{crtc_, 0, 0, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {}};
            setCrtc(*x_, screen->configTimestamp, off);
        }
        shrinkToEnabled(*x_);
        dropMode(*x_, output_, mode_);
        x_->sync();
    }

    DisplayID displayID() const override { return output_; }

    // The new mode is attached beside the old one, and the old one is dropped only after the CRTC
    // has switched. On failure the new mode is dropped and mode_ still names the old one.
    bool resize(const VirtualDisplaySpec& spec) override {
        auto mode = createMode(*x_, spec.widthPixels(), spec.heightPixels(), spec.framesPerSecond);
        if (!mode) {
            return false;
        }
        bool ok = x_->check(xcb_randr_add_output_mode_checked(x_->raw(), output_, *mode)) == 0;
        std::optional<RandRScreen> screen;
        if (ok) {
            // Read afresh because the arrangement may have moved this CRTC since make(); its
            // present position and rotation are kept.
            screen = RandRScreen::read(*x_);
            ok = screen && screen->crtc(crtc_);
        }
        if (ok) {
            ServerGrab grab(*x_);
            RandRCrtc config = *screen->crtc(crtc_);
            // The screen must cover the CRTC's new area before the mode is set, so it grows first.
            // A CRTC at x 1920 that becomes 2560 wide needs 4480; a screen already 5000 wide stays
            // so.
            const int width = std::max<int>(screen->width, config.x + spec.widthPixels());
            const int height = std::max<int>(screen->height, config.y + spec.heightPixels());
            if (width > 32767 || height > 32767) {
                ok = false;
            } else if (width != screen->width || height != screen->height) {
                ok = setScreenSize(*x_, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
            }
            if (ok) {
                config.mode = *mode;
                config.outputs = {output_};
                ok = setCrtc(*x_, screen->configTimestamp, config);
            }
            // The screen may already have been enlarged for a mode that was then refused.
            if (!ok) {
                shrinkToEnabled(*x_);
            }
        }
        if (!ok) {
            dropMode(*x_, output_, *mode);
            return false;
        }
        // The exchange stores the new mode and yields the old one, which the CRTC no longer uses
        // and which can therefore be destroyed.
        dropMode(*x_, output_, std::exchange(mode_, *mode));
        return true;
    }

  private:
    std::shared_ptr<XConnection> x_;
    xcb_randr_output_t output_;
    xcb_randr_crtc_t crtc_;
    xcb_randr_mode_t mode_;
};

}  // namespace

DummyOutputProvider::DummyOutputProvider(std::shared_ptr<hostsystem::XConnection> connection,
                                         std::function<bool(pid_t)> liveCopy)
    : x_(std::move(connection)), liveCopy_(std::move(liveCopy)) {
    if (!liveCopy_) {
        // A mode name holds no start time, so 0 is passed and that comparison is skipped; whether
        // the process runs this executable then decides.
        liveCopy_ = [](pid_t pid) { return isAnotherLiveCopy(RecordWriter{pid, {}, 0}); };
    }
}

std::string DummyOutputProvider::modeName(int widthPixels, int heightPixels) {
    return std::string(modePrefix) + std::to_string(::getpid()) + "-" + std::to_string(widthPixels) + "x" +
           std::to_string(heightPixels);
}

std::optional<pid_t> DummyOutputProvider::modeOwner(const std::string& name) {
    if (!name.starts_with(modePrefix)) {
        return std::nullopt;
    }
    const auto rest = name.substr(modePrefix.size());
    const auto dash = rest.find('-');
    // 2147483647 has ten digits, so a longer number is refused before it is summed. In
    // velmor-4242-2560x1600 the dash is at index 4 of the rest and the loop yields 4242; the size
    // after the dash is not checked.
    if (dash == 0 || dash == std::string::npos || dash > 10) {
        return std::nullopt;
    }
    long long pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (rest[i] < '0' || rest[i] > '9') {
            return std::nullopt;
        }
        pid = pid * 10 + (rest[i] - '0');
    }
    if (pid <= 0 || pid > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

// Returns null when a step fails, after dropping the mode if one was made.
std::unique_ptr<VirtualDisplayHandle> DummyOutputProvider::make(const VirtualDisplaySpec& spec) {
    if (!hasRandR12(*x_)) {
        return nullptr;
    }
    auto screen = RandRScreen::read(*x_);
    if (!screen) {
        return nullptr;
    }
    const RandROutput* spare = nullptr;
    xcb_randr_crtc_t freeCrtc = 0;
    for (const auto& o : screen->outputs) {
        if (!isSpareKind(o.name) || o.crtc != 0) {
            continue;
        }
        for (auto id : o.crtcs) {
            const auto* c = screen->crtc(id);
            // A CRTC qualifies only when it has neither a mode nor outputs, so a display already
            // in use is not taken over.
            if (c && c->mode == 0 && c->outputs.empty()) {
                spare = &o;
                freeCrtc = id;
                break;
            }
        }
        if (spare) {
            break;
        }
    }
    if (!spare) {
        return nullptr;
    }
    auto mode = createMode(*x_, spec.widthPixels(), spec.heightPixels(), spec.framesPerSecond);
    if (!mode) {
        return nullptr;
    }
    const xcb_randr_output_t output = spare->id;
    if (x_->check(xcb_randr_add_output_mode_checked(x_->raw(), output, *mode)) != 0) {
        // The mode is on no output yet, so 0 skips taking it off.
        dropMode(*x_, 0, *mode);
        return nullptr;
    }
    bool ok = false;
    {
        // Other clients' requests wait while the grab is held, so the screen read next stays true
        // until the CRTC is set.
        ServerGrab grab(*x_);
        // Shown right of everything, where it disturbs nothing until the arrangement moves it.
        auto now = RandRScreen::read(*x_);
        if (now) {
            const auto [extentWidth, extentHeight] = now->enabledExtent();
            const int x = extentWidth;
            // With enabled displays reaching to 1920 and a new width of 2560, the screen must be
            // 4480 wide. If it is already 5000 wide, the max below keeps 5000 and only the height
            // can grow.
            const int width = x + spec.widthPixels();
            const int height = std::max<int>(now->height, spec.heightPixels());
            if (width <= 32767 && height <= 32767) {
                ok = (width == now->width && height == now->height) ||
                     setScreenSize(*x_, static_cast<std::uint16_t>(std::max<int>(width, now->width)),
                                   static_cast<std::uint16_t>(height));
                if (ok) {
                    RandRCrtc config{freeCrtc, static_cast<std::int16_t>(x), 0, 0, 0, *mode,
                                     XCB_RANDR_ROTATION_ROTATE_0, {output}};
                    ok = setCrtc(*x_, now->configTimestamp, config);
                }
                if (!ok) {
                    shrinkToEnabled(*x_);
                }
            }
        }
    }
    if (!ok) {
        dropMode(*x_, output, *mode);
        x_->sync();
        return nullptr;
    }
    x_->sync();
    return std::make_unique<DummyOutputHandle>(x_, output, freeCrtc, *mode);
}

void DummyOutputProvider::sweepLeftBehind() {
    // A request that fails because another client changed the screen in between is tried again on a fresh
    // read; what still fails after a few rounds is named in the log.
    constexpr int rounds = 3;
    // Kept across the rounds, so a mode that is met again on a retry is logged once.
    std::set<std::string> reported;
    for (int round = 1;; ++round) {
        std::vector<std::string> failures;
        std::vector<RandRMode> abandoned;
        {
            // Read and switch off in one go: no other client's change comes between.
            ServerGrab grab(*x_);
            auto screen = RandRScreen::read(*x_);
            if (!screen) {
                return;  // no RandR state to go by (the server is gone)
            }
            for (const auto& m : screen->modes) {
                const auto pid = modeOwner(m.name);
                // Modes without a process id in our form belong to someone else and are left
                // alone.
                if (!pid) {
                    continue;
                }
                const bool live = liveCopy_(*pid);
                if (reported.insert(m.name).second) {
                    if (live) {
                        log_.info("the display {} belongs to a running copy (process {}); it stays", m.name, *pid);
                    } else {
                        log_.notice("removing the display {} that process {} left on; it has ended", m.name, *pid);
                    }
                }
                if (!live) {
                    abandoned.push_back(m);
                }
            }
            bool switchedOff = false;
            // Only CRTCs showing an abandoned mode are switched off, and before the deletions
            // below, because a mode in use cannot be taken off its output.
            for (const auto& c : screen->crtcs) {
                const bool ours = std::any_of(abandoned.begin(), abandoned.end(),
                                              [&](const RandRMode& m) { return m.id == c.mode; });
                if (c.mode == 0 || !ours) {
                    continue;
                }
                RandRCrtc off{c.id, 0, 0, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {}};
                if (setCrtc(*x_, screen->configTimestamp, off)) {
                    switchedOff = true;
                } else {
                    failures.push_back("the X server refused to switch off CRTC " + std::to_string(c.id));
                }
            }
            if (switchedOff) {
                shrinkToEnabled(*x_);
            }
        }
        // The grab has been released here, so each mode gets a fresh read. If that read fails, no
        // output is visited and destroying the mode is still tried.
        for (const auto& m : abandoned) {
            const auto screen = RandRScreen::read(*x_);
            for (const auto& o : screen ? screen->outputs : std::vector<RandROutput>{}) {
                if (std::find(o.modes.begin(), o.modes.end(), m.id) == o.modes.end()) {
                    continue;
                }
                // check() gives 0 on success. A failure is noted and the loop goes on, so one
                // stuck mode does not keep the others from being removed.
                if (const auto error = x_->check(xcb_randr_delete_output_mode_checked(x_->raw(), o.id, m.id))) {
                    failures.push_back("the mode " + m.name + " could not be taken off " + o.name + " (X error " +
                                       std::to_string(error) + ")");
                }
            }
            if (const auto error = x_->check(xcb_randr_destroy_mode_checked(x_->raw(), m.id))) {
                failures.push_back("the mode " + m.name + " could not be removed (X error " + std::to_string(error) +
                                   ")");
            }
        }
        if (failures.empty()) {
            return;
        }
        // The list starts empty in each round, so just what failed in the third is logged as an
        // error; earlier failures were tried again.
        if (round == rounds) {
            for (const auto& failure : failures) {
                log_.error("a display an earlier run of Velmor left on stays: {}", failure);
            }
            return;
        }
    }
}

}  // namespace velmor::hostdisplay
