#pragma once

#include "app/secret_store.h"
#include "app/window_context.h"
#include "engine/network_options.h"
#include "settings/settings_schema.h"
#include "tasks/download_task.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLineEdit;
class QWidget;

namespace zorvell {

// The widgets of "网络与登录" that the settings read and write.
struct NetworkWidgets
{
    QLineEdit *proxy_entry = nullptr;
    QComboBox *cookies_cb = nullptr;
    QWidget *cookies_file_row = nullptr; // shown only for "cookies.txt 文件"
    QLineEdit *cookies_file_entry = nullptr;
};

// The proxy and the cookies source of the options panel. The proxy's password never reaches the
// settings file from here: it goes to the system's keychain, and where none answers it is kept
// for this run only. The field shows the proxy with its password masked.
class NetworkSettings : public QObject
{
    Q_OBJECT
public:
    NetworkSettings(NetworkWidgets widgets, WindowContext &window,
        std::shared_ptr<SecretStore> secrets, QObject *parent = nullptr);

    // The code a drop-down entry stands for (the settings table's choices).
    static QString cookie_code(const QString &label);

    // The proxy from the settings (the cookies fields are restored with the other options, then
    // this shows the file field only for a cookies.txt); a password found in the file is moved
    // to the keychain, one missing from it is asked of the keychain.
    void restore(const Json &state);
    // The proxy without a password the program was given.
    void save(Json &state) const;
    // The proxy with its password.
    void fill(RunConfig &config) const;

    // The proxy field was left or Enter was pressed: its text is read again.
    void commit_proxy();
    void on_cookies_source_changed();
    void on_choose_cookies_file();

    enum class Change {
        Learned, // the options changed, the settings file need not (a password from the keychain)
        Committed, // save now
    };
    void set_changed_listener(std::function<void(Change)> listener);

private:
    // Reads the proxy text: a masked password stands for the one already known.
    void take_proxy_text(const QString &text, bool typed_by_user);
    void show_proxy();
    void keep_password();
    void ask_keychain_for_password();
    void keychain_unavailable();
    void changed(Change change);

    NetworkWidgets w_;
    WindowContext &window_;
    std::shared_ptr<SecretStore> secrets_;
    std::optional<ProxyAddress> proxy_; // with its password once known
    QString stored_proxy_; // the "proxy" value the settings file gets
    QString committed_text_; // the field's text as last read
    bool unavailable_logged_ = false;
    std::function<void(Change)> changed_listener_;
};

} // namespace zorvell
