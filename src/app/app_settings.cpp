// The options panel, its persistence, and the output folder commands.
#include "app/zorvell_app.h"

#include <QCheckBox>

void ZorvellApp::_restore_state() { }

bool ZorvellApp::_save_state()
{
    return true;
}

void ZorvellApp::_setup_persistence_hooks() { }

void ZorvellApp::_on_persist_var_changed() { }

void ZorvellApp::_on_setting_widget_commit() { }

void ZorvellApp::_schedule_persist(bool) { }

void ZorvellApp::_persist_state_now() { }

bool ZorvellApp::_allow_duplicate_downloads() const
{
    return allow_duplicate_check->isChecked();
}

bool ZorvellApp::_set_output_dir(const QString &, bool, const std::optional<QString> &)
{
    return false;
}

void ZorvellApp::_on_drop_output_dir(const QString &) { }

void ZorvellApp::on_choose_output() { }

void ZorvellApp::on_restore_auto_output() { }

void ZorvellApp::on_open_output() { }

QStringList ZorvellApp::_parse_dnd_paths(const QString &)
{
    return {};
}
