#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace zorvell {

// The hidden folder a task's engine downloads into, inside the output folder. Its name comes
// from the link and the duplicate index, so a stopped task finds its partial files again on
// the next run; the engine's own names there can never meet another task's files. The folder
// is reserved while the object lives: the same link and index held by another running task (a
// removed task still running, say) gets a folder of its own.
class WorkFolder
{
public:
    // Throws TaskError when the folder cannot be made.
    WorkFolder(const QString &output_dir, const QString &url, qint64 duplicate_index);
    ~WorkFolder();
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;

    const QString &path() const { return path_; }
    // The file lies directly in this folder.
    bool contains(const QString &file) const;
    // Finished files the engine left here, oldest first; files still being written are not.
    QStringList finished_files() const;
    // Everything in the folder is this task's own.
    void remove() const;

private:
    QString path_;
};

// Moves a finished file into the output folder under its cleaned name (the first free one)
// and returns where it went; a chosen stem replaces the file's own. Throws when it cannot, or
// when the file is not the size the engine reported.
QString move_into_output(const QString &file, const QString &output_dir,
    std::optional<qint64> reported_size, const QString &chosen_stem = {});

} // namespace zorvell
