#pragma once

class QWidget;

// A termination request from the system (SIGTERM at logout, Ctrl+C in a terminal) closes the
// window the normal way, so unfinished tasks and settings are written before the program ends.
void close_window_on_quit_signals(QWidget *window);
