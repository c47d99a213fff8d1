/*
 * Puts messages and questions to the user through Qt's dialogs and hands folders, files, links and
 * notifications to the desktop. The message boxes and file choosers block until answered, while
 * count_down returns at once and leaves the answer to its callback. The desktop calls report
 * nothing back.
 */
#include "app/user_dialogs.h"

#include "app/after_run.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QUrl>

namespace zorvell {

QObject *UserDialogs::count_down(
    QWidget *parent, const Countdown &countdown, std::function<void(bool go)> decided)
{
    auto *dialog = new CountdownDialog(countdown, std::move(decided), 1000, parent);
    dialog->show();
    return dialog;
}

void QtUserDialogs::information(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::information(parent, title, text);
}

void QtUserDialogs::error(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::critical(parent, title, text);
}

// Anything but Yes, closing the box included, comes back as false.
bool QtUserDialogs::ask_yes_no(QWidget *parent, const QString &title, const QString &text)
{
    // Every question guards something that cannot be undone (clearing, removing): Enter says no.
    return QMessageBox::question(
               parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
}

QString QtUserDialogs::open_file(QWidget *parent, const QString &title, const QStringList &filters)
{
    // Qt separates filters by two semicolons, and cancelling gives an empty string.
    return QFileDialog::getOpenFileName(
        parent, title, QString(), filters.join(QStringLiteral(";;")));
}

QString QtUserDialogs::save_file(QWidget *parent, const QString &title, const QString &initial_name,
    const QString &default_suffix, const QStringList &filters)
{
    // The static getSaveFileName has no parameter for a default suffix, so the dialog is set up by
    // hand. With the suffix txt, the typed name list comes back as list.txt.
    QFileDialog dialog(parent, title, initial_name, filters.join(QStringLiteral(";;")));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(default_suffix);
    dialog.selectFile(initial_name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

QString QtUserDialogs::choose_folder(QWidget *parent, const QString &title)
{
    return QFileDialog::getExistingDirectory(parent, title);
}

SystemDesktopShell::SystemDesktopShell() = default;
SystemDesktopShell::~SystemDesktopShell() = default;

void SystemDesktopShell::open_folder(const QString &path)
{
    // Started directly with the folder as its one argument: no command shell in between.
#if defined(Q_OS_WIN)
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
#elif defined(Q_OS_MACOS)
    QProcess::startDetached(QStringLiteral("open"), { path });
#else
    QProcess::startDetached(QStringLiteral("xdg-open"), { path });
#endif
}

void SystemDesktopShell::open_url(const QString &url)
{
    // Only web links go to the browser; anything else (file:, javascript:, ...) is ignored.
    const QUrl parsed(url, QUrl::StrictMode);
    // Text without a scheme, such as page.html, gives an empty one here and so opens nothing.
    const QString scheme = parsed.scheme().toLower();
    if (parsed.isValid() && (scheme == u"http" || scheme == u"https"))
        QDesktopServices::openUrl(parsed);
}

void SystemDesktopShell::open_file(const QString &path)
{
    // fromLocalFile keeps a # as part of the file name, where parsing the path as a URL would
    // start a fragment there.
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void SystemDesktopShell::notify(const QString &title, const QString &text)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    // The icon is made at the first notification and then kept, as a message needs a tray icon
    // that is alive and shown.
    if (!tray_) {
        tray_ = std::make_unique<QSystemTrayIcon>(QApplication::windowIcon());
        tray_->setToolTip(QApplication::applicationDisplayName());
        tray_->show();
    }
    tray_->showMessage(title, text);
}

} // namespace zorvell
