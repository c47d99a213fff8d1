#pragma once

#include "settings/json_value.h"
#include "settings/run_config.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace zorvell {

// The format version of both state files.
inline constexpr int STATE_VERSION = 2;

enum class SettingKind {
    Truth, // a check box
    Whole, // a spin box over the row's range
    Choice, // a drop-down of labels; the file keeps the code
    Text, // a line of text, kept trimmed
    TimeOfDay, // TIME_OF_DAY_FORMAT
};
inline const QString TIME_OF_DAY_FORMAT = QStringLiteral("HH:mm");

// Where the user sets an option.
enum class SettingPlace {
    File, // nowhere: its owner keeps it in the file (the format version, a chosen folder)
    Panel, // the main panel, whose field the window builds
    Dialog, // "更多设置…", whose field is built from the row
};

// The tabs of "更多设置…", in their order; a tab shows only when a row lives on it.
inline const QString GROUP_FORMAT = QStringLiteral("格式与画质");
inline const QString GROUP_SUBTITLES = QStringLiteral("字幕与弹幕");
inline const QString GROUP_SCHEDULE = QStringLiteral("计划与完成后");
QStringList setting_groups();

struct SettingChoice
{
    QString code;
    QString label;
    bool kept = true; // false: a start after it was chosen begins with the row's default
};

// Copies an option's value, as setting_value gives it, into the run configuration.
using RunField = void (*)(RunConfig &, const Json &);

// One option: its key in the settings file and everything the file, the fields and the run
// configuration need to know of it.
struct SettingRow
{
    const char *key;
    SettingKind kind;
    Json fallback; // the default, also for a stored value that cannot be used
    SettingPlace place = SettingPlace::Panel;
    QString label {};
    WholeRange range {}; // Whole
    QList<SettingChoice> choices {}; // Choice; the first is the one a broken value falls to
    QString group {}; // Dialog: its tab
    const char *enabled_by = nullptr; // the key of a Truth option that switches the field on
    bool kept = true; // false: every start begins with the default
    RunField run = nullptr; // where the run configuration holds it; null: not part of a run
    QString tooltip {};
};

// run_field<&RunConfig::retries>(): a row's RunField for that member.
template <auto Member> constexpr RunField run_field()
{
    return [](RunConfig &config, const Json &value) {
        auto &field = config.*Member;
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, bool>)
            field = value.get<bool>();
        else if constexpr (std::is_same_v<Field, QString>)
            field = json_to_qstring(value);
        else
            field = Field(value.get<qint64>());
    };
}

// Every option of the program, in the order of the settings file: the fifteen first options,
// then each later one where it was added. A new option is a new row at the end.
std::span<const SettingRow> settings_schema();
// The row of a key of the table; null for any other key.
const SettingRow *setting_row(std::string_view key);
const SettingRow *setting_row(std::span<const SettingRow> rows, std::string_view key);

// The settings file of a fresh start: every row's key with its default, in table order.
Json default_settings(std::span<const SettingRow> rows);
// A stored value as the row allows it: a Truth from a truth value or a number, a Whole from
// anything that reads as a whole number (brought into its range), a Choice among its codes, a
// Text from a text, a TimeOfDay from a valid "HH:mm". Anything else gives the default.
Json setting_value(const SettingRow &row, const Json &stored);
// The value of a key in a settings map, read through its row.
Json setting_value(const Json &settings, std::string_view key);

// Whether a stored value is taken at the next start: a row that is kept, and of a Choice row
// only the choices that are kept.
bool setting_kept(const SettingRow &row, const Json &stored);

// A Choice row's label for a code (the first label for an unknown code) and back.
QString choice_label(const SettingRow &row, const QString &code);
QString choice_code(const SettingRow &row, const QString &label);
QStringList choice_labels(const SettingRow &row);

// The run configuration of a settings map: every row that a run reads, each through its row.
// The proxy comes with its password from the keychain, so the caller adds it.
RunConfig run_config_from(const Json &settings);

} // namespace zorvell
