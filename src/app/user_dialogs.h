#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QObject;
class QSystemTrayIcon;
class QWidget;

namespace zorvell {

// A notice that counts seconds down and then goes ahead by itself.
struct Countdown
{
    QString title;
    std::function<QString(int seconds_left)> text;
    int seconds = 60;
};

// Every modal question the window asks goes through here, so tests can answer without blocking.
class UserDialogs
{
public:
    virtual ~UserDialogs() = default;
    virtual void information(QWidget *parent, const QString &title, const QString &text) = 0;
    virtual void error(QWidget *parent, const QString &title, const QString &text) = 0;
    virtual bool ask_yes_no(QWidget *parent, const QString &title, const QString &text) = 0;
    // Empty when the user cancels. Filters are Qt filter strings ("Excel 表格 (*.xlsx)").
    virtual QString open_file(QWidget *parent, const QString &title, const QStringList &filters)
        = 0;
    virtual QString save_file(QWidget *parent, const QString &title, const QString &initial_name,
        const QString &default_suffix, const QStringList &filters)
        = 0;
    virtual QString choose_folder(QWidget *parent, const QString &title) = 0;
    // Shows the countdown without waiting for it: decided(true) when it runs out or on
    // "立即执行", decided(false) on "取消" or when it is closed. Deleting the returned object
    // takes it away unanswered; null when it was answered before the call returned.
    virtual QObject *count_down(
        QWidget *parent, const Countdown &countdown, std::function<void(bool go)> decided);
};

// The desktop shell: a folder in the file manager, a file in its default program, a link in
// the web browser, a notification from the system tray. Failures are ignored.
class DesktopShell
{
public:
    virtual ~DesktopShell() = default;
    virtual void open_folder(const QString &path) = 0;
    virtual void open_file(const QString &path) = 0;
    virtual void open_url(const QString &url) = 0;
    // Nothing happens where the desktop has no system tray.
    virtual void notify(const QString &title, const QString &text) = 0;
};

class QtUserDialogs : public UserDialogs
{
public:
    void information(QWidget *parent, const QString &title, const QString &text) override;
    void error(QWidget *parent, const QString &title, const QString &text) override;
    bool ask_yes_no(QWidget *parent, const QString &title, const QString &text) override;
    QString open_file(QWidget *parent, const QString &title, const QStringList &filters) override;
    QString save_file(QWidget *parent, const QString &title, const QString &initial_name,
        const QString &default_suffix, const QStringList &filters) override;
    QString choose_folder(QWidget *parent, const QString &title) override;
};

class SystemDesktopShell : public DesktopShell
{
public:
    SystemDesktopShell();
    ~SystemDesktopShell() override;
    void open_folder(const QString &path) override;
    void open_file(const QString &path) override;
    void open_url(const QString &url) override;
    void notify(const QString &title, const QString &text) override;

private:
    std::unique_ptr<QSystemTrayIcon> tray_; // made for the first notification
};

} // namespace zorvell
