#pragma once

#include "app/task_table_model.h"
#include "app/window_context.h"
#include "links/link_files.h"
#include "tasks/background_job.h"
#include "tasks/task_book.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace zorvell {

// An item of the import's parse queue, from the parser thread to the GUI thread: file results
// come as the parser's progress, the ParseDone item as its result.
struct ImportParseItem
{
    enum class Kind { FileResult, ParseDone } kind = Kind::FileResult;
    QString path;
    QList<LinkPair> pairs;
    QString message; // the reader's message, or the label for ParseDone
    QString done_rows_line; // rows of a results sheet left out as done already; empty: none
    qsizetype unreadable_quality_rows = 0; // rows left on the options' quality
    bool file_complete = true; // false: more pairs of this file follow in later items
};

// Rows that join the table over many event-loop turns: link list files read on a parser thread
// and added in time slices, and the rows of a restored list built in slices. One import at a
// time; a later one waits its turn, and restored rows come first.
class LinkImporter : public QObject
{
    Q_OBJECT
public:
    // add_link adds one link as a task (false when nothing was added).
    using AddLink = std::function<bool(const LinkPair &pair)>;

    LinkImporter(TaskBook &book, TaskTableModel &model, WindowContext &window, AddLink add_link,
        std::shared_ptr<const std::atomic_bool> allow_duplicates, QObject *parent = nullptr);
    ~LinkImporter() override;

    void _import_paths_async(
        const QStringList &paths, const QString &source_label = QStringLiteral("导入"));
    // Text dropped onto the task list: the paths in it are imported as "拖入".
    void _on_drop_files(const QString &drop_data);
    // The list is being read: "正在恢复列表…", and imports wait for its rows.
    void expect_restored();
    // Builds the rows of restored tasks in slices.
    void show_restored(std::vector<TaskPtr> rows);
    // An import or the restore's row building is under way.
    bool _import_busy() const;
    bool importing() const { return parse_running_ || batch_running_ || parse_files_total_ > 0; }
    bool parsing() const { return parse_running_; }
    bool inserting() const { return batch_running_ || !batches_.empty(); }
    // No import running or waiting and no restored rows still to build.
    bool idle() const { return !_import_busy() && waiting_.empty(); }
    // Nothing joins the list after this; the parser thread is joined.
    void close();

private:
    void _start_import(const QStringList &paths, const QString &source_label);
    void _start_waiting_import();
    // Takes what the parser delivered; a consumer pass follows unless one is due already.
    void take_parsed(ImportParseItem item);
    void _consume_import_parse_queue();
    void _drain_import_batches();
    void _drain_tree_render_queue();
    void _finish_import_cycle();

    TaskBook &book_;
    TaskTableModel &model_;
    WindowContext &window_;
    AddLink add_link_;
    std::shared_ptr<const std::atomic_bool> allow_duplicates_;
    bool closed_ = false;

    // the import under way
    std::deque<ImportParseItem> parse_queue_; // delivered, not yet taken by a consumer pass
    bool consume_due_ = false; // a consumer pass is scheduled
    bool parse_running_ = false;
    qint64 parse_files_done_ = 0;
    qint64 parse_files_total_ = 0;
    std::deque<LinkPair> batches_;
    bool batch_running_ = false;
    qint64 batch_added_ = 0;
    qint64 batch_total_ = 0;
    qint64 batch_processed_ = 0;
    qint64 unreadable_quality_rows_ = 0;
    QString source_label_ = QStringLiteral("导入");
    double last_status_ts_ = 0;
    std::deque<std::pair<QStringList, QString>> waiting_; // imports queued behind this one

    // the restore's rows
    std::vector<TaskPtr> render_queue_; // rows from render_done_ on are still to be built
    bool render_running_ = false;
    qint64 render_total_ = 0;
    qint64 render_done_ = 0;

    BackgroundJob<ImportParseItem, ImportParseItem> parser_; // last: joined first
};

} // namespace zorvell
