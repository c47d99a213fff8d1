#pragma once

namespace zorvell {

// libcurl's process-wide set-up, done once before the first easy handle of any thread.
void init_curl();

} // namespace zorvell
