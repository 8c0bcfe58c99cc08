/*
 * Turns values of the host model into the text shown for them: the countdown of a pairing offer,
 * the status line, device counts and routes, and what the desktop must give for screen capture and
 * input. The functions keep no state, so they can be called in any order and the same input gives
 * the same words. The setup steps take their permission wording and countdown from here, so a
 * change shows there too.
 */
#include "apps/host/ui/popover_words.hpp"

#include <cmath>

namespace velmor::hostui {

namespace PairingWords {

// For 61.2 seconds left, ceil gives 62, which splits into 1 minute and 2 seconds: "Expires in
// 1:02". Rounding up keeps 0:00 for an offer that has run out; 0.3 seconds still reads 0:01.
QString remaining(std::chrono::system_clock::time_point expiresAt,
                  std::chrono::system_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(expiresAt - now).count();
    long long whole = static_cast<long long>(std::ceil(seconds));
    // After the expiry the difference turns negative, and the division and remainder would put
    // minus signs in the text.
    if (whole < 1) whole = 0;
    return QStringLiteral("Expires in %1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace PairingWords

namespace MainWords {

using hostapp::Phase;

// Both parts are needed: the phase can be ready while capture is refused, the case statusText
// words as "Cannot capture the screen".
bool isReady(const hostapp::HostModelState& state) {
    return state.phase == Phase::ready && state.canCaptureScreen;
}

QString statusText(const hostapp::HostModelState& state) {
    switch (state.phase) {
        case Phase::starting:
            return QStringLiteral("Starting");
        case Phase::ready: {
            // Comes before the device count, so a lost capture is reported even while devices are
            // connected.
            if (!state.canCaptureScreen) return QStringLiteral("Cannot capture the screen");
            const auto n = state.connected.size();
            if (n == 0) return QStringLiteral("Ready");
            if (n == 1) return QStringLiteral("Ready \u00B7 1 device connected");
            return QStringLiteral("Ready \u00B7 %1 devices connected").arg(n);
        }
        case Phase::alreadyRunning:
            return QStringLiteral("Velmor is already open");
        case Phase::failed:
            return QStringLiteral("Could not start");
    }
    // Reached when the phase holds none of the values above; without a default label a compiler
    // can warn about an unhandled phase.
    return QStringLiteral("Starting");
}

// Counts by walking the paired devices, so a mark whose device is no longer paired adds nothing.
// Marks are looked up by the text form of the device's id.
QString pairedCountText(const hostapp::HostModelState& state) {
    const auto n = state.paired.size();
    std::size_t k = 0;
    for (const auto& device : state.paired) {
        if (state.newDevices.count(device.id.description())) ++k;
    }
    if (k > 0) return QStringLiteral("%1 \u00B7 %2 new").arg(n).arg(k);
    return QString::number(n);
}

QString addressText(const QString& address, std::optional<std::uint16_t> port) {
    if (!port) return address;
    // A colon is taken as the sign of IPv6. Without brackets the port would read as one more group
    // of the address.
    if (address.contains(QLatin1Char(':'))) return QStringLiteral("[%1]:%2").arg(address).arg(*port);
    return QStringLiteral("%1:%2").arg(address).arg(*port);
}

QString deviceName(const std::string& name) {
    if (name.empty()) return QStringLiteral("Paired device");
    return QString::fromStdString(name);
}

QString routeText(const hostapp::ConnectedInfo& device) {
    switch (device.route) {
        case hostapp::ConnectionRoute::away:
            return QStringLiteral("Connected from away");
        case hostapp::ConnectionRoute::tailscale:
            return QStringLiteral("Connected over Tailscale");
        // A local route does not settle the wording: the separate flag can still say that the
        // connection runs over Tailscale.
        case hostapp::ConnectionRoute::local:
            break;
    }
    return device.isOverTailscale ? QStringLiteral("Connected over Tailscale")
                                  : QStringLiteral("Connected on this network");
}

QString displayLayoutText(hostsystem::DisplayLayoutChoice layout) {
    return layout == hostsystem::DisplayLayoutChoice::mirrored ? QStringLiteral("Mirrored")
                                                               : QStringLiteral("Separate");
}

// Either address is enough to pair. Before the host is ready there is no text here either, since
// statusText tells about that phase.
std::optional<QString> pairingBlockedText(const hostapp::HostModelState& state) {
    if (state.phase != Phase::ready || state.localAddress || state.tailscaleAddress) return std::nullopt;
    return QStringLiteral(
        "No network address, so a device cannot reach this computer to pair. Connect to a "
        "network.");
}

QString keepReachableCaption(bool cannotKeepAwake) {
    if (cannotKeepAwake)
        return QStringLiteral(
            "Velmor cannot keep this computer awake here: the system's power service did not answer. It may "
            "sleep as usual.");
    return QStringLiteral("Prevents sleep. The display can still turn off.");
}

}  // namespace MainWords

namespace DesktopWords {

using hostapp::DesktopKind;
using hostapp::HostPermission;

// A need other than screen recording gets the pointer and keyboard words; reason, paragraphs and
// presentLine split the same way, so a new permission touches all four.
QString title(HostPermission need) {
    return need == HostPermission::screenRecording ? QStringLiteral("Screen capture")
                                                   : QStringLiteral("Pointer and keyboard");
}

QString reason(HostPermission need, DesktopKind desktop) {
    const bool screen = need == HostPermission::screenRecording;
    if (desktop == DesktopKind::gnome) {
        return screen ? QStringLiteral("Lets your phone or tablet see this computer's screen. Needs GNOME's "
                                       "screen-cast interface on the session bus.")
                      : QStringLiteral("Lets your phone or tablet move the pointer and type. Needs GNOME's "
                                       "remote-desktop interface on the session bus.");
    }
    return screen ? QStringLiteral("Lets your phone or tablet see this computer's screen. Needs an X display "
                                   "this user may open, with its MIT-SHM extension.")
                  : QStringLiteral("Lets your phone or tablet move the pointer and type. Needs the X display's "
                                   "XTEST extension.");
}

// The first string says what the need is for and what it rests on, the second what the owner can
// do. StepText gives each its own label.
QStringList paragraphs(HostPermission need, DesktopKind desktop) {
    const bool screen = need == HostPermission::screenRecording;
    const QString what = screen ? QStringLiteral("Velmor shows this computer's screen on your paired phone or tablet.")
                                : QStringLiteral("Velmor moves the pointer and types on this computer for your "
                                                 "paired phone or tablet.");
    if (desktop == DesktopKind::gnome) {
        return {what + (screen ? QStringLiteral(" GNOME's screen-cast interface does that for it.")
                               : QStringLiteral(" GNOME's remote-desktop interface does that for it.")),
                QStringLiteral("This session does not offer it on the session bus. Log in to GNOME on Wayland "
                               "(or to an X11 session), start Velmor there, then choose Check Again.")};
    }
    if (screen) {
        return {what + QStringLiteral(" For that it needs an X display this user may open, with its MIT-SHM "
                                      "extension."),
                QStringLiteral("Velmor cannot use this display. Start Velmor in your own X11 session, or let "
                               "your user open the display (xhost +si:localuser:yourname), then choose Check "
                               "Again.")};
    }
    return {what + QStringLiteral(" For that the X display needs its XTEST extension."),
            QStringLiteral("This display does not offer XTEST. Use an X server that has it, then choose Check "
                           "Again. Without it your device can watch this computer but not control it.")};
}

QString presentLine(HostPermission need) {
    return need == HostPermission::screenRecording
               ? QStringLiteral("This desktop gives Velmor what it needs: it can show this computer's screen.")
               : QStringLiteral("This desktop gives Velmor what it needs: it can move the pointer and type.");
}

}  // namespace DesktopWords

}  // namespace velmor::hostui
