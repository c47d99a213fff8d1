#pragma once

#include "settings/settings_schema.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QObject;
class QWidget;

namespace zorvell {

// The fields of options, by settings key.
using SettingFieldMap = QHash<QString, QWidget *>;

// How each kind of option meets its field: a check box, a spin box, a drop-down of labels, a
// line edit or a time edit. The panel and "更多设置…" share these, so both read and write alike.

// A new field for the row, ready to show (the dialog's fields).
QWidget *make_setting_field(const SettingRow &row, QWidget *parent);
// Gives a field the row's range, labels and tooltip where the window left them out.
void prepare_setting_field(QWidget *field, const SettingRow &row);
// Shows a value as setting_value gives it.
void show_setting(QWidget *field, const SettingRow &row, const Json &value);
// The field's value for the settings file; nothing while a spin box holds no number.
std::optional<Json> read_setting(const QWidget *field, const SettingRow &row);
// Calls changed at every change the user or the program makes. A spin box's Enter repeats its
// value without changing it; that is no change.
void watch_setting(QWidget *field, QObject *context, const std::function<void()> &changed);
// The widgets whose focus-out and Enter commit the field at once: all but a check box, with the
// line edit inside a spin box, drop-down or time edit.
QList<QWidget *> commit_targets(QWidget *field);
// A spin box's text as a whole number (fraction dropped toward zero); nothing for a text that
// is no number, such as the empty field while the user retypes it.
std::optional<qint64> spin_number(const QWidget *field);
// Each field whose row names an enabling option follows that option's check box.
void link_enabled_fields(std::span<const SettingRow> rows, const SettingFieldMap &fields);

} // namespace zorvell
