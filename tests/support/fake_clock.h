#pragma once

#include "engine/site_scheduler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zorvell {

// Time moves only when the test says so. Counting its reads tells when another thread has
// looked at it: a take reads the clock just before it waits.
class FakeClock
{
public:
    SteadyTime now()
    {
        std::lock_guard lock(mutex_);
        ++reads_;
        read_.notify_all();
        return now_;
    }
    // Reads this clock, which must outlive every user of the function.
    SteadyClock function()
    {
        return [this] { return now(); };
    }
    void advance(std::chrono::nanoseconds by)
    {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    int reads()
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    void wait_for_read_after(int reads)
    {
        std::unique_lock lock(mutex_);
        read_.wait(lock, [&] { return reads_ > reads; });
    }

private:
    std::mutex mutex_;
    std::condition_variable read_;
    SteadyTime now_ = SteadyTime(std::chrono::hours(24));
    int reads_ = 0;
};

} // namespace zorvell
