#pragma once

#include "engine/media_engine.h"
#include "settings/run_config.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zorvell {

// How many sites one check looks at: those with the most tasks.
inline constexpr int SITE_CHECK_MAX_SITES = 20;

// One site to check: its first task's link stands for it.
struct SiteToCheck
{
    QString site;
    qint64 task_count = 0;
    QString url;

    bool operator==(const SiteToCheck &) const = default;
};

// The sites of links given in task order: most tasks first (a tie keeps the order in which the
// sites first appear), at most limit of them. A link without a site is left out.
std::vector<SiteToCheck> sites_to_check(
    const std::vector<QString> &urls, int limit = SITE_CHECK_MAX_SITES);

// The log line of one site: nothing wrong without a failure, else what the probe's failure
// says. "站点检查：{site}（{n} 个任务）可以下载" and its siblings.
QString site_check_line(const SiteToCheck &site, const std::optional<TaskError> &failure);
// true when the line's site can be downloaded from
bool site_check_passed(const std::optional<TaskError> &failure);
QString site_check_summary(int good, int bad);
inline const QString SITE_CHECK_CANCELLED = QStringLiteral("站点检查已取消。");

// Probes each site of the links (given in task order; sites_to_check picks them) once, with the
// run options' proxy and cookies, on at most `workers` threads of its own; downloads nothing.
// Reports one line per site as its probe ends, then the summary, then calls finished (both from its
// threads). A cancel ends the probes under way soon; once it returns, nothing more is reported.
// Destruction cancels and waits for the threads.
class SiteCheck
{
public:
    using Report = std::function<void(const QString &line)>;
    SiteCheck(MediaEngineFactory factory, const RunConfig &config, std::vector<QString> urls,
        int workers, Report report, std::function<void()> finished);
    ~SiteCheck();
    SiteCheck(const SiteCheck &) = delete;
    SiteCheck &operator=(const SiteCheck &) = delete;

    void cancel();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace zorvell
