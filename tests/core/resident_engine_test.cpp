#include "engine/child_reaper.h"
#include "engine/download_engine.h"
#include "engine/resident_engine.h"

#include "process_groups.h"
#include "temp_dir.h"
#include "ui_message_sink.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <thread>

namespace zorvell {

using namespace Qt::StringLiterals;

// The resident engine's protocol against stand-in yt-dlp programs built as single-file Python
// releases (zipapps): the driver imports their "yt_dlp" package, whose downloads do what the
// last part of the link says. No network is involved.

namespace {

const QString PYTHON = u"/usr/bin/python3"_s;

// A yt_dlp package with the few entry points the driver uses.
const QByteArray STAND_IN_YT_DLP = R"PY(
import collections, os, signal, sys, time
from . import utils

Parsed = collections.namedtuple('Parsed', 'parser options urls ydl_opts')
extractions = 0

class Options:
    ffmpeg_location = None

def parse_options(argv):
    folder = argv[argv.index('-P') + 1] if '-P' in argv else '.'
    opts = {'folder': folder}
    for option, key in (('--proxy', 'proxy'), ('--cookies', 'cookiefile')):
        if option in argv:
            opts[key] = argv[argv.index(option) + 1]
    return Parsed(None, Options(), [argv[-1]], opts)

class YoutubeDL:
    def __init__(self, params):
        self.params, self.out, self.hooks = params, sys.stdout, []
        self._download_retcode = 0
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        self.close()
    def close(self):
        # Like yt-dlp, which writes the cookies back into their file when it closes.
        cookies = self.params.get('cookiefile')
        if cookies:
            open(cookies, 'r+').close()
    def add_progress_hook(self, hook):
        self.hooks.append(hook)
    def sanitize_info(self, info, remove_private_keys=False):
        return dict(info)
    def _mark(self, name):  # leaves a file in the output folder that tells a step began
        open(os.path.join(self.params['folder'], name), 'w').close()
    def extract_info(self, url, download=True):
        global extractions
        extractions += 1
        if url.endswith('/slow-probe'):  # an extraction that waits for the network
            self._mark('extracting')
            time.sleep(600)
        if url.endswith('/proxy'):  # tells which proxy it was given
            return {'title': self.params.get('proxy'), 'webpage_url': url}
        return {'title': url.rsplit('/', 1)[-1], 'duration': 42.5, 'webpage_url': url}
    def process_ie_result(self, info, download=True):
        self._mark('downloading')
        self._fetch(info['webpage_url'])
    def download(self, urls):
        self._mark('downloading')
        self.extract_info(urls[0])
        self._fetch(urls[0])
        return 0
    def _progress(self, percent, hooks=True):
        self.out.write('[zorvell-progress]{"status": "downloading", "_percent_str": "%d%%"}\n'
                       % percent)
        for hook in self.hooks if hooks else []:
            hook({'status': 'downloading'})
    def _fetch(self, url):
        what = url.rsplit('/', 1)[-1]
        if what == 'stall':  # one report, then deaf to every stop
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            self._progress(10, hooks=False)
            time.sleep(600)
        self._progress(10)
        if what == 'crash':
            os.kill(os.getpid(), signal.SIGKILL)
        if what == 'endless':
            while True:
                self._progress(50)
                time.sleep(0.02)
        if what == 'fail':
            sys.stderr.write('ERROR: the stand-in refuses\n')
            raise utils.DownloadError('refused')
        if what == 'limited':
            sys.stderr.write('ERROR: unable to download video data: HTTP Error 429: Too Many '
                             'Requests\n')
            try:
                raise utils.HTTPError(429, {'Retry-After': '30'})
            except utils.HTTPError as e:
                raise utils.DownloadError('limited') from e
        path = os.path.join(self.params['folder'], what + '.mp4')
        with open(path, 'wb') as f:
            f.write(b'media')
        self.out.write('[zorvell-file]{"title": "%s %d", "filepath": "%s"}\n'
                       % (what, extractions, path))
)PY";

const QByteArray STAND_IN_UTILS = R"PY(
class DownloadError(Exception):
    pass
class HTTPError(Exception):
    def __init__(self, status, headers):
        self.status = status
        self.headers = headers
class ReExtractInfo(Exception):
    pass
)PY";

// Run as a command (the one-shot mode): answers the version check, prints a final file.
const QByteArray STAND_IN_MAIN = R"PY(
import sys
if '--version' in sys.argv:
    print('2099.01.01')
else:
    print('[zorvell-file]{"title": "one-shot", "filepath": ""}')
)PY";

class ResidentEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(PYTHON).isExecutable()) << "Python 3 is not installed";
        out = dir.file(u"out"_s);
        QDir().mkpath(out);
    }

    void TearDown() override
    {
        EXPECT_TRUE(wait_until([] { return registered_child_groups().isEmpty(); }));
    }

    // A zipapp named name whose yt_dlp package has the given __init__.py.
    QString zipapp(const QString &name, const QByteArray &package_init)
    {
        const QString source = dir.file(name + u"-src"_s);
        QDir().mkpath(source + u"/yt_dlp"_s);
        dir.write(name + u"-src/__main__.py"_s, STAND_IN_MAIN);
        dir.write(name + u"-src/yt_dlp/__init__.py"_s, package_init);
        dir.write(name + u"-src/yt_dlp/utils.py"_s, STAND_IN_UTILS);
        dir.write(name + u"-src/yt_dlp/version.py"_s, "__version__ = '2099.01.01'\n");
        const QString program = dir.file(name);
        QProcess zip;
        zip.start(PYTHON, { u"-m"_s, u"zipapp"_s, source, u"-p"_s, PYTHON, u"-o"_s, program });
        EXPECT_TRUE(zip.waitForFinished(30000) && zip.exitCode() == 0)
            << zip.readAllStandardError().toStdString();
        return program;
    }

    QString stand_in() { return zipapp(u"yt-dlp"_s, STAND_IN_YT_DLP); }

    MediaOptions options() const
    {
        MediaOptions o;
        o.output_dir = out;
        return o;
    }

    static QString link(const QString &what) { return u"http://127.0.0.1:9/"_s + what; }

    // Whether the stand-in left this mark anywhere below the output folder (a pool's
    // downloads run in hidden folders there).
    bool marked(const QString &name) const
    {
        QDirIterator it(out, { name }, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        return it.hasNext();
    }

    // The only registered process group: the engine's resident process.
    static qint64 resident_group()
    {
        const QList<qint64> groups = registered_child_groups();
        return groups.size() == 1 ? groups.first() : -1;
    }

    TempDir dir;
    QString out;
};

TEST_F(ResidentEngineTest, DownloadsReportProgressAndReuseTheProbesExtraction)
{
    ResidentEngine engine(stand_in());
    ASSERT_NO_THROW(engine.load());

    const MediaInfo info = engine.probe(link(u"a"_s), options());
    EXPECT_EQ(info.title, u"a"_s);
    EXPECT_EQ(info.duration, 42.5);
    const qint64 group = resident_group();
    ASSERT_GT(group, 0);

    std::vector<QString> percents;
    const MediaInfo first = engine.download(link(u"a"_s), options(),
        [&](const ProgressReport &report) { percents.push_back(report.percent); });
    EXPECT_EQ(percents, std::vector<QString> { u"10%"_s });
    EXPECT_EQ(first.title, u"a 1"_s) << "the download extracted again";
    EXPECT_EQ(engine.final_filename(first), QDir(out).filePath(u"a.mp4"_s));

    // Without a probe, or with other options, the download extracts for itself.
    EXPECT_EQ(engine.download(link(u"b"_s), options(), {}).title, u"b 2"_s);
    engine.probe(link(u"c"_s), options());
    MediaOptions other = options();
    other.retries = 7;
    EXPECT_EQ(engine.download(link(u"c"_s), other, {}).title, u"c 4"_s);

    EXPECT_EQ(resident_group(), group) << "every job ran in the same process";
}

// yt-dlp before 2023.06 has no close(): a probe whose extraction no download takes (a video
// skipped as too long, or downloaded before) must not break the next job.
TEST_F(ResidentEngineTest, AProbeNoDownloadTakesLeavesTheNextJobWhole)
{
    QByteArray old_yt_dlp = STAND_IN_YT_DLP;
    old_yt_dlp.replace(
        "        self.close()\n    def close(self):\n", "        pass\n    def _unused(self):\n");
    ASSERT_FALSE(old_yt_dlp.contains("def close"));
    ResidentEngine engine(zipapp(u"old-yt-dlp"_s, old_yt_dlp));
    ASSERT_NO_THROW(engine.load());
    ASSERT_NO_THROW(engine.probe(link(u"a"_s), options()));
    EXPECT_EQ(engine.probe(link(u"b"_s), options()).title, u"b"_s);
    EXPECT_EQ(engine.download(link(u"c"_s), options(), {}).title, u"c 3"_s);
}

// The proxy as this yt-dlp takes it (before its networking package there was no socks5h://,
// and socks5:// resolved names at the proxy), and a task's private cookies file that is gone by
// the time its extraction is closed.
TEST_F(ResidentEngineTest, NetworkOptionsReachTheEngineAsThisYtDlpTakesThem)
{
    ResidentEngine engine(stand_in());
    ASSERT_NO_THROW(engine.load());
    const struct
    {
        QString given, taken;
    } proxies[] = {
        { u"socks5h://u:p@127.0.0.1:1080"_s, u"socks5://u:p@127.0.0.1:1080"_s },
        { u"http://127.0.0.1:8080"_s, u"http://127.0.0.1:8080"_s },
    };
    for (const auto &c : proxies) {
        MediaOptions o = options();
        o.proxy = c.given;
        EXPECT_EQ(engine.probe(link(u"proxy"_s), o).title, c.taken);
    }

    MediaOptions with_cookies = options();
    with_cookies.cookies_file
        = dir.write(u"private-cookies.txt"_s, "# Netscape HTTP Cookie File\n");
    ASSERT_NO_THROW(engine.probe(link(u"a"_s), with_cookies));
    QFile::remove(with_cookies.cookies_file); // the task ended without a download
    try {
        EXPECT_EQ(engine.probe(link(u"b"_s), options()).title, u"b"_s);
    } catch (const TaskError &e) {
        ADD_FAILURE() << e.what();
    }
}

// The driver sees the HTTP answer behind a failure: its status and the wait it asked for go
// with the class that yt-dlp's text gives.
TEST_F(ResidentEngineTest, ARateLimitCarriesItsStatusAndItsWait)
{
    ResidentEngine engine(stand_in());
    try {
        engine.download(link(u"limited"_s), options(), {});
        ADD_FAILURE() << "the download should have failed";
    } catch (const TaskError &e) {
        EXPECT_EQ(e.kind(), FailureKind::RateLimited) << e.what();
        EXPECT_EQ(e.http_status(), 429);
        EXPECT_EQ(e.retry_after(), std::chrono::seconds(30));
        EXPECT_TRUE(e.text().contains(u"Too Many Requests"_s)) << e.what();
    }
}

TEST_F(ResidentEngineTest, FailuresCrashesAndStopsKeepTheEngineUsable)
{
    ResidentEngine engine(stand_in());
    const auto expect_failure
        = [&](const QString &what, const ProgressCallback &progress, const QString &text) {
              SCOPED_TRACE(what.toStdString());
              try {
                  engine.download(link(what), options(), progress);
                  ADD_FAILURE() << "the download should have failed";
              } catch (const TaskError &e) {
                  EXPECT_TRUE(e.text().contains(text)) << e.what();
              }
          };
    const ProgressCallback stop
        = [](const ProgressReport &) { throw std::runtime_error("stopped by the test"); };

    engine.download(link(u"warm"_s), options(), {});
    const qint64 group = resident_group();

    // yt-dlp's error text, and a stop answered at the next progress report: same process.
    expect_failure(u"fail"_s, {}, u"ERROR: the stand-in refuses"_s);
    expect_failure(u"endless"_s, stop, u"stopped by the test"_s);
    EXPECT_EQ(resident_group(), group);

    // A process that dies mid-task, or does not answer a stop, is gone, and the next job
    // starts a fresh one.
    const struct
    {
        QString what;
        ProgressCallback progress;
        QString text;
    } ends[] = { { u"crash"_s, {}, u"yt-dlp 进程意外退出"_s },
        { u"stall"_s, stop, u"stopped by the test"_s } };
    for (const auto &end : ends) {
        const qint64 before = resident_group();
        ASSERT_GT(before, 0);
        expect_failure(end.what, end.progress, end.text);
        EXPECT_TRUE(processes_in_group(before).isEmpty());
        EXPECT_EQ(engine.download(link(u"after"_s), options(), {}).filepath,
            QDir(out).filePath(u"after.mp4"_s));
        EXPECT_NE(resident_group(), before);
    }
}

TEST_F(ResidentEngineTest, AProcessPastTheMemoryLimitIsReplacedBetweenTasks)
{
    const QString program = stand_in();
    for (const qint64 limit : { RESIDENT_MEMORY_LIMIT, qint64(1) }) {
        SCOPED_TRACE(limit);
        ResidentEngine engine(program, {}, limit);
        QList<qint64> groups;
        for (const QString &what : { u"one"_s, u"two"_s }) {
            engine.download(
                link(what), options(), [&](const ProgressReport &) { groups << resident_group(); });
        }
        ASSERT_EQ(groups.size(), 2);
        EXPECT_EQ(groups[0] == groups[1], limit == RESIDENT_MEMORY_LIMIT);
    }
}

TEST_F(ResidentEngineTest, ProgramsThatCannotBeImportedRunOneProcessPerTaskAndSaySoOnce)
{
    // A self-contained build is no Python script; a frozen package refuses its import.
    const QString native = dir.write(u"yt-dlp_linux"_s,
        "#!/bin/sh\n"
        "[ \"$1\" = --version ] && { echo 2099.01.01; exit 0; }\n"
        "echo '[zorvell-file]{\"title\": \"one-shot\", \"filepath\": \"\"}'\n");
    QFile::setPermissions(native, QFile::permissions(native) | QFileDevice::ExeOwner);
    const QString frozen
        = zipapp(u"yt-dlp-frozen"_s, "raise ImportError('frozen build: no modules inside')\n");

    for (const QString &program : { native, frozen }) {
        SCOPED_TRACE(program.toStdString());
        QStringList log;
        const EngineLog to_log = [&](const QString &text) { log << text; };
        for (int engine_count = 0; engine_count < 2; ++engine_count) {
            ResidentEngine engine(program, to_log);
            ASSERT_NO_THROW(engine.load());
            EXPECT_EQ(engine.download(link(u"x"_s), options(), {}).title, u"one-shot"_s);
            EXPECT_TRUE(registered_child_groups().isEmpty()) << "a process stayed";
        }
        ASSERT_EQ(log.size(), 1) << log.join(u'\n').toStdString();
        EXPECT_TRUE(log[0].contains(u"每个任务启动一次 yt-dlp"_s)) << log[0].toStdString();
    }
    EXPECT_TRUE(ResidentEngine::python_command(native).isEmpty());
    EXPECT_EQ(ResidentEngine::python_command(frozen), QStringList { PYTHON });
}

TEST_F(ResidentEngineTest, AStopDuringTheProbeIsAnsweredByTheSameProcess)
{
    ResidentEngine engine(stand_in());
    engine.download(link(u"warm"_s), options(), {});
    const qint64 group = resident_group();
    ASSERT_GT(group, 0);

    MediaOptions stopping = options();
    std::stop_source stop;
    stopping.stop = stop.get_token();
    std::thread stopper([&] {
        EXPECT_TRUE(wait_until([&] { return marked(u"extracting"_s); }, 20000));
        stop.request_stop();
    });
    EXPECT_THROW(engine.probe(link(u"slow-probe"_s), stopping), DownloadCancelled);
    stopper.join();
    EXPECT_THROW(engine.download(link(u"slow-probe"_s), stopping, {}), DownloadCancelled);

    // Nothing was killed or started again: the next job runs in the same process.
    EXPECT_EQ(engine.download(link(u"after"_s), options(), {}).filepath,
        QDir(out).filePath(u"after.mp4"_s));
    EXPECT_EQ(resident_group(), group);
}

// The driver's own protocol, spoken by hand: a stop written right behind its request, before
// the driver has begun the job, still ends that job.
TEST_F(ResidentEngineTest, AStopRightBehindItsRequestReachesTheDriver)
{
    QFile source(u":/engine/ytdlp_driver.py"_s);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QProcess driver;
    driver.start(PYTHON, { u"-c"_s, QString::fromUtf8(source.readAll()), stand_in() });
    QByteArray pending;
    // The next answer other than a line yt-dlp printed; empty when none comes in 20 s.
    const auto next_answer = [&] {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
                const QJsonObject o = QJsonDocument::fromJson(pending.left(end)).object();
                pending.remove(0, end + 1);
                if (!o.contains(u"out"_s))
                    return o;
            }
            driver.waitForReadyRead(1000);
            pending += driver.readAllStandardOutput();
        }
        return QJsonObject();
    };
    const auto request = [&](int job, const QString &what) {
        return QJsonDocument(QJsonObject { { u"op"_s, u"download"_s }, { u"job"_s, job },
                                 { u"argv"_s, QJsonArray { u"-P"_s, out, u"--"_s, link(what) } } })
                   .toJson(QJsonDocument::Compact)
            + '\n';
    };
    ASSERT_TRUE(next_answer().value(u"ready"_s).toBool());

    // One write: the driver reads the stop before it takes up the job ("endless" runs until
    // it is stopped).
    driver.write(request(1, u"endless"_s) + R"({"op": "stop", "job": 1})" + '\n');
    const QJsonObject stopped = next_answer();
    ASSERT_TRUE(stopped.contains(u"done"_s)) << "the job was not stopped";
    EXPECT_FALSE(stopped.value(u"done"_s).toBool());
    EXPECT_TRUE(stopped.value(u"stopped"_s).toBool())
        << QJsonDocument(stopped).toJson().toStdString();

    // A stop of an earlier job does not touch the next one.
    driver.write(request(2, u"after"_s));
    EXPECT_TRUE(next_answer().value(u"done"_s).toBool());
    driver.closeWriteChannel();
    EXPECT_TRUE(driver.waitForFinished(20000));
}

TEST_F(ResidentEngineTest, AStopDuringTheProbeCancelsTheTaskWithoutADownload)
{
    auto queue = std::make_shared<UiQueue>();
    UiMessageSink sink(queue);
    const QString program = stand_in();
    DownloadEngine pool(queue, [&] { return std::make_unique<ResidentEngine>(program); });
    pool.set_config_snapshot({ .output_dir = out, .enable_duration_limit = true });
    pool.start(1);
    const auto task = std::make_shared<DownloadTask>(1, link(u"slow-probe"_s));
    pool.enqueue(*task);
    ASSERT_TRUE(wait_until([&] { return marked(u"extracting"_s); }, 20000));
    pool.stop();
    ASSERT_TRUE(wait_until([&] { return sink.finishes(1) > 0; }, 20000));
    EXPECT_EQ(sink.merged(1).status, TaskStatus::Cancelled);
    EXPECT_FALSE(marked(u"downloading"_s)) << "the stopped task began its download";
    ASSERT_TRUE(wait_until([&] { return pool.live_workers() == 0; }));
}

TEST_F(ResidentEngineTest, PoolWorkersGoOnAfterACrashWithAFreshProcess)
{
    auto queue = std::make_shared<UiQueue>();
    UiMessageSink sink(queue);
    const QString program = stand_in();
    QStringList log;
    std::mutex log_mutex;
    DownloadEngine pool(queue, [&] {
        return std::make_unique<ResidentEngine>(program, [&](const QString &text) {
            std::lock_guard lock(log_mutex);
            log << text;
        });
    });
    pool.set_config_snapshot({ .output_dir = out });
    pool.start(1);
    std::vector<TaskPtr> tasks;
    for (const QString &what : { u"crash"_s, u"next"_s }) {
        tasks.push_back(std::make_shared<DownloadTask>(qint64(tasks.size() + 1), link(what)));
        pool.enqueue(*tasks.back());
    }
    for (const auto &task : tasks)
        ASSERT_TRUE(wait_until([&] { return sink.finishes(task->task_id) > 0; }, 20000));
    EXPECT_EQ(sink.merged(1).status, TaskStatus::Failed);
    EXPECT_TRUE(sink.merged(1).error.value_or(QString()).startsWith(u"yt-dlp 进程意外退出"_s))
        << describe(sink.merged(1));
    EXPECT_EQ(sink.merged(2).status, TaskStatus::Done);
    pool.stop();
    ASSERT_TRUE(wait_until([&] { return pool.live_workers() == 0; }));
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(log, QStringList { u"媒体引擎：每个下载线程保持一个 yt-dlp 进程。"_s });
}

} // namespace

} // namespace zorvell
