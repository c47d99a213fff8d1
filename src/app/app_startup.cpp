#include "app/app_startup.h"

#include "app/quit_signals.h"
#include "app/single_instance.h"
#include "app/user_dialogs.h"
#include "app/zorvell_app.h"
#include "tasks/app_constants.h"
#include "tasks/platform.h"
#include "tasks/state_store.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

namespace zorvell {

namespace {

const QString ALREADY_RUNNING = QStringLiteral("程序已在运行。");

} // namespace

bool install_chinese_translations(QCoreApplication &app)
{
    // Qt's installed translations first, then a "translations" folder beside the program,
    // where a self-contained Windows build carries them.
    const QStringList folders { QLibraryInfo::path(QLibraryInfo::TranslationsPath),
        QDir(app_dir()).filePath(QStringLiteral("translations")) };
    for (const QString &folder : folders) {
        auto *translator = new QTranslator(&app);
        if (translator->load(QStringLiteral("qtbase_zh_CN"), folder)
            && QCoreApplication::installTranslator(translator))
            return true;
        delete translator;
    }
    return false;
}

QIcon application_icon()
{
    // Every size the build put into the resources; each file tells its own size.
    const QDir folder(QStringLiteral(":/icons"));
    QIcon icon;
    for (const QString &name : folder.entryList(QDir::Files))
        icon.addFile(folder.filePath(name));
    return icon;
}

int run_program(QApplication &app)
{
    close_windows_on_quit_signals(app);
    // Fixed names, so the data folder and the desktop entry do not follow a renamed executable.
    QCoreApplication::setApplicationName(QStringLiteral("zorvell"));
    QGuiApplication::setDesktopFileName(QStringLiteral("zorvell"));
    QApplication::setWindowIcon(application_icon());
    install_chinese_translations(app);

    const QString folder = state_dir(app_dir());
    QDir().mkpath(folder);
    const StateDirLock lock(folder);
    auto dialogs = std::make_shared<QtUserDialogs>();
    if (lock.held_by_other()) {
        // Also on the terminal, for a start where no window can be seen.
        qInfo().noquote() << ALREADY_RUNNING;
        dialogs->information(nullptr, APP_NAME, ALREADY_RUNNING);
        return 1;
    }

    AppEnvironment env;
    env.state_dir = folder;
    env.dialogs = dialogs;
    ZorvellApp window(std::move(env));
    return run_window(app, window);
}

int run_window(QApplication &app, ZorvellApp &window)
{
    // Qt ends the loop by itself when the last window closes, but gives that up when any window
    // shows meanwhile (a tray icon's, a message); the window's own close is the program's end.
    QObject::connect(
        &window, &ZorvellApp::closed, &app, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    window.show();
    return app.exec();
}

} // namespace zorvell
