#pragma once
// The popover's wording rules: pure functions of the model's values, shared by the screens and the
// setup guide.

#include <chrono>
#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>

#include "apps/host/app/host_model_state.hpp"

namespace velmor::hostui {

namespace PairingWords {
// "Expires in m:ss": the time left rounded up to whole seconds, never below zero.
QString remaining(std::chrono::system_clock::time_point expiresAt, std::chrono::system_clock::time_point now);
}  // namespace PairingWords

namespace MainWords {
// Whether the host serves and may capture the screen: the status dot is on.
bool isReady(const hostapp::HostModelState& state);
QString statusText(const hostapp::HostModelState& state);
// The number of paired devices, with how many of them are new: "3 · 1 new".
QString pairedCountText(const hostapp::HostModelState& state);
// An address with its port; an IPv6 address is bracketed before its port.
QString addressText(const QString& address, std::optional<std::uint16_t> port);
QString deviceName(const std::string& name);
QString routeText(const hostapp::ConnectedInfo& device);
QString displayLayoutText(hostsystem::DisplayLayoutChoice layout);
// Why "Pair a device" cannot make a link although the host is ready; none when it can.
std::optional<QString> pairingBlockedText(const hostapp::HostModelState& state);
// The caption of "Keep this computer reachable": what it does, or that this computer cannot be kept awake.
QString keepReachableCaption(bool cannotKeepAwake);
}  // namespace MainWords

// What the host needs of the desktop it runs on, in that desktop's words: on X11 an X display this user may
// open (MIT-SHM to capture, XTEST to post input), on GNOME the session's screen-cast and remote-desktop
// interfaces. Nobody grants these: the desktop gives them or not.
namespace DesktopWords {
// "Screen capture", "Pointer and keyboard".
QString title(hostapp::HostPermission need);
// What it is for and what this desktop must give, in a sentence or two (the main screen).
QString reason(hostapp::HostPermission need, hostapp::DesktopKind desktop);
// The guide's step while it is missing: what it is for, then what the owner can do.
QStringList paragraphs(hostapp::HostPermission need, hostapp::DesktopKind desktop);
// The guide's step once the desktop gives it.
QString presentLine(hostapp::HostPermission need);
// The mark beside a need the desktop gives, and the button that looks again for one it does not.
inline const QString present = QStringLiteral("Available");
inline const QString missing = QStringLiteral("Not available yet");
inline const QString checkAgain = QStringLiteral("Check Again");
}  // namespace DesktopWords

}  // namespace velmor::hostui
