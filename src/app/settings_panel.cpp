// The options panel, its persistence, and the output folder commands.
#include "app/settings_panel.h"

#include "app/user_dialogs.h"
#include "links/drop_paths.h"
#include "tasks/platform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSpinBox>

#include <cmath>
#include <limits>
#include <optional>

namespace zorvell {

namespace {

constexpr int PERSIST_COMMIT_DELAY_MS = 1;
const QString OUTPUT_SET_LOG = QStringLiteral("输出目录已设置为：{path}");
const QString OUTPUT_AUTO_LOG = QStringLiteral("已恢复自动输出目录：{path}");
const QString OUTPUT_DROP_LOG = QStringLiteral("输出目录已通过拖入设置为：{path}");

// A spin box's text as a whole number (fraction dropped toward zero); nothing for a text that
// is no number, such as the empty field while the user retypes it.
std::optional<qint64> read_number(const QSpinBox *spin)
{
    bool ok = false;
    const double value = spin->cleanText().trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || std::fabs(value) > 9.0e18)
        return std::nullopt;
    return qint64(std::trunc(value));
}

// A stored number for the panel, brought into the option's range. The file is taken as it is,
// so a value of the wrong type (a list, an object, a text that is no whole number) gives the
// option's default instead of stopping the start-up.
int stored_whole(const Json &state, const char *key, const WholeRange &range)
{
    const auto it = state.find(key);
    const std::optional<qint64> whole = it == state.end() ? std::nullopt : json_to_whole(*it);
    return int(range.clamp(whole.value_or(range.fallback)));
}

// A stored truth value: true/false, or a number (0 is false); anything else gives the default.
bool stored_truth(const Json &state, const char *key)
{
    const Json value = state.value(key, Json());
    if (value.is_boolean() || value.is_number())
        return json_truth(value);
    return StateManager::default_state()[key].get<bool>();
}

// A stored code text; any other type counts as absent.
QString stored_text(const Json &state, const char *key)
{
    const auto it = state.find(key);
    return it != state.end() && it->is_string() ? json_to_qstring(*it) : QString();
}

QString format_path_message(const QString &message, const QString &path)
{
    QString text = message;
    return text.replace(QStringLiteral("{path}"), path);
}

const QList<QPair<QString, QString>> MODE_LABELS {
    { MODE_VIDEO, QStringLiteral("下载视频") },
    { MODE_AUDIO_MP3, QStringLiteral("仅提取音频（MP3）") },
};
const QList<QPair<QString, QString>> QUALITY_LABELS {
    { QUALITY_BEST, QStringLiteral("自动最佳") },
    { QStringLiteral("8k"), QStringLiteral("最高 8K") },
    { QStringLiteral("4k"), QStringLiteral("最高 4K") },
    { QStringLiteral("1080p"), QStringLiteral("最高 1080P") },
    { QStringLiteral("720p"), QStringLiteral("最高 720P") },
};

QString label_of(const QList<QPair<QString, QString>> &table, const QString &code)
{
    for (const auto &[c, label] : table)
        if (c == code)
            return label;
    return table.constFirst().second;
}

QString code_of(const QList<QPair<QString, QString>> &table, const QString &label)
{
    for (const auto &[code, l] : table)
        if (l == label)
            return code;
    return table.constFirst().first;
}

} // namespace

SettingsPanel::SettingsPanel(SettingsWidgets widgets, QString state_path, WindowContext &window,
    int persist_delay_ms, std::shared_ptr<SecretStore> secrets, QObject *parent)
    : QObject(parent)
    , w_(widgets)
    , window_(window)
    , sm_(std::move(state_path))
    , network_(new NetworkSettings(
          widgets.network, window, secrets ? std::move(secrets) : system_secret_store(), this))
    , persist_delay_ms_(persist_delay_ms)
{
    network_->set_changed_listener([this](NetworkSettings::Change change) {
        switch (change) {
        case NetworkSettings::Change::Learned:
            push_config();
            break;
        case NetworkSettings::Change::Committed:
            _on_setting_widget_commit();
            break;
        }
    });
    if (!sm_.load())
        window_._log(damaged_file_line(QStringLiteral("设置文件"), keep_damaged_file(sm_.path),
            QStringLiteral("本次使用默认设置")));
    persist_timer_.setSingleShot(true);
    connect(&persist_timer_, &QTimer::timeout, this, [this] { _save_state(); });
}

QString SettingsPanel::_mode_display(const QString &code)
{
    return label_of(MODE_LABELS, code);
}

QString SettingsPanel::_mode_code() const
{
    return code_of(MODE_LABELS, w_.mode_cb->currentText());
}

QString SettingsPanel::_quality_display(const QString &code)
{
    return label_of(QUALITY_LABELS, code);
}

QString SettingsPanel::_quality_code() const
{
    return code_of(QUALITY_LABELS, w_.quality_cb->currentText());
}

void SettingsPanel::set_config_listener(std::function<void(const RunConfig &)> listener)
{
    config_listener_ = std::move(listener);
}

void SettingsPanel::set_saved_listener(std::function<void()> listener)
{
    saved_listener_ = std::move(listener);
}

std::optional<RunConfig> SettingsPanel::run_config() const
{
    const std::optional<qint64> retries = read_number(w_.retry_spin);
    const std::optional<qint64> speed = read_number(w_.speed_spin);
    const std::optional<qint64> max_minutes = read_number(w_.max_duration_spin);
    const std::optional<qint64> site_concurrency = read_number(w_.site_conc_spin);
    const std::optional<qint64> cooldown = read_number(w_.cooldown_spin);
    const std::optional<qint64> site_interval = read_number(w_.site_interval_spin);
    if (!retries || !speed || !max_minutes || !site_concurrency || !cooldown || !site_interval)
        return std::nullopt;
    RunConfig config {
        .output_dir = output_dir(),
        .mode = _mode_code(),
        .quality = _quality_code(),
        .retries = *retries,
        .speed_limit_kbps = *speed,
        .allow_playlist = w_.playlist_check->isChecked(),
        .enable_duration_limit = w_.enable_duration_limit_check->isChecked(),
        .max_duration_minutes = *max_minutes,
        .site_concurrency = *site_concurrency,
        .cooldown_seconds = *cooldown,
        .site_interval_seconds = *site_interval,
        .skip_downloaded = w_.skip_downloaded_check->isChecked(),
    };
    network_->fill(config);
    return config;
}

std::optional<int> SettingsPanel::concurrency() const
{
    const std::optional<qint64> value = read_number(w_.conc_spin);
    if (!value)
        return std::nullopt;
    return int(std::clamp<qint64>(
        *value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QString SettingsPanel::unreadable_number_field() const
{
    const std::pair<const QSpinBox *, QString> fields[] = {
        { w_.conc_spin, QStringLiteral("并发任务数") },
        { w_.retry_spin, QStringLiteral("重试次数") },
        { w_.speed_spin, QStringLiteral("限速(KB/s)") },
        { w_.max_duration_spin, QStringLiteral("超过…分钟跳过") },
        { w_.site_conc_spin, QStringLiteral("同站并发数") },
        { w_.cooldown_spin, QStringLiteral("限流冷却（秒）") },
        { w_.site_interval_spin, QStringLiteral("同站间隔（秒）") },
    };
    for (const auto &[spin, label] : fields)
        if (!read_number(spin))
            return label;
    return {};
}

QString SettingsPanel::output_dir() const
{
    return w_.output_entry->text().trimmed();
}

bool SettingsPanel::skip_unsupported() const
{
    return w_.skip_unsupported_check->isChecked();
}

bool SettingsPanel::auto_resume() const
{
    return w_.auto_resume_check->isChecked();
}

bool SettingsPanel::clipboard_watch() const
{
    return w_.clipwatch_check->isChecked();
}

bool SettingsPanel::push_config()
{
    const std::optional<RunConfig> config = run_config();
    if (!config)
        return false; // the engine keeps its previous copy
    if (config_listener_)
        config_listener_(*config);
    return true;
}

bool SettingsPanel::eventFilter(QObject *watched, QEvent *event)
{
    const bool commit = event->type() == QEvent::FocusOut
        || (event->type() == QEvent::KeyPress
            && (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Return
                || static_cast<QKeyEvent *>(event)->key() == Qt::Key_Enter));
    if (commit && watched == w_.network.proxy_entry)
        network_->commit_proxy(); // read once it is typed, not at every key
    else if (commit && watched->property("zorvell_commit").toBool())
        _on_setting_widget_commit();
    return QObject::eventFilter(watched, event);
}

void SettingsPanel::_restore_state()
{
    Json &state = sm_.state;
    const QString stored_dir = stored_text(state, "output_dir").trimmed();
    QString folder;
    if (json_truth(state.value("user_set_output", Json())) && !stored_dir.isEmpty()) {
        folder = stored_dir;
        if (!QDir().mkpath(folder)) {
            // A drive that is gone or a folder without write access: downloads still need
            // somewhere to go, so the automatic folder stands in for this run.
            window_._log(QStringLiteral("无法创建输出目录：%1，已改用自动输出目录。").arg(folder));
            folder.clear();
        }
    }
    if (folder.isEmpty()) {
        folder = native_path(default_output_dir());
        state["output_dir"] = folder.toStdString();
        state["user_set_output"] = false;
        QDir().mkpath(folder);
    }

    suspend_persist_ = true;
    {
        const auto resume = qScopeGuard([this] { suspend_persist_ = false; });
        w_.output_entry->setText(folder);
        w_.mode_cb->setCurrentText(_mode_display(stored_text(state, "mode")));
        w_.quality_cb->setCurrentText(_quality_display(stored_text(state, "quality")));
        w_.conc_spin->setValue(stored_whole(state, "concurrency", CONCURRENCY));
        w_.retry_spin->setValue(stored_whole(state, "retries", RETRIES));
        w_.speed_spin->setValue(stored_whole(state, "speed_limit_kbps", SPEED_LIMIT_KBPS));
        w_.playlist_check->setChecked(stored_truth(state, "allow_playlist"));
        w_.enable_duration_limit_check->setChecked(stored_truth(state, "enable_duration_limit"));
        w_.clipwatch_check->setChecked(stored_truth(state, "clipboard_watch"));
        w_.skip_unsupported_check->setChecked(stored_truth(state, "skip_unsupported"));
        w_.auto_resume_check->setChecked(stored_truth(state, "auto_resume_unfinished"));
        w_.allow_duplicate_check->setChecked(stored_truth(state, "allow_duplicate_downloads"));
        allow_duplicates_->store(w_.allow_duplicate_check->isChecked());
        w_.skip_downloaded_check->setChecked(stored_truth(state, "skip_downloaded"));
        w_.max_duration_spin->setValue(
            stored_whole(state, "max_duration_minutes", MAX_DURATION_MINUTES));
        w_.site_conc_spin->setValue(stored_whole(state, "site_concurrency", SITE_CONCURRENCY));
        w_.cooldown_spin->setValue(stored_whole(state, "cooldown_seconds", COOLDOWN_SECONDS));
        w_.site_interval_spin->setValue(
            stored_whole(state, "site_interval_seconds", SITE_INTERVAL_SECONDS));
        network_->restore(state);
        push_config();
    }
}

bool SettingsPanel::_save_state()
{
    const auto concurrency = read_number(w_.conc_spin);
    const std::optional<RunConfig> config = run_config();
    if (!concurrency || !config)
        return false;

    Json &state = sm_.state;
    state["output_dir"] = config->output_dir.toStdString();
    state["mode"] = config->mode.toStdString();
    state["quality"] = config->quality.toStdString();
    state["concurrency"] = *concurrency;
    state["retries"] = qint64(config->retries);
    state["speed_limit_kbps"] = qint64(config->speed_limit_kbps);
    state["allow_playlist"] = config->allow_playlist;
    state["enable_duration_limit"] = config->enable_duration_limit;
    state["max_duration_minutes"] = qint64(config->max_duration_minutes);
    state["site_concurrency"] = qint64(config->site_concurrency);
    state["cooldown_seconds"] = qint64(config->cooldown_seconds);
    state["site_interval_seconds"] = qint64(config->site_interval_seconds);
    state["clipboard_watch"] = w_.clipwatch_check->isChecked();
    state["skip_unsupported"] = w_.skip_unsupported_check->isChecked();
    state["auto_resume_unfinished"] = w_.auto_resume_check->isChecked();
    state["allow_duplicate_downloads"] = w_.allow_duplicate_check->isChecked();
    state["skip_downloaded"] = config->skip_downloaded;
    network_->save(state);
    if (QString error; !sm_.save(&error))
        window_._log(QStringLiteral("保存失败：") + error);
    if (saved_listener_)
        saved_listener_();
    return true;
}

void SettingsPanel::_setup_persistence_hooks()
{
    auto changed = [this] { _on_persist_var_changed(); };
    connect(w_.output_entry, &QLineEdit::textChanged, this, changed);
    connect(w_.mode_cb, &QComboBox::currentIndexChanged, this, changed);
    connect(w_.quality_cb, &QComboBox::currentIndexChanged, this, changed);
    // Enter in a spin box emits its unchanged value again; that is no change and must not
    // replace the short save delay that the Enter asked for.
    auto spin_changed = [this](QSpinBox *spin) {
        connect(
            spin, &QSpinBox::valueChanged, this, [this, last = spin->value()](int value) mutable {
                if (value == last)
                    return;
                last = value;
                _on_persist_var_changed();
            });
    };
    spin_changed(w_.conc_spin);
    spin_changed(w_.retry_spin);
    spin_changed(w_.speed_spin);
    connect(w_.playlist_check, &QCheckBox::toggled, this, changed);
    connect(w_.enable_duration_limit_check, &QCheckBox::toggled, this, changed);
    spin_changed(w_.max_duration_spin);
    spin_changed(w_.site_conc_spin);
    spin_changed(w_.cooldown_spin);
    spin_changed(w_.site_interval_spin);
    connect(w_.clipwatch_check, &QCheckBox::toggled, this, changed);
    connect(w_.skip_unsupported_check, &QCheckBox::toggled, this, changed);
    connect(w_.auto_resume_check, &QCheckBox::toggled, this, changed);
    connect(w_.allow_duplicate_check, &QCheckBox::toggled, this, changed);
    connect(w_.skip_downloaded_check, &QCheckBox::toggled, this, changed);
    connect(w_.network.cookies_cb, &QComboBox::currentIndexChanged, network_,
        &NetworkSettings::on_cookies_source_changed);
    connect(w_.network.cookies_file_entry, &QLineEdit::textChanged, this, changed);
    w_.network.proxy_entry->installEventFilter(this);
    // The import's parser thread reads the option through its own copy.
    connect(w_.allow_duplicate_check, &QCheckBox::toggled, this,
        [copy = allow_duplicates_](bool on) { copy->store(on); });

    // Focus-out and Enter reach _on_setting_widget_commit through the window's event filter.
    const QList<QWidget *> commit_widgets { w_.output_entry, w_.mode_cb, w_.quality_cb,
        w_.conc_spin, w_.retry_spin, w_.speed_spin, w_.max_duration_spin, w_.site_conc_spin,
        w_.cooldown_spin, w_.site_interval_spin, w_.network.cookies_file_entry };
    for (QWidget *widget : commit_widgets) {
        QList<QWidget *> targets { widget };
        if (qobject_cast<QSpinBox *>(widget) || qobject_cast<QComboBox *>(widget)) {
            if (auto *edit = widget->findChild<QLineEdit *>())
                targets << edit;
        }
        for (QWidget *target : targets) {
            target->setProperty("zorvell_commit", true);
            target->installEventFilter(this);
        }
    }
}

void SettingsPanel::_on_persist_var_changed()
{
    if (suspend_persist_)
        return;
    // A field that holds no number stops the push, and then no save is scheduled either.
    if (push_config())
        _schedule_persist(false);
}

void SettingsPanel::_on_setting_widget_commit()
{
    if (suspend_persist_)
        return;
    if (push_config())
        _schedule_persist(true);
}

void SettingsPanel::_schedule_persist(bool immediate)
{
    if (suspend_persist_)
        return;
    // One pending save at a time; every request replaces it.
    persist_timer_.start(immediate ? PERSIST_COMMIT_DELAY_MS : persist_delay_ms_);
}

bool SettingsPanel::_allow_duplicate_downloads() const
{
    if (!w_.allow_duplicate_check) {
        const Json &state = sm_.state;
        return state.contains("allow_duplicate_downloads")
            ? json_truth(state["allow_duplicate_downloads"])
            : true;
    }
    return w_.allow_duplicate_check->isChecked();
}

bool SettingsPanel::_set_output_dir(
    const QString &folder, bool from_user, const std::optional<QString> &log_message)
{
    QString path = strip_path_text(folder);
    if (path.isEmpty())
        return false;
    if (path == u"~" || path.startsWith(QStringLiteral("~/"))
        || path.startsWith(QStringLiteral("~") + QDir::separator())) {
        const QString home = QDir::homePath();
        if (home.isEmpty())
            return false;
        path = home + path.mid(1);
    }
    if (!QDir().mkpath(path))
        return false;

    const QString shown = native_path(path);
    suspend_persist_ = true;
    {
        const auto resume = qScopeGuard([this] { suspend_persist_ = false; });
        w_.output_entry->setText(shown);
        sm_.state["user_set_output"] = from_user;
        push_config();
    }
    _schedule_persist(true);
    if (log_message)
        window_._log(format_path_message(*log_message, shown));
    return true;
}

void SettingsPanel::_on_drop_output_dir(const QString &drop_data)
{
    const QString data = drop_data.trimmed();
    if (data.isEmpty())
        return;
    const QStringList paths = parse_dnd_paths(data);
    if (paths.isEmpty()) {
        window_._log(QStringLiteral("输出目录拖入未识别到路径：%1").arg(data));
        return;
    }
    drop_output_folders(paths);
}

void SettingsPanel::drop_output_folders(const QStringList &paths)
{
    for (const QString &path : paths) {
        if (QFileInfo(path).isDir() && _set_output_dir(path, true, OUTPUT_DROP_LOG))
            return;
    }
    window_._log(QStringLiteral("输出目录区域仅支持拖入文件夹。"));
}

void SettingsPanel::on_choose_output()
{
    const QString folder
        = window_.dialogs().choose_folder(window_.dialog_parent(), QStringLiteral("选择输出目录"));
    if (folder.isEmpty())
        return;
    _set_output_dir(folder, true, OUTPUT_SET_LOG);
}

void SettingsPanel::on_restore_auto_output()
{
    const QString folder = default_output_dir();
    if (!QDir().mkpath(folder))
        return;
    _set_output_dir(folder, false, OUTPUT_AUTO_LOG);
}

void SettingsPanel::on_open_output()
{
    QString folder = w_.output_entry->text().trimmed();
    if (folder.isEmpty())
        folder = QDir::currentPath();
    if (!QFileInfo(folder).exists() && !QDir().mkpath(folder))
        return;
    window_.shell().open_folder(folder);
}

} // namespace zorvell
