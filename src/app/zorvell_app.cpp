// The window: start-up, layout and look, the log pane, adding links and the progress display.
#include "app/zorvell_app.h"

#include "app/components_dialog.h"
#include "app/more_settings_dialog.h"
#include "app/drop_targets.h"
#include "app/task_table_view.h"
#include "app/window_placement.h"
#include "app/window_style.h"
#include "engine/child_reaper.h"
#include "engine/component_installer.h"
#include "engine/network_options.h"
#include "engine/resident_engine.h"
#include "links/url_rules.h"
#include "tasks/app_constants.h"
#include "tasks/platform.h"
#include "tasks/speed_text.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <limits>

namespace zorvell {

namespace {

// The right-hand column is short of height: its sections and rows sit a little closer than the
// rest of the window, so that the options fit the default size with room for a few more.
constexpr int COLUMN_GAP = 6;

// Asks for room for all of its content, so that it scrolls only where the window lacks it.
class WholeContentScrollArea : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override
    {
        const int frame = 2 * frameWidth();
        return widget() ? widget()->sizeHint() + QSize(frame, frame) : QScrollArea::sizeHint();
    }
};

// A framed section with its title in the section title font and a grid for its content.
QGroupBox *section(const QString &title, int margin, QWidget *parent)
{
    auto *box = new QGroupBox(title, parent);
    box->setFont(section_title_font());
    auto *grid = new QGridLayout(box);
    grid->setContentsMargins(margin, margin, margin, margin);
    // Gaps are the ones each section asks for, not the style's on top of them.
    grid->setSpacing(0);
    return box;
}

QGridLayout *grid_of(QGroupBox *box)
{
    return static_cast<QGridLayout *>(box->layout());
}

template <class W> W *named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

} // namespace
ZorvellApp::ZorvellApp(AppEnvironment environment)
    : env_(std::move(environment))
{
    if (!env_.dialogs)
        env_.dialogs = std::make_shared<QtUserDialogs>();
    if (!env_.shell)
        env_.shell = std::make_shared<SystemDesktopShell>();

    base_title_ = APP_NAME + QStringLiteral(" v") + APP_VERSION;
    setWindowTitle(base_title_);
    fit_to_screen({});

    const QDir dir(env_.state_dir.isEmpty() ? app_dir() : env_.state_dir);
    saver_ = std::make_unique<TaskListSaver>(
        dir.filePath(QStringLiteral("zorvell_tasks.json")), book_, env_.timing.task_persist_ms);
    connect(saver_.get(), &TaskListSaver::write_failed, this,
        [this](const QString &error) { _log(QStringLiteral("保存失败：") + error); });

    _init_styles();
    _build_ui();
    book_.set_observer(task_model_);

    settings_ = std::make_unique<SettingsPanel>(options_,
        dir.filePath(QStringLiteral("zorvell_state.json")), *this, env_.timing.settings_persist_ms,
        env_.secrets);
    settling_ = new SlicedWalk(env_.timing.walk_slice, this);
    run_ = std::make_unique<RunController>(
        book_, *saver_, *this, env_.engine_factory, [this] { return start_options(); },
        env_.timing);
    connect(run_.get(), &RunController::running_changed, this, &ZorvellApp::show_running);
    site_check_ = std::make_unique<SiteCheckController>(
        book_, *this, env_.engine_factory ? env_.engine_factory : resident_engine_factory());
    connect(site_check_.get(), &SiteCheckController::checking_changed, this,
        &ZorvellApp::show_checking);
    settings_->set_config_listener([this](const RunConfig &config) {
        run_->set_config(config);
        if (installer_)
            installer_->set_proxy(config.proxy);
    });
    settings_->set_saved_listener([this] { saver_->request(); });
    importer_ = std::make_unique<LinkImporter>(
        book_, *task_model_, *this,
        [this](const LinkPair &pair) { return _add_task(pair.download, pair.source, pair.naming); },
        settings_->allow_duplicates_flag());
    exporter_ = new ResultsExporter(book_, env_.timing.walk_slice, this);
    connect(exporter_, &ResultsExporter::finished, this,
        [this](bool ok, const QString &path, qint64 count, const QString &error) {
            if (ok)
                _log(QStringLiteral("已导出 %1 条结果到：%2").arg(count).arg(path));
            else if (!error.isEmpty())
                _log(QStringLiteral("导出失败：%1").arg(error));
        });
    row_menu_ = new TaskRowMenu(tree_, book_, shell(),
        { [this] { return selected_task_ids(); }, [this] { return settings_->output_dir(); },
            [this] { on_retry_selected(); }, [this] { on_remove_selected(); },
            [this] { on_select_all(); }, [this] { on_open_selected_url(); },
            [this] { on_paste_clipboard(); }, [this] { on_open_output(); },
            [this](const QString &text) { copy_to_clipboard(text); } });
    restore_ = std::make_unique<TaskListRestore>(saver_->path(), book_.generation(),
        [this](ReadTaskList read) { take_restored_list(std::move(read)); });
    links_ = std::make_unique<LinkAdder>(
        book_, *task_model_, *saver_, *restore_, *run_, *this,
        [this] { return importer_->_import_busy(); }, env_.timing.walk_slice);

    settings_->_restore_state();
    _restore_tasks_from_disk();

    clipboard_timer_ = new QTimer(this);
    clipboard_timer_->setObjectName(QStringLiteral("clipboard_watch"));
    clipboard_timer_->setSingleShot(true);
    connect(clipboard_timer_, &QTimer::timeout, this, &ZorvellApp::_clipboard_watch_tick);
    clipboard_timer_->start(env_.timing.clipboard_watch_ms);

    settings_->_setup_persistence_hooks();
    schedule_ = new RunSchedule(*run_, options_.fields, *this, env_.power, env_.timing,
        { [this] {
             settings_->_save_state();
             saver_->write_now();
             saver_->wait_written();
         },
            [this] { close(); }, [this] { start_run(false); }, [this] { return running_; } },
        this);
    connect(schedule_, &RunSchedule::note_changed, this, [this] { status_pacer_.change(); });

    // Which yt-dlp and FFmpeg the downloads use, asked off the GUI thread.
    version_probe_ = new EngineVersionProbe(this);
    connect(version_probe_, &EngineVersionProbe::probed, this, [this](const EngineVersions &v) {
        versions_ = v;
        run_->set_ytdlp_version(v.ytdlp.version);
        if (!versions_logged_)
            _log(engine_versions_log_line(v, app_dir()));
        versions_logged_ = true;
        if (!env_.engine_factory)
            run_->engine_answered(v.ytdlp.answered());
    });
    // The probe asks the yt-dlp that the downloads use, off the GUI thread; a start that finds
    // no answer yet asks it again and waits for it.
    if (!env_.engine_factory)
        run_->set_engine_check([this] { probe_engine_versions(); });
    installer_ = new ComponentInstaller([this] { return _is_running(); }, this);
    if (const std::optional<RunConfig> config = settings_->run_config())
        installer_->set_proxy(config->proxy);
    connect(installer_, &ComponentInstaller::finished, this,
        [this](Component, const InstallResult &result) {
            _log(result.message);
            probe_engine_versions();
        });
    connect(run_.get(), &RunController::media_engine_missing, this,
        [this] { on_components(Component::YtDlp); });
    if (env_.probe_engine_versions)
        probe_engine_versions();
}

void ZorvellApp::probe_engine_versions()
{
    version_probe_->start(app_dir());
    if (!env_.engine_factory)
        run_->engine_asked();
}

void ZorvellApp::on_components(std::optional<Component> row)
{
    // One dialog, not modal to the app: a download goes on being shown while it is open.
    if (!components_dialog_) {
        const QDir dir(env_.state_dir.isEmpty() ? app_dir() : env_.state_dir);
        components_dialog_ = new ComponentsDialog(installer_, versions_,
            { app_dir(), dir.filePath(ENGINE_SETTINGS_FILE_NAME), env_.components_dir },
            &QDate::currentDate, this);
        components_dialog_->setAttribute(Qt::WA_DeleteOnClose);
        connect(components_dialog_, &ComponentsDialog::log_message, this, &ZorvellApp::_log);
        connect(version_probe_, &EngineVersionProbe::probed, components_dialog_,
            &ComponentsDialog::set_versions);
    }
    components_dialog_->show();
    components_dialog_->raise();
    components_dialog_->activateWindow();
    if (row)
        components_dialog_->focus_row(*row);
}

void ZorvellApp::on_more_settings()
{
    more_settings_->show();
    more_settings_->raise();
    more_settings_->activateWindow();
}

ZorvellApp::~ZorvellApp()
{
    _on_close();
    book_.set_observer(nullptr);
}

void ZorvellApp::closeEvent(QCloseEvent *event)
{
    _on_close();
    event->accept();
}

void ZorvellApp::_on_close()
{
    if (closed_)
        return;
    closed_ = true;
    // The list as read, so that the file written below keeps it, however early the close.
    restore_->finish_now();
    importer_->close();
    // Links still being added stay out: the file written below is the list's last word.
    links_->cut();
    run_->close();
    site_check_->close();
    clipboard_timer_->stop();
    settings_->_save_state();
    saver_->close();
    // A download's yt-dlp, the version probe or an update's trial run: a closed program keeps
    // nothing running, and its end waits for no child.
    kill_all_child_groups();
    remove_private_files();
    emit closed();
}

void ZorvellApp::fit_to_screen(const QMargins &frame)
{
    const WindowPlacement placement = place_window(screen()->availableGeometry(), frame);
    setMinimumSize(placement.minimum_size);
    resize(placement.size);
    move(placement.frame_pos);
}

void ZorvellApp::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // The frame is known once the window exists; place again if it pushed the window off the
    // screen's free area.
    if (!screen()->availableGeometry().contains(frameGeometry())) {
        const QRect outer = frameGeometry(), inner = geometry();
        fit_to_screen(QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
            outer.right() - inner.right(), outer.bottom() - inner.bottom()));
    }
}

void ZorvellApp::_init_styles()
{
    apply_window_style(*this);
}

QPushButton *ZorvellApp::_make_toolbar_button(
    QWidget *parent, const QString &text, void (ZorvellApp::*command)(), int width)
{
    auto *button = new QPushButton(text, parent);
    button->setProperty("toolbar", true);
    // Never narrower than its text: a row of buttons squeezed to its minimum keeps every label.
    button->setMinimumWidth(std::max(char_width(button, width), button->minimumSizeHint().width()));
    connect(button, &QPushButton::clicked, this, [this, command] { (this->*command)(); });
    return button;
}

void ZorvellApp::_build_ui()
{
    auto *root = new QWidget(this);
    setCentralWidget(root);
    auto *main_grid = new QGridLayout(root);
    main_grid->setContentsMargins(10, 10, 10, 10);
    main_grid->setSpacing(0);
    main_grid->addWidget(build_import_section(root), 0, 0);
    main_grid->addItem(new QSpacerItem(0, 8), 1, 0);
    main_grid->addWidget(build_content_area(root), 2, 0);
    main_grid->setRowStretch(2, 1);
    main_grid->addItem(new QSpacerItem(0, 8), 3, 0);
    main_grid->addWidget(build_log_section(root), 4, 0);

    _log(APP_NAME + QStringLiteral(" v") + APP_VERSION + QStringLiteral(" 已启动。"));
    connect(url_entry_, &QLineEdit::returnPressed, this, [this] { on_add_urls(); });
    accept_drops();
    keep_body_font(root);
}

QWidget *ZorvellApp::build_import_section(QWidget *parent)
{
    QGroupBox *box = section(QStringLiteral("链接导入"), 8, parent);
    auto *input_row = new QHBoxLayout;
    input_row->setSpacing(0);
    input_row->addWidget(new QLabel(QStringLiteral("链接输入"), box));
    url_entry_ = named(new QLineEdit(box), "url_entry");
    url_entry_->setMaxLength(std::numeric_limits<int>::max()); // a pasted list can be megabytes
    url_entry_->setPlaceholderText(QStringLiteral("粘贴或输入视频链接，可一次多条"));
    input_row->addSpacing(8);
    input_row->addWidget(url_entry_, 1);
    input_row->addSpacing(8);
    input_row->addWidget(
        named(_make_toolbar_button(box, QStringLiteral("添加到列表"), &ZorvellApp::on_add_urls),
            "add_btn"));
    grid_of(box)->addLayout(input_row, 0, 0);

    // All in one row: a second row would take its height from the options column too.
    auto *buttons = new QGridLayout;
    buttons->setSpacing(6);
    const std::pair<const char16_t *, void (ZorvellApp::*)()> toolbar[] = {
        { u"粘贴剪贴板", &ZorvellApp::on_paste_clipboard },
        { u"导入表格/文本", &ZorvellApp::on_import_file },
        { u"导出失败项", &ZorvellApp::on_export_bad },
        { u"导出结果表", &ZorvellApp::on_export_results },
        { u"全选任务", &ZorvellApp::on_select_all },
        { u"移除选中", &ZorvellApp::on_remove_selected },
        { u"清空列表", &ZorvellApp::on_clear_list },
        { u"重试失败项", &ZorvellApp::on_retry_failed },
    };
    for (int i = 0; i < int(std::size(toolbar)); ++i) {
        auto *b
            = _make_toolbar_button(box, QString::fromUtf16(toolbar[i].first), toolbar[i].second);
        buttons->addWidget(b, 0, i);
        buttons->setColumnStretch(i, 1);
    }
    grid_of(box)->addItem(new QSpacerItem(0, 8), 1, 0);
    grid_of(box)->addLayout(buttons, 2, 0);
    return box;
}

// The task list on the left, the options and the run control on the right.
QWidget *ZorvellApp::build_content_area(QWidget *parent)
{
    auto *content = new QWidget(parent);
    auto *grid = new QGridLayout(content);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);
    grid->setColumnMinimumWidth(1, 280);
    grid->addWidget(build_task_list_section(content), 0, 0);
    grid->addWidget(build_options_column(content), 0, 1);
    return content;
}

QWidget *ZorvellApp::build_task_list_section(QWidget *parent)
{
    task_list_frame_ = named(section(QStringLiteral("任务列表"), 8, parent), "task_list_frame");
    QGridLayout *grid = grid_of(task_list_frame_);
    filter_bar_ = named(new TaskFilterBar(task_list_frame_), "filter_bar");
    grid->addWidget(filter_bar_, 0, 0);
    grid->addItem(new QSpacerItem(0, 6), 1, 0);
    // A flat table view: inserting rows into a tree view re-lays out every row, which
    // makes 100,000 rows crawl.
    tree_ = named(new TaskTableView([this] { return !book_.empty(); }, task_list_frame_), "tree");
    task_model_ = named(new TaskTableModel(tree_), "task_model");
    task_filter_ = named(new TaskFilterModel(task_model_, tree_), "task_filter");
    tree_->setModel(task_filter_);
    connect(filter_bar_, &TaskFilterBar::filter_chosen, task_filter_, &TaskFilterModel::set_filter);
    tree_->setShowGrid(false);
    tree_->setWordWrap(false);
    tree_->setCornerButtonEnabled(false);
    tree_->verticalHeader()->hide();
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QHeaderView *header = tree_->horizontalHeader();
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(52);
    // The title takes the room the others leave: source links and reasons are mostly empty or
    // short, and their tooltip shows them whole.
    const int widths[] = { 52, 64, 150, 80, 72, 56, 72, 52, 84 };
    for (int c = 0; c < TaskTableModel::ColumnCount; ++c) {
        header->resizeSection(c, widths[c]);
        header->setSectionResizeMode(
            c, c == TaskTableModel::Title ? QHeaderView::Stretch : QHeaderView::Interactive);
    }
    connect(tree_, &QTableView::doubleClicked, this, [this] { on_open_selected_url(); });
    grid->addWidget(tree_, 2, 0);
    grid->setRowStretch(2, 1);
    grid->addItem(new QSpacerItem(0, 6), 3, 0);
    grid->addWidget(new QLabel(QStringLiteral("支持把 xlsx / csv / txt 文件直接拖入任务列表区。"),
                        task_list_frame_),
        4, 0, Qt::AlignLeft);
    return task_list_frame_;
}

// The options scroll where the screen is too small for them; the run control stays below
// them, never scrolled away or squeezed.
QWidget *ZorvellApp::build_options_column(QWidget *parent)
{
    auto *column = new QWidget(parent);
    auto *column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(COLUMN_GAP);
    auto *scroll = named(new WholeContentScrollArea(column), "panel_scroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto *panel = new QWidget(scroll);
    auto *panel_layout = new QVBoxLayout(panel);
    panel_layout->setContentsMargins(0, 0, 0, 0);
    panel_layout->setSpacing(4);
    panel_layout->addWidget(build_output_section(panel));
    panel_layout->addWidget(build_download_options_section(panel));
    panel_layout->addWidget(build_aux_options_section(panel));
    panel_layout->addWidget(build_network_section(panel));
    panel_layout->addStretch(1);
    scroll->setWidget(panel);
    column_layout->addWidget(scroll);
    column_layout->addWidget(build_run_control_section(column), 1);
    return column;
}

QWidget *ZorvellApp::build_output_section(QWidget *parent)
{
    output_drop_frame_ = section(QStringLiteral("输出目录"), COLUMN_GAP, parent);
    QGridLayout *grid = grid_of(output_drop_frame_);
    grid->setSpacing(3);
    // The label beside the field rather than above it: the column is short of height.
    auto *folder_row = new QHBoxLayout;
    folder_row->setSpacing(6);
    folder_row->addWidget(new QLabel(QStringLiteral("保存位置"), output_drop_frame_));
    options_.output_entry = named(new QLineEdit(output_drop_frame_), "output_entry");
    folder_row->addWidget(options_.output_entry, 1);
    grid->addLayout(folder_row, 0, 0, 1, 3);
    const std::pair<const char16_t *, void (ZorvellApp::*)()> buttons[] = {
        { u"选择目录", &ZorvellApp::on_choose_output },
        { u"恢复自动", &ZorvellApp::on_restore_auto_output },
        { u"打开输出", &ZorvellApp::on_open_output },
    };
    for (int i = 0; i < int(std::size(buttons)); ++i) {
        auto *b = _make_toolbar_button(
            output_drop_frame_, QString::fromUtf16(buttons[i].first), buttons[i].second, 10);
        grid->addWidget(b, 1, i);
        grid->setColumnStretch(i, 1);
    }
    return output_drop_frame_;
}

QWidget *ZorvellApp::build_download_options_section(QWidget *parent)
{
    QGroupBox *box = section(QStringLiteral("下载选项"), COLUMN_GAP, parent);
    QGridLayout *grid = grid_of(box);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(3);
    auto label = [box](const QString &text) { return new QLabel(text, box); };
    auto label_of = [box](const char *key) { return new QLabel(setting_row(key)->label, box); };
    // Each field's label, range, choices and tooltip come from its row of the settings table.
    auto combo = [this, box](const char *key, const char *name) {
        auto *c = options_.bind(key, named(new QComboBox(box), name));
        c->setMinimumWidth(char_width(c, 16));
        return c;
    };
    auto spin = [this, box](const char *key, const char *name, int chars) {
        auto *s = options_.bind(key, named(new QSpinBox(box), name));
        s->setMinimumWidth(char_width(s, chars));
        return s;
    };
    QComboBox *mode_cb = combo("mode", "mode_cb");
    QComboBox *quality_cb = combo("quality", "quality_cb");
    QSpinBox *conc_spin = spin("concurrency", "conc_spin", 8);
    QSpinBox *retry_spin = spin("retries", "retry_spin", 8);
    QSpinBox *speed_spin = spin("speed_limit_kbps", "speed_spin", 10);
    QSpinBox *max_duration_spin = spin("max_duration_minutes", "max_duration_spin", 6);
    QSpinBox *site_conc_spin = spin("site_concurrency", "site_conc_spin", 8);
    QSpinBox *cooldown_spin = spin("cooldown_seconds", "cooldown_spin", 8);
    QSpinBox *site_interval_spin = spin("site_interval_seconds", "site_interval_spin", 8);
    auto *enable_duration_limit_check = options_.bind(
        "enable_duration_limit", named(new QCheckBox(box), "enable_duration_limit_check"));

    grid->addWidget(label_of("mode"), 0, 0);
    grid->addWidget(mode_cb, 0, 1);
    grid->addWidget(label_of("quality"), 0, 2);
    grid->addWidget(quality_cb, 0, 3);
    grid->addWidget(label_of("concurrency"), 1, 0);
    grid->addWidget(conc_spin, 1, 1, Qt::AlignLeft);
    grid->addWidget(label_of("retries"), 1, 2);
    grid->addWidget(retry_spin, 1, 3, Qt::AlignLeft);
    grid->addWidget(label_of("speed_limit_kbps"), 2, 0);
    grid->addWidget(speed_spin, 2, 1, Qt::AlignLeft);
    // Reads as one rule: skip videos longer than the minutes, switched on by the check box.
    auto *duration_row = new QHBoxLayout;
    duration_row->setSpacing(0);
    duration_row->addWidget(enable_duration_limit_check);
    duration_row->addSpacing(2);
    duration_row->addWidget(label(QStringLiteral("超过")));
    duration_row->addSpacing(4);
    duration_row->addWidget(max_duration_spin);
    duration_row->addSpacing(4);
    duration_row->addWidget(label(QStringLiteral("分钟跳过")));
    duration_row->addStretch(1);
    grid->addLayout(duration_row, 2, 2, 1, 2);
    // How the run treats a site that asks to slow down.
    grid->addWidget(label_of("site_concurrency"), 3, 0);
    grid->addWidget(site_conc_spin, 3, 1, Qt::AlignLeft);
    grid->addWidget(label_of("site_interval_seconds"), 3, 2);
    grid->addWidget(site_interval_spin, 3, 3, Qt::AlignLeft);
    grid->addWidget(label_of("cooldown_seconds"), 4, 0);
    grid->addWidget(cooldown_spin, 4, 1, Qt::AlignLeft);
    // The options the panel has no room for; the dialog's fields join the panel's. A tool
    // button in the free cell: no taller than the spin boxes, so the column keeps its height.
    more_settings_ = new MoreSettingsDialog(settings_schema(), this);
    options_.fields.insert(more_settings_->fields());
    auto *more = named(new QToolButton(box), "more_settings_btn");
    more->setText(QStringLiteral("更多设置…"));
    connect(more, &QToolButton::clicked, this, [this] { on_more_settings(); });
    grid->addWidget(more, 4, 2, 1, 2, Qt::AlignLeft);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    return box;
}

QWidget *ZorvellApp::build_aux_options_section(QWidget *parent)
{
    QGroupBox *box = section(QStringLiteral("辅助选项"), COLUMN_GAP, parent);
    QGridLayout *grid = grid_of(box);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(3);
    // Each check box reads its row's label.
    auto check = [this, box, grid](const char *key, const char *name, int row, int column) {
        auto *c = options_.bind(key, named(new QCheckBox(setting_row(key)->label, box), name));
        grid->addWidget(c, row, column, Qt::AlignLeft);
    };
    check("allow_playlist", "playlist_check", 0, 0);
    check("clipboard_watch", "clipwatch_check", 0, 1);
    check("skip_unsupported", "skip_unsupported_check", 1, 0);
    check("auto_resume_unfinished", "auto_resume_check", 1, 1);
    check("allow_duplicate_downloads", "allow_duplicate_check", 2, 0);
    check("skip_downloaded", "skip_downloaded_check", 2, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    return box;
}

QWidget *ZorvellApp::build_network_section(QWidget *parent)
{
    QGroupBox *box = section(QStringLiteral("网络与登录"), COLUMN_GAP, parent);
    QGridLayout *grid = grid_of(box);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(4);
    NetworkWidgets &w = options_.network;
    // The proxy, the cookies source and the check on one row, the cookies file below only when
    // chosen: the column is short of height.
    w.proxy_entry = named(new QLineEdit(box), "proxy_entry");
    w.proxy_entry->setPlaceholderText(QStringLiteral("留空不用代理"));
    w.proxy_entry->setToolTip(
        QStringLiteral("例如 http://127.0.0.1:7890 或 socks5://用户名:密码@主机:端口"));
    w.cookies_cb = named(new QComboBox(box), "cookies_cb");
    check_sites_btn_ = named(new QPushButton(QStringLiteral("检查站点"), box), "check_sites_btn");
    connect(check_sites_btn_, &QPushButton::clicked, this, [this] { on_check_sites(); });
    grid->addWidget(new QLabel(QStringLiteral("代理"), box), 0, 0);
    grid->addWidget(w.proxy_entry, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Cookies"), box), 0, 2);
    grid->addWidget(w.cookies_cb, 0, 3);
    grid->addWidget(check_sites_btn_, 0, 4);

    w.cookies_file_row = new QWidget(box);
    auto *file_row = new QHBoxLayout(w.cookies_file_row);
    file_row->setContentsMargins(0, 0, 0, 0);
    file_row->setSpacing(6);
    w.cookies_file_entry = named(new QLineEdit(w.cookies_file_row), "cookies_file_entry");
    w.cookies_file_entry->setPlaceholderText(QStringLiteral("cookies.txt 文件的位置"));
    auto *choose
        = named(new QPushButton(QStringLiteral("选择…"), w.cookies_file_row), "cookies_file_btn");
    connect(choose, &QPushButton::clicked, this,
        [this] { settings_->network().on_choose_cookies_file(); });
    file_row->addWidget(w.cookies_file_entry, 1);
    file_row->addWidget(choose);
    w.cookies_file_row->setVisible(false);
    grid->addWidget(w.cookies_file_row, 1, 1, 1, 4);
    grid->setColumnStretch(1, 1);
    return box;
}

QWidget *ZorvellApp::build_run_control_section(QWidget *parent)
{
    QGroupBox *box = section(QStringLiteral("执行控制"), COLUMN_GAP, parent);
    QGridLayout *grid = grid_of(box);
    status_label_ = named(new QLabel(status_text_, box), "status_label");
    grid->addWidget(status_label_, 0, 0, Qt::AlignLeft);
    auto *components = named(new QPushButton(QStringLiteral("组件…"), box), "components_btn");
    connect(components, &QPushButton::clicked, this, [this] { on_components(); });

    overall_ = named(new QProgressBar(box), "overall");
    overall_->setRange(0, 100);
    overall_->setValue(0);
    overall_->setTextVisible(false);
    runtime_summary_label_ = named(
        new QLabel(QStringLiteral("任务数：0，速度：0 B/秒"), box), "runtime_summary_label");
    // The summary beside the bar, not under it: the column is short of height.
    auto *progress_row = new QHBoxLayout;
    progress_row->setSpacing(8);
    progress_row->addWidget(overall_, 1);
    progress_row->addWidget(runtime_summary_label_);
    grid->addItem(new QSpacerItem(0, 2), 1, 0);
    grid->addLayout(progress_row, 2, 0, 1, 2);
    grid->addItem(new QSpacerItem(0, 4), 5, 0);
    auto *run_row = new QHBoxLayout;
    run_row->setSpacing(6);
    stop_btn_ = named(new QPushButton(QStringLiteral("停止"), box), "stop_btn");
    start_btn_ = named(new QPushButton(QStringLiteral("开始下载"), box), "start_btn");
    stop_btn_->setEnabled(false);
    connect(stop_btn_, &QPushButton::clicked, this, [this] { on_stop(); });
    connect(start_btn_, &QPushButton::clicked, this, [this] { on_start(false); });
    run_row->addWidget(stop_btn_, 1);
    run_row->addWidget(start_btn_, 1);
    // Beside the run buttons rather than on a row of its own: the column is short of height.
    run_row->addWidget(components);
    grid->addLayout(run_row, 6, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(7, 1);
    return box;
}

QWidget *ZorvellApp::build_log_section(QWidget *parent)
{
    QGroupBox *box = section(QStringLiteral("运行日志"), 6, parent);
    log_ = named(new QPlainTextEdit(box), "log");
    log_->setReadOnly(true);
    log_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_->setFixedHeight(log_->fontMetrics().lineSpacing() * 5 + 2 * log_->frameWidth()
        + int(log_->document()->documentMargin() * 2));
    grid_of(box)->addWidget(log_, 0, 0);
    return box;
}

// Files dropped onto the task list are imported; a folder dropped onto the output section
// becomes the output folder.
void ZorvellApp::accept_drops()
{
    auto *drops = new DropTargets(this);
    drops->add({ task_list_frame_, tree_->viewport() },
        { [this](const QStringList &paths) { _import_paths_async(paths, QStringLiteral("拖入")); },
            [this](const QString &text) { _on_drop_files(text); } });
    drops->add({ output_drop_frame_, options_.output_entry },
        { [this](const QStringList &paths) { settings_->drop_output_folders(paths); },
            [this](const QString &text) { _on_drop_output_dir(text); } });
}

QString ZorvellApp::status_text() const
{
    const QString note = schedule_ ? schedule_->status_note() : QString();
    if (note.isEmpty())
        return status_text_;
    return status_text_ == u"就绪" ? note : note + u'｜' + status_text_;
}

QString ZorvellApp::runtime_summary_text() const
{
    return runtime_summary_label_->text();
}

QString ZorvellApp::log_text() const
{
    return log_->toPlainText();
}

// Slices of a restore or an import count up many times a frame; each new text repaints the
// section behind the label too.
void ZorvellApp::set_status(const QString &text)
{
    status_text_ = text;
    status_pacer_.change();
}

void ZorvellApp::show_status()
{
    if (const QString text = status_text(); status_label_->text() != text)
        status_label_->setText(text);
}

void ZorvellApp::_log(const QString &msg)
{
    const QString line = u'[' + QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))
        + QStringLiteral("] ") + msg;
    log_->appendPlainText(line);
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

bool ZorvellApp::_add_task(
    const QString &url, const std::optional<QString> &src_url, const TaskNaming &naming)
{
    return links_->add(url, src_url, naming);
}

void ZorvellApp::on_add_urls()
{
    const QString text = url_entry_->text().trimmed();
    if (text.isEmpty())
        return;
    const QStringList urls = extract_urls_from_text(text, !settings_->_allow_duplicate_downloads());
    if (urls.isEmpty()) {
        _log(QStringLiteral("未识别到链接。"));
        return;
    }
    url_entry_->clear();
    links_->add_links(
        urls, [this](int added) { _log(QStringLiteral("已添加 %1 条链接。").arg(added)); });
}

void ZorvellApp::_update_overall_progress()
{
    // While imported links are being added, the status line shows the import's count.
    const bool importing = importer_ && importer_->inserting();
    filter_bar_->update_counts(book_.stats());
    if (book_.empty()) {
        overall_->setValue(0);
        _update_runtime_summary();
        if (!importing)
            set_status(QStringLiteral("就绪"));
        return;
    }
    const qint64 total = book_.size();
    overall_->setValue(int(book_.stats().done() * 100 / total));
    _update_runtime_summary();
    if (!importing)
        set_status(QStringLiteral("进度：%1/%2").arg(book_.stats().done()).arg(total));
    update_window_title();
}

void ZorvellApp::update_window_title()
{
    const QString title
        = running_ ? QStringLiteral("[%1%] ").arg(overall_->value()) + base_title_ : base_title_;
    if (windowTitle() != title)
        setWindowTitle(title);
}

void ZorvellApp::_update_runtime_summary()
{
    const TaskStats &stats = book_.stats();
    const QString text
        = QStringLiteral("任务数：%1，速度：%2")
              .arg(QString::number(stats.active), format_speed_bps(stats.active_speed));
    if (runtime_summary_label_->text() != text)
        runtime_summary_label_->setText(text);
}

double ZorvellApp::_parse_speed_text(const QString &text)
{
    return parse_speed_text(text);
}

QString ZorvellApp::_format_speed_bps(double value)
{
    return format_speed_bps(value);
}

StartOptions ZorvellApp::start_options() const
{
    return { settings_->run_config(), settings_->concurrency(), settings_->output_dir(),
        settings_->skip_unsupported(), settings_->unreadable_number_field() };
}

void ZorvellApp::on_start(bool resume_only)
{
    schedule_->user_took_over();
    start_run(resume_only);
}

void ZorvellApp::start_run(bool resume_only)
{
    // A start while the list is being read takes the restored tasks too.
    restore_->after_read([this, resume_only] { run_->on_start(resume_only); });
}

void ZorvellApp::_resume_unfinished_tasks()
{
    run_->_resume_unfinished_tasks();
}

void ZorvellApp::show_running(bool running)
{
    running_ = running;
    start_btn_->setEnabled(!running);
    stop_btn_->setEnabled(running || site_check_->checking());
    update_window_title();
}

void ZorvellApp::on_stop()
{
    // "停止" during a site check ends the check; it stops the downloads only when a run goes,
    // since stopping the run controller marks the waiting tasks too.
    const bool checking = site_check_->checking();
    schedule_->user_took_over();
    site_check_->end(SITE_CHECK_CANCELLED);
    if (!checking || running_)
        run_->on_stop();
}

void ZorvellApp::on_check_sites()
{
    if (site_check_->checking()) {
        site_check_->end(SITE_CHECK_CANCELLED);
        return;
    }
    const std::optional<RunConfig> config = settings_->run_config();
    if (!config) {
        _log(QStringLiteral("“%1”不是数字，无法检查站点。")
                 .arg(settings_->unreadable_number_field()));
        return;
    }
    site_check_->start(*config, settings_->concurrency().value_or(1));
}

void ZorvellApp::show_checking(bool checking)
{
    check_sites_btn_->setText(checking ? QStringLiteral("停止检查") : QStringLiteral("检查站点"));
    stop_btn_->setEnabled(running_ || checking);
}

void ZorvellApp::_save_tasks_state(bool immediate, bool full)
{
    saver_->request(immediate, full);
}

void ZorvellApp::_restore_tasks_from_disk()
{
    // Nothing replaces the file before its list has been taken.
    saver_->hold();
    importer_->expect_restored();
    restore_->start();
}

void ZorvellApp::take_restored_list(ReadTaskList read)
{
    if (read.unreadable)
        _log(damaged_file_line(
            QStringLiteral("任务列表文件"), read.kept_aside, QStringLiteral("本次从空列表开始")));
    TaskBook::RestoreResult result = book_.restore(std::move(read.restored));
    _update_overall_progress();
    const qint64 restored = result.restored;
    importer_->show_restored(std::move(result.rows));
    // The writer takes the restored list now, so that every save hands it only changes.
    if (restored > 0)
        saver_->sync(std::move(read.persisted));
    saver_->release();
    if (restored > 0)
        _log(QStringLiteral("已恢复 %1 条未完成任务。").arg(restored));
    if (!read.damaged_entries.isEmpty())
        _log(read.damaged_entries);
    if (result.ignored > 0)
        _log(QStringLiteral("已忽略 %1 条历史完成/失败/取消任务，不再默认混入本轮列表。")
                 .arg(result.ignored));
    if (restored > 0) {
        if (!settings_->auto_resume())
            _log(QStringLiteral("检测到 %1 条未完成任务，已加载到列表中，点击“开始下载”即可继续。")
                     .arg(restored));
        else if (!closed_)
            QTimer::singleShot(
                env_.timing.auto_resume_ms, this, &ZorvellApp::_resume_unfinished_tasks);
    }
}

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
    importer_->_on_drop_files(drop_data);
}

void ZorvellApp::_import_paths_async(const QStringList &paths, const QString &source_label)
{
    importer_->_import_paths_async(paths, source_label);
}

} // namespace zorvell
