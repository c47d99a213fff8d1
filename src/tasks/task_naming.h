#pragma once

#include <QString>

namespace zorvell {

// A file name and a sub-folder of the output folder chosen for a task, as a row of an imported
// sheet gives them; either may be empty (the title names the file, the output folder holds it).
struct TaskNaming
{
    QString name;
    QString folder;
    bool empty() const { return name.isEmpty() && folder.isEmpty(); }
    bool operator==(const TaskNaming &) const = default;
};

} // namespace zorvell
