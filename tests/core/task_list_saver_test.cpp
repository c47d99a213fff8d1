// Saves built from the changed tasks alone write the bytes of a full save of the same list.
#include "temp_dir.h"

#include "tasks/state_store.h"
#include "tasks/task_book.h"
#include "tasks/task_list_saver.h"
#include "tasks/task_list_writer.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <random>

namespace zorvell {

namespace {

// The file a full serialisation of the whole book gives: every record through to_persist_dict
// and the JSON dump, with no knowledge of what changed.
QByteArray full_serialisation(const TaskBook &book, bool full)
{
    Json entries = Json::array();
    for (const auto &[id, task] : book.tasks())
        entries.push_back(task->to_persist_dict(full));
    return task_list_text(book.next_task_id(), entries);
}

// Random edits of a task book, drawn from small pools so that links repeat, statuses pass
// through every group and texts hold what needs escaping.
class BookEditor
{
public:
    explicit BookEditor(unsigned seed)
        : random_(seed)
    { }

    void edit(TaskBook &book)
    {
        const int op = pick(100);
        if (op < 35 || book.empty())
            add(book);
        else if (op < 80)
            report(book);
        else if (op < 92)
            remove(book);
        else if (op < 97)
            book.mark_resumable(INTERRUPTIBLE_TASK_STATUSES);
        else
            book.clear();
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    template <typename T, size_t N> const T &any(const T (&pool)[N]) { return pool[pick(int(N))]; }

    qint64 some_id(const TaskBook &book)
    {
        // Now and then an id that is gone, which must change nothing.
        if (pick(10) == 0)
            return book.next_task_id() + pick(3) - 2;
        auto it = book.tasks().begin();
        std::advance(it, pick(int(book.size())));
        return it->first;
    }

    void add(TaskBook &book)
    {
        static const QString links[] = { QStringLiteral("https://v.example/a"),
            QStringLiteral("https://v.example/b?x=1&y=\"2\""),
            QStringLiteral("https://视频.example/c"), QStringLiteral("https://v.example/d\\e") };
        static const QString kinds[]
            = { QStringLiteral("YouTube"), QStringLiteral("网页视频"), DEFAULT_KIND };
        // A sheet's name and folder now and then, either alone or both.
        static const TaskNaming namings[] = { {}, {}, { QStringLiteral("第\"一\"集"), {} },
            { {}, QStringLiteral("动画/日本") }, { QStringLiteral("a\tb"), QStringLiteral("c") },
            { {}, {}, QualityChoice::cap(QStringLiteral("720p")) },
            { QStringLiteral("d"), {}, QualityChoice::audio(QStringLiteral("flac")) } };
        book.add(any(links) + QString::number(pick(5)), pick(2) ? any(links) : QString(),
            any(kinds), pick(4) != 0, any(namings));
    }

    void report(TaskBook &book)
    {
        static const TaskStatus statuses[] = { TaskStatus::Waiting, TaskStatus::Downloading,
            TaskStatus::Processing, TaskStatus::Done, TaskStatus::Failed, TaskStatus::Cancelled,
            TaskStatus::Unsupported, TaskStatus::TooLong, TaskStatus::Resumable,
            TaskStatus::Resuming };
        static const QString progresses[]
            = { QStringLiteral("0%"), QStringLiteral("47.3%"), QStringLiteral("100%"),
                  QStringLiteral("99.9%"), QString(), STATUS_RESUMABLE, QStringLiteral("٤٥%") };
        static const QString texts[] = { QString(), QStringLiteral("标题：测试（一）"),
            QStringLiteral("tab\tquote\"back\\slash"), QStringLiteral("emoji 😀 \u2028"),
            QString::fromUtf8("ctrl \x01\x1f end"), QStringLiteral("2.31MiB/s"),
            QStringLiteral("00:42") };
        // Every field a report can carry; the others never change after a task is added.
        static std::optional<QString> TaskReport::*const text_fields[] = { &TaskReport::speed,
            &TaskReport::eta, &TaskReport::title, &TaskReport::filename, &TaskReport::error };
        // What a finished file is, now and then, with some of its facts unknown.
        static const MediaFacts facts[] = { {},
            { 1080, 1920, QStringLiteral("H.264"), QStringLiteral("AAC"), QStringLiteral("MP4") },
            { 0, 0, {}, QStringLiteral("Opus"), QStringLiteral("WebM") }, { 480, 0, {}, {}, {} } };
        TaskReport report;
        for (int n = 1 + pick(3); n > 0; --n) {
            const int field = pick(3 + int(std::size(text_fields)));
            if (field == 0)
                report.status = any(statuses);
            else if (field == 1)
                report.progress = any(progresses);
            else if (field == 2)
                report.media = any(facts);
            else
                report.*text_fields[field - 3] = any(texts);
        }
        book.apply(some_id(book), report);
    }

    void remove(TaskBook &book)
    {
        QList<qint64> ids;
        for (int n = 1 + pick(book.size() > 20 ? 10 : 2); n > 0; --n)
            ids.append(some_id(book));
        book.remove(ids);
    }

    std::mt19937 random_;
};

} // namespace

TEST(TaskListSaver, SavesOfChangedTasksWriteTheBytesOfAFullSave)
{
    for (const unsigned seed : { 1u, 42u, 2024u }) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        TempDir dir;
        const QString path = dir.file(QStringLiteral("zorvell_tasks.json"));
        TaskBook book;
        TaskListSaver saver(path, book);
        BookEditor editor(seed);
        std::mt19937 form(seed);
        for (int round = 0; round < 80; ++round) {
            SCOPED_TRACE(round);
            for (int n = 1 + int(form() % 6); n > 0; --n)
                editor.edit(book);
            const bool full = form() % 3 == 0;
            saver.request(true, full);
            saver.wait_written();
            ASSERT_EQ(TempDir::read(path), full_serialisation(book, full));
        }
        // A book restored from the file, edited further, still writes what a full save does.
        std::vector<TaskPtr> loaded;
        for (const auto &[id, task] : book.tasks()) {
            auto copy = DownloadTask::from_dict(task->to_persist_dict(true));
            loaded.push_back(copy);
        }
        book.restore(std::move(loaded));
        saver.sync();
        for (int round = 0; round < 10; ++round) {
            editor.edit(book);
            saver.request(true);
            saver.wait_written();
            ASSERT_EQ(TempDir::read(path), full_serialisation(book, false));
        }
        saver.close();
        EXPECT_EQ(TempDir::read(path), full_serialisation(book, true));
        EXPECT_FALSE(QFileInfo::exists(temp_sibling(path)));
    }
}

} // namespace zorvell
