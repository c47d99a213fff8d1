/*
 * Pins the option defaults and the limits put on numbers. The defaults are checked in two places,
 * the typed run configuration and the state that the settings store starts from, against the same
 * literal values, so the two cannot drift apart unnoticed. The limits are checked first on the
 * ranges themselves and then through the configuration's fields, which apply them as a value is
 * stored.
 */
#include "settings/run_config.h"
#include "tasks/state_store.h"

#include "qstring_printer.h"

#include <gtest/gtest.h>

namespace zorvell {

TEST(RunConfig, DefaultsAreTheSettingsFileDefaults)
{
    // Literals stand here instead of the named constants, so a changed constant fails the test and
    // has to be confirmed.
    const RunConfig config;
    EXPECT_EQ(config.output_dir, QString());
    EXPECT_EQ(config.mode, QStringLiteral("video"));
    EXPECT_EQ(config.quality, QStringLiteral("best"));
    EXPECT_EQ(config.retries, 3);
    EXPECT_EQ(config.speed_limit_kbps, 0);
    EXPECT_FALSE(config.allow_playlist);
    EXPECT_FALSE(config.enable_duration_limit);
    EXPECT_EQ(config.max_duration_minutes, 10);
    EXPECT_EQ(config.site_concurrency, 0);
    EXPECT_EQ(config.cooldown_seconds, 60);
    EXPECT_EQ(config.site_interval_seconds, 0);

    const Json state = StateManager::default_state();
    EXPECT_EQ(state["mode"], "video");
    EXPECT_EQ(state["quality"], "best");
    // The worker count is checked in the state alone; the configuration checks above have no
    // counterpart for it.
    EXPECT_EQ(state["concurrency"], 1);
    EXPECT_EQ(state["retries"], 3);
    EXPECT_EQ(state["speed_limit_kbps"], 0);
    EXPECT_EQ(state["allow_playlist"], false);
    EXPECT_EQ(state["enable_duration_limit"], false);
    EXPECT_EQ(state["max_duration_minutes"], 10);
    EXPECT_EQ(state["site_concurrency"], 0);
    EXPECT_EQ(state["cooldown_seconds"], 60);
    EXPECT_EQ(state["site_interval_seconds"], 0);
}

// A number from the panel or the settings file is brought into the option's range, so the
// workers never see a value the panel could not show.
TEST(RunConfig, NumbersAreKeptInTheirRanges)
{
    struct Case
    {
        const char *name;
        WholeRange range;
        qint64 given;
        qint64 kept;
    };
    const Case cases[] = {
        { "workers 0", CONCURRENCY, 0, 1 },
        { "workers 12", CONCURRENCY, 12, 8 },
        { "workers 5", CONCURRENCY, 5, 5 },
        { "retries -1", RETRIES, -1, 0 },
        { "retries 0", RETRIES, 0, 0 },
        { "retries 25", RETRIES, 25, 20 },
        { "speed -5: no limit", SPEED_LIMIT_KBPS, -5, 0 },
        { "speed 512", SPEED_LIMIT_KBPS, 512, 512 },
        { "speed beyond the field", SPEED_LIMIT_KBPS, 20'000'000, 10'000'000 },
        { "minutes 0 means 10", MAX_DURATION_MINUTES, 0, 10 },
        { "minutes -5 means 1", MAX_DURATION_MINUTES, -5, 1 },
        { "minutes 15", MAX_DURATION_MINUTES, 15, 15 },
        { "minutes 700", MAX_DURATION_MINUTES, 700, 600 },
        { "per site -1: no limit", SITE_CONCURRENCY, -1, 0 },
        { "per site 3", SITE_CONCURRENCY, 3, 3 },
        { "per site 9", SITE_CONCURRENCY, 9, 8 },
        { "cool-down 0 is the least", COOLDOWN_SECONDS, 0, 5 },
        { "cool-down 90", COOLDOWN_SECONDS, 90, 90 },
        { "cool-down 4000", COOLDOWN_SECONDS, 4000, 3600 },
        { "interval -1", SITE_INTERVAL_SECONDS, -1, 0 },
        { "interval 601", SITE_INTERVAL_SECONDS, 601, 600 },
    };
    // For the minutes, 0 gives the default of 10, while -5 is merely below the range and gives its
    // lower end, 1. The cool-down has no such special zero: 0 becomes 5.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.range.clamp(c.given), c.kept);
    }

    // Plain assignment must clamp by itself: 99 retries read back as 20 with no further call.
    RunConfig config;
    config.retries = 99;
    config.speed_limit_kbps = -1;
    config.max_duration_minutes = 0;
    EXPECT_EQ(config.retries, 20);
    EXPECT_EQ(config.speed_limit_kbps, 0);
    EXPECT_EQ(config.max_duration_minutes, 10);
    // Initialising a field by name takes the same path as assigning it, so no value gets in
    // unclamped that way.
    EXPECT_EQ((RunConfig { .max_duration_minutes = -5 }).max_duration_minutes, 1);
}

} // namespace zorvell
