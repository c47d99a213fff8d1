/*
 * Holds the table of options and reads stored settings through it. The defaults and the run
 * configuration both come from walking the same rows, so a row is the one place where an option's
 * key, default and limits are set. Stored values pass through setting_value, which returns either
 * a value that fits the row's kind or the row's fallback. run_config_from depends on that, because
 * the setters made by run_field call get without testing the type first.
 */
#include "settings/settings_schema.h"

#include <QTime>

#include <vector>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Builds the rows by value. A row's fallback is returned by setting_value without a further check,
// so it must itself fit the row's kind, range or choices.
std::vector<SettingRow> make_schema()
{
    using enum SettingKind;
    const SettingPlace FILE_ONLY = SettingPlace::File;
    // Designated initializers must follow the order in which SettingRow declares its members: kept
    // goes before run, and tooltip comes last. A row without run, such as concurrency or proxy, is
    // not copied into RunConfig. An enabled_by text must match another row's key, as start_at
    // names start_at_armed.
    return {
        // The versions there have been.
        { .key = "state_version",
            .kind = Whole,
            .fallback = STATE_VERSION,
            .place = FILE_ONLY,
            .range = { STATE_VERSION, 1, STATE_VERSION } },
        { .key = "output_dir",
            .kind = Text,
            .fallback = "",
            .label = u"保存位置"_s,
            .run = run_field<&RunConfig::output_dir>() },
        // Whether the user chose the folder; the automatic one is looked up again at each start.
        { .key = "user_set_output", .kind = Truth, .fallback = false, .place = FILE_ONLY },
        { .key = "mode",
            .kind = Choice,
            .fallback = MODE_VIDEO.toStdString(),
            .label = u"下载模式"_s,
            .choices
            = { { MODE_VIDEO, u"下载视频"_s }, { MODE_AUDIO_MP3, u"仅提取音频（MP3）"_s } },
            .run = run_field<&RunConfig::mode>() },
        { .key = "quality",
            .kind = Choice,
            .fallback = QUALITY_BEST.toStdString(),
            .label = u"画质上限"_s,
            .choices = { { QUALITY_BEST, u"自动最佳"_s }, { u"8k"_s, u"最高 8K"_s },
                { u"4k"_s, u"最高 4K"_s }, { u"1080p"_s, u"最高 1080P"_s },
                { u"720p"_s, u"最高 720P"_s } },
            .run = run_field<&RunConfig::quality>() },
        { .key = "concurrency",
            .kind = Whole,
            .fallback = CONCURRENCY.fallback,
            .label = u"并发任务数"_s,
            .range = CONCURRENCY },
        { .key = "retries",
            .kind = Whole,
            .fallback = RETRIES.fallback,
            .label = u"重试次数"_s,
            .range = RETRIES,
            .run = run_field<&RunConfig::retries>() },
        { .key = "speed_limit_kbps",
            .kind = Whole,
            .fallback = SPEED_LIMIT_KBPS.fallback,
            .label = u"限速(KB/s)"_s,
            .range = SPEED_LIMIT_KBPS,
            .run = run_field<&RunConfig::speed_limit_kbps>() },
        { .key = "allow_playlist",
            .kind = Truth,
            .fallback = false,
            .label = u"允许播放列表"_s,
            .run = run_field<&RunConfig::allow_playlist>() },
        { .key = "enable_duration_limit",
            .kind = Truth,
            .fallback = false,
            .label = u"超过时长跳过"_s,
            .run = run_field<&RunConfig::enable_duration_limit>() },
        { .key = "max_duration_minutes",
            .kind = Whole,
            .fallback = MAX_DURATION_MINUTES.fallback,
            .label = u"超过…分钟跳过"_s,
            .range = MAX_DURATION_MINUTES,
            .run = run_field<&RunConfig::max_duration_minutes>() },
        { .key = "clipboard_watch",
            .kind = Truth,
            .fallback = false,
            .label = u"监控剪贴板（自动识别链接）"_s },
        { .key = "skip_unsupported",
            .kind = Truth,
            .fallback = true,
            .label = u"跳过明显不支持链接（推荐）"_s },
        { .key = "auto_resume_unfinished",
            .kind = Truth,
            .fallback = false,
            .label = u"启动后自动继续未完成任务"_s },
        // Back on at every start: a list imported later must not lose its repeats silently.
        { .key = "allow_duplicate_downloads",
            .kind = Truth,
            .fallback = true,
            .label = u"下载重复链接（文件名自动加序号）"_s,
            .kept = false },
        // Added later, each where it came.
        { .key = "site_concurrency",
            .kind = Whole,
            .fallback = SITE_CONCURRENCY.fallback,
            .label = u"同站并发数"_s,
            .range = SITE_CONCURRENCY,
            .run = run_field<&RunConfig::site_concurrency>(),
            .tooltip = u"0：不单独限制，只受并发任务数限制"_s },
        { .key = "cooldown_seconds",
            .kind = Whole,
            .fallback = COOLDOWN_SECONDS.fallback,
            .label = u"限流冷却（秒）"_s,
            .range = COOLDOWN_SECONDS,
            .run = run_field<&RunConfig::cooldown_seconds>(),
            .tooltip = u"网站限流时暂停该站点的秒数；再次限流时加倍，最长 3600 秒"_s },
        { .key = "site_interval_seconds",
            .kind = Whole,
            .fallback = SITE_INTERVAL_SECONDS.fallback,
            .label = u"同站间隔（秒）"_s,
            .range = SITE_INTERVAL_SECONDS,
            .run = run_field<&RunConfig::site_interval_seconds>(),
            .tooltip = u"同一站点两个任务开始之间至少间隔的秒数"_s },
        { .key = "skip_downloaded",
            .kind = Truth,
            .fallback = false,
            .label = u"跳过已下载过的视频"_s,
            .run = run_field<&RunConfig::skip_downloaded>() },
        // Without its password, which the system's keychain keeps; the panel's network part
        // reads and writes it.
        { .key = "proxy", .kind = Text, .fallback = "", .label = u"代理"_s },
        { .key = "cookies_source",
            .kind = Choice,
            .fallback = COOKIES_NONE.toStdString(),
            .label = u"Cookies"_s,
            .choices = { { COOKIES_NONE, u"不使用"_s }, { u"firefox"_s, u"Firefox"_s },
                { u"chrome"_s, u"Chrome"_s }, { u"edge"_s, u"Edge"_s },
                { u"chromium"_s, u"Chromium"_s }, { u"brave"_s, u"Brave"_s },
                { u"opera"_s, u"Opera"_s }, { u"vivaldi"_s, u"Vivaldi"_s },
                { COOKIES_FILE, u"cookies.txt 文件"_s } },
            .run = run_field<&RunConfig::cookies_source>() },
        { .key = "cookies_file",
            .kind = Text,
            .fallback = "",
            .label = u"cookies.txt 文件"_s,
            .run = run_field<&RunConfig::cookies_file>() },
        // Shutting down or sleeping is chosen for the night at hand: a start the next morning
        // must not do it again.
        { .key = "after_run",
            .kind = Choice,
            .fallback = "none",
            .place = SettingPlace::Dialog,
            .label = u"完成后"_s,
            .choices = { { u"none"_s, u"无操作"_s }, { u"quit"_s, u"退出程序"_s },
                { u"sleep"_s, u"睡眠"_s, false }, { u"shutdown"_s, u"关机"_s, false } },
            .group = GROUP_SCHEDULE,
            .tooltip
            = u"下载全部结束后（不含停止）倒数 60 秒再执行；睡眠和关机只对本次运行有效"_s },
        { .key = "start_at_armed",
            .kind = Truth,
            .fallback = false,
            .place = SettingPlace::Dialog,
            .label = u"定时开始"_s,
            .group = GROUP_SCHEDULE,
            .tooltip = u"到时对等待中的任务执行“开始下载”；停止或手动开始会取消定时"_s },
        { .key = "start_at",
            .kind = TimeOfDay,
            .fallback = "23:00",
            .place = SettingPlace::Dialog,
            .label = u"开始时间"_s,
            .group = GROUP_SCHEDULE,
            .enabled_by = "start_at_armed",
            .tooltip = u"今天已过的时间指明天"_s },
    };
}

} // namespace

QStringList setting_groups()
{
    return { GROUP_FORMAT, GROUP_SUBTITLES, GROUP_SCHEDULE };
}

std::span<const SettingRow> settings_schema()
{
    // Built once, at the first call, and never changed afterwards, so spans and row pointers into
    // it stay usable while the program runs.
    static const std::vector<SettingRow> rows = make_schema();
    return rows;
}

// Searches in table order and returns the first match. The pointer leads into the caller's rows
// and lasts only as long as they do.
const SettingRow *setting_row(std::span<const SettingRow> rows, std::string_view key)
{
    for (const SettingRow &row : rows)
        if (row.key == key)
            return &row;
    return nullptr;
}

const SettingRow *setting_row(std::string_view key)
{
    return setting_row(settings_schema(), key);
}

Json default_settings(std::span<const SettingRow> rows)
{
    // Starting from an object rather than a null value makes an empty table give {}. Json is an
    // ordered type, so the insertion order of the loop becomes the key order.
    Json settings = Json::object();
    for (const SettingRow &row : rows)
        settings[row.key] = row.fallback;
    return settings;
}

// Turns one stored value into one the row accepts. Each case either returns or breaks to the
// common fallback at the end, which is also where a null value ends up for every kind.
Json setting_value(const SettingRow &row, const Json &stored)
{
    switch (row.kind) {
    case SettingKind::Truth:
        // Texts are left out on purpose of the test: json_truth would read "false" as true because
        // it is not empty. A number becomes a real boolean, 0 giving false and 2 giving true, as
        // the get<bool> in run_field needs.
        if (stored.is_boolean() || stored.is_number())
            return json_truth(stored);
        break;
    case SettingKind::Whole:
        // For retries, with the range 0 to 20, a stored "25" reads as 25 and is clamped to 20. For
        // max_duration_minutes 700 gives 600, but 0 gives the default 10, since zero_is_default is
        // set there.
        if (const std::optional<qint64> whole = json_to_whole(stored))
            return row.range.clamp(*whole);
        break;
    case SettingKind::Choice:
        if (stored.is_string()) {
            const QString code = json_to_qstring(stored);
            // The comparison is exact, including case: "Best" is not the code "best" and gives the
            // fallback.
            for (const SettingChoice &choice : row.choices)
                if (choice.code == code)
                    return stored;
        }
        break;
    case SettingKind::Text:
        if (stored.is_string())
            return stored;
        break;
    case SettingKind::TimeOfDay:
        // The text must parse as a real time, so "24:00" gives the fallback; a valid text is
        // returned unchanged.
        if (stored.is_string()
            && QTime::fromString(json_to_qstring(stored), TIME_OF_DAY_FORMAT).isValid())
            return stored;
        break;
    }
    return row.fallback;
}

Json setting_value(const Json &settings, std::string_view key)
{
    const SettingRow *row = setting_row(key);
    // The key must name a row of the table, because the row is dereferenced below.
    Q_ASSERT(row);
    const auto it = settings.find(std::string(key));
    // A missing key is passed on as null, which no kind accepts, so it gives the row's fallback.
    return setting_value(*row, it == settings.end() ? Json() : *it);
}

bool setting_kept(const SettingRow &row, const Json &stored)
{
    // The row's own flag comes first: allow_duplicate_downloads is not kept whatever its value.
    if (!row.kept)
        return false;
    // A Choice value that is not a text counts as kept; setting_value turns it into the fallback
    // anyway.
    if (row.kind != SettingKind::Choice || !stored.is_string())
        return true;
    const QString code = json_to_qstring(stored);
    // For after_run, "quit" is kept while "sleep" and "shutdown" are not.
    for (const SettingChoice &choice : row.choices)
        if (choice.code == code)
            return choice.kept;
    // An unknown code gets the same answer as a value of the wrong type, and for the same reason.
    return true;
}

// Call this only for a row that has choices, since constFirst needs a list that is not empty.
QString choice_label(const SettingRow &row, const QString &code)
{
    for (const SettingChoice &choice : row.choices)
        if (choice.code == code)
            return choice.label;
    return row.choices.constFirst().label;
}

// The first matching label wins, so labels must be unique within a row or a later choice could not
// be found by its label. The row needs at least one choice here too.
QString choice_code(const SettingRow &row, const QString &label)
{
    for (const SettingChoice &choice : row.choices)
        if (choice.label == label)
            return choice.code;
    return row.choices.constFirst().code;
}

// Labels keep the order of row.choices, so an index into one list fits the other.
QStringList choice_labels(const SettingRow &row)
{
    QStringList labels;
    for (const SettingChoice &choice : row.choices)
        labels << choice.label;
    return labels;
}

// Walks the table rather than the settings map, so keys without a row are ignored and an absent
// key takes the row's fallback, not the initial value of the RunConfig member.
RunConfig run_config_from(const Json &settings)
{
    RunConfig config;
    for (const SettingRow &row : settings_schema()) {
        if (!row.run)
            continue;
        const auto it = settings.find(row.key);
        // The value must go through setting_value first: a raw text stored for a Truth row would
        // make get<bool> throw.
        row.run(config, setting_value(row, it == settings.end() ? Json() : *it));
    }
    return config;
}

} // namespace zorvell
