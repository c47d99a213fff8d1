#include "engine/ytdlp_engine.h"
#include "tasks/app_constants.h"
#include "tasks/platform.h"
#include "tasks/state_store.h"
#include "temp_dir.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// A made-up user: home, XDG configuration and data folders inside a temporary folder.
class TempUser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *name : NAMES)
            saved_.push_back({ name, qgetenv(name), qEnvironmentVariableIsSet(name) });
        qputenv("HOME", QFile::encodeName(home()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home() + u"/.config"_s));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home() + u"/.local/share"_s));
        QDir().mkpath(home() + u"/.config"_s);
    }
    void TearDown() override
    {
        for (const Saved &s : saved_) {
            if (s.was_set)
                qputenv(s.name, s.value);
            else
                qunsetenv(s.name);
        }
    }
    QString home() const { return dir_.file(u"home"_s); }
    void write_user_dirs(const QByteArray &line) const
    {
        dir_.write(u"home/.config/user-dirs.dirs"_s, "# written by xdg-user-dirs-update\n" + line);
    }
    static QString make_executable(const QString &path)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        return path;
    }

private:
    static constexpr const char *NAMES[] = { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME" };
    struct Saved
    {
        const char *name;
        QByteArray value;
        bool was_set;
    };
    TempDir dir_;
    std::vector<Saved> saved_;
};

using DownloadsFolder = TempUser;

TEST_F(DownloadsFolder, TheDesktopsFolderFirstThenDownloadsThenTheProgramsFolder)
{
    const struct
    {
        const char *label;
        QByteArray user_dirs; // the line of user-dirs.dirs; empty: no such file
        QStringList existing; // folders below home
        QString expected; // below home; empty: the program's folder
    } cases[] = {
        { "Chinese desktop", R"(XDG_DOWNLOAD_DIR="$HOME/下载")", { u"下载"_s, u"Downloads"_s },
            u"下载"_s },
        { "absolute path", "XDG_DOWNLOAD_DIR=\"" + QFile::encodeName(home()) + "/dl\"", { u"dl"_s },
            u"dl"_s },
        { "desktop folder missing", R"(XDG_DOWNLOAD_DIR="$HOME/下载")", { u"Downloads"_s },
            u"Downloads"_s },
        { "no user-dirs file", {}, { u"Downloads"_s }, u"Downloads"_s },
        { "turned off (set to home)", R"(XDG_DOWNLOAD_DIR="$HOME/")", { u"Downloads"_s },
            u"Downloads"_s },
        { "turned off, no Downloads", R"(XDG_DOWNLOAD_DIR="$HOME/")", {}, {} },
        { "none exists", R"(XDG_DOWNLOAD_DIR="$HOME/下载")", {}, {} },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        QDir(home()).removeRecursively();
        QDir().mkpath(home() + u"/.config"_s);
        if (!c.user_dirs.isEmpty())
            write_user_dirs(c.user_dirs + '\n');
        for (const QString &folder : c.existing)
            QDir(home()).mkpath(folder);

        const QString base = c.expected.isEmpty() ? app_dir() : home() + u'/' + c.expected;
        EXPECT_EQ(QDir::cleanPath(default_output_dir()),
            QDir::cleanPath(base + u'/' + APP_NAME + u"_Output"_s));
    }
}

using StateFolder = TempUser;

TEST_F(StateFolder, TheProgramsFolderWhileWritableElseTheUsersDataFolder)
{
    TempDir program;
    EXPECT_EQ(state_dir(program.path()), program.path());

    // Tests run as root, whom permission bits do not stop: the check is handed in.
    const QString data = state_dir(program.path(), [](const QString &) { return false; });
    EXPECT_NE(data, program.path());
    EXPECT_TRUE(data.startsWith(home() + u"/.local/share/"_s)) << data.toStdString();
    EXPECT_EQ(data, user_data_dir());
}

TEST_F(StateFolder, WritableMeansAFileCanBeCreated)
{
    TempDir program;
    EXPECT_TRUE(folder_is_writable(program.path()));
    EXPECT_EQ(
        QDir(program.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList()); // the probe is gone again
    EXPECT_FALSE(folder_is_writable(program.file(u"missing"_s)));
    const QString file = program.write(u"a_file"_s, "x");
    EXPECT_FALSE(folder_is_writable(file));
}

using HelperPrograms = TempUser;

// With the program in a system folder, a newer yt-dlp goes into the user's data folder.
TEST_F(HelperPrograms, TheUsersDataFolderAfterTheProgramsFolderBeforeThePath)
{
    TempDir program;
    TempDir path_dir;
    const QStringList search { path_dir.path() };
    const QString on_path = make_executable(path_dir.file(u"yt-dlp"_s));
    EXPECT_EQ(find_ytdlp_exe(program.path(), search), on_path);
    const QString in_data = make_executable(user_data_dir() + u"/yt-dlp"_s);
    EXPECT_EQ(QFileInfo(find_ytdlp_exe(program.path(), search)), QFileInfo(in_data));
    const QString beside = make_executable(program.file(u"yt-dlp"_s));
    EXPECT_EQ(find_ytdlp_exe(program.path(), search), beside);
}

// Threads that matched patterns end while others reuse the memory the runtime freed for them:
// the process must survive (MinGW's thread-local clean-up order once crashed it here).
TEST(WorkerThreads, ThreadsThatMatchedPatternsEndCleanly)
{
    constexpr int threads = 8;
    constexpr int rounds = 5;
    std::atomic<int> matched = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&matched, t] {
                static const QRegularExpression pattern(u"(\\d+)_(\\w+)"_s);
                for (int i = 0; i < 100; ++i) {
                    if (pattern.match(u"任务 %1_x%2"_s.arg(i).arg(t)).hasMatch())
                        ++matched;
                    // Fill freshly allocated blocks, as downloads do, so freed memory is reused.
                    std::vector<std::unique_ptr<char[]>> blocks;
                    for (int k = 0; k < 32; ++k) {
                        blocks.emplace_back(new char[16 + k]);
                        std::memset(blocks.back().get(), 0xff, 16 + k);
                    }
                }
            });
    }
    EXPECT_EQ(matched, threads * rounds * 100);
}

} // namespace

} // namespace zorvell
