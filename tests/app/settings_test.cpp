// The options panel and its settings file, the output folder commands and the drop data.
#include "links/drop_paths.h"
#include "window_fixture.h"

#include "state_files.h"
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include "tasks/state_store.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFocusEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>

#include <sys/stat.h>

namespace zorvell {

namespace {

// Adds to the window fixture the paths of the two state files, a way to fill the settings file
// before a start, and input that a plain setter cannot produce. Tests seed first and open the
// window afterwards, because stored options are applied at start-up.
class SettingsTest : public WindowTest
{
protected:
    QString settings_file() const
    {
        return QDir(state_dir()).filePath(QStringLiteral("zorvell_state.json"));
    }
    QString tasks_file() const
    {
        return QDir(state_dir()).filePath(QStringLiteral("zorvell_tasks.json"));
    }
    // Spelled out here instead of being read from the window, so that a change of the automatic
    // folder shows up as a failure.
    QString auto_folder() const
    {
        return home + QStringLiteral("/Downloads/Ostrika视频批量下载工具_Output");
    }
    // Expects a JSON object, whose keys are set one by one in the store. The folder is made first,
    // since no window may have run yet to create it.
    void seed_settings(const Json &values)
    {
        QDir().mkpath(state_dir());
        StateManager store(settings_file());
        for (const auto &[key, value] : values.items())
            store.state[key] = value;
        store.save();
    }
    // Reads the disk again on each call, so a test sees what was written and not what the window
    // holds in memory.
    Json saved() const { return read_json(settings_file()); }
    // Delivers the event directly, so the result does not depend on the desktop giving the test
    // window real focus. sendEvent returns after delivery and does not take ownership, which is
    // why an event on the stack will do.
    void focus_out(QWidget *widget)
    {
        QFocusEvent event(QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(widget, &event);
    }
    // Goes through the inner line edit because setValue() takes a number and so cannot leave the
    // field empty.
    static void set_spin_text(QSpinBox *spin, const QString &text)
    {
        spin->findChild<QLineEdit *>()->setText(text);
    }
};

TEST_F(SettingsTest, ChangesAreSavedAfterAPauseAndSurviveARestart)
{
    open_window();
    // Start-up writes no file.
    ASSERT_TRUE(wait_until([&] { return app->status_text() == QStringLiteral("就绪"); }));
    // Looked at after the ready status, since a missing file during start-up would prove nothing.
    EXPECT_FALSE(QFileInfo::exists(settings_file()));
    EXPECT_FALSE(QFileInfo::exists(tasks_file()));
    EXPECT_EQ(output_entry(*app)->text(), auto_folder());
    EXPECT_TRUE(QFileInfo(auto_folder()).isDir());

    // A pick in a drop-down: written 350 ms later.
    QElapsedTimer clock;
    // Started before the pick so that the whole pause is measured. The bound of 300 lies below the
    // 350 ms pause, which leaves room for a timer that fires a little early.
    clock.start();
    quality_cb(*app)->setCurrentIndex(2);
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(settings_file()); }));
    EXPECT_GE(clock.elapsed(), 300);
    // The file holds a code, not the text on show: index 2 is stored as "4k" and index 3, used
    // below, as "1080p".
    EXPECT_EQ(saved()["quality"], "4k");
    EXPECT_EQ(saved()["user_set_output"], false);
    // Every settings save leads to a task-list write at most 1.2 s later (here: empty table).
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(tasks_file()); }, 3000));
    EXPECT_EQ(read_json(tasks_file())["tasks"], Json::array());

    // A burst of changes is written once, after the last one.
    const quint64 inode = inode_of(settings_file());
    // The numbers all differ from the defaults that StoredValuesOfTheWrongTypeFallBackToTheDefault
    // expects (1, 3, 0, 10, 0, 60 and 0), so a restart that lost one would not pass by chance.
    mode_cb(*app)->setCurrentIndex(1);
    quality_cb(*app)->setCurrentIndex(3);
    conc_spin(*app)->setValue(5);
    retry_spin(*app)->setValue(7);
    speed_spin(*app)->setValue(300);
    max_duration_spin(*app)->setValue(45);
    site_conc_spin(*app)->setValue(2);
    cooldown_spin(*app)->setValue(120);
    site_interval_spin(*app)->setValue(15);
    playlist_check(*app)->setChecked(true);
    enable_duration_limit_check(*app)->setChecked(true);
    clipwatch_check(*app)->setChecked(true);
    skip_unsupported_check(*app)->setChecked(false);
    auto_resume_check(*app)->setChecked(true);
    allow_duplicate_check(*app)->setChecked(false);
    skip_downloaded_check(*app)->setChecked(true);
    // The shared flag follows the check box at once, without waiting for the save.
    EXPECT_FALSE(app->settings().allow_duplicates_flag()->load());
    // The event loop has not run since the first change, so a save driven by the timer is still
    // pending. The test takes a new inode number as the sign of a save, which relies on saving to
    // replace the file and not rewrite it in place.
    EXPECT_EQ(inode_of(settings_file()), inode);
    ASSERT_TRUE(wait_until([&] { return inode_of(settings_file()) != inode; }));
    // Read once, so that all the values below come from the same save.
    const Json state = saved();
    EXPECT_EQ(state["mode"], "audio_mp3");
    EXPECT_EQ(state["quality"], "1080p");
    EXPECT_EQ(state["concurrency"], 5);
    EXPECT_EQ(state["retries"], 7);
    EXPECT_EQ(state["speed_limit_kbps"], 300);
    EXPECT_EQ(state["max_duration_minutes"], 45);
    EXPECT_EQ(state["site_concurrency"], 2);
    EXPECT_EQ(state["cooldown_seconds"], 120);
    EXPECT_EQ(state["site_interval_seconds"], 15);
    EXPECT_EQ(state["allow_playlist"], true);
    EXPECT_EQ(state["enable_duration_limit"], true);
    EXPECT_EQ(state["clipboard_watch"], true);
    EXPECT_EQ(state["skip_unsupported"], false);
    EXPECT_EQ(state["auto_resume_unfinished"], true);
    EXPECT_EQ(state["allow_duplicate_downloads"], false);
    EXPECT_EQ(state["skip_downloaded"], true);

    // The next start shows every option again; the duplicate option is always back on.
    app.reset();
    // The first window is gone by now, so the values can only come back from the file.
    open_window();
    EXPECT_EQ(mode_cb(*app)->currentText(), QStringLiteral("仅提取音频（MP3）"));
    EXPECT_EQ(quality_cb(*app)->currentText(), QStringLiteral("最高 1080P"));
    EXPECT_EQ(conc_spin(*app)->value(), 5);
    EXPECT_EQ(retry_spin(*app)->value(), 7);
    EXPECT_EQ(speed_spin(*app)->value(), 300);
    EXPECT_EQ(max_duration_spin(*app)->value(), 45);
    EXPECT_EQ(site_conc_spin(*app)->value(), 2);
    EXPECT_EQ(cooldown_spin(*app)->value(), 120);
    EXPECT_EQ(site_interval_spin(*app)->value(), 15);
    // The run options the workers read carry them.
    const std::optional<RunConfig> config = app->settings().run_config();
    // ASSERT ends the test here if there is no configuration, because the lines below dereference
    // the optional.
    ASSERT_TRUE(config);
    EXPECT_EQ(config->site_concurrency, 2);
    EXPECT_EQ(config->cooldown_seconds, 120);
    EXPECT_EQ(config->site_interval_seconds, 15);
    EXPECT_TRUE(config->skip_downloaded);
    EXPECT_TRUE(skip_downloaded_check(*app)->isChecked());
    EXPECT_TRUE(playlist_check(*app)->isChecked());
    EXPECT_TRUE(enable_duration_limit_check(*app)->isChecked());
    EXPECT_TRUE(clipwatch_check(*app)->isChecked());
    EXPECT_FALSE(skip_unsupported_check(*app)->isChecked());
    EXPECT_TRUE(auto_resume_check(*app)->isChecked());
    // The file says false, as checked above, yet the box is ticked: the stored value of this
    // option is not applied at start-up.
    EXPECT_TRUE(allow_duplicate_check(*app)->isChecked());
    EXPECT_TRUE(app->settings().allow_duplicates_flag()->load());
}

// Leaving a field or pressing Enter in it saves without the pause; with a pause of an hour, only
// that can write the file while the test waits.
TEST_F(SettingsTest, LeavingAFieldOrEnterSavesAtOnce)
{
    // Set before the window is opened, so that the window is built with the long pause.
    timing.settings_persist_ms = 60 * 60 * 1000;
    open_window();
    ASSERT_TRUE(wait_until([&] { return app->status_text() == QStringLiteral("就绪"); }));

    // A pick stays pending until the drop-down is left.
    quality_cb(*app)->setCurrentIndex(3);
    // Gives a save that is already due the chance to run, so that the missing file below means
    // something.
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFileInfo::exists(settings_file()));
    focus_out(quality_cb(*app));
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(settings_file()); }));
    EXPECT_EQ(saved()["quality"], "1080p");

    // Enter in a spin box commits as well.
    const quint64 inode = inode_of(settings_file());
    // setValue() alone starts no more than the hour-long pause; the Return key is what brings the
    // write forward.
    conc_spin(*app)->setValue(5);
    QTest::keyClick(conc_spin(*app), Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return inode_of(settings_file()) != inode; }));
    EXPECT_EQ(saved()["concurrency"], 5);
}

// An empty number field blocks saving at two points: when a change is passed on, and in the save
// itself. The test empties a different field for each and uses the inode to show that the file was
// left alone.
TEST_F(SettingsTest, AFieldWithoutANumberStopsTheSave)
{
    open_window();
    // A valid change first, so that there is a file whose inode can be compared later.
    clipwatch_check(*app)->setChecked(true);
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(settings_file()); }));
    const quint64 inode = inode_of(settings_file());

    // The snapshot push fails, so the change schedules nothing.
    set_spin_text(retry_spin(*app), QString());
    playlist_check(*app)->setChecked(true);
    // Three times the pause, 1050 ms for one of 350 ms, so a save scheduled by mistake would have
    // been written by now.
    QTest::qWait(3 * timing.settings_persist_ms);
    EXPECT_EQ(inode_of(settings_file()), inode);
    // Retries hold a number again, so the refusal below can only come from the concurrency field.
    set_spin_text(retry_spin(*app), QStringLiteral("4"));

    // The save itself stops at the concurrency field: no file, no task-list save.
    set_spin_text(conc_spin(*app), QString());
    // Called directly, so the result is known from the return value and no waiting is needed.
    EXPECT_FALSE(app->_save_state());
    EXPECT_EQ(inode_of(settings_file()), inode);

    set_spin_text(conc_spin(*app), QStringLiteral("3"));
    EXPECT_TRUE(app->_save_state());
    EXPECT_EQ(saved()["concurrency"], 3);
    // The playlist tick that could not be saved earlier was still held by the window and goes out
    // with the first save that succeeds.
    EXPECT_EQ(saved()["allow_playlist"], true);
}

// Each case writes one set of odd values, starts a window on it and checks what the fields show.
// No stored value may keep the window from opening.
TEST_F(SettingsTest, StoredValuesOfTheWrongTypeFallBackToTheDefault)
{
    struct Case
    {
        const char *name;
        Json stored;
        // Takes the window as an argument because the table is built before any window opens.
        // std::function is needed since the last case captures the fixture, which a plain function
        // pointer cannot do.
        std::function<void(ZorvellApp &)> check;
    };
    // A braced list of pairs that begin with a string becomes a JSON object, so { "concurrency",
    // "3" } inside the outer braces is one key with its value. Lists and nested objects are
    // spelled out with Json::array and Json::object so that they are not left to that rule.
    const Case cases[] = {
        { "number as text", { { "concurrency", "3" } },
            [](ZorvellApp &a) { EXPECT_EQ(conc_spin(a)->value(), 3); } },
        { "text that is no number", { { "concurrency", "many" }, { "retries", "x" } },
            [](ZorvellApp &a) {
                // Text that cannot be read as a number gives the field its own default, 1 for
                // concurrency and 3 for retries, whereas the text "3" in the case before is read
                // as 3.
                EXPECT_EQ(conc_spin(a)->value(), 1);
                EXPECT_EQ(retry_spin(a)->value(), 3);
            } },
        { "list for a number", { { "speed_limit_kbps", Json::array({ 5 }) } },
            [](ZorvellApp &a) { EXPECT_EQ(speed_spin(a)->value(), 0); } },
        { "fraction", { { "concurrency", 2.9 } },
            [](ZorvellApp &a) { EXPECT_EQ(conc_spin(a)->value(), 2); } },
        // Out-of-range numbers are clamped by the spin boxes themselves.
        { "out of range",
            { { "concurrency", 12 }, { "retries", -4 }, { "max_duration_minutes", 9999 } },
            [](ZorvellApp &a) {
                // The nearest limit is taken, not the default: 12 becomes 8 where the default is
                // 1, -4 becomes 0 where it is 3, and 9999 becomes 600 where it is 10.
                EXPECT_EQ(conc_spin(a)->value(), 8);
                EXPECT_EQ(retry_spin(a)->value(), 0);
                EXPECT_EQ(max_duration_spin(a)->value(), 600);
            } },
        { "site options out of range",
            { { "site_concurrency", 12 }, { "cooldown_seconds", 1 },
                { "site_interval_seconds", -3 } },
            [](ZorvellApp &a) {
                // The cooldown has a lower limit of 5, so a stored 1 becomes 5 and not the default
                // of 60.
                EXPECT_EQ(site_conc_spin(a)->value(), 8);
                EXPECT_EQ(cooldown_spin(a)->value(), 5);
                EXPECT_EQ(site_interval_spin(a)->value(), 0);
            } },
        { "site options of the wrong type",
            { { "site_concurrency", "x" }, { "cooldown_seconds", Json::array() },
                { "site_interval_seconds", nullptr } },
            [](ZorvellApp &a) {
                // Text, a list and null all end at the default, 0, 60 and 0 in turn.
                EXPECT_EQ(site_conc_spin(a)->value(), 0);
                EXPECT_EQ(cooldown_spin(a)->value(), 60);
                EXPECT_EQ(site_interval_spin(a)->value(), 0);
            } },
        { "zero or empty minutes", { { "max_duration_minutes", 0 } },
            [](ZorvellApp &a) { EXPECT_EQ(max_duration_spin(a)->value(), 10); } },
        { "minutes as object", { { "max_duration_minutes", Json::object({ { "a", 1 } }) } },
            [](ZorvellApp &a) { EXPECT_EQ(max_duration_spin(a)->value(), 10); } },
        { "list for mode, number for quality",
            { { "mode", Json::array({ "audio_mp3" }) }, { "quality", 4 } },
            [](ZorvellApp &a) {
                // The list holds a valid code but is not unwrapped, and the number 4 is not taken
                // for "4k".
                EXPECT_EQ(mode_cb(a)->currentText(), QStringLiteral("下载视频"));
                EXPECT_EQ(quality_cb(a)->currentText(), QStringLiteral("自动最佳"));
            } },
        { "unknown codes", { { "mode", "hologram" }, { "quality", "16k" } },
            [](ZorvellApp &a) {
                EXPECT_EQ(mode_cb(a)->currentText(), QStringLiteral("下载视频"));
                EXPECT_EQ(quality_cb(a)->currentText(), QStringLiteral("自动最佳"));
            } },
        { "truth values",
            { { "allow_playlist", 1 }, { "skip_unsupported", 0 }, { "clipboard_watch", "yes" },
                { "auto_resume_unfinished", nullptr } },
            [](ZorvellApp &a) {
                // 1 ticks a box and 0 clears it, but the text "yes" does not tick one, and neither
                // does null.
                EXPECT_TRUE(playlist_check(a)->isChecked());
                EXPECT_FALSE(skip_unsupported_check(a)->isChecked());
                EXPECT_FALSE(clipwatch_check(a)->isChecked());
                EXPECT_FALSE(auto_resume_check(a)->isChecked());
            } },
        { "output folder of the wrong type", { { "output_dir", 5 }, { "user_set_output", true } },
            [this](ZorvellApp &a) { EXPECT_EQ(output_entry(a)->text(), auto_folder()); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removed so that keys seeded for the previous case cannot reach this one.
        QFile::remove(settings_file());
        seed_settings(c.stored);
        open_window();
        c.check(*app);
        // Closed before the next case seeds the file, so that a window still open cannot write
        // over it.
        app.reset();
    }
}

// Whether the stored folder is used at start-up depends on user_set_output: true brings it back,
// false leads to the automatic folder even when output_dir holds another path.
TEST_F(SettingsTest, OutputFolderAtStartUp)
{
    const QString chosen = dir.file(QStringLiteral("videos/chosen"));
    const QString typed = dir.file(QStringLiteral("videos/typed"));

    // A chosen folder that was deleted since is created again.
    seed_settings({ { "output_dir", chosen.toStdString() }, { "user_set_output", true } });
    open_window();
    EXPECT_EQ(output_entry(*app)->text(), chosen);
    EXPECT_TRUE(QFileInfo(chosen).isDir());

    // A typed folder is saved without making it the user's choice...
    app.reset();
    seed_settings({ { "output_dir", typed.toStdString() }, { "user_set_output", false } });
    open_window();
    EXPECT_EQ(output_entry(*app)->text(), auto_folder());
    output_entry(*app)->setText(typed);
    ASSERT_TRUE(wait_until([&] { return saved()["output_dir"] == typed.toStdString(); }));
    EXPECT_EQ(saved()["user_set_output"], false);
    // ...so the next start comes back to the automatic folder.
    app.reset();
    open_window();
    EXPECT_EQ(output_entry(*app)->text(), auto_folder());

    // A stored folder that cannot be created gives way to the automatic folder, with a note.
    app.reset();
    // A regular file in the middle of the path makes creation fail whatever rights the test runs
    // with, which a read-only folder would not do for root.
    const QString blocker = dir.write(QStringLiteral("a-file"), "x");
    const QString impossible = blocker + QStringLiteral("/sub");
    seed_settings({ { "output_dir", impossible.toStdString() }, { "user_set_output", true } });
    open_window();
    EXPECT_EQ(output_entry(*app)->text(), auto_folder());
    EXPECT_TRUE(log_lines().contains(
        QStringLiteral("无法创建输出目录：%1，已改用自动输出目录。").arg(impossible)));
    // The flag is cleared along with the path, so the automatic folder does not count as one the
    // user chose.
    EXPECT_EQ(app->settings().state()["user_set_output"], false);
}

TEST_F(SettingsTest, OutputFolderCommands)
{
    open_window();
    const QString chosen = dir.file(QStringLiteral("picked/a b"));

    // Cancelled picker: nothing changes.
    app->on_choose_output();
    // No answer was queued, which the test dialogs treat as a cancel. ASSERT guards the access to
    // the first entry below.
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, QStringLiteral("choose_folder"));
    EXPECT_EQ(dialogs->shown[0].title, QStringLiteral("选择输出目录"));
    EXPECT_EQ(output_entry(*app)->text(), auto_folder());

    // Queued before the command asks for it. The trailing slash has to be gone from both the field
    // and the file.
    dialogs->file_answers.push_back(chosen + QStringLiteral("/"));
    app->on_choose_output();
    EXPECT_EQ(output_entry(*app)->text(), chosen);
    EXPECT_TRUE(QFileInfo(chosen).isDir());
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("输出目录已设置为：") + chosen);
    // The field changes at once but the file follows after the pause, hence the wait.
    ASSERT_TRUE(wait_until([&] { return saved()["output_dir"] == chosen.toStdString(); }));
    EXPECT_EQ(saved()["user_set_output"], true);

    app->on_open_output();
    EXPECT_EQ(shell->opened_folders, QStringList { chosen });
    // A folder that is gone is created before it is opened.
    QDir(chosen).removeRecursively();
    app->on_open_output();
    EXPECT_TRUE(QFileInfo(chosen).isDir());
    // Both openings are listed, so 2 shows that the second command went through to the shell as
    // well.
    EXPECT_EQ(shell->opened_folders.size(), 2);

    app->on_restore_auto_output();
    EXPECT_EQ(output_entry(*app)->text(), auto_folder());
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("已恢复自动输出目录：") + auto_folder());
    ASSERT_TRUE(wait_until([&] { return saved()["user_set_output"] == false; }));
    // The automatic path is stored too. The false flag is what marks it as automatic, so the next
    // start does not treat it as a chosen folder.
    EXPECT_EQ(saved()["output_dir"], auto_folder().toStdString());
}

// Blanks around the text go first, then the quotes, then the path is normalised and the folder
// created. Text with nothing left, or a path that is already a file, is refused and the field
// stays as it was.
TEST_F(SettingsTest, SetOutputDirCleansTheText)
{
    open_window();
    const QString base = dir.path();
    struct Case
    {
        QString given;
        QString expected; // empty: refused
    };
    // The blank in 'inner ' stays because it lies inside the quotes. In the third case x/./y/../z/
    // shrinks to x/z, as the dot adds nothing and the double dot takes y away. Two layers of
    // quotes around nothing are both peeled off, which leaves an empty text.
    const Case cases[] = {
        { QStringLiteral("  \"%1/quoted\"  ").arg(base), base + QStringLiteral("/quoted") },
        { QStringLiteral("'%1/inner '").arg(base), base + QStringLiteral("/inner ") },
        { QStringLiteral("%1//x/./y/../z/").arg(base), base + QStringLiteral("/x/z") },
        { QStringLiteral("~/from-home"), home + QStringLiteral("/from-home") },
        { QStringLiteral("  \"''\"  "), QString() },
        { QString(), QString() },
        { dir.write(QStringLiteral("plain-file"), "x"), QString() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given.toStdString());
        // Taken anew in each round, because an accepted case has changed the field for those that
        // follow.
        const QString before = output_entry(*app)->text();
        // The last argument is a log text in which {path} is replaced by the cleaned path, not by
        // the text given.
        const bool ok
            = app->settings()._set_output_dir(c.given, true, QStringLiteral("set {path}"));
        EXPECT_EQ(ok, !c.expected.isEmpty());
        if (ok) {
            EXPECT_EQ(output_entry(*app)->text(), c.expected);
            EXPECT_TRUE(QFileInfo(c.expected).isDir());
            EXPECT_EQ(log_lines().constLast(), QStringLiteral("set ") + c.expected);
        } else {
            EXPECT_EQ(output_entry(*app)->text(), before);
        }
    }
}

TEST_F(SettingsTest, DropOntoTheOutputFolder)
{
    open_window();
    const QString file = dir.write(QStringLiteral("drop/list.txt"), "x");
    const QString first = dir.file(QStringLiteral("drop/first folder"));
    const QString second = dir.file(QStringLiteral("drop/second"));
    // Created for real, because the drop tells folders from files by what is on disk.
    QDir().mkpath(first);
    QDir().mkpath(second);

    app->_on_drop_output_dir(file);
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("输出目录区域仅支持拖入文件夹。"));
    EXPECT_EQ(output_entry(*app)->text(), auto_folder());

    // The braces hold together a path with a space. The file in front of it is passed over and the
    // first folder in the list is used.
    app->_on_drop_output_dir(QStringLiteral("%1 {%2}").arg(file, first));
    EXPECT_EQ(output_entry(*app)->text(), first);
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("输出目录已通过拖入设置为：") + first);
    EXPECT_EQ(app->settings().state()["user_set_output"], true);

    // Two folders this time, and the order of the drop decides: the one named first wins.
    app->_on_drop_output_dir(QStringLiteral("%1 {%2}").arg(second, first));
    EXPECT_EQ(output_entry(*app)->text(), second);

    // Through the window's own drop handling, as the desktop delivers it.
    QMimeData mime;
    mime.setUrls({ QUrl::fromLocalFile(first) });
    // An enter event comes before a drop and has to be accepted. Neither event owns the data, so
    // mime is declared first and outlives both.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(output_entry(*app), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(output_entry(*app), &drop);
    // A line edit left to itself would insert the dropped text into what it holds. The bare path
    // shows that the drop was handled as a folder.
    EXPECT_EQ(output_entry(*app)->text(), first);

    // A drop of blanks is ignored without a log line, so the count must not move.
    const int lines = int(log_lines().size());
    app->_on_drop_output_dir(QStringLiteral("   "));
    EXPECT_EQ(log_lines().size(), lines);
    // Two quotes are not blank text, yet they contain no path, so this drop is reported, with the
    // outer blanks trimmed.
    app->_on_drop_output_dir(QStringLiteral(" \"\" "));
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("输出目录拖入未识别到路径：\"\""));
}

// Drop data is read as a list whose items are separated by blanks, with braces, quotes or
// backslashes protecting blanks inside an item. When the text is not a well-formed list, a more
// tolerant tokenizer reads it from the start. Items from either are cleaned in the same way
// afterwards.
TEST(ParseDndPaths, SplitsDropData)
{
    struct Case
    {
        const char *name;
        QString data;
        // Paths in the order of the drop, with repeats removed after normalising: /a//b counts as
        // /a/b and is dropped, while /A/b stays because case matters.
        QStringList expected;
    };
    // A backslash makes a blank part of the item, and \x41b gives Ab, as two hex digits are used.
    // A file URL loses its host, query and fragment, a plus sign stays a plus, and ;d is cut from
    // the last segment while a;b further up remains. The byte %FF is not valid UTF-8 and becomes
    // U+FFFD; %zz is no escape and is kept as text. Before a drive letter the leading slash goes,
    // so /C:/Users becomes C:/Users.
    const Case cases[] = {
        { "empty", QStringLiteral("  \n "), {} },
        { "plain list", QStringLiteral("/a/b.txt /c/d.csv"),
            { QStringLiteral("/a/b.txt"), QStringLiteral("/c/d.csv") } },
        { "braces keep spaces", QStringLiteral("{/my docs/a b.xlsx} /x"),
            { QStringLiteral("/my docs/a b.xlsx"), QStringLiteral("/x") } },
        { "nested braces literal", QStringLiteral("{/a/{b}/c\\d}"),
            { QStringLiteral("/a/{b}/c\\d") } },
        { "quoted element", QStringLiteral("\"/q/with space\" /r"),
            { QStringLiteral("/q/with space"), QStringLiteral("/r") } },
        { "backslash escapes", QStringLiteral("/a\\ b/c /t\\x41b"),
            { QStringLiteral("/a b/c"), QStringLiteral("/tAb") } },
        { "file urls",
            QStringLiteral("file:///home/u/My%20Videos FILE://host/srv/%E4%B8%AD+x?q=1#f"),
            { QStringLiteral("/home/u/My Videos"), QStringLiteral("/srv/中+x") } },
        { "file url parameters", QStringLiteral("file:///a;b/c;d"), { QStringLiteral("/a;b/c") } },
        { "file url bad escape", QStringLiteral("file:///a/%FF%zz"),
            { QStringLiteral("/a/\ufffd%zz") } },
        { "file url drive", QStringLiteral("file:///C:/Users/A%20B/v.txt"),
            { QStringLiteral("C:/Users/A B/v.txt") } },
        { "broken file url", QStringLiteral("file://[abc/x"), { QStringLiteral("[abc/x") } },
        { "drive path", QStringLiteral("{C:/Videos//new/./x/..}"),
            { QStringLiteral("C:/Videos/new") } },
        { "normalised", QStringLiteral("/a//b/./c/../d/"), { QStringLiteral("/a/b/d") } },
        { "repeats dropped", QStringLiteral("/a/b /a//b {/a/b} /A/b"),
            { QStringLiteral("/a/b"), QStringLiteral("/A/b") } },
        { "quotes around items", QStringLiteral("{\"/a b\"} {'/c'}"),
            { QStringLiteral("/a b"), QStringLiteral("/c") } },
        { "only quotes", QStringLiteral("{\"\"} {''}"), {} },
        // Not a well-formed list: the fallback tokenizer takes over.
        { "unclosed brace", QStringLiteral("/first {/second path/x"),
            { QStringLiteral("/first"), QStringLiteral("/second path/x") } },
        { "text after closing brace", QStringLiteral("{/a b}c /d"),
            { QStringLiteral("/a b"), QStringLiteral("c"), QStringLiteral("/d") } },
        { "unclosed quote", QStringLiteral("/x \"/y z"),
            { QStringLiteral("/x"), QStringLiteral("/y z") } },
        { "quote inside braces wins", QStringLiteral("{/a \"b} c\" d {"),
            { QStringLiteral("/a b} c d") } },
        { "closing quote joins", QStringLiteral("\"/a\"b/c {x"),
            { QStringLiteral("/ab/c"), QStringLiteral("x") } },
        { "stray closing brace", QStringLiteral("/a}/b \"c"),
            { QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("c") } },
    };
    // The last six cases reach the tolerant tokenizer. There a closing brace ends an item, so {/a
    // b}c gives two, but a closing quote does not, so "/a"b/c gives /ab/c. A quote opened inside
    // braces also shields a closing brace, which is why /a b} c d comes out as one path. An
    // unclosed brace or quote runs to the end of the text.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_dnd_paths(c.data), c.expected);
    }
}

} // namespace

} // namespace zorvell
