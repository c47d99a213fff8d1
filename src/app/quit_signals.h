#pragma once

class QApplication;

namespace zorvell {

// A termination request from the system (SIGTERM at logout, Ctrl+C in a terminal) closes every
// window the normal way, so unfinished tasks and settings are written before the program ends.
// Installed before the main window is built: a request that comes while it is being built is
// kept until the event loop runs.
void close_windows_on_quit_signals(QApplication &app);

} // namespace zorvell
