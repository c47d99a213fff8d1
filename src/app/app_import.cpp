// Background import of link list files, from the file dialog or a drop.
#include "app/import_parse_queue.h"
#include "tasks/text_util.h"
#include "app/zorvell_app.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <chrono>
#include <exception>
#include <iterator>
#include <thread>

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

const QStringList ACCEPTED_SUFFIXES { QStringLiteral(".xlsx"), QStringLiteral(".csv"),
    QStringLiteral(".txt") };

// Surrounding white space, then double quotes, then single quotes.
QString strip_dropped_path(const QString &raw)
{
    QString path = raw.trimmed();
    for (const QChar quote : { QChar(u'"'), QChar(u'\'') }) {
        while (path.startsWith(quote))
            path.remove(0, 1);
        while (path.endsWith(quote))
            path.chop(1);
    }
    return path;
}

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

// Sets a flag for its lifetime, so an exception in the middle cannot leave it on.
class FlagScope
{
public:
    explicit FlagScope(bool &flag)
        : flag_(flag)
    {
        flag_ = true;
    }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope &) = delete;
    FlagScope &operator=(const FlagScope &) = delete;

private:
    bool &flag_;
};

// The parser thread's work: holds only what it shares with the window, so it may outlive it.
void parse_files(std::shared_ptr<ImportParseQueue> queue,
    std::shared_ptr<std::atomic_bool> allow_duplicates, QStringList paths, QString label,
    quint64 import_id)
{
    for (const QString &path : paths) {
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
            item.import_id = import_id;
            item.path = path;
            item.pairs = result.pairs.mid(start, PAIRS_PER_ITEM);
            start += PAIRS_PER_ITEM;
            item.file_complete = start >= result.pairs.size();
            if (item.file_complete)
                item.message = result.message;
            queue->put(std::move(item));
        } while (start < result.pairs.size());
    }
    ImportParseItem done;
    done.kind = ImportParseItem::Kind::ParseDone;
    done.import_id = import_id;
    done.message = label;
    queue->put(std::move(done));
}

} // namespace

void ZorvellApp::on_import_file()
{
    const QString path = dialogs().open_file(this, QStringLiteral("选择表格/文本文件"),
        { QStringLiteral("Excel 表格 (*.xlsx)"), QStringLiteral("CSV 文件 (*.csv)"),
            QStringLiteral("文本文件 (*.txt)"), QStringLiteral("所有文件 (*.*)") });
    if (path.isEmpty())
        return;
    _import_paths_async({ path }, QStringLiteral("导入"));
}

void ZorvellApp::_on_drop_files(const QString &drop_data)
{
    const QString data = drop_data.trimmed();
    if (data.isEmpty())
        return;
    const QStringList paths = _parse_dnd_paths(data);
    if (paths.isEmpty()) {
        _log(QStringLiteral("拖入未识别到文件路径：") + data);
        return;
    }
    _import_paths_async(paths, QStringLiteral("拖入"));
}

void ZorvellApp::_import_paths_async(const QStringList &paths, const QString &source_label)
{
    QStringList accepted;
    for (const QString &raw : paths) {
        const QString path = strip_dropped_path(raw);
        if (path.isEmpty())
            continue;
        const QFileInfo info(path);
        if (!info.isFile()) {
            _log(source_label + QStringLiteral("文件无效或不存在：") + path);
            continue;
        }
        if (!ACCEPTED_SUFFIXES.contains(suffix_of(info.fileName()))) {
            _log(QStringLiteral("已跳过不支持的文件：") + info.fileName());
            continue;
        }
        accepted << QDir::toNativeSeparators(QDir::cleanPath(path));
    }
    if (accepted.isEmpty()) {
        _log(source_label + QStringLiteral("内容里没有可读取的表格/文本文件。"));
        return;
    }

    // One import at a time shares the import state; a later one waits its turn instead of
    // resetting the counts of the running one. The restore's rows are finished first too, so
    // imported rows come after them.
    if (_import_busy() || !import_waiting.empty()) {
        const bool chain_running = !import_waiting.empty();
        import_waiting.emplace_back(accepted, source_label);
        _log(QStringLiteral("%1文件 %2 个已排队，将在当前导入或列表刷新完成后开始。")
                 .arg(source_label)
                 .arg(accepted.size()));
        if (!chain_running)
            QTimer::singleShot(WAITING_RETRY_MS, this, &ZorvellApp::_start_waiting_import);
        return;
    }
    _start_import(accepted, source_label);
}

bool ZorvellApp::_import_busy() const
{
    return import_parse_running || import_batch_running || !import_batches.empty()
        || tree_render_running;
}

void ZorvellApp::_start_waiting_import()
{
    if (import_waiting.empty() || closed_)
        return;
    if (_import_busy()) {
        QTimer::singleShot(WAITING_RETRY_MS, this, &ZorvellApp::_start_waiting_import);
        return;
    }
    auto [paths, label] = std::move(import_waiting.front());
    import_waiting.pop_front();
    _start_import(paths, label);
    if (!import_waiting.empty())
        QTimer::singleShot(WAITING_RETRY_MS, this, &ZorvellApp::_start_waiting_import);
}

void ZorvellApp::_start_import(const QStringList &paths, const QString &source_label)
{
    if (!import_parse_queue)
        import_parse_queue = std::make_shared<ImportParseQueue>();
    // The parser thread reads the option through this copy (kept current by the settings
    // panel), never through the widget.
    allow_duplicates_copy->store(_allow_duplicate_downloads());

    import_parse_queue->discard_all();
    import_id += 1;
    import_parse_running = true;
    import_parse_files_done = 0;
    import_parse_files_total = paths.size();
    import_pending_logs.clear();
    import_batch_source_label = source_label;
    import_batch_added = 0;
    import_batch_total = 0;
    import_batch_processed = 0;
    import_last_status_ts = 0;

    const QString count = QString::number(paths.size());
    _set_status(QStringLiteral("正在解析%1文件：0/%2").arg(source_label, count));
    _log(QStringLiteral("开始%1文件：%2 个，已切换为后台解析 + "
                        "主线程分时写入，保持列表边导入边刷新，尽量避免界面卡住……")
             .arg(source_label, count));

    // Detached: closing the window never waits for it; what it has not delivered is lost.
    std::thread(
        parse_files, import_parse_queue, allow_duplicates_copy, paths, source_label, import_id)
        .detach();
    QTimer::singleShot(CONSUME_PERIOD_MS, this, &ZorvellApp::_consume_import_parse_queue);
}

void ZorvellApp::_consume_import_parse_queue()
{
    // After the close sequence has written the list, nothing more may join it.
    if (!import_parse_running || closed_)
        return;
    const QString &label = import_batch_source_label;

    QElapsedTimer pass;
    pass.start();
    int taken = 0;
    qint64 new_pairs = 0;
    bool parse_done = false;
    while (taken < CONSUME_MAX_ITEMS && pass.elapsed() < CONSUME_BUDGET_MS) {
        std::optional<ImportParseItem> item = import_parse_queue->try_get();
        if (!item)
            break;
        ++taken;
        if (item->import_id != import_id)
            continue; // left over from an earlier import
        if (item->kind == ImportParseItem::Kind::ParseDone) {
            parse_done = true;
            continue;
        }
        if (item->file_complete) {
            import_parse_files_done += 1;
            import_pending_logs << item->message;
        }
        if (!item->pairs.isEmpty()) {
            const qsizetype count = item->pairs.size();
            import_batches.insert(import_batches.end(),
                std::make_move_iterator(item->pairs.begin()),
                std::make_move_iterator(item->pairs.end()));
            import_batch_total += count;
            new_pairs += count;
        }
    }

    for (const QString &message : std::as_const(import_pending_logs))
        _log(message);
    import_pending_logs.clear();

    const double now = monotonic_seconds();
    if (import_last_status_ts == 0 || now - import_last_status_ts >= STATUS_THROTTLE_S) {
        if (import_parse_files_done < import_parse_files_total) {
            _set_status(QStringLiteral("正在解析%1文件：%2/%3｜待写入 %4")
                            .arg(label)
                            .arg(import_parse_files_done)
                            .arg(import_parse_files_total)
                            .arg(qint64(import_batches.size())));
        } else if (import_batch_running || !import_batches.empty()) {
            _set_status(QStringLiteral("正在导入：%1/%2")
                            .arg(import_batch_processed)
                            .arg(import_batch_total));
        }
        import_last_status_ts = now;
    }

    if (new_pairs > 0 && !import_batch_running) {
        import_batch_running = true;
        QTimer::singleShot(INSERT_NEXT_MS, this, &ZorvellApp::_drain_import_batches);
    }

    if (parse_done) {
        import_parse_running = false;
        if (import_batch_total == 0 && import_batches.empty()) {
            _log(label + QStringLiteral("内容里没有可读取的新链接。"));
            _update_overall_progress();
            return;
        }
        _log(QStringLiteral("解析完成：待写入任务列表 %1 条。").arg(import_batch_total));
        if (!import_batch_running && !import_batches.empty()) {
            import_batch_running = true;
            QTimer::singleShot(INSERT_NEXT_MS, this, &ZorvellApp::_drain_import_batches);
        }
        return;
    }
    QTimer::singleShot(CONSUME_PERIOD_MS, this, &ZorvellApp::_consume_import_parse_queue);
}

void ZorvellApp::_drain_import_batches()
{
    if (closed_)
        return;
    if (import_batches.empty()) {
        import_batch_running = false;
        _finish_import_cycle();
        return;
    }

    QElapsedTimer slice;
    slice.start();
    {
        FlagScope bulk(bulk_insert_active);
        for (int inserted = 0; !import_batches.empty() && inserted < INSERT_MAX_PAIRS; ++inserted) {
            if (slice.elapsed() >= INSERT_BUDGET_MS)
                break;
            const LinkPair pair = std::move(import_batches.front());
            import_batches.pop_front();
            if (_add_task(pair.download, pair.source))
                import_batch_added += 1;
            import_batch_processed += 1;
        }
    }

    _set_status(
        QStringLiteral("正在导入：%1/%2").arg(import_batch_processed).arg(import_batch_total));
    _update_overall_progress();
    QTimer::singleShot(import_batches.empty() ? INSERT_IDLE_MS : INSERT_NEXT_MS, this,
        &ZorvellApp::_drain_import_batches);
}
