#pragma once

#include "tasks/download_task.h"

#include <QByteArrayView>
#include <QString>

#include <vector>

namespace zorvell {

// The records of the task list file, read the way the restore needs them: for every element
// of the file's "tasks" list that is an object and can be rebuilt, the DownloadTask that
// from_dict() gives, in file order. The result equals
//     for (element : TaskStateManager(path).load()["tasks"])
//         if (element.is_object() && (task = DownloadTask::from_dict(element)))
//         result.push_back(task);
// (but for ids above MAX_TASK_ID and over-long fields, see read_task_list below),
// including every failure (a missing, broken or oversized file, a byte-order mark, a top level
// that is no object: no records), but without building the whole file as Json first, which for
// 100,000 tasks costs seconds and several hundred megabytes. Elements with unusual values
// (fractions, huge numbers, nested lists or maps, repeated keys) go through from_dict itself.
std::vector<TaskPtr> read_task_list_records(const QString &path);

// The same for the file's text.
std::vector<TaskPtr> parse_task_list_records(QByteArrayView text);

// No text field of a restored task is longer, so no entry can stall the start.
inline constexpr qsizetype MAX_TASK_FIELD_CODE_POINTS = 65536;

// The records as above, bounded: a map whose id is no whole number or is above MAX_TASK_ID is
// dropped and counted as damaged, and every text field longer than
// MAX_TASK_FIELD_CODE_POINTS is cut and counted.
struct TaskListRead
{
    // The file is there but cannot be read, or is no JSON object: no records. (A file that is
    // an object is readable, whatever its elements hold.)
    bool unreadable = false;
    std::vector<TaskPtr> records;
    qint64 damaged = 0;
    qint64 cut_fields = 0;
};
TaskListRead read_task_list(const QString &path);
TaskListRead parse_task_list(QByteArrayView text);
// The log line about damaged entries and cut fields; empty when there were none.
QString damaged_entries_line(const TaskListRead &read);

} // namespace zorvell
