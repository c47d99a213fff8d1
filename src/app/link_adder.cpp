/*
 * Adds links to the task book, singly or as a whole list in slices. add and add_links both go
 * through add_quietly, which normalizes and classifies a link, has the book make the task, queues
 * it during a run and requests a save. The progress refresh is left to these callers, so a slice
 * of many links costs one refresh at most.
 */
#include "app/link_adder.h"

#include "links/url_rules.h"

#include <memory>

namespace zorvell {

namespace {

// Links of one paste added in the call itself, a few milliseconds' work; a longer list goes on
// in slices after the call returns.
constexpr qsizetype ADD_IN_CALL_MAX = 4096;

} // namespace

LinkAdder::LinkAdder(TaskBook &book, TaskTableModel &model, TaskListSaver &saver,
    TaskListRestore &restore, RunController &run, WindowContext &window,
    std::function<bool()> importing, SliceBudget budget, QObject *parent)
    : QObject(parent)
    , book_(book)
    , model_(model)
    , saver_(saver)
    , restore_(restore)
    , run_(run)
    , window_(window)
    , importing_(std::move(importing))
    , walk_(budget, this)
{ }

void LinkAdder::refresh()
{
    // An empty importing_ counts as no import under way.
    if (!importing_ || !importing_())
        window_._update_overall_progress();
}

bool LinkAdder::add(
    const QString &url, const std::optional<QString> &src_url, const TaskNaming &naming)
{
    if (!add_quietly(url, src_url, naming))
        return false;
    refresh();
    return true;
}

// Returns null for blank input or when the book makes no task; nothing is logged, queued or saved
// then.
TaskPtr LinkAdder::add_quietly(
    const QString &url, const std::optional<QString> &src_url, const TaskNaming &naming)
{
    // The next id follows the restored ones, so the list must be known first.
    restore_.take_now();
    const QString input = url.trimmed();
    if (input.isEmpty())
        return nullptr;
    const NormalizedUrl normalized = normalize_download_url(input);
    // The caller's source link comes first; the one found by normalizing only fills in for a
    // blank.
    QString source = src_url.value_or(QString()).trimmed();
    if (source.isEmpty())
        source = normalized.source_url.value_or(QString()).trimmed();
    const UrlClass cls = classify_url(normalized.download_url);

    const TaskPtr task
        = book_.add(normalized.download_url, source, cls.kind, cls.supported, naming);
    if (!task)
        return nullptr;
    if (!normalized.note.isEmpty())
        window_._log(QStringLiteral("任务#%1：%2｜原链接：%3｜下载链接：%4")
                         .arg(QString::number(task->task_id), normalized.note, input, task->url));
    if (run_._is_running() && task->status == TaskStatus::Waiting)
        run_._enqueue_task(task);
    saver_.request();
    return task;
}

// While the saved list is being read, the whole call is put off, so then can run long after this
// returns.
void LinkAdder::add_links(const QStringList &urls, std::function<void(int)> then)
{
    if (restore_.reading()) {
        restore_.after_read([this, urls, then] { add_links(urls, then); });
        return;
    }
    struct Adding
    {
        QStringList urls;
        qsizetype next = 0;
        int added = 0;
    };
    // Shared by both callbacks because the slices can outlive this call.
    auto adding = std::make_shared<Adding>(Adding { urls });
    // Room for the case that every link becomes a new task.
    book_.reserve(size_t(book_.size() + urls.size()));
    model_.reserve(size_t(model_.rowCount() + urls.size()));
    walk_.start(
        [this, adding](int count) {
            const int before = adding->added;
            {
                const TaskTableModel::BatchScope rows(model_);
                for (; adding->next < adding->urls.size() && count > 0; ++adding->next, --count)
                    adding->added += add_quietly(adding->urls[adding->next], std::nullopt) ? 1 : 0;
            }
            if (adding->added > before)
                refresh();
            return adding->next == adding->urls.size();
        },
        [adding, then = std::move(then)] { then(adding->added); });
    // A list of 4096 links is finished here, one of 4097 is left to the slices.
    if (urls.size() <= ADD_IN_CALL_MAX)
        walk_.finish();
}

void LinkAdder::cut()
{
    walk_.cut();
}

} // namespace zorvell
