// Replacing a file in one step: the outcome for each state of the target's folder.
#include "qstring_printer.h"
#include "tasks/atomic_file.h"
#include "temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace zorvell {

namespace {

// Three different contents, so that reading a file back tells whose bytes it holds.
const QByteArray NEW_BYTES = "new content\n";
const QByteArray OLD_BYTES = "old content\n";
const QByteArray VICTIM_BYTES = "someone else's file\n";

// One starting state and its outcome. The test writes target_before first and calls prepare
// afterwards, so prepare may rely on the target being there.
struct ReplaceCase
{
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char *name;
    // Prepares the folder around target; returns false when the row cannot run here (reason).
    std::function<bool(const TempDir &dir, const QString &target, QString &reason)> prepare;
    QByteArray target_before; // empty: no target
    bool succeeds;
    // Read only for rows that fail.
    int error_number = 0; // the system's reason a failure carries
};

// The system's words for a POSIX error number, which a failure's reason contains (Windows
// words its reasons from its own codes: there a reason is only required).
bool carries_reason(const QString &error, int error_number)
{
#ifdef Q_OS_WIN
    Q_UNUSED(error_number);
    return !error.isEmpty();
#else
    // Contained, not equal: the message may put its own words around the system's.
    return error.contains(qt_error_string(error_number));
#endif
}

bool running_as_root()
{
#ifdef Q_OS_WIN
    return false;
#else
    // The effective id, since file access is judged by it and not by the real one.
    return ::geteuid() == 0;
#endif
}

// A prepare that returns false without giving a reason fails its row; with a reason the row is
// skipped.
const ReplaceCase REPLACE_CASES[] = {
    { "TargetExists",
        [](const TempDir &, const QString &target, QString &) { return QFile::exists(target); },
        OLD_BYTES, true },
    { "TargetMissing", [](const TempDir &, const QString &, QString &) { return true; }, {}, true },
    { "LinkAtTheTemporaryName",
        [](const TempDir &dir, const QString &target, QString &) {
            const QString victim = dir.write(QStringLiteral("victim.txt"), VICTIM_BYTES);
            // On Unix this is a symbolic link to the victim. Opening the temporary name for
            // writing through it would overwrite the victim's bytes.
            return QFile::link(victim, target + QStringLiteral(".tmp"));
        },
        OLD_BYTES, true },
    { "ReadOnlyFolder",
        [](const TempDir &dir, const QString &, QString &reason) {
            if (running_as_root()) {
                reason = QStringLiteral("folder permissions do not bind the superuser");
                return false;
            }
#ifdef Q_OS_WIN
            reason = QStringLiteral("a folder's read-only attribute does not stop Windows from "
                                    "creating files in it");
            return false;
#endif
            // Without write permission the folder accepts neither a new temporary nor a rename.
            // Execute permission stays, as the test could not read the target back without it.
            return QFile::setPermissions(dir.path(),
                QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
                    | QFileDevice::ExeUser);
        },
        OLD_BYTES, false, EACCES },
    // A failure that binds the superuser too: the rename cannot put a file over a folder.
    { "FolderInPlaceOfTheTarget",
        [](const TempDir &, const QString &target, QString &) {
            // Creating the inner folder makes the target itself a folder with something in it.
            // target_before stays empty, since there are no old bytes to compare.
            return QDir().mkpath(target + QStringLiteral("/inside"));
        },
        {}, false, EISDIR },
};

class ReplaceFileAtomically : public ::testing::TestWithParam<ReplaceCase>
{
};

TEST_P(ReplaceFileAtomically, LeavesTheNewFileOrTheOldOneAndNothingElse)
{
    const ReplaceCase &c = GetParam();
    TempDir dir;
    const QString target = dir.file(QStringLiteral("list.json"));
    if (!c.target_before.isEmpty())
        dir.write(QStringLiteral("list.json"), c.target_before);
    QString skip_reason;
    // Stops on a preparation that failed without a reason, which would otherwise test the wrong
    // state.
    ASSERT_TRUE(c.prepare(dir, target, skip_reason) || !skip_reason.isEmpty());
    if (!skip_reason.isEmpty())
        GTEST_SKIP() << skip_reason.toStdString();
    // QDir::System adds links whose target is missing, which QDir::Files alone leaves out.
    const QStringList before = QDir(dir.path()).entryList(QDir::Files | QDir::System);

    // Once with a fixed temporary name (the state files' ".tmp" sibling), once with a fresh one.
    for (const QString &temp_name : { QStringLiteral("list.json.tmp"), QString() }) {
        // The second pass starts from what the first one left: in TargetMissing it replaces the
        // file that the first pass created.
        SCOPED_TRACE(temp_name.toStdString());
        QString error;
        const bool replaced = replace_file_atomically(target, NEW_BYTES, &error, temp_name);
        EXPECT_EQ(replaced, c.succeeds) << error.toStdString();
        if (c.succeeds) {
            EXPECT_EQ(TempDir::read(target), NEW_BYTES);
        } else {
            EXPECT_TRUE(carries_reason(error, c.error_number)) << error.toStdString();
            // A failed replacement must leave the old bytes whole, neither cut short nor mixed
            // with new ones.
            if (!c.target_before.isEmpty()) {
                EXPECT_EQ(TempDir::read(target), c.target_before);
            }
        }
        // No temporary stays behind, and a link at its name was removed, never followed.
        QStringList after = QDir(dir.path()).entryList(QDir::Files | QDir::System);
        after.removeAll(QStringLiteral("list.json.tmp"));
        QStringList expected = before;
        expected.removeAll(QStringLiteral("list.json.tmp"));
        // Only TargetMissing gets here with the name absent: its folder gains exactly this one
        // file.
        if (c.succeeds && !expected.contains(QStringLiteral("list.json")))
            expected << QStringLiteral("list.json");
        // entryList() returns names in order, and the name appended above may be out of place.
        expected.sort();
        EXPECT_EQ(after, expected);
        if (QFile::exists(dir.file(QStringLiteral("victim.txt")))) {
            EXPECT_EQ(TempDir::read(dir.file(QStringLiteral("victim.txt"))), VICTIM_BYTES);
        }
    }
    // Gives the folder back its write permission after ReadOnlyFolder; without it the files inside
    // could not be deleted.
    QFile::setPermissions(
        dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Names each test after its row, so a failure shows TargetMissing, for example, instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Rows, ReplaceFileAtomically, ::testing::ValuesIn(REPLACE_CASES),
    [](const ::testing::TestParamInfo<ReplaceCase> &info) { return std::string(info.param.name); });

// Runs the object twice on the same target: once dropped after finish(), once committed.
TEST(AtomicFile, TheTemporaryCanBeTriedBeforeItReplacesTheTargetAndGoesWhenDropped)
{
    TempDir dir;
    const QString target = dir.write(QStringLiteral("tool"), OLD_BYTES);
    QString temp_path;
    {
        AtomicFile file(target, QStringLiteral("tool.update-XXXXXX"));
        QString error;
        ASSERT_TRUE(file.open(&error)) << error.toStdString();
        // Read after open(), when the X placeholders have been replaced by the actual name.
        temp_path = file.temp_path();
        EXPECT_TRUE(QFileInfo(temp_path).fileName().startsWith(QStringLiteral("tool.update-")));
        EXPECT_NE(QFileInfo(temp_path).fileName(), QStringLiteral("tool.update-XXXXXX"));
        file.device().write(NEW_BYTES);
        ASSERT_TRUE(file.finish(&error)) << error.toStdString();
        // After finish() the new bytes can be read by path while the target still has the old
        // ones; this is the moment for trying the new file out.
        EXPECT_EQ(TempDir::read(temp_path), NEW_BYTES);
        EXPECT_EQ(TempDir::read(target), OLD_BYTES);
        // Dropped without commit().
    }
    EXPECT_FALSE(QFileInfo::exists(temp_path));
    EXPECT_EQ(TempDir::read(target), OLD_BYTES);

    AtomicFile file(target, QStringLiteral("tool.update-XXXXXX"));
    QString error;
    ASSERT_TRUE(file.open(&error)) << error.toStdString();
    file.device().write(NEW_BYTES);
    // commit() is enough by itself here, without a finish() before it.
    ASSERT_TRUE(file.commit(&error)) << error.toStdString();
    EXPECT_EQ(TempDir::read(target), NEW_BYTES);
    // The new content sits under the target's name and no temporary is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("tool") });
}

TEST(AtomicFile, RenameWithoutReplacingKeepsATakenName)
{
    TempDir dir;
    const QString from = dir.write(QStringLiteral("a"), OLD_BYTES);
    const QString taken = dir.write(QStringLiteral("b"), NEW_BYTES);
    QString error;
    // A taken name is a result of its own and not a general failure, so a caller can go on to
    // another name. Both files keep their bytes.
    EXPECT_EQ(rename_without_replacing(from, taken, &error), RenameResult::NameTaken);
    EXPECT_TRUE(carries_reason(error, EEXIST)) << error.toStdString();
    EXPECT_EQ(TempDir::read(from), OLD_BYTES);
    EXPECT_EQ(TempDir::read(taken), NEW_BYTES);

    const QString free_name = dir.file(QStringLiteral("c"));
    EXPECT_EQ(rename_without_replacing(from, free_name, &error), RenameResult::Renamed)
        << error.toStdString();
    // With a free name the file moves: the old name is gone and the bytes are under the new one.
    EXPECT_FALSE(QFileInfo::exists(from));
    EXPECT_EQ(TempDir::read(free_name), OLD_BYTES);
}

} // namespace

} // namespace zorvell
