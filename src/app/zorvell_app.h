#pragma once

#include "app/frame_pacer.h"
#include "app/link_adder.h"
#include "app/link_importer.h"
#include "app/results_exporter.h"
#include "app/run_controller.h"
#include "app/run_schedule.h"
#include "app/settings_panel.h"
#include "app/site_check_controller.h"
#include "app/sliced_walk.h"
#include "app/task_filter.h"
#include "app/task_list_restore.h"
#include "app/task_row_menu.h"
#include "app/task_table_model.h"
#include "app/user_dialogs.h"
#include "app/window_context.h"
#include "engine/engine_versions.h"
#include "engine/media_engine.h"
#include "tasks/task_book.h"
#include "tasks/task_list_saver.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QMargins;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableView;

namespace zorvell {

class ComponentInstaller;
class ComponentsDialog;
class MoreSettingsDialog;

// What the window is built with; tests replace the parts that would touch the desktop.
struct AppEnvironment
{
    QString state_dir; // where the state files live; empty: app_dir()
    std::shared_ptr<UserDialogs> dialogs; // null: Qt's dialogs
    std::shared_ptr<DesktopShell> shell; // null: the system's file manager and browser
    MediaEngineFactory engine_factory; // null: yt-dlp, resident where it can be
    std::shared_ptr<SecretStore> secrets; // null: the system's keychain
    WindowTiming timing;
    bool probe_engine_versions = true; // ask yt-dlp and FFmpeg for their versions at start
    QString components_dir; // where "组件…" installs yt-dlp and FFmpeg; empty: beside the program
    std::shared_ptr<SystemPower> power; // null: the machine's shutdown and sleep
};

// The main window: builds the widgets, wires them, and hands every command to the part that
// owns its state:
//   TaskBook       the tasks, link counts, next id, list incarnation and counters
//   TaskListSaver  when the task list file is written
//   SettingsPanel  the options, the output folder and the settings file
//   RunController  the worker pool, its reports, start, stop and the run's own end
//   SiteCheckController  "检查站点" and its probes
//   LinkAdder      links of the entry field, a paste or the clipboard becoming tasks
//   LinkImporter   link list files and restored rows joining the table in slices
//   TaskRowMenu    the table's context menu and keys
// The table shows TaskTableModel (every task) through TaskFilterModel (the chosen statuses).
// Widgets are the window's own; tests and tools find them by their object names, which are the
// names the widgets go by in the design ("url_entry", "tree", "start_btn", "conc_spin", ...).
// All methods run on the GUI thread.
class ZorvellApp : public QMainWindow, public WindowContext
{
    Q_OBJECT
public:
    explicit ZorvellApp(AppEnvironment env = {});
    ~ZorvellApp() override;

    // ---- adding links and the log
    void _log(const QString &msg) override;
    // Called while the list is being read, it waits for the read (ids follow the restored
    // ones); links from the user go through LinkAdder's lists or the importer, which never wait.
    // A name and folder come only with the rows of an imported sheet.
    bool _add_task(const QString &url, const std::optional<QString> &src_url = std::nullopt,
        const TaskNaming &naming = {});
    void on_add_urls();
    QString status_text() const;
    QString runtime_summary_text() const;
    QString log_text() const;
    qint64 _get_task_url_count(const QString &url) const { return book_.url_count(url); }

    // ---- progress display
    void _update_overall_progress() override;
    void _update_runtime_summary();
    static double _parse_speed_text(const QString &text);
    static QString _format_speed_bps(double value);

    // ---- run control
    bool _is_running() const { return run_->_is_running(); }
    void on_start(bool resume_only = false);
    void on_stop();
    void _resume_unfinished_tasks();
    void _poll_ui_queue() { run_->_poll_ui_queue(); }
    void _on_close();

    // ---- settings and output folder
    bool _save_state() { return settings_->_save_state(); }
    void on_choose_output() { settings_->on_choose_output(); }
    void on_restore_auto_output() { settings_->on_restore_auto_output(); }
    void on_open_output() { settings_->on_open_output(); }
    void _on_drop_output_dir(const QString &drop_data)
    {
        settings_->_on_drop_output_dir(drop_data);
    }

    // ---- task list file and restore
    void _save_tasks_state(bool immediate = false, bool full = false);
    // Starts reading the task list file; its tasks join when it has been read.
    void _restore_tasks_from_disk();

    // ---- import and drops
    void on_import_file();
    void _on_drop_files(const QString &drop_data);
    void _import_paths_async(
        const QStringList &paths, const QString &source_label = QStringLiteral("导入"));

    // ---- list commands and clipboard watch
    void on_paste_clipboard();
    void _clipboard_watch_tick();
    void on_select_all();
    void on_remove_selected();
    void on_clear_list();
    void on_export_bad();
    // Every task with its status and file, as a workbook or CSV, written off the GUI thread.
    void on_export_results();
    void on_open_selected_url();
    void on_retry_selected();
    void on_retry_failed(); // every task that ended without a file

    // ---- the media engine's components
    // Opens "组件", with the keyboard focus on the button of row when given.
    void on_components(std::optional<Component> row = std::nullopt);

    // ---- "更多设置…": the options the panel has no room for, saved as the panel's are.
    void on_more_settings();

    // ---- "检查站点": one probe per site of the waiting and resumable tasks; pressed again
    // (or "停止") it ends the check.
    void on_check_sites();
    bool checking_sites() const { return site_check_->checking(); }

    // ---- the parts
    TaskBook &book() { return book_; }
    const TaskBook &book() const { return book_; }
    RunController &run_control() { return *run_; }
    SettingsPanel &settings() { return *settings_; }
    LinkImporter &importer() { return *importer_; }
    TaskListSaver &saver() { return *saver_; }
    TaskRowMenu &row_menu() { return *row_menu_; }
    TaskListRestore &list_restore() { return *restore_; }
    ResultsExporter &results_exporter() { return *exporter_; }
    RunSchedule &run_schedule() { return *schedule_; }

    // WindowContext
    void set_status(const QString &text) override;
    QWidget *dialog_parent() override { return this; }
    UserDialogs &dialogs() const override { return *env_.dialogs; }
    DesktopShell &shell() const override { return *env_.shell; }

signals:
    // The close sequence has run: the state files are written and no child process is left.
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Opens on the window's screen, fitted to its free area (frame: the window frame's widths).
    void fit_to_screen(const QMargins &frame);
    void _init_styles();
    // One function per section, each building its widgets and returning the section.
    void _build_ui();
    QWidget *build_import_section(QWidget *parent);
    QWidget *build_content_area(QWidget *parent);
    QWidget *build_task_list_section(QWidget *parent);
    QWidget *build_options_column(QWidget *parent);
    QWidget *build_output_section(QWidget *parent);
    QWidget *build_download_options_section(QWidget *parent);
    QWidget *build_aux_options_section(QWidget *parent);
    QWidget *build_network_section(QWidget *parent);
    QWidget *build_run_control_section(QWidget *parent);
    QWidget *build_log_section(QWidget *parent);
    void accept_drops();
    QPushButton *_make_toolbar_button(
        QWidget *parent, const QString &text, void (ZorvellApp::*command)(), int width = 12);
    StartOptions start_options() const;
    // "开始下载" without what pressing the button also means (a start time stops waiting).
    void start_run(bool resume_only);
    // Takes the tasks of the read list (on the GUI thread, after the window is shown).
    void take_restored_list(ReadTaskList read);
    QList<qint64> selected_task_ids() const;
    void settle_book();
    void copy_to_clipboard(const QString &text);
    // The buttons and the title follow the run controller's word.
    void show_running(bool running);
    // "[37%] " before the title while a run is going.
    void update_window_title();
    void show_status();
    // The check's button and "停止" follow whether a site check goes.
    void show_checking(bool checking);

    AppEnvironment env_;
    // Widgets read after the build.
    QLineEdit *url_entry_ = nullptr;
    QGroupBox *task_list_frame_ = nullptr;
    QTableView *tree_ = nullptr;
    TaskTableModel *task_model_ = nullptr; // every row
    TaskFilterModel *task_filter_ = nullptr; // the rows the table shows
    TaskFilterBar *filter_bar_ = nullptr;
    QGroupBox *output_drop_frame_ = nullptr;
    SettingsWidgets options_; // the option widgets, read and written by the settings panel
    QLabel *status_label_ = nullptr;
    QProgressBar *overall_ = nullptr;
    QLabel *runtime_summary_label_ = nullptr;
    QPushButton *stop_btn_ = nullptr;
    QPushButton *start_btn_ = nullptr;
    QPlainTextEdit *log_ = nullptr;
    QPushButton *check_sites_btn_ = nullptr;
    TaskBook book_;
    std::unique_ptr<TaskListSaver> saver_;
    std::unique_ptr<SettingsPanel> settings_;
    std::unique_ptr<RunController> run_;
    std::unique_ptr<SiteCheckController> site_check_;
    std::unique_ptr<LinkImporter> importer_;
    std::unique_ptr<TaskListRestore> restore_; // its thread ends before the parts above go
    std::unique_ptr<LinkAdder> links_;
    TaskRowMenu *row_menu_ = nullptr;
    ResultsExporter *exporter_ = nullptr;
    RunSchedule *schedule_ = nullptr; // "定时开始" and "完成后"
    SlicedWalk *settling_ = nullptr; // removed or cleared tasks being let go
    QString base_title_;
    QString status_text_ = QStringLiteral("就绪"); // the label shows it once a frame
    FramePacer status_pacer_ { {}, [this] { show_status(); } };
    void probe_engine_versions();

    QTimer *clipboard_timer_ = nullptr;
    EngineVersionProbe *version_probe_ = nullptr;
    ComponentInstaller *installer_ = nullptr;
    QPointer<ComponentsDialog> components_dialog_; // while it is open
    MoreSettingsDialog *more_settings_ = nullptr; // built with the panel, shown on request
    EngineVersions versions_;
    bool versions_logged_ = false;
    bool running_ = false; // as the run controller last said
    QString last_clip_;
    bool closed_ = false;
};

} // namespace zorvell
