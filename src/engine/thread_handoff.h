#pragma once

#include <deque>
#include <mutex>
#include <utility>

namespace zorvell {

// Values a worker thread hands to an object on another thread. The value itself goes through
// this lock, and a queued signal without arguments only wakes the receiver: Qt's event queue
// locks in ways a thread checker cannot see, so a value carried in a queued signal reads to it
// as a race.
template <class T> class ThreadHandoff
{
public:
    void put(T value)
    {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
    }
    std::deque<T> take_all()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(values_, {});
    }

private:
    std::mutex mutex_;
    std::deque<T> values_;
};

} // namespace zorvell
