// The window under the "windows" platform plugin: what a user sees first on Windows, the state
// files in the platform's line endings, an XLSX import and a direct download over libcurl.
#include "window_fixture.h"

#include "fake_media_engine.h"
#include "http_server.h"
#include "state_files.h"
#include "xlsx_fixture.h"

#include "tasks/app_constants.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

using namespace zorvell;
using namespace Qt::StringLiterals;

namespace {

class WindowsSmoke : public WindowTest
{
protected:
    TaskPtr only_task() const
    {
        const auto &tasks = app->book().tasks();
        return tasks.size() == 1 ? tasks.begin()->second : nullptr;
    }
};

// Every line of a CR LF text ends in CR LF, and there is at least one.
bool crlf_only(const QByteArray &text)
{
    return text.contains("\r\n") && text.count('\n') == text.count("\r\n");
}

TEST_F(WindowsSmoke, WindowOpensAndATypedLinkBecomesARowSavedWithCrLf)
{
    open_window();
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    EXPECT_EQ(app->windowTitle(), APP_NAME + u" v"_s + APP_VERSION);

    QTest::keyClicks(url_entry(*app), u"https://www.youtube.com/watch?v=abcdefghijk"_s);
    QTest::mouseClick(add_btn(*app), Qt::LeftButton);
    EXPECT_EQ(task_model(*app)->rowCount(), 1);

    app->close(); // the close sequence writes both state files
    for (const QString &name : { u"zorvell_state.json"_s, u"zorvell_tasks.json"_s }) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray text = TempDir::read(QDir(state_dir()).filePath(name));
        EXPECT_TRUE(crlf_only(text)) << text.left(200).toStdString();
    }
    EXPECT_TRUE(
        TempDir::read(QDir(state_dir()).filePath(u"zorvell_tasks.json"_s)).contains("abcdefghijk"));
}

TEST_F(WindowsSmoke, XlsxImportAddsItsLinks)
{
    const QString book = dir.file(u"links.xlsx"_s);
    ASSERT_TRUE(write_xlsx(book,
        { { { u"标题"_s, u"链接"_s }, { u"一"_s, u"https://media.example/v/1"_s },
            { u"二"_s, u"https://media.example/v/2"_s } } }));
    open_window();
    app->_import_paths_async({ book });
    EXPECT_TRUE(wait_until([&] { return app->importer().idle() && app->book().size() == 2; }))
        << app->book().size();
}

// The media engine rejects the Baidu landing page; the page is read and its .mp4 fetched with
// libcurl from a loopback server.
TEST_F(WindowsSmoke, BaiduFallbackDownloadsTheRightBytes)
{
    QByteArray media(300 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < media.size(); ++i)
        media[i] = char(i * 31 % 251);
    LoopbackHttpServer server;
    server.route("/clip.mp4", [&media](const LoopbackHttpServer::Request &) {
        LoopbackHttpServer::Response r;
        r.body = media;
        r.add_header("Content-Type", "video/mp4");
        return r;
    });
    server.route("/landing", [&server](const LoopbackHttpServer::Request &) {
        LoopbackHttpServer::Response r;
        const QByteArray address = server.url("/clip.mp4").toUtf8().replace("/", "\\/");
        r.body = "<html><head><title>Landing clip - 百度视频</title></head><body><script>"
                 "window.__data={\"video\":{\"src\":\""
            + address + "\"}};</script></body></html>";
        r.add_header("Content-Type", "text/html; charset=utf-8");
        return r;
    });
    const QString link
        = server.url("/landing?from=mbd.baidu.com/newspage/data/videolanding&nid=sv_5");

    auto script = std::make_shared<FakeMediaScript>();
    FakeMediaScript::Item rejected;
    rejected.probe = MediaInfo {};
    rejected.failure = u"ERROR: Unsupported URL: "_s + link;
    script->set(link, rejected);
    open_window(FakeMediaScript::factory(script));
    // Windows reads no HOME: without this the file would land in the user's own Downloads.
    output_entry(*app)->setText(dir.file(u"out"_s));
    ASSERT_TRUE(app->_add_task(link));
    app->on_start();

    ASSERT_TRUE(
        wait_until([&] { return only_task() && only_task()->status == TaskStatus::Done; }, 30000))
        << app->log_text().toStdString();
    const QString file = only_task()->filename();
    EXPECT_EQ(QFileInfo(file).absoluteFilePath(), dir.file(u"out/Landing clip.mp4"_s));
    EXPECT_EQ(TempDir::read(file), media);
}

} // namespace
