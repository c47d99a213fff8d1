#include "window_fixture.h"

#include "app/app_startup.h"
#include "app/window_placement.h"
#include "tasks/app_constants.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTableView>
#include <QTimer>
#include <QWindow>

namespace zorvell {

namespace {

// Reads from the task model and not from the filtered table, so a filter cannot hide rows from a
// check. data() without a role asks for the display text.
QStringList column(const ZorvellApp &app, int col)
{
    QStringList values;
    for (int r = 0; r < task_model(app)->rowCount(); ++r)
        values << task_model(app)->index(r, col).data().toString();
    return values;
}

} // namespace

TEST_F(WindowTest, StartsWithTitleSectionsAndStartLine)
{
    ZorvellApp &w = open_window();
    EXPECT_EQ(w.windowTitle(),
        QStringLiteral("Ostrika视频批量下载工具 v0.7.6  ") + QStringLiteral(ZORVELL_MAKER_URL));
    // 1210×870 with a minimum of 890×760, each cut to the screen's free area.
    const WindowPlacement placement = place_window(w.screen()->availableGeometry());
    // Computed and not fixed, because the screen decides: a free area of 1366×768 gives a size of
    // 1210×768 with a minimum of 890×760.
    EXPECT_EQ(w.size(), placement.size);
    EXPECT_EQ(w.minimumSize(), placement.minimum_size);
    ASSERT_FALSE(log_lines().isEmpty());
    EXPECT_EQ(log_lines().constFirst(), w.windowTitle() + QStringLiteral(" 已启动。"));

    // Section titles and button texts are only checked for being present, so an additional group
    // or button does not fail the test.
    QStringList sections;
    for (const QGroupBox *box : w.findChildren<QGroupBox *>())
        sections << box->title();
    for (const char16_t *title : { u"链接导入", u"任务列表", u"输出目录", u"下载选项", u"辅助选项",
             u"执行控制", u"运行日志" })
        EXPECT_TRUE(sections.contains(QString::fromUtf16(title)))
            << QString::fromUtf16(title).toStdString();
    QStringList buttons;
    for (const QPushButton *b : w.findChildren<QPushButton *>())
        buttons << b->text();
    for (const char16_t *text :
        { u"添加到列表", u"粘贴剪贴板", u"导入表格/文本", u"导出失败项", u"全选任务", u"移除选中",
            u"清空列表", u"选择目录", u"恢复自动", u"打开输出", u"停止", u"开始下载" })
        EXPECT_TRUE(buttons.contains(QString::fromUtf16(text)))
            << QString::fromUtf16(text).toStdString();
    QStringList headings;
    for (int c = 0; c < task_model(w)->columnCount(); ++c)
        headings << task_model(w)->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    // Compared as a whole list: a column added, dropped or moved fails here.
    EXPECT_EQ(headings,
        (QStringList { QStringLiteral("序号"), QStringLiteral("类型"), QStringLiteral("标题"),
            QStringLiteral("来源链接"), QStringLiteral("状态"), QStringLiteral("进度"),
            QStringLiteral("速度"), QStringLiteral("剩余"), QStringLiteral("原因") }));
    EXPECT_TRUE(start_btn(w)->isEnabled());
    EXPECT_FALSE(stop_btn(w)->isEnabled());
    EXPECT_EQ(w.status_text(), QStringLiteral("就绪"));
    EXPECT_EQ(w.runtime_summary_text(), QStringLiteral("任务数：0，速度：0 B/秒"));
    EXPECT_EQ(mode_cb(w)->count(), 2);
    EXPECT_EQ(quality_cb(w)->count(), 5);
}

TEST_F(WindowTest, AddingTypedLinksNumbersRowsAndCountsRepeats)
{
    ZorvellApp &w = open_window();
    // Checks the model's signals and indexes on every change the test makes; in Fatal mode a
    // broken rule ends the process.
    QAbstractItemModelTester tester(
        task_model(w), QAbstractItemModelTester::FailureReportingMode::Fatal);
    const QString link = QStringLiteral("https://v.example/a");

    struct Case
    {
        bool allow_duplicates;
        int added;
    };
    // The same link twice in one entry: the first round adds both, the second only one, which
    // makes three tasks in total.
    for (const Case c : { Case { true, 2 }, Case { false, 1 } }) {
        SCOPED_TRACE(c.allow_duplicates);
        allow_duplicate_check(w)->setChecked(c.allow_duplicates);
        url_entry(w)->setText(link + u' ' + link);
        w.on_add_urls();
        EXPECT_EQ(log_lines().constLast(), QStringLiteral("已添加 %1 条链接。").arg(c.added));
        EXPECT_TRUE(url_entry(w)->text().isEmpty());
    }
    // The link already in the table is added again even without repeats: indexes 1, 2, 3.
    ASSERT_EQ(w.book().tasks().size(), 3u);
    QList<qint64> indexes;
    // The list is compared in order, so this relies on tasks() being walked by rising id.
    for (const auto &[id, task] : w.book().tasks())
        indexes << task->duplicate_index;
    EXPECT_EQ(indexes, (QList<qint64> { 1, 2, 3 }));
    EXPECT_EQ(column(w, TaskTableModel::Id),
        (QStringList { QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3") }));
    EXPECT_EQ(column(w, TaskTableModel::Status).constFirst(), QStringLiteral("等待中"));
    EXPECT_EQ(column(w, TaskTableModel::Progress).constFirst(), QStringLiteral("0%"));
    EXPECT_EQ(w.book().next_task_id(), 4);
    EXPECT_EQ(w.status_text(), QStringLiteral("进度：0/3"));
}

TEST_F(WindowTest, RewrittenLinksAreLoggedAndShowTheirSource)
{
    ZorvellApp &w = open_window();
    const QString article
        = QStringLiteral("https://www.toutiao.com/article/7312345678901234567/?x=1");
    // The ideographic space U+3000 has to end the link; otherwise the words after it would become
    // part of the query.
    url_entry(w)->setText(QStringLiteral("看这个 ") + article + QStringLiteral("\u3000好看"));
    // Emitting the signal takes the same path as the Enter key without needing keyboard focus.
    Q_EMIT url_entry(w)->returnPressed();
    ASSERT_EQ(w.book().tasks().size(), 1u);
    const TaskPtr task = w.book().tasks().begin()->second;
    // The slash before the query goes and the query itself stays, while src_url keeps the link
    // exactly as it was entered.
    EXPECT_EQ(task->url, QStringLiteral("https://www.toutiao.com/video/7312345678901234567?x=1"));
    EXPECT_EQ(task->src_url, article);
    EXPECT_EQ(task->kind, QStringLiteral("头条视频"));
    EXPECT_EQ(column(w, TaskTableModel::Src).constFirst(), article);
    EXPECT_TRUE(log_lines().contains(
        QStringLiteral("任务#1：头条文章链接已自动转换为 video 下载链接｜原链接：") + article
        + QStringLiteral("｜下载链接：") + task->url));
}

TEST_F(WindowTest, TextWithoutLinksKeepsTheEntry)
{
    ZorvellApp &w = open_window();
    // An upper-case scheme does not count as a link. The text stays in the entry so that the user
    // can correct it.
    url_entry(w)->setText(QStringLiteral("没有链接 HTTP://UPPER.example"));
    w.on_add_urls();
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("未识别到链接。"));
    EXPECT_EQ(url_entry(w)->text(), QStringLiteral("没有链接 HTTP://UPPER.example"));
    EXPECT_TRUE(w.book().tasks().empty());
    // An entry of blanks only is passed over in silence, without even the "no link" log line.
    url_entry(w)->setText(QStringLiteral("   "));
    const int lines = log_lines().size();
    w.on_add_urls();
    EXPECT_EQ(log_lines().size(), lines);
    EXPECT_FALSE(w._add_task(QStringLiteral("  ")));
}

TEST_F(WindowTest, ModeAndQualityLabels)
{
    ZorvellApp &w = open_window();
    EXPECT_EQ(SettingsPanel::_mode_display(QStringLiteral("audio_mp3")),
        QStringLiteral("仅提取音频（MP3）"));
    // An unknown code falls back to a default label instead of showing an empty one.
    EXPECT_EQ(SettingsPanel::_mode_display(QStringLiteral("nonsense")), QStringLiteral("下载视频"));
    EXPECT_EQ(
        SettingsPanel::_quality_display(QStringLiteral("1080p")), QStringLiteral("最高 1080P"));
    EXPECT_EQ(SettingsPanel::_quality_display(QStringLiteral("16k")), QStringLiteral("自动最佳"));
    quality_cb(w)->setCurrentText(QStringLiteral("最高 4K"));
    EXPECT_EQ(w.settings()._quality_code(), QStringLiteral("4k"));
    mode_cb(w)->setCurrentText(QStringLiteral("仅提取音频（MP3）"));
    EXPECT_EQ(w.settings()._mode_code(), QStringLiteral("audio_mp3"));
}

TEST_F(WindowTest, TaskUrlCountsFollowAddAndRemove)
{
    ZorvellApp &w = open_window();
    // The blanks around the link are cut before counting, so both spellings count as one address.
    ASSERT_TRUE(w._add_task(QStringLiteral(" https://a.example/v ")));
    ASSERT_TRUE(w._add_task(QStringLiteral("https://a.example/v")));
    EXPECT_EQ(w._get_task_url_count(QStringLiteral("https://a.example/v")), 2);
    EXPECT_EQ(w.book().tasks().at(2)->duplicate_index, 2);
    // An id that is not in the book, here 99, is passed over; task 1 still goes and the count
    // falls from 2 to 1.
    w.book().remove({ 1, 99 });
    EXPECT_EQ(w._get_task_url_count(QStringLiteral("https://a.example/v")), 1);
    w.book().remove({ 2 });
    EXPECT_EQ(w._get_task_url_count(QStringLiteral("https://a.example/v")), 0);
    EXPECT_EQ(task_model(w)->rowCount(), 0);
}

TEST_F(WindowTest, LongPastesAreNotCutByTheEntry)
{
    ZorvellApp &w = open_window();
    QString text;
    for (int i = 0; i < 3000; ++i)
        text += QStringLiteral("https://v.example.com/watch?v=%1\n").arg(i);
    // 32767 is QLineEdit's default maximum length, beyond which it cuts text. The 3000 lines come
    // to 103890 characters, so a default entry would lose most of them.
    ASSERT_GT(text.size(), 32767);
    url_entry(w)->setText(text);
    w.on_add_urls();
    EXPECT_EQ(w.book().tasks().size(), 3000u);
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已添加 3000 条链接。"));
}

// The program ends when its window closes, also when another window shows right after the close
// request: Qt's own end at the last closed window gives up then.
TEST_F(WindowTest, TheProgramEndsWhenItsWindowCloses)
{
    ZorvellApp &w = open_window();
    QWidget other;
    // The zero timer fires once run_window() has the event loop going, and the other window shows
    // in the same callback, before the loop can act on the close.
    QTimer::singleShot(0, &w, [&] {
        w.close();
        other.show();
    });
    // Exit code 1 turns a hang into a failed comparison with 0 after ten seconds.
    QTimer runs_on; // ends the loop only where the close would not
    runs_on.setSingleShot(true);
    QObject::connect(&runs_on, &QTimer::timeout, &runs_on, [] { QCoreApplication::exit(1); });
    runs_on.start(10000);
    EXPECT_EQ(run_window(*qobject_cast<QApplication *>(QCoreApplication::instance()), w), 0);
    EXPECT_FALSE(w.isVisible());
}

#ifndef Q_OS_WIN

namespace {

// A process that has ended, or ended and not yet been reaped, or never was.
bool process_ended(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A process that is gone has no entry under /proc.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The state letter follows the command name in parentheses, which may itself hold blanks and
    // parentheses, hence the search for the last one. In "42 (sleep) Z 1" it is at 9, so the
    // letter is read at 11; Z is a process not yet reaped.
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

} // namespace

// A close request as the window manager sends it, right after start-up while the version probe
// waits for a yt-dlp that would take minutes to answer: the window closes at once, its close
// sequence writes the state files, and no child process is left to keep the program alive.
TEST_F(WindowTest, ACloseRightAfterStartUpLeavesNoChildRunning)
{
    const QString bin = dir.file(QStringLiteral("bin"));
    const QString pid_file = dir.file(QStringLiteral("yt-dlp.pid"));
    QDir().mkpath(bin);
    QFile script(bin + QStringLiteral("/yt-dlp"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // exec keeps the shell's process id for sleep, so the id in the file is that of the process
    // that lasts. Without it sleep would be a separate child that this id says nothing about.
    script.write(
        QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec sleep 120\n").arg(pid_file).toUtf8());
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    const QByteArray saved_path = qgetenv("PATH");
    // The folder goes in front so that its yt-dlp is found first; the old entries stay because the
    // script still needs sleep.
    qputenv("PATH", bin.toLocal8Bit() + ':' + saved_path);
    // A failed ASSERT returns early, and the guard restores PATH then too.
    const auto restore_path = qScopeGuard([&] { qputenv("PATH", saved_path); });

    // Set before open_window() so that the window starts with the probe on.
    probe_engine_versions = true;
    ZorvellApp &w = open_window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Waits for content and not just for the file, since the shell creates it before echo writes
    // the id.
    ASSERT_TRUE(wait_until([&] { return !TempDir::read(pid_file).trimmed().isEmpty(); }));
    const qint64 pid = TempDir::read(pid_file).trimmed().toLongLong();
    // Without this, a child that had already ended by itself would let the last check pass.
    ASSERT_FALSE(process_ended(pid));

    QCloseEvent request;
    // Goes to the native window's handle, which exists once the window has been shown. sendEvent()
    // returns after the handling is done, so the checks below need no waiting.
    QCoreApplication::sendEvent(w.windowHandle(), &request);
    EXPECT_TRUE(request.isAccepted());
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(
        QFileInfo::exists(QDir(state_dir()).filePath(QStringLiteral("zorvell_state.json"))));
    EXPECT_TRUE(
        QFileInfo::exists(QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json"))));
    // The child's end does reach the system later, so this one is waited for.
    EXPECT_TRUE(wait_until([&] { return process_ended(pid); }));
}

#endif

} // namespace zorvell
