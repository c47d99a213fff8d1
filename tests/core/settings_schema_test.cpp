// The settings table: each option's default, how a stored value is read through its row, and
// the run configuration it yields.
#include "settings/settings_schema.h"

#include "qstring_printer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zorvell {

TEST(SettingsSchema, EveryRowIsWhole)
{
    std::set<std::string> keys;
    for (const SettingRow &row : settings_schema()) {
        SCOPED_TRACE(row.key);
        EXPECT_TRUE(keys.insert(row.key).second) << "a key twice";
        // A default reads back as itself: it has its row's type, range and codes.
        EXPECT_EQ(setting_value(row, row.fallback), row.fallback);
        if (row.place != SettingPlace::File) {
            EXPECT_FALSE(row.label.isEmpty());
        }
        if (row.place == SettingPlace::Dialog) {
            EXPECT_FALSE(row.group.isEmpty());
        }
        if (row.kind == SettingKind::Choice) {
            EXPECT_FALSE(row.choices.isEmpty());
        }
        if (row.enabled_by) {
            const SettingRow *by = setting_row(row.enabled_by);
            ASSERT_NE(by, nullptr);
            EXPECT_EQ(by->kind, SettingKind::Truth);
        }
    }
    EXPECT_EQ(default_settings(settings_schema()).size(), settings_schema().size());
}

// A stored value of the wrong type, an unknown code or a time that is none gives the default; a
// number outside the range is brought into it, where 0 means "not set" it is the default.
TEST(SettingsSchema, StoredValuesAreReadThroughTheirRow)
{
    const SettingRow truth { .key = "t", .kind = SettingKind::Truth, .fallback = true };
    const SettingRow whole {
        .key = "w", .kind = SettingKind::Whole, .fallback = 10, .range = { 10, 1, 600, true }
    };
    const SettingRow choice { .key = "c",
        .kind = SettingKind::Choice,
        .fallback = "a",
        .choices = { { QStringLiteral("a"), QStringLiteral("甲") },
            { QStringLiteral("b"), QStringLiteral("乙") } } };
    const SettingRow text { .key = "x", .kind = SettingKind::Text, .fallback = "" };
    const SettingRow time { .key = "h", .kind = SettingKind::TimeOfDay, .fallback = "02:00" };
    struct Case
    {
        const SettingRow &row;
        Json stored;
        Json read;
    };
    const Case cases[] = {
        { truth, false, false },
        { truth, 0, false },
        { truth, 2, true },
        { truth, "no", true },
        { truth, nullptr, true },
        { truth, Json::array(), true },
        { whole, 45, 45 },
        { whole, "45", 45 },
        { whole, 45.9, 45 },
        { whole, 9999, 600 },
        { whole, -3, 1 },
        { whole, 0, 10 },
        { whole, "many", 10 },
        { whole, Json::object(), 10 },
        { whole, nullptr, 10 },
        { choice, "b", "b" },
        { choice, "z", "a" },
        { choice, "乙", "a" },
        { choice, Json::array({ "b" }), "a" },
        { text, "D:\\视频", "D:\\视频" },
        { text, 5, "" },
        { time, "23:59", "23:59" },
        { time, "24:00", "02:00" },
        { time, "7:5", "02:00" },
        { time, 700, "02:00" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.row.key) + " " + c.stored.dump());
        EXPECT_EQ(setting_value(c.row, c.stored), c.read);
    }
}

TEST(SettingsSchema, ChoicesAreShownByLabel)
{
    const SettingRow &quality = *setting_row("quality");
    EXPECT_EQ(choice_labels(quality),
        QStringList(
            { QStringLiteral("自动最佳"), QStringLiteral("最高 8K"), QStringLiteral("最高 4K"),
                QStringLiteral("最高 1080P"), QStringLiteral("最高 720P") }));
    EXPECT_EQ(choice_label(quality, QStringLiteral("4k")), QStringLiteral("最高 4K"));
    EXPECT_EQ(choice_label(quality, QStringLiteral("16k")), QStringLiteral("自动最佳"));
    EXPECT_EQ(choice_code(quality, QStringLiteral("最高 720P")), QStringLiteral("720p"));
    EXPECT_EQ(choice_code(quality, QStringLiteral("?")), QUALITY_BEST);
    EXPECT_EQ(setting_row("no_such_option"), nullptr);
}

// The typed configuration and the table agree on every default, and a settings map gives the
// run each value as its row reads it.
TEST(SettingsSchema, RunConfigComesFromTheSettings)
{
    EXPECT_EQ(run_config_from(default_settings(settings_schema())), RunConfig());
    EXPECT_EQ(run_config_from(Json::object()), RunConfig());

    const Json stored = {
        { "output_dir", "/v" },
        { "mode", "audio_mp3" },
        { "quality", "8k" },
        { "retries", "7" },
        { "speed_limit_kbps", 99'000'000 },
        { "allow_playlist", 1 },
        { "enable_duration_limit", true },
        { "max_duration_minutes", 0 },
        { "site_concurrency", 3 },
        { "cooldown_seconds", 1 },
        { "site_interval_seconds", Json::array() },
        { "skip_downloaded", true },
        { "proxy", "http://u:p@h:1" },
        { "cookies_source", "firefox" },
        { "cookies_file", "/c.txt" },
    };
    const RunConfig expected {
        .output_dir = QStringLiteral("/v"),
        .mode = MODE_AUDIO_MP3,
        .quality = QStringLiteral("8k"),
        .retries = 7,
        .speed_limit_kbps = SPEED_LIMIT_KBPS.max,
        .allow_playlist = true,
        .enable_duration_limit = true,
        .max_duration_minutes = MAX_DURATION_MINUTES.fallback,
        .site_concurrency = 3,
        .cooldown_seconds = COOLDOWN_SECONDS.min,
        .site_interval_seconds = SITE_INTERVAL_SECONDS.fallback,
        .skip_downloaded = true,
        .proxy = {}, // with its password from the keychain: the panel's network part adds it
        .cookies_source = QStringLiteral("firefox"),
        .cookies_file = QStringLiteral("/c.txt"),
    };
    EXPECT_EQ(run_config_from(stored), expected);
}

} // namespace zorvell
