#pragma once

#include "app/zorvell_app.h"
#include "tasks/message_queue.h"

#include <deque>
#include <mutex>
#include <optional>

// Results of the import's parser thread on their way to the GUI thread.
using ImportParseQueue = MessageQueue<ImportParseItem>;
