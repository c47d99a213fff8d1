#pragma once

#include "app/network_settings.h"
#include "app/setting_fields.h"
#include "app/window_context.h"
#include "settings/run_config.h"
#include "tasks/state_store.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QLineEdit;

namespace zorvell {

// The option widgets the panel reads and writes; the window builds them (the fields of
// "更多设置…" are built from their rows). The settings table says how each field is read and
// written; only the output folder and the proxy follow rules of their own.
struct SettingsWidgets
{
    QLineEdit *output_entry = nullptr;
    NetworkWidgets network;
    SettingFieldMap fields; // by settings key

    template <class W> W *bind(const char *key, W *field)
    {
        fields.insert(QString::fromLatin1(key), field);
        return field;
    }
};

// The settings panel: the options and the output folder, their settings file, and the run
// configuration they yield. A change is saved 350 ms later; Enter or leaving a field saves at
// once. Every change that leaves the fields readable is handed to the config listener.
class SettingsPanel : public QObject
{
    Q_OBJECT
public:
    // secrets: where the proxy password is kept (null: the system's keychain).
    SettingsPanel(SettingsWidgets widgets, QString state_path, WindowContext &window,
        int persist_delay_ms, std::shared_ptr<SecretStore> secrets = {}, QObject *parent = nullptr);

    static QString _mode_display(const QString &code);
    static QString _quality_display(const QString &code);
    QString _mode_code() const;
    QString _quality_code() const;

    // Fills the fields from the settings file (the automatic folder when none is usable).
    void _restore_state();
    // Writes the settings file; false while a number field holds no number.
    bool _save_state();
    void _setup_persistence_hooks();
    void _schedule_persist(bool immediate = false);

    // nothing while a number field holds no number (the user is retyping it)
    std::optional<RunConfig> run_config() const;
    std::optional<int> concurrency() const;
    // The label of the first number field that holds no number; empty when each holds one.
    QString unreadable_number_field() const;
    QString output_dir() const;
    bool _allow_duplicate_downloads() const;
    bool skip_unsupported() const;
    bool auto_resume() const;
    bool clipboard_watch() const;
    // The duplicate option for threads that must not touch the widget.
    std::shared_ptr<const std::atomic_bool> allow_duplicates_flag() const
    {
        return allow_duplicates_;
    }

    // The settings as last read or saved.
    const Json &state() const { return sm_.state; }

    void set_config_listener(std::function<void(const RunConfig &)> listener);
    void set_saved_listener(std::function<void()> listener);

    bool _set_output_dir(const QString &folder, bool from_user = true,
        const std::optional<QString> &log_message = std::nullopt);
    void _on_drop_output_dir(const QString &drop_data);
    // The first folder among dropped paths becomes the output folder.
    void drop_output_folders(const QStringList &paths);
    void on_choose_output();
    void on_restore_auto_output();
    void on_open_output();
    NetworkSettings &network() { return *network_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _on_persist_var_changed();
    void _on_setting_widget_commit();
    bool push_config();
    // The fields' values by key, each through its row, for the rows that wanted says; nothing
    // while one of those is a spin box that holds no number.
    std::optional<Json> field_values(bool (*wanted)(const SettingRow &)) const;
    QWidget *field(const char *key) const;
    bool checked(const char *key) const;

    SettingsWidgets w_;
    WindowContext &window_;
    StateManager sm_;
    NetworkSettings *network_ = nullptr; // a child of this object
    QTimer persist_timer_;
    int persist_delay_ms_;
    bool suspend_persist_ = false;
    std::shared_ptr<std::atomic_bool> allow_duplicates_ = std::make_shared<std::atomic_bool>(true);
    std::function<void(const RunConfig &)> config_listener_;
    std::function<void()> saved_listener_;
};

} // namespace zorvell
