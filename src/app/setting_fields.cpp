/*
 * Gives each kind of setting its widget class and converts between the widget's state and the JSON
 * value in the settings. A new field is created, prepared with its range or labels, and only then
 * shown its fallback. Showing and reading cast by the row's kind without a check, so a field has
 * to be of the class that make_setting_field uses for that kind. Watching and preparing ask the
 * widget for its class instead.
 */
#include "app/setting_fields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimeEdit>

#include <cmath>
#include <limits>

namespace zorvell {

namespace {

// Row ranges are 64-bit while a spin box takes int: 5000000000 becomes 2147483647 instead of
// wrapping round.
int spin_bound(qint64 value)
{
    return int(std::clamp<qint64>(
        value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace

QWidget *make_setting_field(const SettingRow &row, QWidget *parent)
{
    QWidget *field = nullptr;
    switch (row.kind) {
    case SettingKind::Truth:
        field = new QCheckBox(row.label, parent);
        break;
    case SettingKind::Whole:
        field = new QSpinBox(parent);
        break;
    case SettingKind::Choice:
        field = new QComboBox(parent);
        break;
    case SettingKind::Text:
        field = new QLineEdit(parent);
        break;
    case SettingKind::TimeOfDay:
        field = new QTimeEdit(parent);
        static_cast<QTimeEdit *>(field)->setDisplayFormat(TIME_OF_DAY_FORMAT);
        break;
    }
    field->setObjectName(QString::fromLatin1(row.key));
    // Range and labels have to be in place before the fallback is shown: a new spin box would cut
    // a value to its default range of 0 to 99, and an empty drop-down has no label to select.
    prepare_setting_field(field, row);
    show_setting(field, row, row.fallback);
    return field;
}

void prepare_setting_field(QWidget *field, const SettingRow &row)
{
    // The range is set in every case, but a drop-down that already has entries keeps them, as does
    // a field with a tooltip of its own.
    if (auto *spin = qobject_cast<QSpinBox *>(field))
        spin->setRange(spin_bound(row.range.min), spin_bound(row.range.max));
    else if (auto *combo = qobject_cast<QComboBox *>(field); combo && combo->count() == 0)
        combo->addItems(choice_labels(row));
    if (!row.tooltip.isEmpty() && field->toolTip().isEmpty())
        field->setToolTip(row.tooltip);
}

void show_setting(QWidget *field, const SettingRow &row, const Json &value)
{
    switch (row.kind) {
    case SettingKind::Truth:
        static_cast<QCheckBox *>(field)->setChecked(value.get<bool>());
        break;
    case SettingKind::Whole:
        static_cast<QSpinBox *>(field)->setValue(spin_bound(value.get<qint64>()));
        break;
    case SettingKind::Choice:
        static_cast<QComboBox *>(field)->setCurrentText(choice_label(row, json_to_qstring(value)));
        break;
    case SettingKind::Text:
        static_cast<QLineEdit *>(field)->setText(json_to_qstring(value));
        break;
    case SettingKind::TimeOfDay:
        static_cast<QTimeEdit *>(field)->setTime(
            QTime::fromString(json_to_qstring(value), TIME_OF_DAY_FORMAT));
        break;
    }
}

// Works on the text because value() can still return the last number while the field is empty. A
// text of "12.7" gives 12 and "-3.9" gives -3.
std::optional<qint64> spin_number(const QWidget *field)
{
    bool ok = false;
    const double value = static_cast<const QSpinBox *>(field)->cleanText().trimmed().toDouble(&ok);
    // A qint64 ends near 9.22e18, and converting a double beyond that is undefined, so larger
    // numbers count as unreadable.
    if (!ok || !std::isfinite(value) || std::fabs(value) > 9.0e18)
        return std::nullopt;
    return qint64(std::trunc(value));
}

std::optional<Json> read_setting(const QWidget *field, const SettingRow &row)
{
    switch (row.kind) {
    case SettingKind::Truth:
        return static_cast<const QCheckBox *>(field)->isChecked();
    case SettingKind::Whole:
        // While the user is still typing, the text can hold a number outside the range, so it goes
        // through the row's clamp here.
        if (const std::optional<qint64> number = spin_number(field))
            return row.range.clamp(*number);
        return std::nullopt;
    case SettingKind::Choice:
        // The drop-down shows labels while the settings hold codes, so the label is translated
        // back.
        return qstring_to_json(
            choice_code(row, static_cast<const QComboBox *>(field)->currentText()));
    case SettingKind::Text:
        return qstring_to_json(static_cast<const QLineEdit *>(field)->text().trimmed());
    case SettingKind::TimeOfDay:
        return qstring_to_json(
            static_cast<const QTimeEdit *>(field)->time().toString(TIME_OF_DAY_FORMAT));
    }
    return std::nullopt;
}

void watch_setting(QWidget *field, QObject *context, const std::function<void()> &changed)
{
    if (auto *check = qobject_cast<QCheckBox *>(field)) {
        QObject::connect(check, &QCheckBox::toggled, context, changed);
    } else if (auto *spin = qobject_cast<QSpinBox *>(field)) {
        // last lives in the connection and starts with the value shown when the watch is set up.
        // From 3, the signals 5, 5, 3 call changed twice.
        QObject::connect(spin, &QSpinBox::valueChanged, context,
            [changed, last = spin->value()](int value) mutable {
                if (value == last)
                    return;
                last = value;
                changed();
            });
    } else if (auto *combo = qobject_cast<QComboBox *>(field)) {
        QObject::connect(combo, &QComboBox::currentIndexChanged, context, changed);
    } else if (auto *edit = qobject_cast<QLineEdit *>(field)) {
        QObject::connect(edit, &QLineEdit::textChanged, context, changed);
    } else if (auto *time = qobject_cast<QTimeEdit *>(field)) {
        QObject::connect(time, &QTimeEdit::timeChanged, context, changed);
    }
}

QList<QWidget *> commit_targets(QWidget *field)
{
    if (qobject_cast<QCheckBox *>(field))
        return {};
    QList<QWidget *> targets { field };
    // Focus and key events of a compound widget can arrive at its inner line edit, so both are
    // returned. A drop-down that is not editable has no such child.
    if (!qobject_cast<QLineEdit *>(field)) {
        if (auto *edit = field->findChild<QLineEdit *>())
            targets << edit;
    }
    return targets;
}

void link_enabled_fields(std::span<const SettingRow> rows, const SettingFieldMap &fields)
{
    for (const SettingRow &row : rows) {
        if (!row.enabled_by)
            continue;
        QWidget *field = fields.value(QString::fromLatin1(row.key));
        auto *switch_box
            = qobject_cast<QCheckBox *>(fields.value(QString::fromLatin1(row.enabled_by)));
        // A window may show only some of the options; a pair with either half absent is left
        // alone.
        if (!field || !switch_box)
            continue;
        // The signal tells only of later changes, so the present state is applied by hand first.
        field->setEnabled(switch_box->isChecked());
        QObject::connect(switch_box, &QCheckBox::toggled, field, &QWidget::setEnabled);
    }
}

} // namespace zorvell
