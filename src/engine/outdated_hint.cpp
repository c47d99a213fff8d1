#include "engine/outdated_hint.h"

#include "engine/engine_versions.h"
#include "links/url_rules.h"

#include <QUrl>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Sites this program knows by name: for them "Unsupported URL" means yt-dlp's extractor
// has fallen behind the site, not that the link is wrong.
bool is_known_site(const QString &url)
{
    const QString host = QUrl(url.trimmed()).host().toLower();
    if (host.isEmpty())
        return false;
    QStringList hosts = XIGUA_HOSTS + YOUTUBE_HOSTS;
    hosts << TOUTIAO_WEB_HOST << BAIDU_SHARE_HOST << u"bilibili.com"_s << u"douyin.com"_s;
    for (const QString &known : hosts) {
        if (host == known || host.endsWith(u'.' + known))
            return true;
    }
    return false;
}

} // namespace

bool looks_like_outdated_extractor(const QString &error, const QString &url)
{
    static const QStringList markers { u"Unable to extract"_s, u"HTTP Error 403"_s,
        u"Sign in to confirm"_s, u"nsig extraction failed"_s };
    for (const QString &marker : markers) {
        if (error.contains(marker, Qt::CaseInsensitive))
            return true;
    }
    // The worker replaces yt-dlp's "Unsupported URL" by its own Chinese text.
    const bool unsupported = error.contains(u"Unsupported URL"_s, Qt::CaseInsensitive)
        || error.contains(u"暂不被 yt-dlp 支持"_s);
    return unsupported && is_known_site(url);
}

OutdatedEngineHint::OutdatedEngineHint(std::function<QDate()> today)
    : today_(std::move(today))
{ }

void OutdatedEngineHint::set_ytdlp_version(const QString &version)
{
    version_ = version.trimmed();
}

void OutdatedEngineHint::start_run()
{
    shown_ = false;
}

QString OutdatedEngineHint::on_task_failed(const QString &error, const QString &url)
{
    if (shown_ || !looks_like_outdated_extractor(error, url))
        return {};
    const std::optional<QDate> released = ytdlp_release_date(version_);
    if (!released || released->daysTo(today_()) <= MAX_AGE_DAYS)
        return {};
    shown_ = true;
    return u"yt-dlp 版本较旧（%1），部分网站可能已失效，可在「组件…」中更新。"_s.arg(version_);
}

} // namespace zorvell
