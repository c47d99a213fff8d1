#pragma once

#include "tasks/background_job.h"
#include "tasks/state_store.h"
#include "tasks/task_book.h"
#include "tasks/task_list_reader.h"
#include "tasks/task_list_writer.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

namespace zorvell {

// The task list file as read at start-up, ready for the GUI thread to take in one step.
struct ReadTaskList
{
    KeptAside kept_aside; // where a file that could not be read went (its name empty: none)
    bool unreadable = false;
    QString damaged_entries; // damaged_entries_line(), empty when none
    TaskBook::RestoredList restored;
    std::vector<PersistedTask> persisted; // the restored tasks as the file's writer keeps them
};

// Reads the task list file on a thread of its own, so that the window shows at once however
// long the list is: the file is parsed, a damaged one kept aside, the unfinished tasks made
// ready and their persisted form built, all off the GUI thread, which then takes the result.
// Until then the list is unknown, so whatever would change it waits (after_read). The thread
// is joined before this object goes. GUI thread only.
class TaskListRestore : public QObject
{
    Q_OBJECT
public:
    using Take = std::function<void(ReadTaskList)>;

    // take receives the result on the GUI thread; generation: the book's incarnation.
    TaskListRestore(QString path, quint64 generation, Take take, QObject *parent = nullptr);

    void start();
    bool reading() const { return reading_; }
    // Runs action now when the list has been taken, otherwise right after that, in the order
    // asked.
    void after_read(std::function<void()> action);
    // Waits for the read and hands its result over now (for a caller that cannot wait).
    void take_now();
    // The same without the actions still waiting: the window is closing, and its last save
    // must hold the list as read.
    void finish_now();

private:
    void take(ReadTaskList read);

    const QString path_;
    const quint64 generation_;
    Take take_;
    bool reading_ = false;
    std::vector<std::function<void()>> waiting_;
    BackgroundJob<ReadTaskList> job_;
};

} // namespace zorvell
