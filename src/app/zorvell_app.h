#pragma once

#include "app/task_stats.h"
#include "app/task_table_model.h"
#include "app/user_dialogs.h"
#include "engine/download_engine.h"
#include "engine/ui_queue.h"
#include "links/link_files.h"
#include "tasks/download_task.h"
#include "tasks/state_store.h"

#include <QMainWindow>
#include <QSet>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;
class QTableView;
class TaskListWriter;

// What the window is built with; tests replace the parts that would touch the desktop.
struct AppEnvironment
{
    QString state_dir; // where the state files live; empty: app_dir()
    std::shared_ptr<UserDialogs> dialogs; // null: Qt's dialogs
    std::shared_ptr<DesktopShell> shell; // null: the system's file manager and browser
    MediaEngineFactory engine_factory; // null: yt-dlp
};

inline const QString MODE_VIDEO = QStringLiteral("video");
inline const QString MODE_AUDIO_MP3 = QStringLiteral("audio_mp3");

// An item of the import's parse queue, from the parser thread to the GUI thread.
struct ImportParseItem
{
    enum class Kind { FileResult, ParseDone } kind = Kind::FileResult;
    quint64 import_id = 0; // which import it belongs to
    QString path;
    QList<LinkPair> pairs;
    QString message; // the reader's message, or the label for ParseDone
    bool file_complete = true; // false: more pairs of this file follow in later items
};

#include "tasks/message_queue.h"
using ImportParseQueue = MessageQueue<ImportParseItem>;

// The main window: every widget, the task table, and the handlers of every command.
// All methods run on the GUI thread.
class ZorvellApp : public QMainWindow
{
    Q_OBJECT
public:
    explicit ZorvellApp(AppEnvironment env = {});
    ~ZorvellApp() override;

    // ---- start-up, layout and adding links
    void _log(const QString &msg);
    bool _add_task(const QString &url, const std::optional<QString> &src_url = std::nullopt);
    void _insert_task_into_tree(const TaskPtr &task);
    void on_add_urls();
    static QString _mode_display(const QString &code);
    QString _mode_code() const;
    static QString _quality_display(const QString &code);
    QString _quality_code() const;
    QString status_text() const;
    QString runtime_summary_text() const;
    QString log_text() const;

    // ---- task table
    qint64 _get_task_url_count(const QString &url) const;
    void _register_task_url(const QString &url);
    void _unregister_task_url(const QString &url);

    // ---- task updates and progress display
    void _poll_ui_queue();
    void _merge_task_update(qint64 task_id, const TaskPatch &patch);
    void _schedule_task_flush();
    void _flush_pending_task_updates();
    bool _update_task_row(qint64 task_id, const TaskPatch &patch,
        bool skip_progress_refresh = false, bool skip_auto_finish = false);
    void _update_overall_progress();
    void _update_runtime_summary();
    static double _parse_speed_text(const QString &text);
    static QString _format_speed_bps(double value);

    // ---- run control
    bool _push_config_snapshot();
    bool _is_running() const;
    void _enqueue_task(const TaskPtr &task);
    void on_start(bool resume_only = false);
    void _auto_finish_if_done();
    void on_stop();
    void _resume_unfinished_tasks();
    void _on_close();

    // ---- settings panel and output folder
    void _restore_state();
    bool _save_state();
    void _setup_persistence_hooks();
    void _on_persist_var_changed();
    void _on_setting_widget_commit();
    void _schedule_persist(bool immediate = false);
    void _persist_state_now();
    bool _allow_duplicate_downloads() const;
    bool _set_output_dir(const QString &folder, bool from_user = true,
        const std::optional<QString> &log_message = std::nullopt);
    void _on_drop_output_dir(const QString &drop_data);
    void on_choose_output();
    void on_restore_auto_output();
    void on_open_output();
    static QStringList _parse_dnd_paths(const QString &data);

    // ---- task persistence and restore
    void _save_tasks_state(bool immediate = false, bool full = false);
    void _flush_tasks_state_now();
    void _restore_tasks_from_disk();
    void _drain_tree_render_queue();
    void _finish_import_cycle();

    // ---- background import and drag-and-drop
    void on_import_file();
    void _on_drop_files(const QString &drop_data);
    void _import_paths_async(
        const QStringList &paths, const QString &source_label = QStringLiteral("导入"));
    void _consume_import_parse_queue();
    void _drain_import_batches();
    bool _import_busy() const; // an import or the restore's row building is under way
    void _start_import(const QStringList &paths, const QString &source_label);
    void _start_waiting_import(); // retries every 10 ms while the window is busy

    // ---- list commands and clipboard watch
    void on_paste_clipboard();
    void _clipboard_watch_tick();
    void on_select_all();
    void on_remove_selected();
    void on_clear_list();
    void on_export_bad();
    void on_open_selected_url();

    // ---- state (fields of the window; GUI thread only)
    AppEnvironment env;
    QString state_path;
    QString tasks_state_path;
    std::unique_ptr<StateManager> sm;
    std::unique_ptr<TaskStateManager> tsm;
    std::shared_ptr<UiQueue> ui_queue;
    std::unique_ptr<DownloadEngine> engine;

    std::map<qint64, TaskPtr> tasks; // walked in ascending id order
    QHash<QString, qint64> task_url_counts;
    QSet<QString> task_urls;
    qint64 next_task_id = 1;
    QSet<qint64> enqueued_ids;
    quint64 list_generation = 0; // bumped by clearing the list; stale reports carry an older one
    TaskStats stats; // kept in step with every status and speed change

    bool bulk_insert_active = false;

    // import
    std::deque<LinkPair> import_batches;
    qint64 import_batch_added = 0;
    QString import_batch_source_label = QStringLiteral("导入");
    qint64 import_batch_total = 0;
    qint64 import_batch_processed = 0;
    bool import_batch_running = false;
    std::shared_ptr<ImportParseQueue> import_parse_queue;
    bool import_parse_running = false;
    qint64 import_parse_files_done = 0;
    qint64 import_parse_files_total = 0;
    QStringList import_pending_logs;
    double import_last_status_ts = 0;
    quint64 import_id = 0; // the import whose items the consumer takes
    std::deque<std::pair<QStringList, QString>>
        import_waiting; // imports queued behind a running one
    std::shared_ptr<std::atomic_bool> allow_duplicates_copy; // read by the parser thread

    // row building of the restore
    std::deque<qint64> tree_render_queue;
    bool tree_render_running = false;
    qint64 tree_render_total = 0;
    qint64 tree_render_done = 0;

    // task-list saves
    QTimer *_task_persist_after_id = nullptr;
    bool _task_persist_dirty = false;
    bool _bulk_task_mutation = false;
    bool _task_persist_need_full = false;
    std::shared_ptr<TaskListWriter> task_list_writer; // made at the first write

    // task updates
    std::vector<std::pair<qint64, TaskPatch>> pending_task_updates; // first-arrival order
    QHash<qint64, size_t> pending_task_index;
    quint64 pending_task_generation = 0; // the list incarnation the pending patches belong to
    bool _folding_terminal_saves = false; // a flush writes the list once for all its tasks
    bool _folded_terminal_save = false;
    QTimer *_task_flush_after_id = nullptr;
    bool _task_progress_dirty = false;
    double _last_runtime_summary_ts = 0;

    QString _last_clip;

    // settings saves
    QTimer *_persist_after_id = nullptr;
    bool _suspend_persist = false;

    // ---- widgets
    QLineEdit *url_entry = nullptr;
    QPushButton *add_btn = nullptr;
    QGroupBox *task_list_frame = nullptr;
    QTableView *tree = nullptr;
    TaskTableModel *task_model = nullptr;
    QLabel *drop_hint = nullptr;
    QGroupBox *output_drop_frame = nullptr;
    QLineEdit *output_entry = nullptr;
    QComboBox *mode_cb = nullptr;
    QComboBox *quality_cb = nullptr;
    QSpinBox *conc_spin = nullptr;
    QSpinBox *retry_spin = nullptr;
    QSpinBox *speed_spin = nullptr;
    QCheckBox *enable_duration_limit_check = nullptr;
    QSpinBox *max_duration_spin = nullptr;
    QCheckBox *playlist_check = nullptr;
    QCheckBox *clipwatch_check = nullptr;
    QCheckBox *skip_unsupported_check = nullptr;
    QCheckBox *auto_resume_check = nullptr;
    QCheckBox *allow_duplicate_check = nullptr;
    QLabel *status_label = nullptr;
    QProgressBar *overall = nullptr;
    QLabel *runtime_summary_label = nullptr;
    QPushButton *stop_btn = nullptr;
    QPushButton *start_btn = nullptr;
    QPlainTextEdit *log = nullptr;
    QTimer *poll_timer = nullptr;
    QTimer *clipboard_timer = nullptr;

    UserDialogs &dialogs() const { return *env.dialogs; }
    DesktopShell &shell() const { return *env.shell; }

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _init_styles();
    void _build_ui();
    QPushButton *_make_toolbar_button(
        QWidget *parent, const QString &text, void (ZorvellApp::*command)(), int width = 12);
    void _set_status(const QString &text);
    // Keeps the counters in step: call around every change of a task's status or speed.
    template <typename Change> void _change_task(DownloadTask &task, Change change)
    {
        stats.remove(task);
        change();
        stats.add(task);
    }
    void _forget_all_tasks(); // empties the table, its counters and its rows

    bool closed_ = false;
};

// Drop data text (a Tcl list of paths, braces around paths with white space) for dropped URLs.
QString drop_data_from_urls(const QList<QUrl> &urls);
