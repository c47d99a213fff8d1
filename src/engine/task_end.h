#pragma once

#include "engine/site_scheduler.h"
#include "tasks/download_task.h"
#include "tasks/failure_reason.h"

#include <chrono>
#include <optional>

namespace zorvell {

// A failure text reaches the row cut to this many code points.
inline constexpr qsizetype ERROR_TEXT_MAX = 500;

// How a task ended: its last report, and what a rate limit said (the wait it asked for and its
// HTTP status). The report is posted once the site's queue knows the end, which may turn it
// into a wait for the site.
struct TaskEnd
{
    TaskReport report;
    std::optional<std::chrono::seconds> retry_after {};
    int http_status = 0;

    // A failure as the row gets it: its class as it came, its text cut.
    static TaskEnd failed(const TaskError &error);

    SiteOutcome site_outcome() const;
    // What the site answered, for the log line of its pause: "HTTP 429", "人机验证" or "限流".
    QString site_answer() const;
    // The report the row gets once the site's queue has taken the end into account.
    TaskReport final_report(AfterFinish after) const;
};

} // namespace zorvell
