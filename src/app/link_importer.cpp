// Background import of link list files, and the restore's row building.
#include "app/link_importer.h"

#include "links/drop_paths.h"
#include "tasks/text_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

#include <exception>
#include <iterator>

namespace zorvell {

namespace {

constexpr int CONSUME_MAX_ITEMS = 80;
constexpr qint64 CONSUME_BUDGET_MS = 25;
constexpr int CONSUME_PERIOD_MS = 10;
constexpr int INSERT_MAX_PAIRS = 48;
constexpr qint64 INSERT_BUDGET_MS = 14;
constexpr int INSERT_NEXT_MS = 1; // while pairs remain
constexpr int INSERT_IDLE_MS = 10; // the slice after that finishes the import
constexpr int WAITING_RETRY_MS = 10;
constexpr double STATUS_THROTTLE_S = 0.12;
constexpr qsizetype PAIRS_PER_ITEM = 2000;
constexpr int RENDER_SLICE_ROWS = 80;
constexpr qint64 RENDER_SLICE_BUDGET_MS = 14;

const QStringList ACCEPTED_SUFFIXES { QStringLiteral(".xlsx"), QStringLiteral(".csv"),
    QStringLiteral(".txt") };

// The extension from the last dot of the file name, lower-cased; a name that is only dots
// before that dot (".txt") has none.
QString suffix_of(const QString &file_name)
{
    const qsizetype dot = file_name.lastIndexOf(u'.');
    for (qsizetype i = 0; i < dot; ++i)
        if (file_name.at(i) != u'.')
            return file_name.mid(dot).toLower();
    return {};
}

// The parser thread's work: a file result as progress for each file (or part of a large one),
// then the ParseDone item. It holds only what it shares with the window.
ImportParseItem parse_files(const std::stop_token &stop,
    const std::function<void(ImportParseItem)> &report,
    const std::shared_ptr<const std::atomic_bool> &allow_duplicates, const QStringList &paths,
    const QString &label)
{
    for (const QString &path : paths) {
        if (stop.stop_requested())
            break;
        ReadResult result;
        try {
            result = read_urls_from_file(path, !allow_duplicates->load());
        } catch (const std::exception &e) {
            result = { {}, QStringLiteral("读取失败：") + QString::fromUtf8(e.what()) };
        } catch (...) {
            result = { {}, QStringLiteral("读取失败：未知错误") };
        }
        // A large file's pairs travel in parts, so that taking one item off the queue stays
        // cheap for the GUI thread; the last part carries the message and completes the file.
        qsizetype start = 0;
        do {
            ImportParseItem item;
            item.path = path;
            item.pairs = result.pairs.mid(start, PAIRS_PER_ITEM);
            start += PAIRS_PER_ITEM;
            item.file_complete = start >= result.pairs.size();
            if (item.file_complete) {
                item.message = result.message;
                item.unreadable_quality_rows = result.unreadable_quality_rows;
                if (result.done_rows_skipped > 0)
                    item.done_rows_line = QStringLiteral("已跳过表中已完成的 %1 行。")
                                              .arg(result.done_rows_skipped);
            }
            report(std::move(item));
        } while (start < result.pairs.size());
    }
    ImportParseItem done;
    done.kind = ImportParseItem::Kind::ParseDone;
    done.message = label;
    return done;
}

} // namespace

LinkImporter::LinkImporter(TaskBook &book, TaskTableModel &model, WindowContext &window,
    AddLink add_link, std::shared_ptr<const std::atomic_bool> allow_duplicates, QObject *parent)
    : QObject(parent)
    , book_(book)
    , model_(model)
    , window_(window)
    , add_link_(std::move(add_link))
    , allow_duplicates_(std::move(allow_duplicates))
{ }

LinkImporter::~LinkImporter()
{
    close();
}

void LinkImporter::close()
{
    closed_ = true;
    parser_.reset();
}

void LinkImporter::_import_paths_async(const QStringList &paths, const QString &source_label)
{
    QStringList accepted;
    QSet<QString> given;
    for (const QString &raw : paths) {
        const QString path = strip_path_text(raw);
        if (path.isEmpty())
            continue;
        // A file named twice in one import (a file manager's list may repeat one) is read once.
        const QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
        if (given.contains(native))
            continue;
        given.insert(native);
        const QFileInfo info(path);
        if (!info.isFile()) {
            window_._log(source_label + QStringLiteral("文件无效或不存在：") + path);
            continue;
        }
        if (!ACCEPTED_SUFFIXES.contains(suffix_of(info.fileName()))) {
            window_._log(QStringLiteral("已跳过不支持的文件：") + info.fileName());
            continue;
        }
        accepted << native;
    }
    if (accepted.isEmpty()) {
        window_._log(source_label + QStringLiteral("内容里没有可读取的表格/文本文件。"));
        return;
    }

    // One import at a time shares the import state; a later one waits its turn instead of
    // resetting the counts of the running one. The restore's rows are finished first too, so
    // imported rows come after them.
    if (_import_busy() || !waiting_.empty()) {
        const bool chain_running = !waiting_.empty();
        waiting_.emplace_back(accepted, source_label);
        window_._log(QStringLiteral("%1文件 %2 个已排队，将在当前导入或列表刷新完成后开始。")
                         .arg(source_label)
                         .arg(accepted.size()));
        if (!chain_running)
            QTimer::singleShot(WAITING_RETRY_MS, this, &LinkImporter::_start_waiting_import);
        return;
    }
    _start_import(accepted, source_label);
}

void LinkImporter::_on_drop_files(const QString &drop_data)
{
    const QString data = drop_data.trimmed();
    if (data.isEmpty())
        return;
    const QStringList paths = parse_dnd_paths(data);
    if (paths.isEmpty()) {
        window_._log(QStringLiteral("拖入未识别到文件路径：") + data);
        return;
    }
    _import_paths_async(paths, QStringLiteral("拖入"));
}

bool LinkImporter::_import_busy() const
{
    return parse_running_ || batch_running_ || !batches_.empty() || render_running_;
}

void LinkImporter::_start_waiting_import()
{
    if (waiting_.empty() || closed_)
        return;
    if (_import_busy()) {
        QTimer::singleShot(WAITING_RETRY_MS, this, &LinkImporter::_start_waiting_import);
        return;
    }
    auto [paths, label] = std::move(waiting_.front());
    waiting_.pop_front();
    _start_import(paths, label);
    if (!waiting_.empty())
        QTimer::singleShot(WAITING_RETRY_MS, this, &LinkImporter::_start_waiting_import);
}

void LinkImporter::_start_import(const QStringList &paths, const QString &source_label)
{
    parse_queue_.clear();
    parse_running_ = true;
    parse_files_done_ = 0;
    parse_files_total_ = paths.size();
    source_label_ = source_label;
    batch_added_ = 0;
    unreadable_quality_rows_ = 0;
    batch_total_ = 0;
    batch_processed_ = 0;
    last_status_ts_ = 0;

    const QString count = QString::number(paths.size());
    window_.set_status(QStringLiteral("正在解析%1文件：0/%2").arg(source_label, count));
    window_._log(QStringLiteral("开始%1文件：%2 个，已切换为后台解析 + "
                                "主线程分时写入，保持列表边导入边刷新，尽量避免界面卡住……")
                     .arg(source_label, count));

    // The previous parser has delivered its last item: starting anew joins it at no cost.
    const auto take = [this](ImportParseItem item) { take_parsed(std::move(item)); };
    parser_.start(
        this,
        [allow_duplicates = allow_duplicates_, paths, source_label](
            std::stop_token stop, const auto &report) {
            return parse_files(stop, report, allow_duplicates, paths, source_label);
        },
        take, take);
}

void LinkImporter::take_parsed(ImportParseItem item)
{
    parse_queue_.push_back(std::move(item));
    if (!std::exchange(consume_due_, true))
        QTimer::singleShot(0, this, &LinkImporter::_consume_import_parse_queue);
}

void LinkImporter::_consume_import_parse_queue()
{
    consume_due_ = false;
    // After the close sequence has written the list, nothing more may join it.
    if (!parse_running_ || closed_)
        return;
    const QString &label = source_label_;

    QElapsedTimer pass;
    pass.start();
    int taken = 0;
    qint64 new_pairs = 0;
    bool parse_done = false;
    QStringList messages;
    while (
        taken < CONSUME_MAX_ITEMS && pass.elapsed() < CONSUME_BUDGET_MS && !parse_queue_.empty()) {
        ImportParseItem item = std::move(parse_queue_.front());
        parse_queue_.pop_front();
        ++taken;
        if (item.kind == ImportParseItem::Kind::ParseDone) {
            parse_done = true;
            continue;
        }
        if (item.file_complete) {
            parse_files_done_ += 1;
            messages << item.message;
            if (!item.done_rows_line.isEmpty())
                messages << item.done_rows_line;
            unreadable_quality_rows_ += item.unreadable_quality_rows;
        }
        if (!item.pairs.isEmpty()) {
            const qsizetype count = item.pairs.size();
            batches_.insert(batches_.end(), std::make_move_iterator(item.pairs.begin()),
                std::make_move_iterator(item.pairs.end()));
            batch_total_ += count;
            new_pairs += count;
        }
    }
    for (const QString &message : std::as_const(messages))
        window_._log(message);

    const double now = monotonic_seconds();
    if (last_status_ts_ == 0 || now - last_status_ts_ >= STATUS_THROTTLE_S) {
        if (parse_files_done_ < parse_files_total_) {
            window_.set_status(QStringLiteral("正在解析%1文件：%2/%3｜待写入 %4")
                                   .arg(label)
                                   .arg(parse_files_done_)
                                   .arg(parse_files_total_)
                                   .arg(qint64(batches_.size())));
        } else if (batch_running_ || !batches_.empty()) {
            window_.set_status(
                QStringLiteral("正在导入：%1/%2").arg(batch_processed_).arg(batch_total_));
        }
        last_status_ts_ = now;
    }

    if (new_pairs > 0 && !batch_running_) {
        batch_running_ = true;
        QTimer::singleShot(INSERT_NEXT_MS, this, &LinkImporter::_drain_import_batches);
    }

    if (parse_done) {
        parse_running_ = false;
        // Room for every pair up front: regrowing the book and the table while a slice inserts
        // would rehash every link at once.
        book_.reserve(size_t(book_.size()) + batches_.size());
        model_.reserve(size_t(model_.rowCount()) + batches_.size());
        if (batch_total_ == 0 && batches_.empty()) {
            window_._log(label + QStringLiteral("内容里没有可读取的新链接。"));
            window_._update_overall_progress();
            return;
        }
        window_._log(QStringLiteral("解析完成：待写入任务列表 %1 条。").arg(batch_total_));
        if (!batch_running_ && !batches_.empty()) {
            batch_running_ = true;
            QTimer::singleShot(INSERT_NEXT_MS, this, &LinkImporter::_drain_import_batches);
        }
        return;
    }
    // Items left over for want of time wait a little, so that the insertion slices and the
    // window get their turn; new ones arriving meanwhile join that pass.
    if (!parse_queue_.empty() && !std::exchange(consume_due_, true))
        QTimer::singleShot(CONSUME_PERIOD_MS, this, &LinkImporter::_consume_import_parse_queue);
}

void LinkImporter::_drain_import_batches()
{
    if (closed_)
        return;
    if (batches_.empty()) {
        batch_running_ = false;
        _finish_import_cycle();
        return;
    }

    QElapsedTimer slice;
    slice.start();
    {
        // The slice's tasks become rows in one insertion.
        const TaskTableModel::BatchScope rows(model_);
        for (int inserted = 0; !batches_.empty() && inserted < INSERT_MAX_PAIRS; ++inserted) {
            if (slice.elapsed() >= INSERT_BUDGET_MS)
                break;
            const LinkPair pair = std::move(batches_.front());
            batches_.pop_front();
            if (add_link_(pair))
                batch_added_ += 1;
            batch_processed_ += 1;
        }
    }

    window_.set_status(QStringLiteral("正在导入：%1/%2").arg(batch_processed_).arg(batch_total_));
    window_._update_overall_progress();
    QTimer::singleShot(batches_.empty() ? INSERT_IDLE_MS : INSERT_NEXT_MS, this,
        &LinkImporter::_drain_import_batches);
}

void LinkImporter::expect_restored()
{
    render_running_ = true;
    window_.set_status(QStringLiteral("正在恢复列表…"));
}

void LinkImporter::show_restored(std::vector<TaskPtr> rows)
{
    render_queue_ = std::move(rows);
    render_total_ = qint64(render_queue_.size());
    render_done_ = 0;
    render_running_ = !render_queue_.empty();
    if (!render_running_)
        return;
    model_.reserve(size_t(model_.rowCount()) + render_queue_.size());
    window_.set_status(QStringLiteral("正在恢复列表：0/%1").arg(render_total_));
    QTimer::singleShot(1, this, &LinkImporter::_drain_tree_render_queue);
}

void LinkImporter::_drain_tree_render_queue()
{
    if (!render_running_)
        return;
    if (render_done_ == render_total_) {
        render_running_ = false;
        render_queue_ = {};
        _finish_import_cycle();
        return;
    }

    QElapsedTimer slice;
    slice.start();
    std::vector<TaskPtr> rows;
    rows.reserve(RENDER_SLICE_ROWS);
    for (int i = 0; i < RENDER_SLICE_ROWS && render_done_ < render_total_; ++i) {
        if (slice.elapsed() >= RENDER_SLICE_BUDGET_MS)
            break;
        TaskPtr task = std::move(render_queue_[size_t(render_done_)]);
        render_done_ += 1;
        // A task removed meanwhile, or already shown, gets no row.
        if (book_.find(task->task_id) == task && !model_.has_row(task->task_id))
            rows.push_back(std::move(task));
    }
    model_.append_rows(rows); // one insertion for the whole slice
    const bool drained = render_done_ == render_total_;

    window_.set_status(
        QStringLiteral("%1：%2/%3")
            .arg(importing() ? QStringLiteral("正在刷新列表") : QStringLiteral("正在恢复列表"))
            .arg(render_done_)
            .arg(render_total_));
    if (drained)
        window_._update_overall_progress();
    QTimer::singleShot(drained ? 10 : 1, this, &LinkImporter::_drain_tree_render_queue);
}

void LinkImporter::_finish_import_cycle()
{
    window_._log(QStringLiteral("%1完成：新增 %2 条（去重后总数 %3）。")
                     .arg(source_label_)
                     .arg(batch_added_)
                     .arg(book_.size()));
    if (unreadable_quality_rows_ > 0)
        window_._log(QStringLiteral("有 %1 行的画质无法识别，已使用默认设置。")
                         .arg(unreadable_quality_rows_));
    if (const qint64 unsupported = book_.stats().unsupported(); unsupported != 0)
        window_._log(
            QStringLiteral("提示：当前有 %1 条被标记为“不支持”（通常是非视频页或站点暂未适配）。"
                           "双击可打开网页。")
                .arg(unsupported));
    window_._update_overall_progress();
    window_.set_status(QStringLiteral("就绪"));
}

} // namespace zorvell
