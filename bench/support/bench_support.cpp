#include "bench_support.h"

#include "tasks/download_task.h"
#include "tasks/state_store.h"
#include "tasks/task_list_writer.h"

#include <QCoreApplication>
#include <QProcess>

#include <chrono>
#include <cstring>
#include <thread>

namespace zorvell {

void seed_task_list(const QString &path, int count)
{
    const QString statuses[]
        = { STATUS_DOWNLOADING, STATUS_WAITING, STATUS_RESUMABLE, STATUS_PROCESSING };
    TaskListSnapshot snapshot;
    snapshot.full = true;
    snapshot.next_task_id = count + 1;
    for (int id = 1; id <= count; ++id) {
        DownloadTask task(id, QStringLiteral("https://www.youtube.com/watch?v=dQw4w9W%1").arg(id));
        task.src_url = QStringLiteral("https://www.toutiao.com/article/73%1/").arg(id);
        task.kind = QStringLiteral("YouTube");
        task.set_title(QStringLiteral("测试视频标题 %1：一段较长的说明文字").arg(id));
        task.status = status_from_text(statuses[id % 4]);
        task.set_progress(QStringLiteral("%1.%2%").arg(id % 100).arg(id % 10));
        task.speed = QStringLiteral("2.31MiB/s");
        task.eta = QStringLiteral("00:42");
        task.set_filename(QStringLiteral("/home/user/Downloads/测试视频标题 %1.mp4").arg(id));
        snapshot.tasks.push_back(persisted_task(task));
    }
    TaskStateManager(path).save_text(task_list_bytes(snapshot));
}

bool run_as_seeder(int argc, char **argv, int count)
{
    if (argc != 3 || std::strcmp(argv[1], "--seed") != 0)
        return false;
    QCoreApplication seeder(argc, argv);
    seed_task_list(QString::fromLocal8Bit(argv[2]), count);
    return true;
}

void seed_in_own_process(const QString &path)
{
    QProcess::execute(QCoreApplication::applicationFilePath(), { QStringLiteral("--seed"), path });
}

StallMeter::StallMeter()
{
    timer_.setObjectName(QStringLiteral("stall_probe"));
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    connect(&timer_, &QTimer::timeout, this, [this] {
        longest_ = std::max(longest_, clock_.nsecsElapsed() - last_);
        last_ = clock_.nsecsElapsed();
    });
}

void StallMeter::start()
{
    longest_ = 0;
    clock_.start();
    last_ = 0;
    timer_.start();
}

double StallMeter::stop_ms()
{
    timer_.stop();
    return longest_ / 1e6;
}

MediaInfo IdleEngine::download(
    const QString &, const MediaOptions &, const ProgressCallback &progress)
{
    ProgressReport report;
    report.state = ProgressReport::State::Other;
    for (;;) {
        progress(report); // throws once the run is stopped
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace zorvell
