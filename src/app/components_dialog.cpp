#include "app/components_dialog.h"

#include "tasks/platform.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace zorvell {

using namespace Qt::StringLiterals;

ComponentsDialog::ComponentsDialog(ComponentInstaller *updater, const EngineVersions &versions,
    QString program_dir, QString settings_path, QString install_dir, std::function<QDate()> today,
    QWidget *parent)
    : QDialog(parent)
    , updater_(updater)
    , program_dir_(std::move(program_dir))
    , settings_path_(std::move(settings_path))
    , install_dir_(std::move(install_dir))
    , today_(std::move(today))
{
    setWindowTitle(u"组件"_s);
    auto *layout = new QVBoxLayout(this);

    auto *engines = new QGroupBox(u"下载引擎"_s, this);
    auto *grid = new QGridLayout(engines);
    grid->addWidget(new QLabel(u"版本"_s, engines), 0, 1);
    grid->addWidget(new QLabel(u"发布/文件日期"_s, engines), 0, 2);
    grid->addWidget(new QLabel(u"位置"_s, engines), 0, 3);
    grid->setColumnStretch(3, 1);
    ytdlp_row_ = add_engine_row(grid, u"yt-dlp"_s, 1);
    ffmpeg_row_ = add_engine_row(grid, u"FFmpeg"_s, 2);
    layout->addWidget(engines);

    auto *update_box = new QGroupBox(u"更新 yt-dlp"_s, this);
    auto *update_layout = new QVBoxLayout(update_box);
    auto *source_row = new QHBoxLayout;
    source_row->addWidget(new QLabel(u"更新源："_s, update_box));
    source_edit_ = new QLineEdit(update_box);
    source_edit_->setObjectName(u"release_source"_s);
    const QString override_source = qEnvironmentVariable(YTDLP_RELEASE_URL_ENV).trimmed();
    if (override_source.isEmpty()) {
        source_edit_->setText(load_release_source(settings_path_, Component::YtDlp));
        source_edit_->setToolTip(u"可改为镜像地址；只接受 https 地址或本机的 http 地址。"_s);
    } else {
        source_edit_->setText(override_source);
        source_edit_->setReadOnly(true);
        source_edit_->setToolTip(
            u"由环境变量 %1 指定。"_s.arg(QLatin1StringView(YTDLP_RELEASE_URL_ENV)));
    }
    source_row->addWidget(source_edit_, 1);
    update_layout->addLayout(source_row);

    auto *button_row = new QHBoxLayout;
    update_button_ = new QPushButton(u"更新 yt-dlp"_s, update_box);
    update_button_->setObjectName(u"update_button"_s);
    cancel_button_ = new QPushButton(u"取消更新"_s, update_box);
    cancel_button_->setObjectName(u"cancel_button"_s);
    progress_ = new QProgressBar(update_box);
    progress_->setObjectName(u"update_progress"_s);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    button_row->addWidget(update_button_);
    button_row->addWidget(cancel_button_);
    button_row->addWidget(progress_, 1);
    update_layout->addLayout(button_row);
    status_ = new QLabel(update_box);
    status_->setObjectName(u"update_status"_s);
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    update_layout->addWidget(status_);
    layout->addWidget(update_box);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(u"关闭"_s);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    connect(update_button_, &QPushButton::clicked, this, &ComponentsDialog::on_update);
    connect(cancel_button_, &QPushButton::clicked, updater_, &ComponentInstaller::cancel);
    connect(updater_, &ComponentInstaller::progress, this, &ComponentsDialog::on_progress);
    connect(updater_, &ComponentInstaller::finished, this, &ComponentsDialog::on_finished);

    set_versions(versions);
    set_updating(updater_->busy());
    resize(720, sizeHint().height());
}

ComponentsDialog::EngineRow ComponentsDialog::add_engine_row(
    QGridLayout *grid, const QString &name, int row)
{
    auto *parent = grid->parentWidget();
    const QString key = name.toLower().remove(u'-');
    EngineRow r { new QLabel(parent), new QLabel(parent), new QLabel(parent) };
    r.version->setObjectName(key + u"_version"_s);
    r.age->setObjectName(key + u"_age"_s);
    r.path->setObjectName(key + u"_path"_s);
    r.path->setWordWrap(true);
    r.path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(new QLabel(name, parent), row, 0);
    grid->addWidget(r.version, row, 1);
    grid->addWidget(r.age, row, 2);
    grid->addWidget(r.path, row, 3);
    return r;
}

void ComponentsDialog::set_versions(const EngineVersions &versions)
{
    versions_ = versions;
    show_engine(ytdlp_row_, versions.ytdlp, missing_ytdlp_hint());
    show_engine(ffmpeg_row_, versions.ffmpeg, missing_ffmpeg_hint(program_dir_));
}

void ComponentsDialog::show_engine(
    const EngineRow &row, const EngineVersion &engine, const QString &hint)
{
    if (!engine.found()) {
        row.version->setText(u"未找到"_s);
        row.age->clear();
        row.path->setText(hint);
        return;
    }
    row.version->setText(engine.version.isEmpty() ? u"版本未知"_s : engine.version);
    const QString age = engine_age_text(engine.date, today_());
    row.age->setText(
        engine.date ? u"%1（%2）"_s.arg(engine.date->toString(Qt::ISODate), age) : QString());
    row.path->setText(native_path(engine.path));
}

void ComponentsDialog::on_update()
{
    QString source = source_edit_->text().trimmed();
    if (!source_edit_->isReadOnly()) {
        if (!is_acceptable_release_source(source)) {
            status_->setText(u"更新源无效：只接受 https 地址或本机的 http 地址。"_s);
            return;
        }
        save_release_source(settings_path_, source, Component::YtDlp);
    }
    QString refusal;
    if (!updater_->start(Component::YtDlp, { source, {}, install_dir_ }, &refusal)) {
        status_->setText(refusal);
        emit log_message(refusal);
        return;
    }
    status_->setText(u"正在下载 yt-dlp……"_s);
    progress_->setRange(0, 0);
    set_updating(true);
}

void ComponentsDialog::on_progress(qint64 received, qint64 total)
{
    if (total <= 0)
        return; // the busy indicator stays
    progress_->setRange(0, 100);
    progress_->setValue(int(received * 100 / total));
}

void ComponentsDialog::on_finished(Component, const InstallResult &result)
{
    set_updating(false);
    progress_->setRange(0, 100);
    progress_->setValue(result.ok ? 100 : 0);
    status_->setText(result.message);
    if (result.ok) {
        EngineVersion updated { result.path, result.version, ytdlp_release_date(result.version) };
        EngineVersions versions = versions_;
        versions.ytdlp = updated;
        set_versions(versions);
    }
}

void ComponentsDialog::set_updating(bool updating)
{
    update_button_->setEnabled(!updating);
    cancel_button_->setEnabled(updating);
    source_edit_->setEnabled(!updating);
}

} // namespace zorvell
