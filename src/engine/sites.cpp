#include "engine/sites.h"

#include "links/url_rules.h"

#include <QHash>
#include <QList>
#include <QUrl>

#include <libpsl.h>

#include <algorithm>
#include <memory>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

const psl_ctx_t *public_suffixes()
{
    struct Free
    {
        void operator()(psl_ctx_t *list) const { psl_free(list); }
    };
    // The newer of the list built into libpsl and the system's copy, read once.
    static const std::unique_ptr<psl_ctx_t, Free> latest(psl_latest(nullptr));
    return latest ? latest.get() : psl_builtin();
}

// Addresses and names without a dot have no registrable part: each is a site of its own.
// A top-level name is never all digits, so a numeric last label marks an IPv4 address.
bool is_own_site(const QString &host)
{
    if (!host.contains(u'.') || host.contains(u':'))
        return true;
    const QStringView last = QStringView(host).mid(host.lastIndexOf(u'.') + 1);
    return !last.isEmpty()
        && std::all_of(last.begin(), last.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// host: lower case, IDN labels in ASCII form (as the list's lookup wants them).
QString registrable_domain(const QString &host)
{
    if (is_own_site(host))
        return host;
    const QByteArray name = host.toLatin1();
    const char *domain = psl_registrable_domain(public_suffixes(), name.constData());
    return domain ? QString::fromLatin1(domain) : host;
}

// Services that answer under more than one registrable domain (short links, share pages): the
// link rules' host groups and the short-link domains of sites with many users here. The first
// host of a group names the site.
QHash<QString, QString> joined_domains()
{
    const QList<QStringList> groups { YOUTUBE_HOSTS, XIGUA_HOSTS,
        { u"bilibili.com"_s, u"b23.tv"_s }, { u"douyin.com"_s, u"iesdouyin.com"_s } };
    QHash<QString, QString> site_by_domain;
    for (const QStringList &group : groups) {
        const QString site = registrable_domain(group.first());
        for (const QString &host : group)
            site_by_domain.insert(registrable_domain(host), site);
    }
    return site_by_domain;
}

} // namespace

QString site_of(const QString &url)
{
    QString link = url.trimmed();
    if (!link.contains(u"://"))
        link.prepend(u"http://");
    QString host = QUrl(link).host(QUrl::EncodeUnicode);
    while (host.endsWith(u'.'))
        host.chop(1);
    if (host.isEmpty() || is_own_site(host))
        return host;
    static const QHash<QString, QString> joined = joined_domains();
    const QString domain = registrable_domain(host);
    return QUrl::fromAce(joined.value(domain, domain).toLatin1(), QUrl::IgnoreIDNWhitelist);
}

} // namespace zorvell
