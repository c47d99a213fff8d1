// The "组件" dialog: program versions and ages, the release sources, and installing or updating
// yt-dlp and FFmpeg from a release on a loopback server.
#include "app/components_dialog.h"
#include "http_server.h"
#include "qstring_printer.h"
#include "release_fixtures.h"
#include "temp_dir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Works the components dialog through its widgets, found by object name, with a real
// ComponentInstaller behind it. The versions a dialog shows are handed to open(), and its date is
// pinned here, so the ages in days come out the same on each run. The fixture gives each test its
// own program, settings and install directories and one flag, run_going, that the installer asks
// about. Installs fetch from a loopback server whose address travels through an environment
// variable, which has to be set before the dialog opens. The tests then click, wait for the
// installer's finished signal and read labels, buttons and files.
const QDate TODAY(2026, 12, 15);

// Leaves the FFmpeg part at its defaults, which the dialog has to show as not found.
EngineVersions some_versions()
{
    EngineVersions v;
    v.ytdlp = { u"/opt/z/yt-dlp"_s, u"2026.10.01"_s, QDate(2026, 10, 1) };
    return v;
}

LoopbackHttpServer::Response body(const QByteArray &bytes)
{
    LoopbackHttpServer::Response r;
    r.body = bytes;
    return r;
}

class ComponentsDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A release address set in the shell that runs the tests would replace the default sources
        // that the first test expects, so both variables are taken out and kept for TearDown.
        for (const char *env : { YTDLP_RELEASE_URL_ENV, FFMPEG_RELEASE_URL_ENV }) {
            saved_env.append({ env, qgetenv(env) });
            qunsetenv(env);
        }
    }
    void TearDown() override
    {
        for (const auto &[env, value] : saved_env) {
            // qgetenv() gives a null array for a variable that was not set and an empty, non-null
            // one for a variable set to nothing; the first has to be unset again, not put back as
            // empty.
            if (value.isNull())
                qunsetenv(env);
            else
                qputenv(env, value);
        }
    }
    // The dialog holds a pointer to the fixture's installer, so it must go before the fixture
    // does; the tests keep it in a local, which sees to that.
    std::unique_ptr<ComponentsDialog> open(
        const EngineVersions &versions, bool ffmpeg_installable = false)
    {
        return std::make_unique<ComponentsDialog>(&installer, versions,
            ComponentPlaces { program_dir.path(), settings.file(ENGINE_SETTINGS_FILE_NAME),
                install.path(), ffmpeg_installable },
            [] { return TODAY; });
    }
    // Looks a widget up by type and object name. An ASSERT needs a function returning void, so a
    // missing widget is reported here by its name with EXPECT.
    template <typename T> static T *part(QWidget *dialog, const QString &name)
    {
        T *widget = dialog->findChild<T *>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    static QString text(QWidget *dialog, const QString &name)
    {
        return part<QLabel>(dialog, name)->text();
    }
    QString settings_file() const { return settings.file(ENGINE_SETTINGS_FILE_NAME); }

    QList<QPair<const char *, QByteArray>> saved_env;
    bool run_going = false;
    // The callback reads run_going when the installer asks, not when it is built, so a test can
    // flip the flag between two clicks on the same dialog.
    ComponentInstaller installer { [this] { return run_going; } };
    TempDir program_dir, settings, install;
};

} // namespace

TEST_F(ComponentsDialogTest, EachProgramWithItsVersionAgeAndPlaceOrWhatToDo)
{
    const auto dialog = open(some_versions());
    EXPECT_EQ(dialog->windowTitle(), u"组件"_s);
    EXPECT_EQ(text(dialog.get(), u"ytdlp_version"_s), u"2026.10.01"_s);
    // From October 1 to the pinned December 15: 30 days left in October, 30 in November and 15 in
    // December make 75.
    EXPECT_EQ(text(dialog.get(), u"ytdlp_age"_s), u"2026-10-01（75 天前）"_s);
    EXPECT_EQ(text(dialog.get(), u"ytdlp_path"_s), u"/opt/z/yt-dlp"_s);
    EXPECT_EQ(part<QPushButton>(dialog.get(), u"ytdlp_action"_s)->text(), u"更新"_s);
    EXPECT_EQ(part<QLineEdit>(dialog.get(), u"ytdlp_source"_s)->text(), DEFAULT_YTDLP_RELEASE_URL);
    // Here FFmpeg is the system's: the hint says how to get it, and nothing installs it.
    EXPECT_EQ(text(dialog.get(), u"ffmpeg_version"_s), u"未找到"_s);
    EXPECT_EQ(text(dialog.get(), u"ffmpeg_age"_s), QString());
    EXPECT_EQ(text(dialog.get(), u"ffmpeg_path"_s), missing_ffmpeg_hint(program_dir.path()));
    // Uses findChild() directly, because part() would count the expected absence as a failure.
    EXPECT_EQ(dialog->findChild<QPushButton *>(u"ffmpeg_action"_s), nullptr);
    EXPECT_EQ(dialog->findChild<QLineEdit *>(u"ffmpeg_source"_s), nullptr);
    EXPECT_FALSE(part<QPushButton>(dialog.get(), u"cancel_button"_s)->isEnabled());

    // Where FFmpeg comes from its release, a missing program is installed, a present one updated.
    EngineVersions ffmpeg_only;
    ffmpeg_only.ffmpeg = { u"/opt/z/ffmpeg/bin/ffmpeg"_s, u"7.1"_s, QDate(2026, 12, 14) };
    const auto installing = open(ffmpeg_only, true);
    EXPECT_EQ(part<QPushButton>(installing.get(), u"ytdlp_action"_s)->text(), u"安装"_s);
    EXPECT_EQ(text(installing.get(), u"ytdlp_path"_s), missing_ytdlp_hint());
    EXPECT_EQ(part<QPushButton>(installing.get(), u"ffmpeg_action"_s)->text(), u"更新"_s);
    EXPECT_EQ(text(installing.get(), u"ffmpeg_age"_s), u"2026-12-14（1 天前）"_s);
    EXPECT_EQ(
        part<QLineEdit>(installing.get(), u"ffmpeg_source"_s)->text(), DEFAULT_FFMPEG_RELEASE_URL);
}

// For each component the bad address is tried with no run going and the good one during a run, so
// each refusal has a single possible cause.
TEST_F(ComponentsDialogTest, RefusedDuringARunAndForAnUntrustedSource)
{
    const auto dialog = open(some_versions(), true);
    QSignalSpy logged(dialog.get(), &ComponentsDialog::log_message);
    for (const Component component : { Component::YtDlp, Component::FFmpeg }) {
        const QString key = component == Component::YtDlp ? u"ytdlp"_s : u"ffmpeg"_s;
        SCOPED_TRACE(key.toStdString());
        auto *source = part<QLineEdit>(dialog.get(), key + u"_source"_s);
        auto *action = part<QPushButton>(dialog.get(), key + u"_action"_s);
        logged.clear();

        run_going = false;
        // Plain http to a host that is not this machine; the loopback server of the install tests
        // is http as well, but local.
        source->setText(u"http://mirror.example.cn/"_s);
        QTest::mouseClick(action, Qt::LeftButton);
        EXPECT_EQ(text(dialog.get(), u"update_status"_s),
            u"更新源无效：只接受 https 地址或本机的 http 地址。"_s);
        // A refused address must not reach the settings file, so loading still gives the default.
        EXPECT_EQ(
            load_release_source(settings_file(), component), default_release_source(component));

        run_going = true;
        const QString mirror = u"https://mirror.example.cn/"_s + key + u'/';
        source->setText(mirror);
        QTest::mouseClick(action, Qt::LeftButton);
        EXPECT_EQ(text(dialog.get(), u"update_status"_s), u"请先停止下载再更新。"_s);
        // The spy was cleared before the first click of this round, so one message in total means
        // that the bad address was shown in the status line but not logged.
        ASSERT_EQ(logged.size(), 1);
        EXPECT_EQ(logged.at(0).at(0).toString(), u"请先停止下载再更新。"_s);
        EXPECT_FALSE(installer.busy());
        // A mirror the user typed is remembered for next time.
        EXPECT_EQ(load_release_source(settings_file(), component), mirror);
    }
    // Storing the FFmpeg mirror in the second round must leave the yt-dlp one in the same file as
    // it was.
    EXPECT_EQ(load_release_source(settings_file(), Component::YtDlp),
        u"https://mirror.example.cn/ytdlp/"_s);
}

TEST_F(ComponentsDialogTest, OneClickInstallsYtDlpFromTheOverriddenSource)
{
    // Every name is served: which one is fetched depends on the python3 of the machine.
    const QByteArray release = stand_in_program("2026.12.01");
    const QByteArray hash = QCryptographicHash::hash(release, QCryptographicHash::Sha256).toHex();
    LoopbackHttpServer server;
    // The handlers refer to release and hash, which are declared before the server and so outlive
    // it. Each line of the answer is a digest, two spaces and a file name, as sha256sum prints it.
    server.route("/r/SHA2-256SUMS", [&](const auto &) {
        return body(hash + "  yt-dlp\n" + hash + "  yt-dlp_linux\n" + hash + "  yt-dlp_macos\n");
    });
    for (const QByteArray name : { "yt-dlp", "yt-dlp_linux", "yt-dlp_macos" })
        server.route("/r/" + name, [&](const auto &) { return body(release); });
    qputenv(YTDLP_RELEASE_URL_ENV, server.url("/r/").toUtf8());

    const auto dialog = open({});
    auto *source = part<QLineEdit>(dialog.get(), u"ytdlp_source"_s);
    auto *action = part<QPushButton>(dialog.get(), u"ytdlp_action"_s);
    EXPECT_EQ(source->text(), server.url("/r/"));
    EXPECT_TRUE(source->isReadOnly());
    EXPECT_EQ(action->text(), u"安装"_s);

    // Connected before the click, so the signal cannot be missed.
    QSignalSpy finished(&installer, &ComponentInstaller::finished);
    QTest::mouseClick(action, Qt::LeftButton);
    // Checked before the event loop has turned for the result: the click only starts the install,
    // and the buttons swap at once.
    EXPECT_FALSE(action->isEnabled());
    EXPECT_TRUE(part<QPushButton>(dialog.get(), u"cancel_button"_s)->isEnabled());
    ASSERT_TRUE(finished.wait(60000));

    EXPECT_EQ(text(dialog.get(), u"update_status"_s), u"yt-dlp 2026.12.01 已安装。"_s);
    EXPECT_EQ(text(dialog.get(), u"ytdlp_version"_s), u"2026.12.01"_s);
    // The age comes from the new version, 2026.12.01, which is 14 days before the pinned date.
    EXPECT_EQ(text(dialog.get(), u"ytdlp_age"_s), u"2026-12-01（14 天前）"_s);
    EXPECT_EQ(text(dialog.get(), u"ytdlp_path"_s), install.file(u"yt-dlp"_s));
    EXPECT_EQ(part<QProgressBar>(dialog.get(), u"update_progress"_s)->value(), 100);
    EXPECT_EQ(action->text(), u"更新"_s);
    EXPECT_TRUE(action->isEnabled());
    EXPECT_EQ(TempDir::read(install.file(u"yt-dlp"_s)), release);
    // The overridden source is not remembered.
    EXPECT_FALSE(QFile::exists(settings_file()));
}

TEST_F(ComponentsDialogTest, OneClickInstallsFFmpegAndACancelLeavesNothing)
{
    const QByteArray zip = ffmpeg_release_zip(
        ffmpeg_stand_in(u"ffmpeg"_s, "7.1-test"), ffmpeg_stand_in(u"ffprobe"_s, "7.1-test"));
    // Atomic, since the test changes it while the server's handler may be reading it.
    std::atomic_bool slow { true };
    LoopbackHttpServer server;
    server.route("/f/checksums.sha256", [&](const auto &) {
        return body(sha256_sums(zip, u"ffmpeg-master-latest-win64-gpl.zip"_s));
    });
    server.route("/f/ffmpeg-master-latest-win64-gpl.zip", [&](const auto &) {
        LoopbackHttpServer::Response r = body(zip);
        // Decided per request: the trickle keeps the first download going until the cancel click,
        // and the same route serves the second attempt with the other value.
        r.bytes_per_second = slow ? 200 : 0;
        return r;
    });
    qputenv(FFMPEG_RELEASE_URL_ENV, server.url("/f/").toUtf8());
    const auto dialog = open(some_versions(), true);
    auto *action = part<QPushButton>(dialog.get(), u"ffmpeg_action"_s);
    auto *cancel = part<QPushButton>(dialog.get(), u"cancel_button"_s);
    QSignalSpy finished(&installer, &ComponentInstaller::finished);

    QTest::mouseClick(action, Qt::LeftButton);
    EXPECT_EQ(text(dialog.get(), u"update_status"_s), u"正在下载 FFmpeg……"_s);
    QTest::mouseClick(cancel, Qt::LeftButton);
    // A cancelled install also ends with the finished signal, so the same wait covers both
    // outcomes.
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(text(dialog.get(), u"update_status"_s), u"已取消安装 FFmpeg。"_s);
    // Neither a partial archive nor an empty folder may stay in the install directory.
    EXPECT_EQ(
        QDir(install.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(action->text(), u"安装"_s);

    slow = false;
    QTest::mouseClick(action, Qt::LeftButton);
    // wait() needs a new emission, so the one from the cancelled attempt does not satisfy it.
    ASSERT_TRUE(finished.wait(60000));
    const QString ffmpeg = QDir(install.path()).filePath(u"ffmpeg/bin/ffmpeg"_s);
    EXPECT_EQ(text(dialog.get(), u"update_status"_s), u"FFmpeg 7.1-test 已安装。"_s);
    EXPECT_EQ(text(dialog.get(), u"ffmpeg_version"_s), u"7.1-test"_s);
    // An FFmpeg build is as old as its file.
    EXPECT_TRUE(text(dialog.get(), u"ffmpeg_age"_s)
                    .startsWith(QFileInfo(ffmpeg).lastModified().date().toString(Qt::ISODate)));
    EXPECT_EQ(text(dialog.get(), u"ffmpeg_path"_s), ffmpeg);
    EXPECT_EQ(action->text(), u"更新"_s);
    // Unpacking has to leave the execute permission on the file, or the program could not be
    // started.
    EXPECT_TRUE(QFileInfo(ffmpeg).isExecutable());
}

} // namespace zorvell
