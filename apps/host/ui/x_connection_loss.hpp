#pragma once
// When the desktop's X server goes away (a log-out), Qt's Xlib connection ends the process with exit(1)
// from the GUI thread, through Xlib's I/O error handler. This hands that moment to the host's own stop path.

namespace velmor::hostui {

// Makes `stop` the Xlib I/O error handler of the running QApplication's connection. `stop` runs on the
// thread that met the error and ends the process itself; it is not called without an Xlib connection.
void stopOnLostXConnection(void (*stop)());

}  // namespace velmor::hostui
