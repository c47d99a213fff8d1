// Task updates from the workers: poll, merge, flush and apply.
#include "app/zorvell_app.h"
#include "tasks/app_constants.h"

#include <QTimer>

void ZorvellApp::_poll_ui_queue()
{
    poll_timer->start(UI_QUEUE_POLL_MS);
}

void ZorvellApp::_merge_task_update(qint64, const TaskPatch &) { }

void ZorvellApp::_schedule_task_flush() { }

void ZorvellApp::_flush_pending_task_updates() { }

bool ZorvellApp::_update_task_row(qint64, const TaskPatch &, bool, bool)
{
    return false;
}
