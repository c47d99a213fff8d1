#pragma once

#include <deque>
#include <mutex>
#include <optional>

namespace zorvell {

// Thread-safe FIFO between threads: any number of producers put, the consumer (the GUI thread)
// takes without waiting. Also how a worker hands a value to an object on the GUI thread: the
// value goes through this lock and a queued signal without arguments only wakes the receiver,
// since Qt's event queue locks in ways a thread checker cannot see (a value carried in a queued
// signal reads to it as a race).
template <typename T> class MessageQueue
{
public:
    void put(T item)
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    std::optional<T> try_get()
    {
        // Moved straight into the result: GCC 12 warns falsely of uninitialized fields when an
        // item of optional fields is moved out first.
        std::optional<T> item;
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
            item.emplace(std::move(items_.front()));
            items_.pop_front();
        }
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
    std::deque<T> items_;
};

} // namespace zorvell
