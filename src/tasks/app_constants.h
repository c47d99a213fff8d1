#pragma once

#include <QString>

namespace zorvell {

// Names and timings shared by the window, the engine and the state files.
inline const QString APP_NAME = QStringLiteral("Ostrika视频批量下载工具");
inline const QString APP_VERSION = QStringLiteral("0.7.6  " ZORVELL_MAKER_URL);

inline constexpr int UI_QUEUE_POLL_MS = 120;
inline constexpr int UI_TASK_FLUSH_MS = 250;
inline constexpr int TASK_PERSIST_DELAY_MS = 1200;
inline constexpr int SETTINGS_PERSIST_DELAY_MS = 350; // after the last option change
inline constexpr int CLIPBOARD_WATCH_MS = 800;
inline constexpr int AUTO_RESUME_DELAY_MS = 250; // after start-up
inline constexpr double DOWNLOAD_PROGRESS_PUSH_INTERVAL = 0.6;

} // namespace zorvell
