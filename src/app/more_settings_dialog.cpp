/*
 * Builds a tabbed dialog of settings from a table of rows and keeps each field it makes under its
 * row's key. The constructor first works out which groups have rows placed in the dialog, then
 * walks the whole table once per group to fill that group's tab. When the window is shown, its
 * size is cut to what the screen has free.
 */
#include "app/more_settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

namespace zorvell {

namespace {

// The known groups in their order, then any other in the order its first row comes.
QStringList groups_in_order(std::span<const SettingRow> rows)
{
    // Rows placed elsewhere don't count, so a group without dialog rows gets no tab.
    QStringList used;
    for (const SettingRow &row : rows)
        if (row.place == SettingPlace::Dialog && !used.contains(row.group))
            used << row.group;
    QStringList ordered;
    for (const QString &group : setting_groups())
        if (used.contains(group))
            ordered << group;
    // With known groups A, B and rows that come as X, B, A, the loop above gives A, B and this one
    // adds X at the end.
    for (const QString &group : used)
        if (!ordered.contains(group))
            ordered << group;
    return ordered;
}

} // namespace

MoreSettingsDialog::MoreSettingsDialog(std::span<const SettingRow> rows, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("more_settings_dialog"));
    setWindowTitle(QStringLiteral("更多设置"));
    auto *layout = new QVBoxLayout(this);

    const QStringList groups = groups_in_order(rows);
    if (groups.isEmpty()) {
        layout->addWidget(new QLabel(QStringLiteral("暂无更多设置。"), this));
    } else {
        auto *tabs = new QTabWidget(this);
        tabs->setObjectName(QStringLiteral("more_settings_tabs"));
        for (const QString &group : groups) {
            // A tab that grows long scrolls instead of pushing the dialog off a small screen.
            auto *scroll = new QScrollArea(tabs);
            scroll->setWidgetResizable(true);
            scroll->setFrameShape(QFrame::NoFrame);
            auto *page = new QWidget(scroll);
            auto *form = new QFormLayout(page);
            // Fields keep the table's order within their tab.
            for (const SettingRow &row : rows) {
                if (row.place != SettingPlace::Dialog || row.group != group)
                    continue;
                QWidget *field = make_setting_field(row, page);
                fields_.insert(QString::fromLatin1(row.key), field);
                if (row.kind == SettingKind::Truth)
                    form->addRow(field); // the check box carries its label
                else
                    form->addRow(row.label, field);
            }
            scroll->setWidget(page);
            tabs->addTab(scroll, group);
        }
        layout->addWidget(tabs, 1);
    }

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *close = buttons->addButton(QStringLiteral("关闭"), QDialogButtonBox::AcceptRole);
    close->setObjectName(QStringLiteral("more_settings_close"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

void MoreSettingsDialog::showEvent(QShowEvent *event)
{
    // Never larger than the screen it opens on.
    if (const QScreen *screen = this->screen()) {
        // The window frame takes room too, so its size comes off the free area. With 1366 x 728
        // left, a dialog of 900 x 1000 becomes 900 x 728: boundedTo takes the smaller value of
        // each side, so nothing grows here.
        const QSize room
            = screen->availableGeometry().size() - (frameGeometry().size() - geometry().size());
        resize(size().boundedTo(room));
    }
    QDialog::showEvent(event);
}

} // namespace zorvell
