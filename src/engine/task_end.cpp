/*
 * Turns the end of a task into what its site's queue needs to know, then turns the queue's answer
 * into the report that is posted.
 */
#include "engine/task_end.h"

#include "tasks/text_util.h"

namespace zorvell {

using namespace Qt::StringLiterals;

TaskEnd TaskEnd::failed(const TaskError &error)
{
    return { TaskReport::failed(error.kind(), left_code_points(error.text(), ERROR_TEXT_MAX)),
        error.retry_after(), error.http_status() };
}

SiteOutcome TaskEnd::site_outcome() const
{
    if (report.status == TaskStatus::Done)
        return SiteOutcome::succeeded();
    if (report.status == TaskStatus::Failed && is_site_limit(report.failure))
        return SiteOutcome::limited(site_answer(), retry_after);
    return SiteOutcome::failed();
}

QString TaskEnd::site_answer() const
{
    // A 429 is quoted as "HTTP 429"; 0 (no status) and 503 fall through to a wording chosen by the
    // failure kind.
    if (http_status >= 400 && http_status < 500)
        return u"HTTP "_s + QString::number(http_status);
    return report.failure == FailureKind::BotCheck ? u"人机验证"_s : u"限流"_s;
}

TaskReport TaskEnd::final_report(AfterFinish after) const
{
    switch (after) {
    case AfterFinish::Ended:
        break;
    case AfterFinish::Requeued:
        return TaskReport::waiting_for_site();
    case AfterFinish::GaveUp:
        // The cut comes after the new text is built around the old error, so the result keeps to
        // the limit too.
        return TaskReport::failed(FailureKind::LimitedForGood,
            left_code_points(
                limited_for_good_error(report.error.value_or(QString())), ERROR_TEXT_MAX));
    case AfterFinish::Stopped:
        return TaskReport::cancelled();
    }
    return report;
}

} // namespace zorvell
