// The options panel, its persistence, and the output folder commands.
#include "app/zorvell_app.h"
#include "tasks/text_util.h"

#include "tasks/platform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTimer>

#include <cmath>
#include <limits>
#include <optional>

namespace {

constexpr int PERSIST_DELAY_MS = 350;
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

// A stored number for the panel. The file is taken as it is, so a value of the wrong type
// (a list, an object, a text that is no whole number) gives the option's default instead of
// stopping the start-up.
int stored_whole(const Json &state, const char *key)
{
    const Json fallback = StateManager::default_state()[key];
    const auto whole = json_to_whole(state.value(key, fallback));
    const qint64 value = whole.value_or(fallback.get<qint64>());
    return int(std::clamp<qint64>(value, std::numeric_limits<int>::min(),
        std::numeric_limits<int>::max())); // the spin box then clamps into its own range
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

QString strip_chars(QString text, QChar c)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == c)
        ++begin;
    while (end > begin && text.at(end - 1) == c)
        --end;
    return text.mid(begin, end - begin);
}

// Surrounding white space, then every surrounding double quote, then every single quote.
QString strip_folder_text(const QString &text)
{
    return strip_chars(strip_chars(text.trimmed(), u'"'), u'\'');
}

QString format_path_message(const QString &message, const QString &path)
{
    QString text = message;
    return text.replace(QStringLiteral("{path}"), path);
}

// ---- drop data

bool is_list_space(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

// One backslash sequence of a Tcl word starting at text[i] == '\\'; appends its value to out
// and returns the index after it.
qsizetype substitute_backslash(const QString &text, qsizetype i, QString &out)
{
    const qsizetype n = text.size();
    if (i + 1 >= n) {
        out += u'\\';
        return i + 1;
    }
    const QChar c = text.at(i + 1);
    auto hex_digits = [&](qsizetype from, int max_digits, char16_t letter) {
        char32_t value = 0;
        qsizetype j = from;
        while (j < n && j - from < max_digits && hex_value(text.at(j)) >= 0)
            value = value * 16 + char32_t(hex_value(text.at(j++)));
        if (j == from) {
            out += QChar(letter);
            return from;
        }
        if (value > 0x10ffff)
            value = 0xfffd;
        out += QString::fromUcs4(&value, 1);
        return j;
    };
    switch (c.unicode()) {
    case u'a':
        out += QChar(0x07);
        return i + 2;
    case u'b':
        out += QChar(0x08);
        return i + 2;
    case u'f':
        out += QChar(0x0c);
        return i + 2;
    case u'n':
        out += QChar(0x0a);
        return i + 2;
    case u'r':
        out += QChar(0x0d);
        return i + 2;
    case u't':
        out += QChar(0x09);
        return i + 2;
    case u'v':
        out += QChar(0x0b);
        return i + 2;
    case u'x':
        return hex_digits(i + 2, 2, u'x');
    case u'u':
        return hex_digits(i + 2, 4, u'u');
    case u'U':
        return hex_digits(i + 2, 8, u'U');
    case u'\n': {
        // A backslash-newline and the blanks after it read as one space.
        qsizetype j = i + 2;
        while (j < n && (text.at(j) == u' ' || text.at(j) == u'\t'))
            ++j;
        out += u' ';
        return j;
    }
    default:
        break;
    }
    if (c >= u'0' && c <= u'7') {
        int value = 0;
        qsizetype j = i + 1;
        while (j < n && j - (i + 1) < 3 && text.at(j) >= u'0' && text.at(j) <= u'7')
            value = value * 8 + (text.at(j++).unicode() - u'0');
        out += QChar(char16_t(value & 0xff));
        return j;
    }
    out += c;
    return i + 2;
}

// The text as a Tcl list; nothing when it is no well-formed list.
std::optional<QStringList> split_tcl_list(const QString &text)
{
    QStringList items;
    const qsizetype n = text.size();
    qsizetype i = 0;
    for (;;) {
        while (i < n && is_list_space(text.at(i)))
            ++i;
        if (i >= n)
            return items;
        QString element;
        if (text.at(i) == u'{') {
            int depth = 1;
            qsizetype j = i + 1;
            for (; j < n; ++j) {
                const QChar c = text.at(j);
                if (c == u'\\') {
                    ++j; // an escaped brace does not count
                } else if (c == u'{') {
                    ++depth;
                } else if (c == u'}' && --depth == 0) {
                    break;
                }
            }
            if (j >= n)
                return std::nullopt;
            element = text.mid(i + 1, j - i - 1);
            i = j + 1;
            if (i < n && !is_list_space(text.at(i)))
                return std::nullopt;
        } else if (text.at(i) == u'"') {
            qsizetype j = i + 1;
            while (j < n && text.at(j) != u'"') {
                if (text.at(j) == u'\\')
                    j = substitute_backslash(text, j, element);
                else
                    element += text.at(j++);
            }
            if (j >= n)
                return std::nullopt;
            i = j + 1;
            if (i < n && !is_list_space(text.at(i)))
                return std::nullopt;
        } else {
            while (i < n && !is_list_space(text.at(i))) {
                if (text.at(i) == u'\\')
                    i = substitute_backslash(text, i, element);
                else
                    element += text.at(i++);
            }
        }
        items << element;
    }
}

// Cuts drop data that is no well-formed list: quotes group (and win over braces), braces keep
// white space inside one item, a stray closing brace ends an item.
QStringList split_loosely(const QString &text)
{
    QStringList items;
    QString buffer;
    bool in_braces = false;
    QChar open_quote;
    auto flush = [&] {
        if (!buffer.isEmpty())
            items << buffer;
        buffer.clear();
    };
    for (const QChar c : text) {
        if (c == u'"' || c == u'\'') {
            if (c == open_quote) {
                open_quote = QChar();
                continue;
            }
            if (open_quote.isNull()) {
                open_quote = c;
                continue;
            }
        }
        if (!open_quote.isNull()) {
            buffer += c;
        } else if (c == u'{') {
            in_braces = true;
        } else if (c == u'}') {
            in_braces = false;
            flush();
        } else if (c.isSpace() && !in_braces) {
            flush();
        } else {
            buffer += c;
        }
    }
    flush();
    return items;
}

QString percent_decode(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'%' && i + 2 < text.size() && hex_value(text.at(i + 1)) >= 0
            && hex_value(text.at(i + 2)) >= 0) {
            bytes.append(char(hex_value(text.at(i + 1)) * 16 + hex_value(text.at(i + 2))));
            i += 2;
        } else {
            // One character, or a surrogate pair kept whole.
            qsizetype len = 1;
            if (text.at(i).isHighSurrogate() && i + 1 < text.size()
                && text.at(i + 1).isLowSurrogate())
                len = 2;
            bytes.append(text.mid(i, len).toUtf8());
            i += len - 1;
        }
    }
    return QString::fromUtf8(bytes);
}

bool is_ascii_letter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool starts_with_drive(const QString &text, qsizetype from = 0)
{
    return text.size() >= from + 3 && is_ascii_letter(text.at(from)) && text.at(from + 1) == u':'
        && text.at(from + 2) == u'/';
}

// The local path of a "file://" link: host dropped, query, fragment and parameters cut off,
// escapes decoded as UTF-8 (plus signs stay).
QString file_url_path(QString item)
{
    item.remove(u'\t');
    item.remove(u'\r');
    item.remove(u'\n');
    const QString rest = item.mid(7);
    qsizetype host_end = 0;
    while (host_end < rest.size() && rest.at(host_end) != u'/' && rest.at(host_end) != u'?'
        && rest.at(host_end) != u'#')
        ++host_end;
    const QString host = rest.left(host_end);
    if (host.contains(u'[') != host.contains(u']'))
        return item.mid(7); // no valid link: take everything after the scheme
    QString path = rest.mid(host_end);
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (path.at(i) == u'?' || path.at(i) == u'#') {
            path.truncate(i);
            break;
        }
    }
    const qsizetype params = path.indexOf(u';', std::max<qsizetype>(0, path.lastIndexOf(u'/')));
    if (params >= 0)
        path.truncate(params);
    QString decoded = percent_decode(path);
    if (decoded.startsWith(u'/') && starts_with_drive(decoded, 1))
        decoded.remove(0, 1);
    return decoded;
}

} // namespace

void ZorvellApp::_restore_state()
{
    resize(1210, 870);
    move(801, 113);

    Json &state = sm->state;
    const QString stored_dir = stored_text(state, "output_dir").trimmed();
    QString folder;
    if (json_truth(state.value("user_set_output", Json())) && !stored_dir.isEmpty()) {
        folder = stored_dir;
        if (!QDir().mkpath(folder)) {
            // A drive that is gone or a folder without write access: downloads still need
            // somewhere to go, so the automatic folder stands in for this run.
            _log(QStringLiteral("无法创建输出目录：%1，已改用自动输出目录。").arg(folder));
            folder.clear();
        }
    }
    if (folder.isEmpty()) {
        folder = native_path(default_output_dir());
        state["output_dir"] = folder.toStdString();
        state["user_set_output"] = false;
        QDir().mkpath(folder);
    }

    _suspend_persist = true;
    {
        const auto resume = qScopeGuard([this] { _suspend_persist = false; });
        output_entry->setText(folder);
        mode_cb->setCurrentText(_mode_display(stored_text(state, "mode")));
        quality_cb->setCurrentText(_quality_display(stored_text(state, "quality")));
        conc_spin->setValue(stored_whole(state, "concurrency"));
        retry_spin->setValue(stored_whole(state, "retries"));
        speed_spin->setValue(stored_whole(state, "speed_limit_kbps"));
        playlist_check->setChecked(stored_truth(state, "allow_playlist"));
        enable_duration_limit_check->setChecked(stored_truth(state, "enable_duration_limit"));
        clipwatch_check->setChecked(stored_truth(state, "clipboard_watch"));
        skip_unsupported_check->setChecked(stored_truth(state, "skip_unsupported"));
        auto_resume_check->setChecked(stored_truth(state, "auto_resume_unfinished"));
        allow_duplicate_check->setChecked(stored_truth(state, "allow_duplicate_downloads"));
        allow_duplicates_copy->store(allow_duplicate_check->isChecked());
        const int minutes = json_is_empty(state.value("max_duration_minutes", Json()))
            ? 10
            : stored_whole(state, "max_duration_minutes");
        max_duration_spin->setValue(minutes);
        _push_config_snapshot();
    }

    _restore_tasks_from_disk();
}

bool ZorvellApp::_save_state()
{
    const auto concurrency = read_number(conc_spin);
    const auto retries = read_number(retry_spin);
    const auto speed = read_number(speed_spin);
    const auto minutes = read_number(max_duration_spin);
    if (!concurrency || !retries || !speed || !minutes)
        return false;

    Json &state = sm->state;
    state["output_dir"] = output_entry->text().trimmed().toStdString();
    state["mode"] = _mode_code().toStdString();
    state["quality"] = _quality_code().toStdString();
    state["concurrency"] = *concurrency;
    state["retries"] = *retries;
    state["speed_limit_kbps"] = *speed;
    state["allow_playlist"] = playlist_check->isChecked();
    state["enable_duration_limit"] = enable_duration_limit_check->isChecked();
    state["max_duration_minutes"] = std::max<qint64>(1, *minutes == 0 ? 10 : *minutes);
    state["clipboard_watch"] = clipwatch_check->isChecked();
    state["skip_unsupported"] = skip_unsupported_check->isChecked();
    state["auto_resume_unfinished"] = auto_resume_check->isChecked();
    state["allow_duplicate_downloads"] = allow_duplicate_check->isChecked();
    sm->save();
    _save_tasks_state();
    return true;
}

void ZorvellApp::_setup_persistence_hooks()
{
    auto changed = [this] { _on_persist_var_changed(); };
    connect(output_entry, &QLineEdit::textChanged, this, changed);
    connect(mode_cb, &QComboBox::currentIndexChanged, this, changed);
    connect(quality_cb, &QComboBox::currentIndexChanged, this, changed);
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
    spin_changed(conc_spin);
    spin_changed(retry_spin);
    spin_changed(speed_spin);
    connect(playlist_check, &QCheckBox::toggled, this, changed);
    connect(enable_duration_limit_check, &QCheckBox::toggled, this, changed);
    spin_changed(max_duration_spin);
    connect(clipwatch_check, &QCheckBox::toggled, this, changed);
    connect(skip_unsupported_check, &QCheckBox::toggled, this, changed);
    connect(auto_resume_check, &QCheckBox::toggled, this, changed);
    connect(allow_duplicate_check, &QCheckBox::toggled, this, changed);
    // The import's parser thread reads the option through its own copy.
    connect(allow_duplicate_check, &QCheckBox::toggled, this,
        [copy = allow_duplicates_copy](bool on) { copy->store(on); });

    // Focus-out and Enter reach _on_setting_widget_commit through the window's event filter.
    const QList<QWidget *> commit_widgets { output_entry, mode_cb, quality_cb, conc_spin,
        retry_spin, speed_spin, max_duration_spin };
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

void ZorvellApp::_on_persist_var_changed()
{
    if (_suspend_persist)
        return;
    // A field that holds no number stops the push, and then no save is scheduled either.
    if (_push_config_snapshot())
        _schedule_persist(false);
}

void ZorvellApp::_on_setting_widget_commit()
{
    if (_suspend_persist)
        return;
    if (_push_config_snapshot())
        _schedule_persist(true);
}

void ZorvellApp::_schedule_persist(bool immediate)
{
    if (_suspend_persist)
        return;
    // One pending save at a time; every request replaces it.
    _persist_after_id->start(immediate ? PERSIST_COMMIT_DELAY_MS : PERSIST_DELAY_MS);
}

void ZorvellApp::_persist_state_now()
{
    _persist_after_id->stop();
    _save_state();
}

bool ZorvellApp::_allow_duplicate_downloads() const
{
    if (!allow_duplicate_check) {
        const Json &state = sm->state;
        return state.contains("allow_duplicate_downloads")
            ? json_truth(state["allow_duplicate_downloads"])
            : true;
    }
    return allow_duplicate_check->isChecked();
}

bool ZorvellApp::_set_output_dir(
    const QString &folder, bool from_user, const std::optional<QString> &log_message)
{
    QString path = strip_folder_text(folder);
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
    _suspend_persist = true;
    {
        const auto resume = qScopeGuard([this] { _suspend_persist = false; });
        output_entry->setText(shown);
        sm->state["user_set_output"] = from_user;
        _push_config_snapshot();
    }
    _schedule_persist(true);
    if (log_message)
        _log(format_path_message(*log_message, shown));
    return true;
}

void ZorvellApp::_on_drop_output_dir(const QString &drop_data)
{
    const QString data = drop_data.trimmed();
    if (data.isEmpty())
        return;
    const QStringList paths = _parse_dnd_paths(data);
    if (paths.isEmpty()) {
        _log(QStringLiteral("输出目录拖入未识别到路径：%1").arg(data));
        return;
    }
    for (const QString &path : paths) {
        if (QFileInfo(path).isDir() && _set_output_dir(path, true, OUTPUT_DROP_LOG))
            return;
    }
    _log(QStringLiteral("输出目录区域仅支持拖入文件夹。"));
}

void ZorvellApp::on_choose_output()
{
    const QString folder = dialogs().choose_folder(this, QStringLiteral("选择输出目录"));
    if (folder.isEmpty())
        return;
    _set_output_dir(folder, true, OUTPUT_SET_LOG);
}

void ZorvellApp::on_restore_auto_output()
{
    const QString folder = default_output_dir();
    if (!QDir().mkpath(folder))
        return;
    _set_output_dir(folder, false, OUTPUT_AUTO_LOG);
}

void ZorvellApp::on_open_output()
{
    QString folder = output_entry->text().trimmed();
    if (folder.isEmpty())
        folder = QDir::currentPath();
    if (!QFileInfo(folder).exists() && !QDir().mkpath(folder))
        return;
    shell().open_folder(folder);
}

QStringList ZorvellApp::_parse_dnd_paths(const QString &data)
{
    const QString text = data.trimmed();
    if (text.isEmpty())
        return {};
    const auto list = split_tcl_list(text);
    const QStringList items = list ? *list : split_loosely(text);

    QStringList paths;
    for (const QString &raw : items) {
        QString item = strip_folder_text(raw);
        if (item.isEmpty())
            continue;
        if (item.startsWith(QStringLiteral("file://"), Qt::CaseInsensitive))
            item = file_url_path(item);
        if (starts_with_drive(item))
            item.replace(u'/', QDir::separator());
        // Lexical normalisation; an empty path (a bare "file://host") means ".".
        item = item.isEmpty() ? QStringLiteral(".") : native_path(item);
        if (!paths.contains(item))
            paths << item;
    }
    return paths;
}
