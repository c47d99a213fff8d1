#include "tasks/download_task.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zorvell {

namespace {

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
    struct Case
    {
        const char16_t *status, *progress, *expected;
    };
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
        EXPECT_EQ(QString::fromStdString(coarse["progress"].get<std::string>()),
            QString::fromUtf16(c.expected));
        EXPECT_FALSE(coarse.contains("speed"));
        EXPECT_FALSE(coarse.contains("eta"));
    }
}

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
    EXPECT_EQ(task->to_dict()["progress"], "47.3%");
    const Json coarse = task->to_persist_dict(false);
    std::vector<std::string> coarse_keys;
    for (const auto &item : coarse.items())
        coarse_keys.push_back(item.key());
    EXPECT_EQ(coarse_keys.size(), 11u);
}

TEST(DownloadTask, FromDictCopesWithEveryType)
{
    struct Case
    {
        const char *json;
        bool readable;
        qint64 id, duplicate;
        const char16_t *status;
        bool supported;
    };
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
        ASSERT_EQ(task != nullptr, c.readable);
        if (!task)
            continue;
        EXPECT_EQ(task->task_id, c.id);
        EXPECT_EQ(task->duplicate_index, c.duplicate);
        EXPECT_EQ(status_text(task->status), QString::fromUtf16(c.status));
        EXPECT_EQ(task->supported_hint, c.supported);
    }
    EXPECT_EQ(DownloadTask::from_dict(Json::array()), nullptr);
}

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

TEST(DownloadTask, SetFieldReportsChangesOnly)
{
    const auto task = task_with(STATUS_WAITING, QStringLiteral("0%"));
    EXPECT_FALSE(task->set_field(QStringLiteral("status"), STATUS_WAITING));
    EXPECT_TRUE(task->set_field(QStringLiteral("status"), STATUS_DOWNLOADING));
    EXPECT_TRUE(task->set_field(QStringLiteral("title"), QStringLiteral("T")));
    EXPECT_EQ(task->title(), QStringLiteral("T"));
    EXPECT_FALSE(task->set_field(QStringLiteral("no_such_field"), QStringLiteral("x")));
    EXPECT_FALSE(task->set_field(QStringLiteral("task_id"), QStringLiteral("9")));
    EXPECT_EQ(task->task_id, 1);
}

TEST(DownloadTask, TitleProgressAndFileNameChangeOneAtATime)
{
    // The three share one text: each change must leave the other two as they were, and a copy
    // taken before a change (the task-list writer's) must keep what it saw.
    struct Step
    {
        const char *key;
        QString value;
    };
    const Step steps[] = {
        { "title", QStringLiteral("标题") },
        { "filename", QStringLiteral("/下载/标题.mp4") },
        { "progress", QStringLiteral("12.5%") },
        { "title", QString() },
        { "progress", QString() },
        { "filename", QString() },
        { "progress", QStringLiteral("0%") },
        { "title", QStringLiteral("\U0001F600 表情") },
        { "filename", QStringLiteral("a") },
        { "title", QStringLiteral("a") },
        { "progress", QStringLiteral("a") },
        { "filename", QStringLiteral("😀.webm") },
    };
    DownloadTask task(1, QStringLiteral("https://a.example/v"));
    std::map<std::string, QString> expected { { "title", QString() },
        { "progress", QStringLiteral("0%") }, { "filename", QString() } };
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.key) + " = " + step.value.toStdString());
        const TaskTexts before = task.texts();
        const QString before_title = task.title();
        const bool changed = expected[step.key] != step.value;
        EXPECT_EQ(task.set_field(QString::fromLatin1(step.key), step.value), changed);
        expected[step.key] = step.value;
        EXPECT_EQ(task.title(), expected["title"]);
        EXPECT_EQ(task.progress(), expected["progress"]);
        EXPECT_EQ(task.filename(), expected["filename"]);
        EXPECT_EQ(task.field_text(QStringLiteral("filename")), expected["filename"]);
        EXPECT_EQ(before.title(), before_title);
    }
}

TEST(TaskPatch, MergeKeepsFirstPlaceAndLastValue)
{
    TaskPatch pending { { QStringLiteral("status"), STATUS_DOWNLOADING },
        { QStringLiteral("progress"), QStringLiteral("40%") } };
    merge_patch(pending, { { QStringLiteral("status"), STATUS_PROCESSING } });
    merge_patch(pending,
        { { QStringLiteral("status"), STATUS_DONE },
            { QStringLiteral("progress"), QStringLiteral("100%") },
            { QStringLiteral("title"), QStringLiteral("T") } });
    const TaskPatch expected { { QStringLiteral("status"), STATUS_DONE },
        { QStringLiteral("progress"), QStringLiteral("100%") },
        { QStringLiteral("title"), QStringLiteral("T") } };
    EXPECT_EQ(pending, expected);
}

} // namespace zorvell
