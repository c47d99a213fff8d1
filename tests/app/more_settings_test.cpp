// "更多设置…": the dialog built from rows of the settings table, its fields of every kind, and
// the settings table read back from a file the panel wrote.
#include "window_fixture.h"

#include "app/more_settings_dialog.h"
#include "state_files.h"
#include "tasks/state_store.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QToolButton>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Rows of every kind, over two known groups and one of their own, with one that a check box of
// another tab switches on and one that belongs to the panel.
const std::vector<SettingRow> &dialog_rows()
{
    static const std::vector<SettingRow> rows {
        { .key = "compat",
            .kind = SettingKind::Truth,
            .fallback = true,
            .place = SettingPlace::Dialog,
            .label = u"兼容格式"_s,
            .group = GROUP_FORMAT },
        { .key = "fragments",
            .kind = SettingKind::Whole,
            .fallback = 4,
            .place = SettingPlace::Dialog,
            .label = u"分片并发"_s,
            .range = { 4, 1, 16 },
            .group = GROUP_FORMAT,
            .tooltip = u"同时下载的分片数"_s },
        { .key = "start_at",
            .kind = SettingKind::TimeOfDay,
            .fallback = "02:30",
            .place = SettingPlace::Dialog,
            .label = u"开始时间"_s,
            .group = GROUP_SCHEDULE,
            .enabled_by = "compat" },
        { .key = "after_run",
            .kind = SettingKind::Choice,
            .fallback = "none",
            .place = SettingPlace::Dialog,
            .label = u"完成后"_s,
            .choices = { { u"none"_s, u"不操作"_s }, { u"sleep"_s, u"睡眠"_s } },
            .group = GROUP_SCHEDULE },
        { .key = "note",
            .kind = SettingKind::Text,
            .fallback = "abc",
            .place = SettingPlace::Dialog,
            .label = u"备注"_s,
            .group = u"其他"_s },
        { .key = "on_panel",
            .kind = SettingKind::Truth,
            .fallback = false,
            .label = u"面板上的"_s },
    };
    return rows;
}

QStringList tab_titles(const MoreSettingsDialog &dialog)
{
    QStringList titles;
    if (auto *tabs = dialog.findChild<QTabWidget *>())
        for (int i = 0; i < tabs->count(); ++i)
            titles << tabs->tabText(i);
    return titles;
}

class MoreSettingsTest : public WindowTest
{
};

} // namespace

TEST_F(MoreSettingsTest, BuildsAFieldOfItsKindForEachRowOnItsTab)
{
    MoreSettingsDialog dialog(dialog_rows());
    EXPECT_EQ(tab_titles(dialog), QStringList({ GROUP_FORMAT, GROUP_SCHEDULE, u"其他"_s }));
    const SettingFieldMap &fields = dialog.fields();
    EXPECT_EQ(fields.size(), 5) << "the panel's row stays on the panel";

    auto *compat = qobject_cast<QCheckBox *>(fields.value(u"compat"_s));
    ASSERT_NE(compat, nullptr);
    EXPECT_EQ(compat->text(), u"兼容格式"_s);
    EXPECT_TRUE(compat->isChecked());

    auto *fragments = qobject_cast<QSpinBox *>(fields.value(u"fragments"_s));
    ASSERT_NE(fragments, nullptr);
    EXPECT_EQ(fragments->minimum(), 1);
    EXPECT_EQ(fragments->maximum(), 16);
    EXPECT_EQ(fragments->value(), 4);
    EXPECT_EQ(fragments->toolTip(), u"同时下载的分片数"_s);

    auto *start_at = qobject_cast<QTimeEdit *>(fields.value(u"start_at"_s));
    ASSERT_NE(start_at, nullptr);
    EXPECT_EQ(start_at->time(), QTime(2, 30));

    auto *after_run = qobject_cast<QComboBox *>(fields.value(u"after_run"_s));
    ASSERT_NE(after_run, nullptr);
    QStringList items;
    for (int i = 0; i < after_run->count(); ++i)
        items << after_run->itemText(i);
    EXPECT_EQ(items, QStringList({ u"不操作"_s, u"睡眠"_s }));

    auto *note = qobject_cast<QLineEdit *>(fields.value(u"note"_s));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), u"abc"_s);

    // Each field but a check box stands beside its row's label.
    for (const char *key : { "fragments", "start_at", "after_run", "note" }) {
        SCOPED_TRACE(key);
        QWidget *field = fields.value(QString::fromLatin1(key));
        auto *form = qobject_cast<QFormLayout *>(field->parentWidget()->layout());
        ASSERT_NE(form, nullptr);
        auto *label = qobject_cast<QLabel *>(form->labelForField(field));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), setting_row(dialog_rows(), key)->label);
    }
}

// What a field shows is what is read back, in the form the settings file keeps.
TEST_F(MoreSettingsTest, FieldsShowAndReadTheirValues)
{
    MoreSettingsDialog dialog(dialog_rows());
    struct Case
    {
        const char *key;
        Json shown;
        Json read;
    };
    const Case cases[] = {
        { "compat", false, false },
        { "compat", true, true },
        { "fragments", 16, 16 },
        { "fragments", 1, 1 },
        { "start_at", "23:05", "23:05" },
        { "start_at", "00:00", "00:00" },
        { "after_run", "sleep", "sleep" },
        { "after_run", "none", "none" },
        { "note", "  spaced  ", "spaced" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.shown.dump());
        const SettingRow &row = *setting_row(dialog_rows(), c.key);
        QWidget *field = dialog.fields().value(QString::fromLatin1(c.key));
        show_setting(field, row, c.shown);
        EXPECT_EQ(read_setting(field, row), std::optional<Json>(c.read));
    }
    // A spin box whose text is no number reads as nothing, and stops a save.
    auto *fragments = static_cast<QSpinBox *>(dialog.fields().value(u"fragments"_s));
    fragments->findChild<QLineEdit *>()->setText(QString());
    EXPECT_EQ(read_setting(fragments, *setting_row(dialog_rows(), "fragments")), std::nullopt);
}

TEST_F(MoreSettingsTest, AFieldFollowsTheCheckBoxThatEnablesIt)
{
    MoreSettingsDialog dialog(dialog_rows());
    auto *compat = static_cast<QCheckBox *>(dialog.fields().value(u"compat"_s));
    QWidget *start_at = dialog.fields().value(u"start_at"_s);
    compat->setChecked(false);
    link_enabled_fields(dialog_rows(), dialog.fields());
    EXPECT_FALSE(start_at->isEnabled());
    compat->setChecked(true);
    EXPECT_TRUE(start_at->isEnabled());
    compat->setChecked(false);
    EXPECT_FALSE(start_at->isEnabled());
}

// A tab with many options scrolls, so the dialog still fits a 1366×768 screen.
TEST_F(MoreSettingsTest, ManyOptionsStillFitASmallScreen)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 60; ++i)
        keys.push_back("option_" + std::to_string(i));
    std::vector<SettingRow> rows;
    for (const std::string &key : keys)
        rows.push_back({ .key = key.c_str(),
            .kind = SettingKind::Whole,
            .fallback = 0,
            .place = SettingPlace::Dialog,
            .label = u"一个相当长的选项名称"_s,
            .range = { 0, 0, 1'000'000 },
            .group = GROUP_SUBTITLES });
    MoreSettingsDialog dialog(rows);
    ASSERT_EQ(dialog.fields().size(), 60);
    const QSize hint = dialog.sizeHint();
    EXPECT_LE(hint.width(), 1366);
    EXPECT_LE(hint.height(), 768 - 80) << "room for a title bar and a task bar";
}

// The button opens the program's dialog; a table with no option for the dialog says so.
TEST_F(MoreSettingsTest, TheButtonOpensTheDialog)
{
    open_window();
    auto *button = named<QToolButton>(*app, "more_settings_btn");
    EXPECT_EQ(button->text(), u"更多设置…"_s);
    button->click();
    auto *dialog = app->findChild<MoreSettingsDialog *>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), u"更多设置"_s);
    EXPECT_TRUE(tab_titles(*dialog).contains(GROUP_SCHEDULE));
    dialog->close();

    const MoreSettingsDialog empty(std::span<const SettingRow> {});
    QStringList labels;
    for (const QLabel *label : empty.findChildren<QLabel *>())
        labels << label->text();
    EXPECT_TRUE(labels.contains(u"暂无更多设置。"_s)) << labels.join(u'|').toStdString();
}

// Every option of the table, written by the panel and read back: the defaults of a fresh start,
// values the user set, and stored values that cannot be used (of another type, an unknown code,
// out of range), each read through its row.
TEST_F(MoreSettingsTest, EveryOptionReadsBackFromTheFileThePanelWrote)
{
    const QString file = QDir(state_dir()).filePath(u"zorvell_state.json"_s);
    // Options with rules of their own, tested with the panel and the network settings.
    auto own_rules = [](const SettingRow &row) {
        return row.place == SettingPlace::File || row.key == std::string_view("output_dir")
            || row.key == std::string_view("proxy");
    };
    auto write_and_read = [&](const Json &stored) {
        QFile::remove(file);
        if (!stored.empty()) {
            StateManager store(file);
            for (const auto &[key, value] : stored.items())
                store.state[key] = value;
            EXPECT_TRUE(store.save());
        }
        open_window();
        EXPECT_TRUE(app->_save_state());
        app.reset();
        return read_json(file);
    };

    // A fresh start writes every default.
    const Json fresh = write_and_read(Json::object());
    ASSERT_EQ(fresh.size(), settings_schema().size());
    for (const SettingRow &row : settings_schema()) {
        SCOPED_TRACE(row.key);
        if (row.key != std::string_view("output_dir")) {
            EXPECT_EQ(fresh[row.key], row.fallback);
        }
    }

    // Values the user can set: the far end of each range, the last choice, a text, the other
    // truth value. An option that is not kept comes back as its default.
    Json chosen = Json::object();
    for (const SettingRow &row : settings_schema()) {
        if (own_rules(row))
            continue;
        switch (row.kind) {
        case SettingKind::Truth:
            chosen[row.key] = !row.fallback.get<bool>();
            break;
        case SettingKind::Whole:
            chosen[row.key]
                = row.fallback.get<qint64>() == row.range.max ? row.range.min : row.range.max;
            break;
        case SettingKind::Choice:
            chosen[row.key] = qstring_to_json(row.choices.constLast().code);
            break;
        case SettingKind::Text:
            chosen[row.key] = "/chosen";
            break;
        case SettingKind::TimeOfDay:
            chosen[row.key] = "23:59";
            break;
        }
    }
    const Json kept = write_and_read(chosen);
    for (const SettingRow &row : settings_schema()) {
        if (own_rules(row))
            continue;
        SCOPED_TRACE(row.key);
        EXPECT_EQ(
            kept[row.key], setting_kept(row, chosen[row.key]) ? chosen[row.key] : row.fallback);
    }

    // Values that cannot be used.
    struct Case
    {
        const char *name;
        std::function<std::optional<Json>(const SettingRow &)> stored; // nothing: leave out
        std::function<Json(const SettingRow &)> read;
    };
    const Case cases[] = {
        { "another type", [](const SettingRow &) { return Json::array({ 1 }); },
            [](const SettingRow &row) { return row.fallback; } },
        { "unknown code",
            [](const SettingRow &row) {
                return row.kind == SettingKind::Choice ? std::optional<Json>("no-such-code")
                                                       : std::nullopt;
            },
            [](const SettingRow &row) { return row.fallback; } },
        { "above the range",
            [](const SettingRow &row) {
                return row.kind == SettingKind::Whole ? std::optional<Json>(row.range.max + 1)
                                                      : std::nullopt;
            },
            [](const SettingRow &row) { return Json(row.range.max); } },
        { "below the range",
            [](const SettingRow &row) {
                return row.kind == SettingKind::Whole ? std::optional<Json>(row.range.min - 1)
                                                      : std::nullopt;
            },
            [](const SettingRow &row) { return Json(row.range.clamp(row.range.min - 1)); } },
        { "no time of day",
            [](const SettingRow &row) {
                return row.kind == SettingKind::TimeOfDay ? std::optional<Json>("25:61")
                                                          : std::nullopt;
            },
            [](const SettingRow &row) { return row.fallback; } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json stored = Json::object();
        for (const SettingRow &row : settings_schema())
            if (!own_rules(row))
                if (std::optional<Json> value = c.stored(row))
                    stored[row.key] = *value;
        const Json read = write_and_read(stored);
        for (const SettingRow &row : settings_schema()) {
            if (!stored.contains(row.key))
                continue;
            SCOPED_TRACE(row.key);
            EXPECT_EQ(read[row.key], c.read(row));
        }
    }
}

} // namespace zorvell
