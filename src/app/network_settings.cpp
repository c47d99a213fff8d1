/*
 * Keeps the proxy and the cookies choice in step between the widgets, the saved state, the run's
 * configuration and the keychain. Proxy text, restored or typed, is split in two: proxy_ holds the
 * parsed address with its password for runs, stored_proxy_ the text that gets saved. Keychain
 * answers arrive in callbacks, which compare the address again before they touch either. The
 * listener hears of committed edits and of a password learned from the keychain.
 */
#include "app/network_settings.h"

#include "app/user_dialogs.h"

#include <QComboBox>
#include <QLineEdit>
#include <QRegularExpression>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

const QString NO_KEYCHAIN_LINE = u"系统钥匙串不可用：代理密码只在本次运行中使用，不会保存。"_s;
const QString MASK = u"***"_s;

const SettingRow &cookies_row()
{
    return *setting_row("cookies_source");
}

// A proxy text that is no usable address still loses what looks like a password before it is
// kept: "scheme://user:secret@…" becomes "scheme://user@…".
QString without_typed_password(const QString &text)
{
    static const QRegularExpression userinfo(u"^([^:/@]*://[^:/@]*):[^/@]*@"_s);
    QString plain = text;
    return plain.replace(userinfo, u"\\1@"_s);
}

} // namespace

NetworkSettings::NetworkSettings(NetworkWidgets widgets, WindowContext &window,
    std::shared_ptr<SecretStore> secrets, QObject *parent)
    : QObject(parent)
    , w_(widgets)
    , window_(window)
    , secrets_(std::move(secrets))
{ }

QString NetworkSettings::cookie_code(const QString &label)
{
    return choice_code(cookies_row(), label);
}

void NetworkSettings::set_changed_listener(std::function<void(Change)> listener)
{
    changed_listener_ = std::move(listener);
}

void NetworkSettings::changed(Change change)
{
    if (changed_listener_)
        changed_listener_(change);
}

// The text is taken as not typed, so stored_proxy_ keeps a password found in the file until the
// keychain has confirmed its own copy. The cookies combo must already show its restored choice,
// because the row's visibility is read from it.
void NetworkSettings::restore(const Json &state)
{
    stored_proxy_ = json_to_qstring(setting_value(state, "proxy")).trimmed();
    take_proxy_text(stored_proxy_, false);
    show_proxy();
    if (proxy_ && !proxy_->password.isEmpty())
        keep_password(); // typed into the file by hand
    else if (proxy_ && !proxy_->user.isEmpty())
        ask_keychain_for_password();

    w_.cookies_file_row->setVisible(cookie_code(w_.cookies_cb->currentText()) == COOKIES_FILE);
}

void NetworkSettings::save(Json &state) const
{
    state["proxy"] = stored_proxy_.toStdString();
}

void NetworkSettings::fill(RunConfig &config) const
{
    // Text that could not be parsed gives the run an empty proxy, though it stays in the field and
    // in the saved state.
    config.proxy = proxy_ ? proxy_->url() : QString();
}

void NetworkSettings::take_proxy_text(const QString &text, bool typed_by_user)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        proxy_.reset();
        if (typed_by_user)
            stored_proxy_.clear();
        return;
    }
    QString reason;
    std::optional<ProxyAddress> parsed = parse_proxy(trimmed, &reason);
    if (!parsed) {
        window_._log(invalid_proxy_line(reason));
        proxy_.reset();
        if (typed_by_user)
            stored_proxy_ = without_typed_password(trimmed);
        return;
    }
    // The masked field shown again: the password stays the one already known.
    if (parsed->password == MASK && proxy_
        && proxy_->without_password() == parsed->without_password())
        parsed->password = proxy_->password;
    proxy_ = parsed;
    if (typed_by_user)
        stored_proxy_ = parsed->without_password();
}

void NetworkSettings::show_proxy()
{
    const QString shown = proxy_ ? proxy_->masked() : stored_proxy_;
    w_.proxy_entry->setText(shown);
    // Remembered so that commit_proxy can tell an edit from the masked text it was shown.
    committed_text_ = shown;
}

void NetworkSettings::commit_proxy()
{
    const QString text = w_.proxy_entry->text();
    if (text == committed_text_)
        return;
    // Copied first, because take_proxy_text replaces proxy_.
    const std::optional<ProxyAddress> before = proxy_;
    take_proxy_text(text, true);
    show_proxy();
    // The address without its password is the keychain key, so the same password on another host
    // or user counts as new. Retyping only a space after the masked text changes neither, and
    // nothing is written.
    const bool new_password = proxy_ && !proxy_->password.isEmpty()
        && (!before || before->password != proxy_->password
            || before->without_password() != proxy_->without_password());
    if (new_password)
        keep_password();
    else if (proxy_ && !proxy_->user.isEmpty() && proxy_->password.isEmpty())
        ask_keychain_for_password();
    changed(Change::Committed);
}

void NetworkSettings::keep_password()
{
    // The callback gets its own copy of the key, to notice when the proxy has changed by the time
    // of the answer.
    const QString key = proxy_->without_password();
    secrets_->write(key, proxy_->password, this, [this, key](SecretStore::Outcome outcome, auto &) {
        if (outcome != SecretStore::Outcome::Done) {
            keychain_unavailable();
            return;
        }
        // A password the user put into the file leaves it now that the keychain keeps it.
        if (proxy_ && proxy_->without_password() == key && stored_proxy_ != key) {
            // Reached only for text from the state: typed text was stored without its password
            // already, so it causes no second report.
            stored_proxy_ = key;
            changed(Change::Committed);
        }
    });
}

void NetworkSettings::ask_keychain_for_password()
{
    const QString key = proxy_->without_password();
    secrets_->read(key, this, [this, key](SecretStore::Outcome outcome, const QString &secret) {
        if (outcome == SecretStore::Outcome::Unavailable) {
            keychain_unavailable();
            return;
        }
        // The answer is dropped if the proxy was cleared or changed meanwhile, or has got a
        // password by another way, which then wins.
        if (outcome != SecretStore::Outcome::Done || secret.isEmpty() || !proxy_
            || proxy_->without_password() != key || !proxy_->password.isEmpty())
            return;
        proxy_->password = secret;
        show_proxy();
        // Not reported as committed: only the run's address has changed, the text to save is the
        // same.
        changed(Change::Learned);
    });
}

void NetworkSettings::keychain_unavailable()
{
    if (unavailable_logged_)
        return;
    // Reads and writes share this flag, so the line is logged once per object.
    unavailable_logged_ = true;
    window_._log(NO_KEYCHAIN_LINE);
}

void NetworkSettings::on_cookies_source_changed()
{
    w_.cookies_file_row->setVisible(cookie_code(w_.cookies_cb->currentText()) == COOKIES_FILE);
    changed(Change::Committed);
}

void NetworkSettings::on_choose_cookies_file()
{
    const QString file = window_.dialogs().open_file(window_.dialog_parent(),
        u"选择 cookies.txt 文件"_s, { u"Cookies 文件 (*.txt)"_s, u"所有文件 (*)"_s });
    if (file.isEmpty())
        return;
    // Setting the text from code does not count as an edit by the user in Qt, so the change is
    // reported here.
    w_.cookies_file_entry->setText(file);
    changed(Change::Committed);
}

} // namespace zorvell
