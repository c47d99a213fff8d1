// Paste, clipboard watch, selection, removal, clearing, export and opening a task's page.
#include "app/zorvell_app.h"
#include "tasks/app_constants.h"

#include <QTimer>

void ZorvellApp::on_paste_clipboard() { }

void ZorvellApp::_clipboard_watch_tick()
{
    clipboard_timer->start(CLIPBOARD_WATCH_MS);
}

void ZorvellApp::on_select_all() { }

void ZorvellApp::on_remove_selected() { }

void ZorvellApp::on_clear_list() { }

void ZorvellApp::on_export_bad() { }

void ZorvellApp::on_open_selected_url() { }
