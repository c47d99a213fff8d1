// The "组件" dialog: engine versions and ages, the release source and the yt-dlp update.
#include "app/components_dialog.h"
#include "http_server.h"
#include "temp_dir.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

const QDate TODAY(2026, 12, 15);

EngineVersions some_versions()
{
    EngineVersions v;
    v.ytdlp = { u"/opt/z/yt-dlp"_s, u"2026.10.01"_s, QDate(2026, 10, 1) };
    return v;
}

class ComponentsDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved_env = qgetenv(YTDLP_RELEASE_URL_ENV);
        qunsetenv(YTDLP_RELEASE_URL_ENV);
    }
    void TearDown() override
    {
        if (saved_env.isNull())
            qunsetenv(YTDLP_RELEASE_URL_ENV);
        else
            qputenv(YTDLP_RELEASE_URL_ENV, saved_env);
    }
    std::unique_ptr<ComponentsDialog> open(const EngineVersions &versions)
    {
        return std::make_unique<ComponentsDialog>(&updater, versions, program_dir.path(),
            settings.file(ENGINE_SETTINGS_FILE_NAME), install.path(), [] { return TODAY; });
    }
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

    QByteArray saved_env;
    bool run_going = false;
    ComponentInstaller updater { [this] { return run_going; } };
    TempDir program_dir, settings, install;
};

} // namespace

TEST_F(ComponentsDialogTest, ShowsVersionPathAndAgeOrWhatToDo)
{
    const auto dialog = open(some_versions());
    EXPECT_EQ(dialog->windowTitle(), u"组件"_s);
    EXPECT_EQ(text(dialog.get(), u"ytdlp_version"_s), u"2026.10.01"_s);
    EXPECT_EQ(text(dialog.get(), u"ytdlp_age"_s), u"2026-10-01（75 天前）"_s);
    EXPECT_EQ(text(dialog.get(), u"ytdlp_path"_s), u"/opt/z/yt-dlp"_s);
    EXPECT_EQ(text(dialog.get(), u"ffmpeg_version"_s), u"未找到"_s);
    EXPECT_EQ(text(dialog.get(), u"ffmpeg_age"_s), QString());
    EXPECT_EQ(text(dialog.get(), u"ffmpeg_path"_s), missing_ffmpeg_hint(program_dir.path()));
    EXPECT_EQ(
        part<QLineEdit>(dialog.get(), u"release_source"_s)->text(), DEFAULT_YTDLP_RELEASE_URL);
    EXPECT_TRUE(part<QPushButton>(dialog.get(), u"update_button"_s)->isEnabled());
    EXPECT_FALSE(part<QPushButton>(dialog.get(), u"cancel_button"_s)->isEnabled());
}

TEST_F(ComponentsDialogTest, RefusedDuringARunAndForAnUntrustedSource)
{
    const auto dialog = open(some_versions());
    QSignalSpy logged(dialog.get(), &ComponentsDialog::log_message);
    auto *source = part<QLineEdit>(dialog.get(), u"release_source"_s);

    source->setText(u"http://mirror.example.cn/yt-dlp/"_s);
    QTest::mouseClick(part<QPushButton>(dialog.get(), u"update_button"_s), Qt::LeftButton);
    EXPECT_EQ(text(dialog.get(), u"update_status"_s),
        u"更新源无效：只接受 https 地址或本机的 http 地址。"_s);
    EXPECT_EQ(
        load_release_source(settings.file(ENGINE_SETTINGS_FILE_NAME), Component::YtDlp), DEFAULT_YTDLP_RELEASE_URL);

    run_going = true;
    source->setText(u"https://mirror.example.cn/yt-dlp/"_s);
    QTest::mouseClick(part<QPushButton>(dialog.get(), u"update_button"_s), Qt::LeftButton);
    EXPECT_EQ(text(dialog.get(), u"update_status"_s), u"请先停止下载再更新。"_s);
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged.at(0).at(0).toString(), u"请先停止下载再更新。"_s);
    EXPECT_FALSE(updater.busy());
    // A mirror the user typed is remembered for next time.
    EXPECT_EQ(load_release_source(settings.file(ENGINE_SETTINGS_FILE_NAME), Component::YtDlp),
        u"https://mirror.example.cn/yt-dlp/"_s);
}

TEST_F(ComponentsDialogTest, UpdateFromTheOverriddenSourceShowsTheNewVersion)
{
    // Both names are served: which one is fetched depends on the python3 of the machine.
    const QByteArray release = "#!/bin/sh\necho 2026.12.01\n";
    const QByteArray hash = QCryptographicHash::hash(release, QCryptographicHash::Sha256).toHex();
    LoopbackHttpServer server;
    server.route("/r/SHA2-256SUMS", [&](const auto &) {
        LoopbackHttpServer::Response r;
        r.body = hash + "  yt-dlp\n" + hash + "  yt-dlp_linux\n" + hash + "  yt-dlp_macos\n";
        return r;
    });
    for (const QByteArray name : { "yt-dlp", "yt-dlp_linux", "yt-dlp_macos" }) {
        server.route("/r/" + name, [&](const auto &) {
            LoopbackHttpServer::Response r;
            r.body = release;
            return r;
        });
    }
    qputenv(YTDLP_RELEASE_URL_ENV, server.url("/r/").toUtf8());

    const auto dialog = open(some_versions());
    auto *source = part<QLineEdit>(dialog.get(), u"release_source"_s);
    EXPECT_EQ(source->text(), server.url("/r/"));
    EXPECT_TRUE(source->isReadOnly());

    QSignalSpy finished(&updater, &ComponentInstaller::finished);
    QTest::mouseClick(part<QPushButton>(dialog.get(), u"update_button"_s), Qt::LeftButton);
    EXPECT_FALSE(part<QPushButton>(dialog.get(), u"update_button"_s)->isEnabled());
    EXPECT_TRUE(part<QPushButton>(dialog.get(), u"cancel_button"_s)->isEnabled());
    ASSERT_TRUE(finished.wait(60000));

    EXPECT_EQ(text(dialog.get(), u"update_status"_s), u"yt-dlp 2026.12.01 已安装。"_s);
    EXPECT_EQ(text(dialog.get(), u"ytdlp_version"_s), u"2026.12.01"_s);
    EXPECT_EQ(text(dialog.get(), u"ytdlp_age"_s), u"2026-12-01（14 天前）"_s);
    EXPECT_EQ(text(dialog.get(), u"ytdlp_path"_s), install.file(u"yt-dlp"_s));
    EXPECT_EQ(part<QProgressBar>(dialog.get(), u"update_progress"_s)->value(), 100);
    EXPECT_TRUE(part<QPushButton>(dialog.get(), u"update_button"_s)->isEnabled());
    EXPECT_EQ(TempDir::read(install.file(u"yt-dlp"_s)), release);
    // The overridden source is not remembered.
    EXPECT_FALSE(QFile::exists(settings.file(ENGINE_SETTINGS_FILE_NAME)));
}

} // namespace zorvell
