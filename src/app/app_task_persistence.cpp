// The task list file: when a save request becomes a write, and the restore at start-up.
#include "app/zorvell_app.h"

void ZorvellApp::_save_tasks_state(bool, bool) { }

void ZorvellApp::_flush_tasks_state_now() { }

void ZorvellApp::_restore_tasks_from_disk() { }

void ZorvellApp::_drain_tree_render_queue() { }

void ZorvellApp::_finish_import_cycle() { }
