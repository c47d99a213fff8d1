/*
 * Builds a dialog with a row per download program and a release source field per installable one,
 * and runs installs through an installer it does not own. The constructor makes the widgets, and
 * rows_ ties each program's labels, button and source field together. A click reaches on_action,
 * which checks and saves the source and starts the installer; the installer's signals come back to
 * on_progress and on_finished. set_working locks the controls while an install runs, and
 * set_versions refills the labels, also after a successful install.
 */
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

namespace {

// "ytdlp", "ffmpeg": the prefix of the row's widget names.
QString key_of(Component component)
{
    return component_name(component).toLower().remove(u'-');
}

} // namespace

// Only the pointer to the installer is kept and nothing here deletes it, so it must live as long
// as the dialog can be clicked.
ComponentsDialog::ComponentsDialog(ComponentInstaller *installer, const EngineVersions &versions,
    ComponentPlaces places, std::function<QDate()> today, QWidget *parent)
    : QDialog(parent)
    , installer_(installer)
    , places_(std::move(places))
    , today_(std::move(today))
{
    setWindowTitle(u"组件"_s);
    auto *layout = new QVBoxLayout(this);

    auto *programs = new QGroupBox(u"下载引擎"_s, this);
    auto *grid = new QGridLayout(programs);
    grid->addWidget(new QLabel(u"版本"_s, programs), 0, 1);
    grid->addWidget(new QLabel(u"发布/文件日期"_s, programs), 0, 2);
    grid->addWidget(new QLabel(u"位置"_s, programs), 0, 3);
    grid->setColumnStretch(3, 1);
    add_program_row(grid, Component::YtDlp, 1);
    add_program_row(grid, Component::FFmpeg, 2);
    layout->addWidget(programs);

    auto *install_box = new QGroupBox(u"安装与更新"_s, this);
    auto *install_layout = new QVBoxLayout(install_box);
    auto *sources = new QGridLayout;
    add_source_row(sources, Component::YtDlp, 0);
    // The same condition as in add_program_row: a row has both an action button and a source
    // field, or neither. on_action relies on this when it uses the field without a null check.
    if (places_.ffmpeg_installable)
        add_source_row(sources, Component::FFmpeg, 1);
    sources->setColumnStretch(1, 1);
    // The source fields were made while this layout belonged to no widget, so they have no parent
    // until this call hands them to install_box.
    install_layout->addLayout(sources);

    auto *progress_row = new QHBoxLayout;
    cancel_button_ = new QPushButton(u"取消"_s, install_box);
    cancel_button_->setObjectName(u"cancel_button"_s);
    progress_ = new QProgressBar(install_box);
    progress_->setObjectName(u"update_progress"_s);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_row->addWidget(cancel_button_);
    progress_row->addWidget(progress_, 1);
    install_layout->addLayout(progress_row);
    status_ = new QLabel(install_box);
    status_->setObjectName(u"update_status"_s);
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    install_layout->addWidget(status_);
    layout->addWidget(install_box);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(u"关闭"_s);
    // Push buttons in a dialog are auto-default, so Enter could otherwise press Close instead of
    // the button that focus_row chose.
    buttons->button(QDialogButtonBox::Close)->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Cancelling changes nothing in the dialog itself; the controls are released when the
    // installer's finished signal reaches on_finished.
    connect(cancel_button_, &QPushButton::clicked, installer_, &ComponentInstaller::cancel);
    connect(installer_, &ComponentInstaller::progress, this, &ComponentsDialog::on_progress);
    connect(installer_, &ComponentInstaller::finished, this, &ComponentsDialog::on_finished);

    set_versions(versions);
    // The installer may still be busy with an install begun before this dialog opened; the row
    // controls then start disabled and the cancel button enabled.
    set_working(installer_->busy());
    // Comes after set_versions so that the height hint counts the filled labels.
    resize(760, sizeHint().height());
}

void ComponentsDialog::add_program_row(QGridLayout *grid, Component component, int row)
{
    auto *parent = grid->parentWidget();
    const QString key = key_of(component);
    // The first access creates the entry with null pointers, and add_source_row later fills in the
    // same entry.
    Row &r = rows_[component];
    r.version = new QLabel(parent);
    r.age = new QLabel(parent);
    r.path = new QLabel(parent);
    r.version->setObjectName(key + u"_version"_s);
    r.age->setObjectName(key + u"_age"_s);
    r.path->setObjectName(key + u"_path"_s);
    r.path->setWordWrap(true);
    r.path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(new QLabel(component_name(component), parent), row, 0);
    grid->addWidget(r.version, row, 1);
    grid->addWidget(r.age, row, 2);
    grid->addWidget(r.path, row, 3);
    if (component == Component::FFmpeg && !places_.ffmpeg_installable)
        return;
    r.action = new QPushButton(parent);
    r.action->setObjectName(key + u"_action"_s);
    grid->addWidget(r.action, row, 4);
    connect(r.action, &QPushButton::clicked, this, [this, component] { on_action(component); });
}

// An override from the environment wins over the saved source and makes the field read-only.
// on_action takes that flag as the sign to neither check nor save the text, so an override never
// replaces the remembered source.
void ComponentsDialog::add_source_row(QGridLayout *grid, Component component, int row)
{
    auto *edit = new QLineEdit(grid->parentWidget());
    edit->setObjectName(key_of(component) + u"_source"_s);
    const QString override_source = release_source_override(component);
    if (override_source.isEmpty()) {
        edit->setText(load_release_source(places_.settings_path, component));
        edit->setToolTip(u"可改为镜像地址；只接受 https 地址或本机的 http 地址。"_s);
    } else {
        edit->setText(override_source);
        edit->setReadOnly(true);
        edit->setToolTip(
            u"由环境变量 %1 指定。"_s.arg(QLatin1StringView(release_source_env(component))));
    }
    grid->addWidget(new QLabel(u"%1 更新源："_s.arg(component_name(component))), row, 0);
    grid->addWidget(edit, row, 1);
    rows_[component].source = edit;
}

void ComponentsDialog::set_versions(const EngineVersions &versions)
{
    // Kept because on_finished replaces one program's entry and needs the other one unchanged.
    versions_ = versions;
    show_program(Component::YtDlp, versions.ytdlp, missing_ytdlp_hint());
    show_program(Component::FFmpeg, versions.ffmpeg, missing_ffmpeg_hint(places_.program_dir));
}

void ComponentsDialog::focus_row(Component component)
{
    if (QPushButton *action = rows_[component].action) {
        action->setDefault(true);
        action->setFocus();
    }
}

void ComponentsDialog::show_program(
    Component component, const EngineVersion &program, const QString &hint)
{
    // Refers to the map's entry, so the row must have been added before; the button is null for an
    // FFmpeg that is not installable here.
    const Row &row = rows_[component];
    if (row.action)
        row.action->setText(program.found() ? u"更新"_s : u"安装"_s);
    if (!program.found()) {
        row.version->setText(u"未找到"_s);
        row.age->clear();
        row.path->setText(hint);
        return;
    }
    // A program can be found without its version or date being known: the version then gets a
    // placeholder text and the date column stays empty.
    row.version->setText(program.version.isEmpty() ? u"版本未知"_s : program.version);
    const QString age = engine_age_text(program.date, today_());
    row.age->setText(
        program.date ? u"%1（%2）"_s.arg(program.date->toString(Qt::ISODate), age) : QString());
    row.path->setText(native_path(program.path));
}

void ComponentsDialog::on_action(Component component)
{
    QLineEdit *edit = rows_[component].source;
    const QString source = edit->text().trimmed();
    if (!edit->isReadOnly()) {
        if (!is_acceptable_release_source(source)) {
            status_->setText(u"更新源无效：只接受 https 地址或本机的 http 地址。"_s);
            return;
        }
        // Saved before the start, so a valid source is remembered even when the installer refuses
        // to run.
        save_release_source(places_.settings_path, source, component);
    }
    QString refusal;
    // On a refusal the progress bar and the buttons keep their state, so the user can try again at
    // once.
    if (!installer_->start(component, { source, {}, places_.install_dir }, &refusal)) {
        status_->setText(refusal);
        emit log_message(refusal);
        return;
    }
    status_->setText(u"正在下载 %1……"_s.arg(component_name(component)));
    // An empty range turns the bar into a busy indicator until on_progress receives a known total.
    progress_->setRange(0, 0);
    set_working(true);
}

void ComponentsDialog::on_progress(qint64 received, qint64 total)
{
    if (total <= 0)
        return; // the busy indicator stays
    progress_->setRange(0, 100);
    // Multiplied in 64 bits before dividing: 30,000,000 of 120,000,000 bytes gives 25, while the
    // product, 3,000,000,000, would not fit a 32-bit int.
    progress_->setValue(int(received * 100 / total));
}

void ComponentsDialog::on_finished(Component component, const InstallResult &result)
{
    set_working(false);
    // The range may still be the empty one from on_action; without this the bar would stay busy
    // after the end.
    progress_->setRange(0, 100);
    progress_->setValue(result.ok ? 100 : 0);
    status_->setText(result.message);
    if (!result.ok)
        return;
    // Shown at once; the window's probe of both follows.
    EngineVersions versions = versions_;
    (component == Component::YtDlp ? versions.ytdlp : versions.ffmpeg)
        = engine_version(component, result.path, result.version);
    // Only the installed program's entry differs from versions_, so the other row is redrawn with
    // what it already showed.
    set_versions(versions);
}

// Both programs' controls are locked together because they share one installer. Enabling a field
// leaves its read-only flag alone, so an overridden source stays uneditable.
void ComponentsDialog::set_working(bool working)
{
    for (const auto &[component, row] : rows_) {
        if (row.action)
            row.action->setEnabled(!working);
        if (row.source)
            row.source->setEnabled(!working);
    }
    cancel_button_->setEnabled(working);
}

} // namespace zorvell
