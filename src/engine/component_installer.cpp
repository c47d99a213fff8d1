#include "engine/component_installer.h"

#include "engine/ffmpeg_installer.h"
#include "engine/ytdlp_updater.h"

namespace zorvell {

using namespace Qt::StringLiterals;

ComponentInstaller::ComponentInstaller(std::function<bool()> run_going, QObject *parent)
    : QObject(parent)
    , run_going_(std::move(run_going))
{
    connect(this, &ComponentInstaller::handed_over, this, &ComponentInstaller::deliver,
        Qt::QueuedConnection);
}

ComponentInstaller::~ComponentInstaller()
{
    // Stopped and joined while this object can still take the last signal.
    worker_ = {};
}

bool ComponentInstaller::start(Component component, InstallRequest request, QString *refusal)
{
    const auto refuse = [refusal](const QString &why) {
        if (refusal)
            *refusal = why;
        return false;
    };
    if (run_going_ && run_going_())
        return refuse(u"请先停止下载再更新。"_s);
    if (busy_.exchange(true))
        return refuse(u"%1 正在更新中。"_s.arg(component_name(working_on_)));
    working_on_ = component;
    request.proxy = proxy_;
    worker_ = std::jthread([this, component, request](std::stop_token stop) {
        const auto report
            = [this](qint64 received, qint64 total) { emit progress(received, total); };
        InstallResult result = component == Component::YtDlp
            ? update_ytdlp(request, stop, report)
            : install_ffmpeg(request, stop, report);
        busy_ = false;
        results_.put({ component, std::move(result) });
        emit handed_over();
    });
    return true;
}

void ComponentInstaller::deliver()
{
    while (const std::optional<Finished> done = results_.try_get())
        emit finished(done->component, done->result);
}

void ComponentInstaller::cancel()
{
    worker_.request_stop();
}

} // namespace zorvell
