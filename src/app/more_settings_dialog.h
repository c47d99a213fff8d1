#pragma once

#include "app/setting_fields.h"

#include <QDialog>

namespace zorvell {

// "更多设置…": the options that the panel has no room for, a tab per group, each field built from
// its row. The dialog only holds the fields; the settings panel reads, writes and saves them
// with the panel's own, so a change here is saved as one there.
class MoreSettingsDialog : public QDialog
{
    Q_OBJECT
public:
    // rows: the table to take the dialog's options from (the rows placed in the dialog).
    explicit MoreSettingsDialog(
        std::span<const SettingRow> rows = settings_schema(), QWidget *parent = nullptr);

    const SettingFieldMap &fields() const { return fields_; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    SettingFieldMap fields_;
};

} // namespace zorvell
