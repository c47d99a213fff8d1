/*
 * Starts an install or update as a background job and passes its progress and result on as
 * signals. A start is refused while downloads run or another job is busy. The job works on its own
 * copies of component and request, so a later set_proxy() counts only for the next start.
 */
#include "engine/component_installer.h"

#include "engine/ffmpeg_installer.h"
#include "engine/ytdlp_updater.h"

namespace zorvell {

using namespace Qt::StringLiterals;

ComponentInstaller::ComponentInstaller(std::function<bool()> run_going, QObject *parent)
    : QObject(parent)
    , run_going_(std::move(run_going))
{ }

bool ComponentInstaller::start(Component component, InstallRequest request, QString *refusal)
{
    const auto refuse = [refusal](const QString &why) {
        if (refusal)
            *refusal = why;
        return false;
    };
    // An empty run_going_ counts as no downloads running.
    if (run_going_ && run_going_())
        return refuse(u"请先停止下载再更新。"_s);
    if (busy())
        return refuse(u"%1 正在更新中。"_s.arg(component_name(working_on_)));
    // Set only after the busy() check, whose refusal names the component already being worked on.
    working_on_ = component;
    request.proxy = proxy_;
    job_.start(
        this,
        [component, request](std::stop_token stop, const auto &report) {
            const auto progress = [&report](qint64 received, qint64 total) {
                report({ received, total });
            };
            return component == Component::YtDlp ? update_ytdlp(request, stop, progress)
                                                 : install_ffmpeg(request, stop, progress);
        },
        [this, component](InstallResult result) { emit finished(component, result); },
        [this](Received p) { emit progress(p.received, p.total); });
    return true;
}

void ComponentInstaller::cancel()
{
    job_.request_stop();
}

} // namespace zorvell
