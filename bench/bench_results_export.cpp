// "导出结果表" over a list of 100,000 tasks in the window: the time from the command to the
// written file, the longest stall of the event loop meanwhile, and the GUI thread's share (the
// command itself, which takes the rows). Once as a workbook, once as CSV.
//
//   bench_results_export [tasks]
#include "../tests/app/window_widgets.h"
#include "app/zorvell_app.h"
#include "bench_support.h"
#include "temp_dir.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

using namespace zorvell;

namespace {

// Answers every save dialog with the next name.
class NamedDialogs : public UserDialogs
{
public:
    // Read by save_file at the moment of the call, so main sets it before each export command.
    QString next;
    void information(QWidget *, const QString &, const QString &) override { }
    void error(QWidget *, const QString &, const QString &) override { }
    bool ask_yes_no(QWidget *, const QString &, const QString &) override { return true; }
    QString open_file(QWidget *, const QString &, const QStringList &) override { return {}; }
    QString save_file(
        QWidget *, const QString &, const QString &, const QString &, const QStringList &) override
    {
        return next;
    }
    QString choose_folder(QWidget *, const QString &) override { return {}; }
};

// A list as a finished batch leaves it: most tasks done with a file, some failed, some waiting.
void fill(ZorvellApp &w, const TempDir &dir, int count)
{
    QDir().mkpath(dir.file(QStringLiteral("videos")));
    QStringList files;
    // A hundred files of 1000 to 1099 bytes stand behind the finished tasks, which share them
    // through i % 100; task 250 points at files[50].
    for (int i = 0; i < 100; ++i)
        files << dir.write(QStringLiteral("videos/视频 %1.mp4").arg(i), QByteArray(1000 + i, 'v'));
    TaskBook &book = w.book();
    // Lives until fill returns, so the adds and the reports of the whole loop fall within one
    // batch of the table model.
    const TaskTableModel::BatchScope rows(*task_model(w));
    for (int i = 1; i <= count; ++i) {
        const TaskPtr task = book.add(QStringLiteral("https://v.example.com/video/%1").arg(i),
            QStringLiteral("https://news.example.com/article/%1").arg(i),
            QStringLiteral("网页视频"), true,
            { QStringLiteral("第 %1 集").arg(i), QStringLiteral("分类/%1").arg(i % 20) });
        TaskReport report;
        // The last digit of i picks the outcome: 0 fails, 1 keeps an empty report and so has no
        // result yet, 2 to 9 finish with a file. For 100,000 tasks that makes 10,000 failed,
        // 10,000 without a result and 80,000 done.
        if (i % 10 == 0) {
            report = TaskReport::failed(FailureKind::NotFound,
                QStringLiteral("HTTP Error 404: Not Found（第 %1 次）").arg(i));
        } else if (i % 10 != 1) {
            report = TaskReport::named(
                QStringLiteral("一个相当长的视频标题，带一些说明文字 #%1").arg(i), files[i % 100],
                61.5);
            // Merged so that title, file and done state reach the book in a single apply.
            report.merge(TaskReport::done());
        }
        book.apply(task->task_id, report);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QApplication: its constructor sets the platform variable, which Qt reads
    // while the application object is built.
    BenchHome home;
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    TempDir dir;
    // Shared with env, so main can still change the next path while the window uses the dialogs.
    auto dialogs = std::make_shared<NamedDialogs>();
    AppEnvironment env;
    env.state_dir = dir.file(QStringLiteral("state"));
    env.dialogs = dialogs;
    env.probe_engine_versions = false;
    ZorvellApp w(env);
    w.show();
    QElapsedTimer wait;
    wait.start();
    // Lets the importer settle so its work stays out of the timed part, but goes on after 10 s
    // even if it is still busy.
    while (!w.importer().idle() && wait.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    fill(w, dir, count);
    QCoreApplication::processEvents();

    std::printf("tasks: %d\n", count);
    for (const char *suffix : { "xlsx", "csv" }) {
        const QString path = dir.file(QStringLiteral("results.") + QLatin1String(suffix));
        dialogs->next = path;
        StallMeter meter;
        QEventLoop loop;
        // With loop as the context object the connection ends with each round. Otherwise the
        // lambda of the first export would run again on the second one, with references to
        // variables that are gone.
        QObject::connect(&w.results_exporter(), &ResultsExporter::finished, &loop,
            [&](bool ok, const QString &, qint64, const QString &error) {
                if (!ok)
                    std::printf("failed: %s\n", qPrintable(error));
                loop.quit();
            });
        meter.start();
        QElapsedTimer clock;
        // One clock gives both figures: command_ms is read when on_export_results returns,
        // total_ms once the finished signal has ended the loop, so the total includes the command.
        clock.start();
        w.on_export_results();
        const double command_ms = double(clock.nsecsElapsed()) / 1e6;
        loop.exec();
        const double total_ms = double(clock.nsecsElapsed()) / 1e6;
        const double stall_ms = meter.stop_ms();
        std::printf(
            "%s: time to the file %.0f ms (%.1f MB); the command on the GUI thread %.1f ms; "
            "longest stall %.1f ms (on a core %.1f ms)\n",
            suffix, total_ms, double(QFileInfo(path).size()) / 1e6, command_ms, stall_ms,
            meter.longest_on_cpu_ms());
    }
    return 0;
}
