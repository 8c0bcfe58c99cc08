#include "apps/host/ui/x_connection_loss.hpp"

#include <QGuiApplication>
#include <atomic>

// Xlib last: its macros (None, Bool, Status) would clash with Qt's names.
#include <X11/Xlib.h>

namespace velmor::hostui {
namespace {

std::atomic<void (*)()> onLoss{nullptr};

int lostConnection(Display*) {
    if (auto stop = onLoss.load()) stop();
    return 0;  // Xlib's exit handler follows only when the stop path did not end the process
}

}  // namespace

void stopOnLostXConnection(void (*stop)()) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display()) return;
    onLoss = stop;
    XSetIOErrorHandler(lostConnection);
}

}  // namespace velmor::hostui
