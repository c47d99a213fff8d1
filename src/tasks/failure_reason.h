#pragma once

#include <QString>

namespace zorvell {

// A short Chinese reason for a task that ended "失败", "不支持", "超时长跳过" or "已取消",
// read from its status and its error text; empty for every other status.
QString failure_reason(const QString &status, const QString &error);

} // namespace zorvell
