// Run control: start, stop, the run's own end, resume and close.
#include "app/zorvell_app.h"

#include <QPushButton>

bool ZorvellApp::_push_config_snapshot()
{
    return true;
}

bool ZorvellApp::_is_running() const
{
    return !start_btn->isEnabled() && stop_btn->isEnabled();
}

void ZorvellApp::_enqueue_task(const TaskPtr &) { }

void ZorvellApp::on_start(bool) { }

void ZorvellApp::_auto_finish_if_done() { }

void ZorvellApp::on_stop() { }

void ZorvellApp::_resume_unfinished_tasks() { }

void ZorvellApp::_on_close()
{
    closed_ = true;
}
