// The output folder's record of downloads: what it finds, what it ignores, and that a crash
// while it is written never leaves it unreadable.
#include "tasks/download_record.h"
#include "temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

class DownloadRecordTest : public ::testing::Test
{
protected:
    QString folder() const { return dir.path(); }
    QString video(const QString &name, qsizetype size)
    {
        return dir.write(name, QByteArray(size, 'v'));
    }
    QString record_text() const { return QString::fromUtf8(TempDir::read(record.path())); }

    TempDir dir;
    DownloadRecord record { dir.path() };
};

TEST_F(DownloadRecordTest, FindsAFileThatIsStillThereWithItsSize)
{
    const QString a = video(u"分类/第一集.mp4"_s, 100);
    const QString b = video(u"b.mp4"_s, 200);
    QString error;
    ASSERT_TRUE(record.add(u"Youtube"_s, u"abc"_s, a, &error)) << error.toStdString();
    ASSERT_TRUE(record.add(u"Generic"_s, u"abc"_s, b, &error)) << error.toStdString();
    EXPECT_EQ(record.find_kept_file(u"Youtube"_s, u"abc"_s), a);
    EXPECT_EQ(record.find_kept_file(u"Generic"_s, u"abc"_s), b);
    EXPECT_EQ(record.find_kept_file(u"Youtube"_s, u"ABC"_s), std::nullopt);
    EXPECT_EQ(record.find_kept_file(QString(), QString()), std::nullopt);
    EXPECT_TRUE(record_text().contains(u"\"file\":\"分类/第一集.mp4\""_s))
        << record_text().toStdString();

    // Another record object of the folder (the next start) reads the same.
    EXPECT_EQ(DownloadRecord(folder()).find_kept_file(u"Youtube"_s, u"abc"_s), a);

    // Changed or gone: not found, so it is downloaded again; the new download counts.
    dir.write(u"分类/第一集.mp4"_s, QByteArray(101, 'x'));
    QFile::remove(b);
    EXPECT_EQ(record.find_kept_file(u"Youtube"_s, u"abc"_s), std::nullopt);
    EXPECT_EQ(record.find_kept_file(u"Generic"_s, u"abc"_s), std::nullopt);
    const QString again = video(u"again.mp4"_s, 300);
    ASSERT_TRUE(record.add(u"Generic"_s, u"abc"_s, again, nullptr));
    EXPECT_EQ(record.find_kept_file(u"Generic"_s, u"abc"_s), again);

    // A file outside the folder is not recorded.
    TempDir elsewhere;
    const QString outside = elsewhere.write(u"x.mp4"_s, "x");
    EXPECT_FALSE(record.add(u"Generic"_s, u"out"_s, outside, &error));
    EXPECT_FALSE(error.isEmpty());
}

// Lines that do not read are passed over, whatever else the file holds; a line written by
// another program meanwhile is seen.
TEST_F(DownloadRecordTest, DamagedLinesAreIgnored)
{
    video(u"a.mp4"_s, 10);
    video(u"b.mp4"_s, 20);
    video(u"../outside.mp4"_s, 30);
    dir.write(DownloadRecord::FILE_NAME,
        "{\"extractor\":\"E\",\"id\":\"1\",\"file\":\"a.mp4\",\"size\":10}\n"
        "not json at all\n"
        "{\"extractor\":\"E\",\"id\":\"2\",\"file\":\"b.mp4\",\"size\":\"20\"}\n"
        "{\"extractor\":\"E\",\"id\":\"3\",\"file\":\"../outside.mp4\",\"size\":30}\n"
        "{\"extractor\":\"E\",\"id\":\"4\",\"file\":\"/etc/passwd\",\"size\":1}\n"
        "[1, 2]\n"
        "\n"
        "{\"extractor\":\"E\",\"id\":\"5\",\"file\":\"b.mp4\",\"size\":20}\n"
        "{\"extractor\":\"E\",\"id\":\"6\",\"file\":\"b.m");
    EXPECT_EQ(record.find_kept_file(u"E"_s, u"1"_s), dir.file(u"a.mp4"_s));
    for (const char16_t *id : { u"2", u"3", u"4", u"6" })
        EXPECT_EQ(record.find_kept_file(u"E"_s, QString::fromUtf16(id)), std::nullopt);
    EXPECT_EQ(record.find_kept_file(u"E"_s, u"5"_s), dir.file(u"b.mp4"_s));

    // The next line starts on a line of its own after the torn one.
    ASSERT_TRUE(record.add(u"E"_s, u"7"_s, dir.file(u"a.mp4"_s), nullptr));
    EXPECT_EQ(record.find_kept_file(u"E"_s, u"7"_s), dir.file(u"a.mp4"_s));
    EXPECT_TRUE(record_text().contains(u"\"b.m\n{"_s));

    QFile file(record.path());
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("{\"extractor\":\"E\",\"id\":\"8\",\"file\":\"a.mp4\",\"size\":10}\n");
    file.close();
    EXPECT_EQ(record.find_kept_file(u"E"_s, u"8"_s), dir.file(u"a.mp4"_s));
}

TEST_F(DownloadRecordTest, WorkersRecordAtOnce)
{
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                const QString name = u"w%1_%2.mp4"_s.arg(w).arg(i);
                const QString file = dir.file(name);
                QFile out(file);
                out.open(QIODevice::WriteOnly);
                out.write(QByteArray(i + 1, 'x'));
                out.close();
                record.add(u"E"_s, name, file, nullptr);
            }
        });
    workers.clear();
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 50; ++i) {
            const QString name = u"w%1_%2.mp4"_s.arg(w).arg(i);
            EXPECT_EQ(DownloadRecord(folder()).find_kept_file(u"E"_s, name), dir.file(name));
        }
}

// The writing side of the crash test: records downloads until it is killed. It runs only as
// the child that the test starts, with the folder in the environment.
TEST(DownloadRecordWriter, RecordsUntilKilled)
{
    const QString folder = qEnvironmentVariable("ZORVELL_RECORD_WRITER_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "the crash test's writer";
    DownloadRecord record(folder);
    const QString file = QDir(folder).filePath(u"v.mp4"_s);
    for (qint64 n = 0;; ++n) {
        // Long ids make each write long, so that the kill can fall inside one.
        const QString id = u"%1-"_s.arg(n) + QString(4000, u'x');
        if (!record.add(u"E"_s, id, file, nullptr))
            return;
    }
}

TEST(DownloadRecordCrash, AKillWhileItIsWrittenLeavesItReadable)
{
    TempDir dir;
    dir.write(u"v.mp4"_s, "video");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"ZORVELL_RECORD_WRITER_FOLDER"_s, dir.path());
    const QString record_path = QDir(dir.path()).filePath(DownloadRecord::FILE_NAME);
    qint64 seen = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
            { u"--gtest_filter=DownloadRecordWriter.RecordsUntilKilled"_s });
        ASSERT_TRUE(child.waitForStarted());
        // Killed once it has written a little more, at a moment that varies.
        QElapsedTimer clock;
        clock.start();
        while (QFileInfo(record_path).size() <= seen + 40000 && clock.elapsed() < 20000)
            QThread::msleep(1);
        QThread::usleep(QRandomGenerator::global()->bounded(3000));
        child.kill();
        child.waitForFinished();

        // Every whole line reads, and the record takes a new line after whatever was left.
        const QByteArray text = TempDir::read(record_path);
        const QList<QByteArray> lines = text.split('\n');
        ASSERT_GT(lines.size(), 2);
        DownloadRecord record(dir.path());
        const QByteArray first = lines.first();
        const qsizetype at = first.indexOf("\"id\":\"") + 6;
        const QString first_id = QString::fromUtf8(first.mid(at, first.indexOf('"', at) - at));
        EXPECT_TRUE(record.find_kept_file(u"E"_s, first_id)) << first_id.toStdString();
        const QString after = u"after-%1"_s.arg(round);
        ASSERT_TRUE(record.add(u"E"_s, after, dir.file(u"v.mp4"_s), nullptr));
        EXPECT_TRUE(DownloadRecord(dir.path()).find_kept_file(u"E"_s, after));
        seen = QFileInfo(record_path).size();
    }
}

} // namespace

} // namespace zorvell
