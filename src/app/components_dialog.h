#pragma once

#include "engine/component_installer.h"
#include "engine/engine_versions.h"
#include "engine/executables.h"

#include <QDate>
#include <QDialog>

#include <functional>
#include <map>

class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace zorvell {

// Where the dialog looks and installs.
struct ComponentPlaces
{
    QString program_dir; // the program's folder, which the hints for a missing program name
    QString settings_path; // the engine settings file that remembers the release sources
    QString install_dir; // where installs go; empty: helper_programs_dir()
    bool ffmpeg_installable = FFMPEG_INSTALL_OFFERED; // else the system's FFmpeg is the one
};

// "组件": which yt-dlp and FFmpeg are in use, how old they are, and a button per program that
// installs it ("安装") or puts the newest release in its place ("更新"). The installer belongs to
// the window, so an install goes on (and reaches the log through the installer's finished
// signal) when this dialog is closed.
class ComponentsDialog : public QDialog
{
    Q_OBJECT
public:
    ComponentsDialog(ComponentInstaller *installer, const EngineVersions &versions,
        ComponentPlaces places, std::function<QDate()> today = &QDate::currentDate,
        QWidget *parent = nullptr);

    void set_versions(const EngineVersions &versions);
    // The keyboard focus on the program's button, so that Enter or a click installs it.
    void focus_row(Component component);

signals:
    // A refused install, for the window's log.
    void log_message(const QString &text);

private:
    struct Row
    {
        QLabel *version = nullptr, *age = nullptr, *path = nullptr;
        QPushButton *action = nullptr; // null where the program is not installed from here
        QLineEdit *source = nullptr;
    };
    void add_program_row(QGridLayout *grid, Component component, int row);
    void add_source_row(QGridLayout *grid, Component component, int row);
    void show_program(Component component, const EngineVersion &program, const QString &hint);
    void on_action(Component component);
    void on_progress(qint64 received, qint64 total);
    void on_finished(Component component, const InstallResult &result);
    void set_working(bool working);

    ComponentInstaller *installer_;
    EngineVersions versions_;
    ComponentPlaces places_;
    std::function<QDate()> today_;
    std::map<Component, Row> rows_;
    QPushButton *cancel_button_ = nullptr;
    QProgressBar *progress_ = nullptr;
    QLabel *status_ = nullptr;
};

} // namespace zorvell
