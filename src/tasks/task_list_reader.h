#pragma once

#include "tasks/download_task.h"

#include <QByteArrayView>
#include <QString>

#include <vector>

// The records of the task list file, read the way the restore needs them: for every element
// of the file's "tasks" list that is an object and can be rebuilt, the DownloadTask that
// from_dict() gives, in file order. The result equals
//     for (element : TaskStateManager(path).load()["tasks"])
//         if (element.is_object() && (task = DownloadTask::from_dict(element)))
//         result.push_back(task);
// including every failure (a missing, broken or oversized file, a byte-order mark, a top level
// that is no object: no records), but without building the whole file as Json first, which for
// 100,000 tasks costs seconds and several hundred megabytes. Elements with unusual values
// (fractions, huge numbers, nested lists or maps, repeated keys) go through from_dict itself.
std::vector<TaskPtr> read_task_list_records(const QString &path);

// The same for the file's text.
std::vector<TaskPtr> parse_task_list_records(QByteArrayView text);
