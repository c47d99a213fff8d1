/*
 * Checks how a download task is written to JSON and read back, and how reports from a running
 * download change it. Most tests start from task_with, adjust the task's fields, then compare the
 * map from to_persist_dict or pass it to from_dict. The persisted form has a full variant and a
 * coarse one without speed and eta, and both must restore the optional naming and media data. The
 * later tests follow a TaskReport: apply copies its fields into a task and tells what changed,
 * while merge folds several reports into one before they are applied.
 */
#include "tasks/download_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace zorvell {

namespace {

// Builds a task with id 1 and a fixed link, in the given state. The status goes through
// status_from_text, so a case can use the same wording as the saved file. The progress goes
// through its setter because it shares one text with the title and the file name.
TaskPtr task_with(const QString &status, const QString &progress)
{
    auto task = std::make_shared<DownloadTask>(1, QStringLiteral("https://a.example/v"));
    task->status = status_from_text(status);
    task->set_progress(progress);
    return task;
}

} // namespace

TEST(DownloadTask, CoarseProgressSteps)
{
    // The strings are null-terminated UTF-16, which QString::fromUtf16 reads without a length.
    struct Case
    {
        const char16_t *status, *progress, *expected;
    };
    // A running download is rounded down to a step of five: 47.3 gives 45 and 4.9 gives 0, while
    // 99.9 gives 95, not 100. Processing at 100% is written as 99%, so 100% is not claimed before
    // the task is done. An empty progress falls back on the status: 0% when waiting, 100% when
    // done, "-" when failed. A failed task keeps its exact 37%. Surrounding blanks and full-width
    // digits still read as numbers, and text without a number passes through unchanged.
    const Case cases[] = {
        { u"下载中", u"47.3%", u"45%" },
        { u"下载中", u"4.9%", u"0%" },
        { u"下载中", u"99.9%", u"95%" },
        { u"处理中", u"100%", u"99%" },
        { u"下载中", u"下载中", u"下载中" },
        { u"待恢复", u"待恢复", u"待恢复" },
        { u"等待中", u"", u"0%" },
        { u"已完成", u"", u"100%" },
        { u"失败", u"", u"-" },
        { u"失败", u"37%", u"37%" },
        { u"下载中", u" 12% ", u"10%" },
        { u"下载中", u"４７%", u"45%" },
        { u"恢复中", u"0%", u"0%" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.progress).toStdString());
        const auto task = task_with(QString::fromUtf16(c.status), QString::fromUtf16(c.progress));
        const Json coarse = task->to_persist_dict(false);
        // Reading the value as std::string also requires progress to be stored as text; a JSON
        // number here would throw.
        EXPECT_EQ(QString::fromStdString(coarse["progress"].get<std::string>()),
            QString::fromUtf16(c.expected));
        EXPECT_FALSE(coarse.contains("speed"));
        EXPECT_FALSE(coarse.contains("eta"));
    }
}

// Fixes both the set of keys and their order in the file. The expected order is not alphabetical,
// so it depends on a JSON type that keeps insertion order; a sorting one would fail here.
TEST(DownloadTask, FullFormHasThirteenKeysInOrder)
{
    const auto task = task_with(STATUS_DOWNLOADING, QStringLiteral("47.3%"));
    task->speed = QStringLiteral("1.2MiB/s");
    const Json full = task->to_persist_dict(true);
    std::vector<std::string> keys;
    for (const auto &item : full.items())
        keys.push_back(item.key());
    const std::vector<std::string> expected { "task_id", "url", "src_url", "kind", "supported_hint",
        "title", "status", "progress", "speed", "eta", "filename", "error", "duplicate_index" };
    EXPECT_EQ(keys, expected);
    // to_dict gives the exact progress, unlike the coarse form, which would write 45% here.
    EXPECT_EQ(task->to_dict()["progress"], "47.3%");
    const Json coarse = task->to_persist_dict(false);
    std::vector<std::string> coarse_keys;
    for (const auto &item : coarse.items())
        coarse_keys.push_back(item.key());
    // Thirteen keys less speed and eta.
    EXPECT_EQ(coarse_keys.size(), 11u);
}

// A task's name, folder and quality are written only when it has them, so files of tasks without
// them stay as they were, and they come back from the file.
TEST(DownloadTask, NameAndFolderKeysOnlyWhenSet)
{
    const auto plain = task_with(STATUS_WAITING, QStringLiteral("0%"));
    // Both forms are tried because the optional keys must not depend on the level of detail.
    for (const bool full : { true, false }) {
        EXPECT_FALSE(plain->to_persist_dict(full).contains("name"));
        EXPECT_FALSE(plain->to_persist_dict(full).contains("folder"));
        EXPECT_FALSE(plain->to_persist_dict(full).contains("quality"));
    }
    const struct
    {
        TaskNaming naming;
        // Optional keys follow the fixed ones in the order name, folder, quality, so the last key
        // is the latest of these that the case sets. A name with a quality and no folder therefore
        // ends in "quality".
        const char *last_key;
        const char *quality; // the file's text, nullptr when absent
    } cases[] = {
        { { QStringLiteral("第一集"), QStringLiteral("动画/日本") }, "folder", nullptr },
        { { QStringLiteral("only a name"), {} }, "name", nullptr },
        { { {}, QStringLiteral("only a folder") }, "folder", nullptr },
        { { QStringLiteral("a"), {}, QualityChoice::cap(QStringLiteral("1080p")) }, "quality",
            "1080p" },
        { { {}, {}, QualityChoice::audio() }, "quality", "audio" },
        { { {}, QStringLiteral("f"), QualityChoice::audio(QStringLiteral("m4a")) }, "quality",
            "audio_m4a" },
    };
    for (const auto &[naming, last_key, quality] : cases) {
        // The quality text is part of the label so that cases without a name or folder can still
        // be told apart when one fails.
        SCOPED_TRACE(naming.name.toStdString() + "|" + naming.folder.toStdString() + "|"
            + naming.quality.key_text().toStdString());
        const auto task = task_with(STATUS_WAITING, QStringLiteral("0%"));
        task->naming = naming;
        for (const bool full : { true, false }) {
            const Json map = task->to_persist_dict(full);
            EXPECT_EQ(map.contains("name"), !naming.name.isEmpty());
            EXPECT_EQ(map.contains("folder"), !naming.folder.isEmpty());
            EXPECT_EQ(map.contains("quality"), quality != nullptr);
            // Without this guard the cases with no quality would look up an absent key in a const
            // map and compare it with a null pointer.
            if (quality) {
                EXPECT_EQ(map["quality"], quality);
            }
            std::vector<std::string> keys;
            for (const auto &item : map.items())
                keys.push_back(item.key());
            EXPECT_EQ(keys.back(), last_key);
            // Each form on its own must carry enough to rebuild the naming. The result can be
            // dereferenced because the map holds a valid task_id.
            EXPECT_EQ(DownloadTask::from_dict(map)->naming, naming);
        }
    }
    // A quality this version does not know leaves the task on the options.
    Json map = task_with(STATUS_WAITING, QStringLiteral("0%"))->to_persist_dict(false);
    // "AUDIO" shows that case matters, and the empty text shows that a present but blank key
    // counts as no choice.
    for (const char *unknown : { "480p", "audio_aiff", "AUDIO", "" }) {
        // The map is not const here, so the first assignment adds the key and later ones replace
        // its value.
        map["quality"] = unknown;
        EXPECT_EQ(DownloadTask::from_dict(map)->naming.quality, QualityChoice {}) << unknown;
    }
}

// What the finished file is, key by key only when known, so files of tasks without it stay as
// they were; it comes back from the file.
TEST(DownloadTask, MediaFactsKeysOnlyWhenSet)
{
    const auto plain = task_with(STATUS_DONE, QStringLiteral("100%"));
    const std::vector<std::string> media_keys { "height", "width", "video_codec", "audio_codec",
        "container" };
    const Json none = plain->to_persist_dict(true);
    for (const std::string &key : media_keys)
        EXPECT_FALSE(none.contains(key)) << key;

    // Pairs the facts set on a finished task with the keys they should produce.
    struct Case
    {
        MediaFacts facts;
        std::vector<std::string> keys; // in the file's order, after the thirteen
    };
    // A zero size or an empty text means not known, and its key is left out. The second case is
    // sound only: height, width and video codec are missing, leaving audio_codec and container. In
    // the third, a height without a width is still written.
    const Case cases[] = {
        { { 1080, 1920, QStringLiteral("H.264"), QStringLiteral("AAC"), QStringLiteral("MP4") },
            media_keys },
        { { 0, 0, {}, QStringLiteral("MP3"), QStringLiteral("MP3") },
            { "audio_codec", "container" } },
        { { 480, 0, {}, {}, {} }, { "height" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(quality_text(c.facts).toStdString());
        const auto task = task_with(STATUS_DONE, QStringLiteral("100%"));
        task->media = c.facts;
        for (const bool full : { true, false }) {
            const Json map = task->to_persist_dict(full);
            // Picks the media keys out of the map in the order they were written, so the
            // comparison below checks order as well as presence.
            std::vector<std::string> keys;
            for (const auto &item : map.items())
                if (std::find(media_keys.begin(), media_keys.end(), item.key()) != media_keys.end())
                    keys.push_back(item.key());
            EXPECT_EQ(keys, c.keys);
            EXPECT_EQ(map.back(), map[c.keys.back()]); // after every other key
            // A height of zero has no key, so it must not be looked up.
            if (c.facts.height > 0) {
                EXPECT_EQ(map["height"], c.facts.height); // a number, not a text
            }
            // Facts that were left out must come back as zero or empty for this equality to hold.
            EXPECT_EQ(DownloadTask::from_dict(map)->media, c.facts);
        }
    }
}

// The table shows a named task's name until the engine reports its title.
TEST(DownloadTask, ShownTitleIsTheNameUntilATitleComes)
{
    // shown_title falls back in steps: the reported title first, then the chosen name, then
    // nothing. The name stays set after a title arrives, so the title has to take precedence over
    // it.
    const auto task = task_with(STATUS_WAITING, QStringLiteral("0%"));
    EXPECT_EQ(task->shown_title(), QString());
    task->naming.name = QStringLiteral("第一集");
    EXPECT_EQ(task->shown_title(), QStringLiteral("第一集"));
    task->set_title(QStringLiteral("Episode 1"));
    EXPECT_EQ(task->shown_title(), QStringLiteral("Episode 1"));
}

// A saved file may hold values of unexpected types, so from_dict converts what it can, falls back
// on defaults, and returns null when the task_id cannot be used.
TEST(DownloadTask, FromDictCopesWithEveryType)
{
    struct Case
    {
        const char *json;
        // When false, from_dict must return null and the remaining fields of the case are fillers
        // that are not compared.
        bool readable;
        qint64 id, duplicate;
        const char16_t *status;
        bool supported;
    };
    // Fractions are cut, so 12.7 gives 12 and 7.9 gives 7, but the text "7.5" is refused as an id.
    // A missing id or an empty object gives 0, while a filled array is refused. 1e300 and
    // 18446744073709551615 lie beyond a signed 64-bit id and are refused rather than wrapped. A
    // duplicate_index that is unreadable or below 1 becomes 1. An absent supported_hint means
    // true, but null or an empty text means false. An absent or empty status means waiting.
    const Case cases[] = {
        { R"({"task_id": 5, "url": "u"})", true, 5, 1, u"等待中", true },
        { R"({"task_id": "12", "url": "u", "supported_hint": null})", true, 12, 1, u"等待中",
            false },
        { R"({"task_id": 12.7, "url": "u", "duplicate_index": "abc"})", true, 12, 1, u"等待中",
            true },
        { R"({"url": "u", "duplicate_index": 0})", true, 0, 1, u"等待中", true },
        { R"({"task_id": " 3 ", "duplicate_index": -3, "status": ""})", true, 3, 1, u"等待中",
            true },
        { R"({"task_id": 4, "duplicate_index": 7.9, "status": "失败"})", true, 4, 7, u"失败",
            true },
        { R"({"task_id": "abc"})", false, 0, 0, u"", false },
        { R"({"task_id": "7.5"})", false, 0, 0, u"", false },
        { R"({"task_id": [1]})", false, 0, 0, u"", false },
        { R"({"task_id": {}, "url": "u"})", true, 0, 1, u"等待中", true },
        // A status no version writes reads as unknown (no text), so no run ever takes it.
        { R"({"task_id": 1, "status": 5, "supported_hint": "", "title": [1, 2]})", true, 1, 1, u"",
            false },
        { R"({"task_id": 1e300})", false, 0, 0, u"", false },
        { R"({"task_id": 18446744073709551615})", false, 0, 0, u"", false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const auto task = DownloadTask::from_dict(Json::parse(c.json));
        // A mismatch ends the test here, before a null task could be dereferenced; the check after
        // it skips cases that are rightly unreadable.
        ASSERT_EQ(task != nullptr, c.readable);
        if (!task)
            continue;
        EXPECT_EQ(task->task_id, c.id);
        EXPECT_EQ(task->duplicate_index, c.duplicate);
        EXPECT_EQ(status_text(task->status), QString::fromUtf16(c.status));
        EXPECT_EQ(task->supported_hint, c.supported);
    }
    // A top-level value that is not an object has no fields to read, so there is no task.
    EXPECT_EQ(DownloadTask::from_dict(Json::array()), nullptr);
}

// Links lose their surrounding blanks, unknown keys are ignored, and a null progress counts as
// missing and becomes 0%. A missing kind gets its own placeholder text.
TEST(DownloadTask, FromDictDefaultsAndTrims)
{
    const auto task = DownloadTask::from_dict(Json::parse(
        R"({"task_id": 2, "url": "  https://x/ ", "src_url": " s ", "extra": 1, "progress": null})"));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->url, QStringLiteral("https://x/"));
    EXPECT_EQ(task->src_url, QStringLiteral("s"));
    EXPECT_EQ(task->kind, QStringLiteral("未知"));
    EXPECT_EQ(task->progress(), QStringLiteral("0%"));
    EXPECT_EQ(task->title(), QString());
}

// A progress of 0% is replaced by the resumable status text, while 45% is kept so the user still
// sees how far the download got. Speed and remaining time describe a transfer that is no longer
// running, so they are cleared.
TEST(DownloadTask, MarkResumableKeepsRealProgress)
{
    const auto fresh = task_with(STATUS_DOWNLOADING, QStringLiteral("0%"));
    fresh->speed = QStringLiteral("1 KB/s");
    fresh->eta = QStringLiteral("3s");
    fresh->mark_resumable();
    EXPECT_EQ(fresh->status, TaskStatus::Resumable);
    EXPECT_EQ(fresh->progress(), STATUS_RESUMABLE);
    EXPECT_TRUE(fresh->speed.isEmpty());
    EXPECT_TRUE(fresh->eta.isEmpty());
    const auto halfway = task_with(STATUS_DOWNLOADING, QStringLiteral("45%"));
    halfway->mark_resumable();
    EXPECT_EQ(halfway->progress(), QStringLiteral("45%"));
}

TEST(DownloadTask, ApplyingAReportTellsWhatChanged)
{
    struct Case
    {
        const char *name;
        TaskReport report;
        // volatile_field is set by passing values such as the speed, and lasting_field by facts
        // such as the status or the media data. One report can set both, and any is true when
        // either is.
        bool any, volatile_field, lasting_field;
    };
    // Results are relative to a waiting task at 0%. A field left out of the initializer is not
    // reported, and a field reported with the value the task already has is not a change.
    const Case cases[] = {
        { "same status", { .status = TaskStatus::Waiting }, false, false, false },
        { "same progress", { .progress = QStringLiteral("0%") }, false, false, false },
        { "new status", { .status = TaskStatus::Downloading }, true, false, true },
        { "speed", { .speed = QStringLiteral("1 KB/s") }, true, true, false },
        { "progress and title", { .progress = QStringLiteral("5%"), .title = QStringLiteral("T") },
            true, true, true },
        { "nothing", {}, false, false, false },
        { "what the file is",
            { .media = MediaFacts { 720, 1280, QStringLiteral("H.264"), QStringLiteral("AAC"),
                  QStringLiteral("MP4") } },
            true, false, true },
        { "the same facts as before", { .media = MediaFacts {} }, false, false, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new task per case keeps an earlier report from turning a later change into a repeat.
        const auto task = task_with(STATUS_WAITING, QStringLiteral("0%"));
        const DownloadTask::Changes changes = task->apply(c.report);
        EXPECT_EQ(changes.any, c.any);
        EXPECT_EQ(changes.volatile_field, c.volatile_field);
        EXPECT_EQ(changes.lasting_field, c.lasting_field);
    }
    const auto task = task_with(STATUS_WAITING, QStringLiteral("0%"));
    task->apply({ .status = TaskStatus::Downloading, .title = QStringLiteral("T") });
    EXPECT_EQ(task->status, TaskStatus::Downloading);
    EXPECT_EQ(task->title(), QStringLiteral("T"));
    EXPECT_EQ(task->task_id, 1);
}

// The steps share one task on purpose: each relies on the status and error text the previous ones
// left behind.
TEST(DownloadTask, AReportedStatusBringsItsFailureClass)
{
    const auto task = task_with(STATUS_DOWNLOADING, QStringLiteral("5%"));
    task->apply(TaskReport::failed(
        FailureKind::RateLimited, QStringLiteral("HTTP Error 429: Too Many Requests")));
    EXPECT_EQ(task->failure, FailureKind::RateLimited);
    // A class alone is a change: the reason shown depends on it.
    EXPECT_TRUE(task->apply({ .status = TaskStatus::Failed, .failure = FailureKind::Network }).any);
    EXPECT_EQ(task->failure, FailureKind::Network);
    // A report that names no class gets the one its status and the error text give.
    task->apply({ .status = TaskStatus::Failed });
    // The error text from the first report is still stored, and its 429 leads back to RateLimited,
    // replacing the Network class that was named explicitly.
    EXPECT_EQ(task->failure, FailureKind::RateLimited);
    task->apply({ .status = TaskStatus::Failed, .error = QStringLiteral("Read timed out") });
    EXPECT_EQ(task->failure, FailureKind::Network);
    task->apply({ .status = TaskStatus::Cancelled });
    // A cancelled status decides the class by itself, even though the timeout text came before it.
    EXPECT_EQ(task->failure, FailureKind::Cancelled);
    task->apply(TaskReport::started());
    EXPECT_EQ(task->failure, FailureKind::None);
    task->apply(
        TaskReport::too_long(QStringLiteral("视频时长 11.0 分钟，超过限制 10 分钟，已跳过。")));
    EXPECT_EQ(task->failure, FailureKind::TooLong);
    // Going back to resumable drops the class, as the task no longer counts as failed.
    task->mark_resumable();
    EXPECT_EQ(task->failure, FailureKind::None);
}

TEST(DownloadTask, TitleProgressAndFileNameChangeOneAtATime)
{
    // The three share one text: each change must leave the other two as they were, and a copy
    // taken before a change (the task-list writer's) must keep what it saw.
    struct Step
    {
        TaskField field;
        QString value;
    };
    using enum TaskField;
    // The values grow, shrink, become empty and return in varying order, so the boundaries inside
    // the shared text move in both directions. Near the end title, progress and file name all pass
    // through "a", which a lookup by content could confuse. The emoji takes two UTF-16 units, so
    // lengths must be counted in QString units and not in visible characters.
    const Step steps[] = {
        { Title, QStringLiteral("标题") },
        { Filename, QStringLiteral("/下载/标题.mp4") },
        { Progress, QStringLiteral("12.5%") },
        { Title, QString() },
        { Progress, QString() },
        { Filename, QString() },
        { Progress, QStringLiteral("0%") },
        { Title, QStringLiteral("\U0001F600 表情") },
        { Filename, QStringLiteral("a") },
        { Title, QStringLiteral("a") },
        { Progress, QStringLiteral("a") },
        { Filename, QStringLiteral("😀.webm") },
    };
    DownloadTask task(1, QStringLiteral("https://a.example/v"));
    // An independent model of the three fields; a new task starts at 0% with no title or file
    // name.
    std::map<TaskField, QString> expected { { Title, QString() },
        { Progress, QStringLiteral("0%") }, { Filename, QString() } };
    for (const Step &step : steps) {
        SCOPED_TRACE(
            std::string(task_field_info(step.field).key) + " = " + step.value.toStdString());
        // Taken before the setter runs, to prove at the end of the step that the change did not
        // reach this copy.
        const TaskTexts before = task.texts();
        const QString before_title = task.title();
        // Has to be worked out before the model is updated, or it would come out false at every
        // step.
        const bool changed = expected[step.field] != step.value;
        const bool reported = step.field == Title ? task.set_title(step.value)
            : step.field == Progress              ? task.set_progress(step.value)
                                                  : task.set_filename(step.value);
        EXPECT_EQ(reported, changed);
        expected[step.field] = step.value;
        EXPECT_EQ(task.title(), expected[Title]);
        EXPECT_EQ(task.progress(), expected[Progress]);
        EXPECT_EQ(task.filename(), expected[Filename]);
        // Access by field must agree with the named getter.
        EXPECT_EQ(task.field_text(Filename), expected[Filename]);
        EXPECT_EQ(before.title(), before_title);
    }
}

// Several reports may be folded into one, and the result must equal what the last word on each
// field says.
TEST(TaskReport, MergeKeepsTheLastValueOfEachField)
{
    TaskReport pending { .status = TaskStatus::Downloading, .progress = QStringLiteral("40%") };
    pending.merge(TaskReport::failed(FailureKind::Network, QStringLiteral("Read timed out")));
    // An empty speed is still a reported value and clears the old one; it differs from a speed
    // that was not reported, and so it appears in the expected result.
    pending.merge({ .status = TaskStatus::Processing, .speed = QString() });
    pending.merge({ .media = MediaFacts { .height = 360 } });
    pending.merge({ .status = TaskStatus::Done,
        .progress = QStringLiteral("100%"),
        .title = QStringLiteral("T"),
        .media = MediaFacts { .height = 720 } });
    // The failure's class went with its status; its text stays, as no later report had one.
    const TaskReport expected { .status = TaskStatus::Done,
        .progress = QStringLiteral("100%"),
        .speed = QString(),
        .title = QStringLiteral("T"),
        .error = QStringLiteral("Read timed out"),
        .media = MediaFacts { .height = 720 } };
    EXPECT_EQ(pending, expected);
}

} // namespace zorvell
