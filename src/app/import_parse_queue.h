#pragma once

#include "app/zorvell_app.h"

#include <deque>
#include <mutex>
#include <optional>

// Results of the import's parser thread on their way to the GUI thread. The parser puts, the
// GUI thread takes without waiting.
class ImportParseQueue
{
public:
    void put(ImportParseItem item)
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    std::optional<ImportParseItem> try_get()
    {
        std::lock_guard lock(mutex_);
        if (items_.empty())
            return std::nullopt;
        ImportParseItem item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // Drops everything still waiting; returns how many items that was.
    size_t discard_all()
    {
        std::lock_guard lock(mutex_);
        const size_t count = items_.size();
        items_.clear();
        return count;
    }
    size_t size() const
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<ImportParseItem> items_;
};
