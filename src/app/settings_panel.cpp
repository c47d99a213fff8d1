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

#include <limits>
#include <optional>

namespace zorvell {

namespace {

// Even a commit goes through the timer, so several that arrive together end in one save.
constexpr int PERSIST_COMMIT_DELAY_MS = 1;
const QString OUTPUT_SET_LOG = QStringLiteral("输出目录已设置为：{path}");
const QString OUTPUT_AUTO_LOG = QStringLiteral("已恢复自动输出目录：{path}");
const QString OUTPUT_DROP_LOG = QStringLiteral("输出目录已通过拖入设置为：{path}");

QString format_path_message(const QString &message, const QString &path)
{
    QString text = message;
    return text.replace(QStringLiteral("{path}"), path);
}

// The key must name a row of the schema; the reference is to the schema's own row.
const SettingRow &row_of(const char *key)
{
    const SettingRow *row = setting_row(key);
    Q_ASSERT(row);
    return *row;
}

// Selects the rows whose run member is set; these are the options handed to run_config_from.
bool run_option(const SettingRow &row)
{
    return row.run != nullptr;
}

bool any_option(const SettingRow &)
{
    return true;
}

} // namespace

// Loads the settings file and prepares the fields, but shows no stored value yet: that is left to
// _restore_state, and edits are not saved until _setup_persistence_hooks has run. Members are
// initialised in the order of their declaration, so w_ has to be declared before network_, which
// reads w_.network.
SettingsPanel::SettingsPanel(SettingsWidgets widgets, QString state_path, WindowContext &window,
    int persist_delay_ms, std::shared_ptr<SecretStore> secrets, QObject *parent)
    : QObject(parent)
    , w_(std::move(widgets))
    , window_(window)
    , sm_(std::move(state_path))
    , network_(new NetworkSettings(
          w_.network, window, secrets ? std::move(secrets) : system_secret_store(), this))
    , persist_delay_ms_(persist_delay_ms)
{
    // The output folder and the cookies are read and saved like any field; the folder's restore
    // and the proxy follow rules of their own.
    w_.fields.insert(QStringLiteral("output_dir"), w_.output_entry);
    w_.fields.insert(QStringLiteral("cookies_source"), w_.network.cookies_cb);
    w_.fields.insert(QStringLiteral("cookies_file"), w_.network.cookies_file_entry);
    for (const SettingRow &row : settings_schema()) {
        // The schema can have rows without a field in this panel; they are passed over here and in
        // the other loops over the schema.
        if (QWidget *f = field(row.key))
            prepare_setting_field(f, row);
    }
    link_enabled_fields(settings_schema(), w_.fields);
    // A learned change only hands the configuration on, while a committed one also schedules a
    // save.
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

QWidget *SettingsPanel::field(const char *key) const
{
    return w_.fields.value(QString::fromLatin1(key));
}

// The key must belong to a check box present in the panel, as neither the lookup nor the cast is
// checked.
bool SettingsPanel::checked(const char *key) const
{
    return static_cast<const QCheckBox *>(field(key))->isChecked();
}

QString SettingsPanel::_mode_display(const QString &code)
{
    return choice_label(row_of("mode"), code);
}

QString SettingsPanel::_mode_code() const
{
    // value() cannot fail here: read_setting gives nothing only for number fields, and a drop-down
    // is always readable.
    return json_to_qstring(read_setting(field("mode"), row_of("mode")).value());
}

QString SettingsPanel::_quality_display(const QString &code)
{
    return choice_label(row_of("quality"), code);
}

QString SettingsPanel::_quality_code() const
{
    return json_to_qstring(read_setting(field("quality"), row_of("quality")).value());
}

void SettingsPanel::set_config_listener(std::function<void(const RunConfig &)> listener)
{
    config_listener_ = std::move(listener);
}

void SettingsPanel::set_saved_listener(std::function<void()> listener)
{
    saved_listener_ = std::move(listener);
}

// All or nothing: a single number field without a number makes the whole result nothing, so
// callers never work with half a set of options.
std::optional<Json> SettingsPanel::field_values(bool (*wanted)(const SettingRow &)) const
{
    Json values = Json::object();
    for (const SettingRow &row : settings_schema()) {
        const QWidget *f = field(row.key);
        if (!f || !wanted(row))
            continue;
        std::optional<Json> value = read_setting(f, row);
        if (!value)
            return std::nullopt;
        values[row.key] = std::move(*value);
    }
    return values;
}

std::optional<RunConfig> SettingsPanel::run_config() const
{
    const std::optional<Json> values = field_values(&run_option);
    if (!values)
        return std::nullopt;
    // The schema's options come first; network_ then adds its part to the finished config.
    RunConfig config = run_config_from(*values);
    network_->fill(config);
    return config;
}

std::optional<int> SettingsPanel::concurrency() const
{
    // The number is only narrowed to int here; the row's range is not applied to it.
    const std::optional<qint64> value = spin_number(field("concurrency"));
    if (!value)
        return std::nullopt;
    return int(std::clamp<qint64>(
        *value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Gives the label of the first such field in schema order, or an empty string when each number
// field is readable.
QString SettingsPanel::unreadable_number_field() const
{
    for (const SettingRow &row : settings_schema()) {
        const QWidget *f = field(row.key);
        if (f && row.kind == SettingKind::Whole && !spin_number(f))
            return row.label;
    }
    return {};
}

QString SettingsPanel::output_dir() const
{
    return w_.output_entry->text().trimmed();
}

bool SettingsPanel::skip_unsupported() const
{
    return checked("skip_unsupported");
}

bool SettingsPanel::auto_resume() const
{
    return checked("auto_resume_unfinished");
}

bool SettingsPanel::clipboard_watch() const
{
    return checked("clipboard_watch");
}

// The result tells whether the fields could be read, not whether a listener took the config:
// without a listener it is still true.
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
    // Key_Return is the main Enter key and Key_Enter the one on the keypad; both commit.
    const bool commit = event->type() == QEvent::FocusOut
        || (event->type() == QEvent::KeyPress
            && (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Return
                || static_cast<QKeyEvent *>(event)->key() == Qt::Key_Enter));
    // Tested first, so that a commit in the proxy field goes to network_ alone and does not also
    // take the general path.
    if (commit && watched == w_.network.proxy_entry)
        network_->commit_proxy(); // read once it is typed, not at every key
    else if (commit && watched->property("zorvell_commit").toBool())
        _on_setting_widget_commit();
    // The event is only observed; the field still handles its own focus change or key.
    return QObject::eventFilter(watched, event);
}

// Settles the output folder first, since it may have to be replaced, then fills the fields with
// saving suspended and hands the config on once at the end.
void SettingsPanel::_restore_state()
{
    Json &state = sm_.state;
    const QString stored_dir = json_to_qstring(setting_value(state, "output_dir")).trimmed();
    QString folder;
    // Only a folder the user chose is taken from the file. An automatic one is worked out anew at
    // each restore.
    if (setting_value(state, "user_set_output").get<bool>() && !stored_dir.isEmpty()) {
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

    // Once the hooks are attached, every field shown below would otherwise push a half-restored
    // config and schedule a save. The guard lifts the suspension even if a value throws on the
    // way.
    suspend_persist_ = true;
    {
        const auto resume = qScopeGuard([this] { suspend_persist_ = false; });
        for (const SettingRow &row : settings_schema()) {
            if (QWidget *f = field(row.key))
                show_setting(f, row, setting_value(row, state.value(row.key, Json())));
        }
        // The loop may have put the stored text into this field; the folder settled above replaces
        // it.
        w_.output_entry->setText(folder);
        // Stored directly, because toggled is not sent when the box already had this state, and
        // its handler may not be connected yet.
        allow_duplicates_->store(checked("allow_duplicate_downloads"));
        network_->restore(state);
        push_config();
    }
}

// Returns false only when a number field is unreadable. A failed write is logged, and the result
// is still true.
bool SettingsPanel::_save_state()
{
    // Read in full before the state is touched, so an unreadable field leaves the state as it was.
    const std::optional<Json> values = field_values(&any_option);
    if (!values)
        return false;

    Json &state = sm_.state;
    // Merged key by key, so entries for options without a field in this panel stay in the file.
    for (const auto &[key, value] : values->items())
        state[key] = value;
    network_->save(state);
    if (QString error; !sm_.save(&error))
        window_._log(QStringLiteral("保存失败：") + error);
    if (saved_listener_)
        saved_listener_();
    return true;
}

// To be called once: a second call would connect every watcher again, and each edit would then be
// handled twice.
void SettingsPanel::_setup_persistence_hooks()
{
    auto changed = [this] { _on_persist_var_changed(); };
    for (const SettingRow &row : settings_schema()) {
        QWidget *f = field(row.key);
        if (!f)
            continue;
        watch_setting(f, this, changed);
        // Focus-out and Enter reach _on_setting_widget_commit through this event filter.
        for (QWidget *target : commit_targets(f)) {
            target->setProperty("zorvell_commit", true);
            target->installEventFilter(this);
        }
    }
    // After the generic watcher: a new cookies source saves at once, not after the pause.
    connect(w_.network.cookies_cb, &QComboBox::currentIndexChanged, network_,
        &NetworkSettings::on_cookies_source_changed);
    // It gets the filter without a mark here, since eventFilter recognises this field by its
    // pointer.
    w_.network.proxy_entry->installEventFilter(this);
    // The import's parser thread reads the option through its own copy.
    connect(static_cast<QCheckBox *>(field("allow_duplicate_downloads")), &QCheckBox::toggled, this,
        [copy = allow_duplicates_](bool on) { copy->store(on); });
}

void SettingsPanel::_on_persist_var_changed()
{
    if (suspend_persist_)
        return;
    // A field that holds no number stops the push, and then no save is scheduled either.
    if (push_config())
        _schedule_persist(false);
}

// Leaving a field counts as a commit even when nothing was edited, so the same config can be
// pushed again.
void SettingsPanel::_on_setting_widget_commit()
{
    if (suspend_persist_)
        return;
    if (push_config())
        _schedule_persist(true);
}

// Starting a running timer begins its wait again. With a delay of 500 ms, edits at 0 and 200 ms
// give one save at 700 ms.
void SettingsPanel::_schedule_persist(bool immediate)
{
    if (suspend_persist_)
        return;
    // One pending save at a time; every request replaces it.
    persist_timer_.start(immediate ? PERSIST_COMMIT_DELAY_MS : persist_delay_ms_);
}

// Without a field for the option, the answer comes from the loaded settings.
bool SettingsPanel::_allow_duplicate_downloads() const
{
    if (const QWidget *f = field("allow_duplicate_downloads"))
        return static_cast<const QCheckBox *>(f)->isChecked();
    return setting_value(sm_.state, "allow_duplicate_downloads").get<bool>();
}

// Returns false for an empty path or a folder that cannot be created, and then leaves field, state
// and log as they were.
bool SettingsPanel::_set_output_dir(
    const QString &folder, bool from_user, const std::optional<QString> &log_message)
{
    QString path = strip_path_text(folder);
    if (path.isEmpty())
        return false;
    // Qt does not expand "~" itself. With the home folder /home/u, "~/Videos" becomes
    // /home/u/Videos, while "~name" is taken literally.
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
    // Setting the text would wake the field's watcher, which would push before user_set_output is
    // updated. Suspended, the change is pushed once with both in place.
    suspend_persist_ = true;
    {
        const auto resume = qScopeGuard([this] { suspend_persist_ = false; });
        w_.output_entry->setText(shown);
        // Decides whether the next _restore_state keeps this folder or works out the automatic
        // one.
        sm_.state["user_set_output"] = from_user;
        push_config();
    }
    // Has to follow the block above, because _schedule_persist does nothing while saving is
    // suspended.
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
    // The first folder that can be set wins and the rest are ignored: for a file and two folders,
    // the first of the folders is used. The line below is logged when none could be set.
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
    // An empty answer means that nothing was chosen, so the present folder stays.
    if (folder.isEmpty())
        return;
    _set_output_dir(folder, true, OUTPUT_SET_LOG);
}

void SettingsPanel::on_restore_auto_output()
{
    const QString folder = default_output_dir();
    if (!QDir().mkpath(folder))
        return;
    // Passing false marks the folder as automatic, so a later restore does not treat it as the
    // user's choice.
    _set_output_dir(folder, false, OUTPUT_AUTO_LOG);
}

void SettingsPanel::on_open_output()
{
    // Taken from the field rather than the saved state, so a path just typed is the one opened. An
    // empty field stands for the current directory.
    QString folder = w_.output_entry->text().trimmed();
    if (folder.isEmpty())
        folder = QDir::currentPath();
    // A typed folder may not exist yet; it is created first, and nothing is opened if that fails.
    if (!QFileInfo(folder).exists() && !QDir().mkpath(folder))
        return;
    window_.shell().open_folder(folder);
}

} // namespace zorvell
