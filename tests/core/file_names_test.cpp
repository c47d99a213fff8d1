/*
 * Checks how titles, folder texts and finished downloads get their names on disk. The pure text
 * functions are tested with tables, and those that touch the disk work in temporary folders. A
 * title is cleaned and cut to 180 code points, then the first free name is taken by adding _1, _2
 * and so on. A name counts as taken if a file, a folder or a .part file has it, or if
 * make_unique_path has reserved it. Reservations outlive the call that made them, so the tests
 * hand them back with release_reserved_path.
 */
#include "engine/file_names.h"
#include "tasks/text_util.h"
#include "temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

struct TextCase
{
    const char *label;
    QString input;
    QString expected;
};

QString repeated(const QString &piece, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Opening with WriteOnly creates the file, or empties one already there. A failed ASSERT returns
// from this helper only; the calling test is marked as failed but goes on.
void touch(const QString &path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
}

} // namespace

// A group goes only if it is at the end and holds nothing but digits, four in these cases, as
// three stay. The search repeats: "x (4320) [2160]" loses [2160], then (4320), and leaves "x". The
// opening and closing brackets need not be of the same kind, and the result may be empty.
TEST(StripTrailingBracketedNumber, Table)
{
    const QString fw4320 = u"\uFF14\uFF13\uFF12\uFF10"_s; // full-width 4320
    const QString arabic_indic = u"\u0661\u0660\u0668\u0660"_s; // Arabic-Indic 1080
    // Each of these digits takes two UTF-16 units, so a check of single QChars would not recognise
    // them as digits.
    const QString math_digits = u"\U0001D7CF\U0001D7CE\U0001D7D6\U0001D7CE"_s; // 𝟏𝟎𝟖𝟎
    const TextCase cases[] = {
        { "spaces around", u"Title  [4320]  "_s, u"Title"_s },
        { "three digits stay", u"Title [123]"_s, u"Title [123]"_s },
        { "not at the end", u"Title [1080] x"_s, u"Title [1080] x"_s },
        { "round brackets", u"Video (1080)"_s, u"Video"_s },
        { "lenticular with full-width digits", u"Title\u3010"_s + fw4320 + u"\u3011"_s,
            u"Title"_s },
        { "two groups", u"x (4320) [2160]"_s, u"x"_s },
        { "mismatched brackets alone", u"(4320\u3011"_s, QString() },
        { "full-width parentheses", u"Title (2160)\uFF081080\uFF09"_s, u"Title"_s },
        { "other script digits", u"Clip ["_s + arabic_indic + u"]"_s, u"Clip"_s },
        { "digits beyond the BMP", u"Clip ["_s + math_digits + u"]"_s, u"Clip"_s },
        { "ideographic space", u"\u3000Title\u3000[4320]\u3000"_s, u"Title"_s },
        { "no opening bracket", u"Title 4320]"_s, u"Title 4320]"_s },
        { "letters inside", u"Title [43a20]"_s, u"Title [43a20]"_s },
        { "null", QString(), QString() },
        { "only white space", u" \t\n"_s, QString() },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(strip_trailing_bracketed_number(c.input), c.expected);
    }
}

// Each forbidden character becomes one underscore and each line break character one space, so
// "\r\n" leaves two spaces. A bracketed number is kept if nothing else would remain, and a title
// that ends up empty becomes "video".
TEST(SanitizeFilename, Table)
{
    // The ends are trimmed before the cut: 179 "a" and the space make exactly 180 characters, so
    // the space stays as the last one. cleanup_downloaded_path needs its second pass for such
    // names.
    QString long_with_space = repeated(u"a"_s, 179) + u" tail"_s;
    const TextCase cases[] = {
        { "forbidden characters", u"a/b:c?"_s, u"a_b_c_"_s },
        { "only forbidden", u"?*"_s, u"__"_s },
        { "all nine", u"<>:\"/\\|?*"_s, u"_________"_s },
        { "bracketed number alone stays", u"[4320]"_s, u"[4320]"_s },
        { "bracketed number alone with spaces", u"  [2160]  "_s, u"[2160]"_s },
        { "bracketed number dropped", u"Video [4320]"_s, u"Video"_s },
        { "dots only", u"..."_s, u"video"_s },
        { "white space only", u" \t\u3000 "_s, u"video"_s },
        { "null", QString(), u"video"_s },
        { "new lines", u"line1\r\nline2"_s, u"line1  line2"_s },
        { "dots and spaces at the ends", u" .name. "_s, u"name"_s },
        { "trailing dot", u"A.B."_s, u"A.B"_s },
        { "tab inside stays", u"a\tb"_s, u"a\tb"_s },
        { "percent stays", u"100% real"_s, u"100% real"_s },
        { "cut ends in a space", long_with_space, repeated(u"a"_s, 179) + u" "_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sanitize_filename(c.input), c.expected);
    }
}

#ifdef Q_OS_WIN
// Windows takes these names for devices, in upper or lower case and even with an extension, so
// they can't serve as ordinary file names. The test for them has to follow the trimming, or "LPT9
// " would get through. Only the text before the dot counts, and it must match as a whole: CONSOLE
// and COM10 stay.
TEST(SanitizeFilename, DeviceNamesGetAPrefixOnWindows)
{
    const TextCase cases[] = {
        { "console", u"CON"_s, u"_CON"_s },
        { "any case", u"nul"_s, u"_nul"_s },
        { "with a dot", u"Com1.part"_s, u"_Com1.part"_s },
        { "after the trailing space goes", u"LPT9 "_s, u"_LPT9"_s },
        { "longer name", u"CONSOLE"_s, u"CONSOLE"_s },
        { "two digits", u"COM10"_s, u"COM10"_s },
        { "inside a name", u"AUX cable"_s, u"AUX cable"_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sanitize_filename(c.input), c.expected);
    }
}
#endif

TEST(SanitizeFilename, CountsCodePoints)
{
    // 300 Chinese characters: 180 of them, exactly at the limit.
    const QString chinese = repeated(u"视"_s, 300);
    EXPECT_EQ(sanitize_filename(chinese), repeated(u"视"_s, 180));

    // Emoji are one character each, never cut in half.
    const QString emoji = repeated(u"\U0001F600"_s, 300);
    const QString stem = sanitize_filename(emoji);
    EXPECT_EQ(code_point_count(stem), 180);
    // QString::size() counts UTF-16 units, and each emoji takes two: 180 × 2 = 360.
    EXPECT_EQ(stem.size(), 360);
    EXPECT_EQ(stem, repeated(u"\U0001F600"_s, 180));

    // A hostile title: every forbidden character, new lines, then a very long tail.
    const QString title = u"a/b\\c:d*e?f\"g<h>i|j%k\nl"_s + repeated(u"题"_s, 300);
    // The cleaned start, up to and including the "l", is 23 characters long, so 157 of the 300
    // that follow fit within the limit of 180.
    const QString clean = sanitize_filename(title);
    EXPECT_EQ(code_point_count(clean), 180);
    EXPECT_TRUE(clean.startsWith(u"a_b_c_d_e_f_g_h_i_j%k l"_s)) << clean.toStdString();
}

// A sheet's folder text never leads out of the output folder.
TEST(SafeSubfolder, Table)
{
    // The text is split at both kinds of slash, and empty, "." and ".." parts are dropped, so a
    // leading slash or "../" has no effect. The colon of a drive letter becomes an underscore,
    // which makes "C:\Windows" the relative folder C_/Windows. Unlike a file name, a part keeps
    // its bracketed number, and a text with no usable part gives an empty string instead of
    // "video".
    const TextCase cases[] = {
        { "plain", u"动画"_s, u"动画"_s },
        { "nested", u"动画/日本"_s, u"动画/日本"_s },
        { "backslashes and spaces", u" a \\ b /c "_s, u"a/b/c"_s },
        { "empty parts", u"a//b/"_s, u"a/b"_s },
        { "parent parts dropped", u"../../x/../y"_s, u"x/y"_s },
        { "only dots", u"./.../.."_s, u""_s },
        { "absolute unix path", u"/etc/cron.d"_s, u"etc/cron.d"_s },
        { "drive letter", u"C:\\Windows"_s, u"C_/Windows"_s },
        { "forbidden characters", u"a*b?/c<d>"_s, u"a_b_/c_d_"_s },
        { "trailing dots go", u"name.../x."_s, u"name/x"_s },
        { "line breaks", u"a\nb"_s, u"a b"_s },
        { "blank", u"   "_s, u""_s },
        { "bracketed years stay", u"2024 [2024]"_s, u"2024 [2024]"_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(safe_subfolder(c.input), c.expected);
    }
    // Each part is cut like a stem.
    EXPECT_EQ(safe_subfolder(repeated(u"a"_s, 300) + u"/b"_s), repeated(u"a"_s, 180) + u"/b"_s);
}

class CleanupDownloadedPath : public ::testing::Test
{
protected:
    TempDir dir;
};

TEST_F(CleanupDownloadedPath, RenamesToCleanStemWithFreeSuffix)
{
    const QString original = dir.write(u"Video [4320].mp4"_s, "data");
    EXPECT_EQ(cleanup_downloaded_path(original), dir.file(u"Video.mp4"_s));
    EXPECT_FALSE(QFileInfo::exists(original));
    EXPECT_EQ(TempDir::read(dir.file(u"Video.mp4"_s)), "data");

    // With the clean name taken, the file becomes Video_1, then Video_2.
    dir.write(u"Video [2160].mp4"_s, "second");
    EXPECT_EQ(cleanup_downloaded_path(dir.file(u"Video [2160].mp4"_s)), dir.file(u"Video_1.mp4"_s));
    dir.write(u"Video [1080].mp4"_s, "third");
    // The white space around the path has to be trimmed before the file is looked up, or the file
    // would seem to be missing.
    EXPECT_EQ(cleanup_downloaded_path(u"  "_s + dir.file(u"Video [1080].mp4"_s) + u"\n"_s),
        dir.file(u"Video_2.mp4"_s));
    EXPECT_EQ(TempDir::read(dir.file(u"Video.mp4"_s)), "data");
    EXPECT_EQ(TempDir::read(dir.file(u"Video_1.mp4"_s)), "second");
    EXPECT_EQ(TempDir::read(dir.file(u"Video_2.mp4"_s)), "third");
}

// Only an existing file is renamed. A folder keeps its bracketed number, and a path with nothing
// behind it still comes back trimmed. Blank input gives an empty string.
TEST_F(CleanupDownloadedPath, LeavesOtherPathsAlone)
{
    const QString clean = dir.write(u"Clean name.mp4"_s, "x");
    const QString folder = dir.file(u"Folder [4320]"_s);
    QDir().mkpath(folder);
    const TextCase cases[] = {
        { "empty", QString(), QString() },
        { "blank", u"  "_s, QString() },
        { "missing file", u" "_s + dir.file(u"Gone [4320].mp4"_s) + u" "_s,
            dir.file(u"Gone [4320].mp4"_s) },
        { "folder", folder, folder },
        { "already clean", clean, clean },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cleanup_downloaded_path(c.input), c.expected);
    }
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_TRUE(QFileInfo::exists(clean));
}

TEST_F(CleanupDownloadedPath, LongStemCutOntoTakenName)
{
    const QString cut = repeated(u"x"_s, 180);
    dir.write(cut + u".mp4"_s, "taken");
    // The first pass cuts 200 "x" to 180, finds that name taken and adds _1. The suffix is added
    // after the cut, which is how a stem of 182 characters arises.
    const QString original = dir.write(repeated(u"x"_s, 200) + u".mp4"_s, "new");
    // The second pass sees the 182-character stem "x..._1", whose cut is the taken name
    // again, and its search ends at the file itself.
    const QString result = cleanup_downloaded_path(original);
    // If the second pass counted the file as an obstacle to itself, it would move on to _2.
    EXPECT_EQ(result, dir.file(cut + u"_1.mp4"_s));
    EXPECT_EQ(TempDir::read(result), "new");
    EXPECT_EQ(TempDir::read(dir.file(cut + u".mp4"_s)), "taken");
}

TEST_F(CleanupDownloadedPath, TrailingSpaceLeftByTheCutIsCleanedInASecondPass)
{
    // The bracketed number is not at the end, so it is not stripped as such; the cut at 180
    // characters removes it together with the tail.
    const QString stem = repeated(u"y"_s, 179) + u" [4320] tail"_s + repeated(u"z"_s, 10);
    const QString original = dir.write(stem + u".mkv"_s, "v");
    // First pass: 179 "y" and the space; second pass strips the space.
    EXPECT_EQ(cleanup_downloaded_path(original), dir.file(repeated(u"y"_s, 179) + u".mkv"_s));
}

TEST_F(CleanupDownloadedPath, RelativePathStaysRelative)
{
    const QString old_cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    dir.write(u"Clip (1080).webm"_s, "v");
    const QString result = cleanup_downloaded_path(u"Clip (1080).webm"_s);
    // The working folder belongs to the whole process, so it is put back before the checks. The
    // file is then looked up by its absolute path.
    QDir::setCurrent(old_cwd);
    EXPECT_EQ(result, u"Clip.webm"_s);
    EXPECT_TRUE(QFileInfo::exists(dir.file(u"Clip.webm"_s)));
}

TEST_F(CleanupDownloadedPath, SkipsNamesReservedByADirectDownload)
{
    // make_unique_path notes the name but creates no file, so the reservation alone has to keep
    // the cleanup away from Show.mp4.
    const QString reserved = make_unique_path(dir.path(), u"Show"_s, u".mp4"_s);
    ASSERT_EQ(reserved, dir.file(u"Show.mp4"_s));
    dir.write(u"Show [4320].mp4"_s, "engine");
    EXPECT_EQ(cleanup_downloaded_path(dir.file(u"Show [4320].mp4"_s)), dir.file(u"Show_1.mp4"_s));
    // This fixture keeps no list of reservations, so the test gives its own back.
    release_reserved_path(reserved);
}

// Collects each name handed out by make(), so that TearDown can release them and no reservation
// reaches a later test. Names that a test has released itself stay in the list and are released a
// second time.
class MakeUniquePath : public ::testing::Test
{
protected:
    TempDir dir;
    QStringList taken;
    void TearDown() override
    {
        for (const QString &p : taken)
            release_reserved_path(p);
    }
    QString make(const QString &folder, const QString &stem, const QString &ext,
        const QString &existing = {})
    {
        // If this throws, nothing is added to the list, so a failed call leaves TearDown nothing
        // to release.
        const QString p = make_unique_path(folder, stem, ext, existing);
        taken << p;
        return p;
    }
};

TEST_F(MakeUniquePath, FirstFreeSuffix)
{
    EXPECT_EQ(make(dir.path(), u"a:b"_s, u".mp4"_s), dir.file(u"a_b.mp4"_s));
    // Without the release, the reservation would also force the suffix, and the next check would
    // not show that the file on disk does.
    release_reserved_path(dir.file(u"a_b.mp4"_s));
    touch(dir.file(u"a_b.mp4"_s));
    EXPECT_EQ(make(dir.path(), u"a:b"_s, u".mp4"_s), dir.file(u"a_b_1.mp4"_s));
    release_reserved_path(dir.file(u"a_b_1.mp4"_s));
    QDir().mkpath(dir.file(u"a_b_1.mp4"_s)); // a folder takes the name too
    EXPECT_EQ(make(dir.path(), u"a:b"_s, u".mp4"_s), dir.file(u"a_b_2.mp4"_s));
}

TEST_F(MakeUniquePath, PartFileTakesTheName)
{
    // Someone's unfinished download: never continued or finished by another task.
    touch(dir.file(u"clip.mp4.part"_s));
    EXPECT_EQ(make(dir.path(), u"clip"_s, u".mp4"_s), dir.file(u"clip_1.mp4"_s));
}

TEST_F(MakeUniquePath, MoveToFreeNameNeverReplaces)
{
    // Reserved but not written. The last check of this test confirms that the move avoided a name
    // with nothing on disk.
    const QString held = make(dir.path(), u"held"_s, u".mp4"_s);
    dir.write(u"film.mp4"_s, "first");
    dir.write(u"film_1.mp4.part"_s, "someone's part");
    struct Case
    {
        const char *name;
        QString stem;
        QString expected;
    };
    const Case cases[] = {
        { "file on disk and a part of the next name", u"film"_s, u"film_2.mp4"_s },
        { "a name another task holds", u"held"_s, u"held_1.mp4"_s },
        { "a free name", u"fresh"_s, u"fresh.mp4"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The source lies in a subfolder, so it doesn't occupy the name it is to be moved to. Its
        // bytes are the case's name, which shows that this very file arrived.
        const QString source = dir.write(u"work/"_s + c.stem + u".mp4"_s, c.name);
        EXPECT_EQ(move_to_free_name(source, dir.path(), c.stem, u".mp4"_s), dir.file(c.expected));
        EXPECT_EQ(TempDir::read(dir.file(c.expected)), QByteArray(c.name));
        EXPECT_FALSE(QFileInfo::exists(source));
    }
    EXPECT_EQ(TempDir::read(dir.file(u"film.mp4"_s)), "first");
    EXPECT_EQ(TempDir::read(dir.file(u"film_1.mp4.part"_s)), "someone's part");
    EXPECT_FALSE(QFileInfo::exists(held));
}

TEST_F(MakeUniquePath, ReservedNameIsNotHandedOutTwice)
{
    const QString first = make(dir.path(), u"same"_s, u".mp4"_s);
    const QString second = make(dir.path(), u"same"_s, u".mp4"_s);
    EXPECT_EQ(first, dir.file(u"same.mp4"_s));
    EXPECT_EQ(second, dir.file(u"same_1.mp4"_s));
    release_reserved_path(first);
    // The search starts at the plain name each time, so the released name comes back although _1
    // is still held.
    EXPECT_EQ(make(dir.path(), u"same"_s, u".mp4"_s), first);
}

TEST_F(MakeUniquePath, ExistingFilenameWinsAndFolderIsCreated)
{
    const QString folder = dir.file(u"new/deeper"_s);
    // A name given as existing comes back without a suffix, though no such file needs to be there.
    // The folder is created all the same, even if the result lies elsewhere.
    EXPECT_EQ(make(folder, u"x"_s, u".mp4"_s, u"/some/where/old.mp4"_s), u"/some/where/old.mp4"_s);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(make(folder, u"x"_s, u".mp4"_s, u"~/Videos/old.mp4"_s),
        QDir::homePath() + u"/Videos/old.mp4"_s);
    // A tilde stands for the home folder only at the start of the path; here it is part of a
    // folder name.
    EXPECT_EQ(make(folder, u"x"_s, u".mp4"_s, u"a~/b.mp4"_s), u"a~/b.mp4"_s);
}

TEST_F(MakeUniquePath, FolderThatCannotBeCreatedThrows)
{
    // No folder can be created below a plain file, which makes the failure certain on any
    // platform. The message must name the path, and the last check covers a plain file given as
    // the folder itself.
    const QString blocker = dir.write(u"plain-file"_s, "x");
    try {
        make(blocker + u"/sub"_s, u"x"_s, u".mp4"_s);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        const QString text = QString::fromUtf8(e.what());
        EXPECT_TRUE(text.contains(blocker)) << e.what();
    }
    EXPECT_THROW(make(blocker, u"x"_s, u".mp4"_s), std::runtime_error);
}

TEST_F(MakeUniquePath, LongTitleStillMakesACreatableFile)
{
    // Cut to 180 characters, this title still takes 23 + 157 × 3 = 494 bytes in UTF-8. Linux file
    // systems commonly allow 255 bytes per name, so there make_unique_path has to cut further than
    // sanitize_filename does.
    const QString title = u"a/b\\c:d*e?f\"g<h>i|j%k\nl"_s + repeated(u"视"_s, 300);
    const QString first = make(dir.path(), title, u".mp4"_s);
    // The name with .part added is the longest one a download uses, so this one has to fit as
    // well.
    QFile f(first + u".part"_s);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << f.errorString().toStdString();
    f.close();
    touch(first);
    const QString second = make(dir.path(), title, u".mp4"_s);
    // The suffix must survive the shortening; if it were cut off with the tail, the search would
    // keep meeting the same taken name.
    EXPECT_NE(second, first);
    EXPECT_TRUE(QFileInfo(second).fileName().startsWith(u"a_b_c_d_e_f_g_h_i_j%k l视"_s));
    touch(second + u".part"_s);
}

TEST_F(MakeUniquePath, ConcurrentWorkersGetDistinctNames)
{
    constexpr int threads = 8;
    constexpr int rounds = 25;
    QStringList results[threads];
    // Holds all threads until the last one is ready, so that their calls really overlap.
    std::barrier start(threads);
    std::vector<std::thread> pool;
    // Each thread appends to its own list, which needs no lock. The workers call make_unique_path
    // directly because make() would have them all change the shared taken list; that is filled
    // after the joins.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < rounds; ++i)
                results[t] << make_unique_path(dir.path(), u"同名视频"_s, u".mp4"_s);
        });
    for (auto &th : pool)
        th.join();
    QSet<QString> all;
    for (const auto &list : results) {
        for (const QString &p : list) {
            taken << p;
            all.insert(p);
        }
    }
    // 8 × 25 = 200 names: the plain one and the suffixes 1 to 199. No file is created, so only the
    // reservations keep them apart, and checking and reserving a name must be one step for other
    // threads.
    EXPECT_EQ(all.size(), threads * rounds);
    EXPECT_TRUE(all.contains(dir.file(u"同名视频.mp4"_s)));
    EXPECT_TRUE(all.contains(dir.file(u"同名视频_199.mp4"_s)));
}

} // namespace zorvell
