#pragma once

#include "engine/component_installer.h"
#include "engine/engine_versions.h"

#include <QDate>
#include <QDialog>

#include <functional>

class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace zorvell {

// "组件": which yt-dlp and FFmpeg are in use, how old they are, and the yt-dlp update. The
// updater belongs to the window, so an update goes on (and reaches the log through the
// updater's finished signal) when this dialog is closed.
class ComponentsDialog : public QDialog
{
    Q_OBJECT
public:
    // settings_path: the engine settings file that remembers the release source;
    // install_dir: where the update puts yt-dlp (empty: helper_programs_dir()).
    ComponentsDialog(ComponentInstaller *updater, const EngineVersions &versions,
        QString program_dir, QString settings_path, QString install_dir = {},
        std::function<QDate()> today = &QDate::currentDate, QWidget *parent = nullptr);

    void set_versions(const EngineVersions &versions);

signals:
    // A refused update, for the window's log.
    void log_message(const QString &text);

private:
    struct EngineRow
    {
        QLabel *version, *path, *age;
    };
    static EngineRow add_engine_row(QGridLayout *grid, const QString &name, int row);
    void show_engine(const EngineRow &row, const EngineVersion &engine, const QString &hint);
    void on_update();
    void on_progress(qint64 received, qint64 total);
    void on_finished(Component component, const InstallResult &result);
    void set_updating(bool updating);

    ComponentInstaller *updater_;
    EngineVersions versions_;
    QString program_dir_;
    QString settings_path_;
    QString install_dir_;
    std::function<QDate()> today_;
    EngineRow ytdlp_row_ {}, ffmpeg_row_ {};
    QLineEdit *source_edit_ = nullptr;
    QPushButton *update_button_ = nullptr;
    QPushButton *cancel_button_ = nullptr;
    QProgressBar *progress_ = nullptr;
    QLabel *status_ = nullptr;
};

} // namespace zorvell
