// The task list file. The restore's own reader gives exactly what the whole-file Json reading
// and from_dict give (but for ids above MAX_TASK_ID, which it drops on purpose); the bounded
// reading keeps every field within its limit.
#include "fuzz_support.h"
#include "tasks/state_store.h"
#include "tasks/task_list_reader.h"
#include "tasks/text_util.h"

using namespace zorvell;
using namespace zorvell::fuzz;

namespace {

std::string describe(const std::vector<TaskPtr> &records)
{
    std::string text;
    for (const TaskPtr &task : records)
        text += task->to_dict().dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    return text;
}

std::vector<TaskPtr> reference_records(const QString &path)
{
    std::vector<TaskPtr> records;
    const Json file = TaskStateManager(path).load();
    for (const Json &element : file["tasks"]) {
        if (!element.is_object())
            continue;
        if (TaskPtr task = DownloadTask::from_dict(element); task && task->task_id <= MAX_TASK_ID)
            records.push_back(task);
    }
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView text = bytes_of(data, size);
    const QString path = scratch_file(QStringLiteral("zorvell_tasks.json"), text);
    const std::string expected = describe(reference_records(path));
    FUZZ_CHECK(describe(parse_task_list_records(text)) == expected);
    FUZZ_CHECK(describe(read_task_list_records(path)) == expected);

    const TaskListRead bounded = parse_task_list(text);
    FUZZ_CHECK(bounded.damaged >= 0 && bounded.cut_fields >= 0);
    for (const TaskPtr &task : bounded.records) {
        FUZZ_CHECK(task->task_id <= MAX_TASK_ID);
        const Json dict = task->to_dict();
        for (const auto &[key, value] : dict.items()) {
            if (value.is_string())
                FUZZ_CHECK(code_point_count(QString::fromStdString(value.get<std::string>()))
                    <= MAX_TASK_FIELD_CODE_POINTS);
        }
    }
    damaged_entries_line(bounded);
    return 0;
}
