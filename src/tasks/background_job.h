#pragma once

#include "tasks/message_queue.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>

namespace zorvell {

// Wakes the receiver of a background job. A signal without arguments, connected on the
// receiver's thread: the values themselves go through the job's MessageQueue.
class JobWaker : public QObject
{
    Q_OBJECT
signals:
    void wake();
};

// The progress of a job that reports none.
struct NoProgress
{
};

// The one way work leaves the GUI thread and comes back: a thread of its own (std::jthread)
// runs work(stop, report); what it reports and then the one result it returns reach the
// receiver's callbacks on the receiver's thread, in that order. Nothing reaches a receiver that
// is gone, nor one whose job was reset or started again meanwhile. The owner joins the thread:
// reset(), a new start() or the destructor. GUI-thread side: the owner's thread only; work must
// not throw.
template <typename Result, typename Progress = NoProgress> class BackgroundJob
{
public:
    using Report = std::function<void(Progress)>;

    BackgroundJob() = default;
    // Stops the work, waits for it and drops what it has not delivered.
    ~BackgroundJob() { reset(); }
    BackgroundJob(const BackgroundJob &) = delete;
    BackgroundJob &operator=(const BackgroundJob &) = delete;

    // Runs work, a callable Result(std::stop_token, const Report &), on a thread of its own.
    // A job still going is reset first. take_result and take_progress run on receiver's
    // thread (receiver null: nothing is delivered, the work only runs).
    template <typename Work>
    void start(QObject *receiver, Work work, std::function<void(Result)> take_result,
        std::function<void(Progress)> take_progress = {})
    {
        reset();
        auto channel = std::make_shared<Channel>();
        channel->take_result = std::move(take_result);
        channel->take_progress = std::move(take_progress);
        channel->receiver = receiver;
        if (receiver) {
            QObject::connect(
                &channel->waker, &JobWaker::wake, receiver,
                [weak = std::weak_ptr<Channel>(channel)] {
                    if (const std::shared_ptr<Channel> alive = weak.lock())
                        alive->deliver();
                },
                Qt::QueuedConnection);
        }
        channel_ = channel;
        // The channel outlives the thread: whoever drops it joins the thread first.
        thread_ = std::jthread(
            [channel = channel.get(), work = std::move(work)](std::stop_token stop) mutable {
                const Report report = [channel](Progress progress) {
                    channel->post(std::in_place_index<0>, std::move(progress));
                };
                channel->post(std::in_place_index<1>, work(stop, report));
            });
    }

    // Asks the work to stop. What it still reports, its result included, is delivered.
    void request_stop() { thread_.request_stop(); }

    // Stops the work, waits for its thread and drops whatever it has not delivered. Nothing
    // happens on a job that is not going.
    void reset()
    {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        if (channel_) {
            channel_->dropped = true; // a delivery under way stops at its next message
            channel_.reset();
        }
    }

    // Waits for the work to end and delivers what it reported now, on the calling thread: for
    // an owner that cannot wait for the event loop.
    void finish_now()
    {
        if (thread_.joinable())
            thread_.join();
        if (const std::shared_ptr<Channel> channel = channel_; channel && channel->receiver)
            channel->deliver();
    }

    // Started, and its result neither delivered nor dropped.
    bool running() const { return channel_ && !channel_->finished; }

private:
    using Message = std::variant<Progress, Result>;

    struct Channel
    {
        MessageQueue<Message> messages;
        std::atomic_bool wake_pending { false }; // one wake-up for a burst of reports
        JobWaker waker;
        // the receiver's thread only
        QPointer<QObject> receiver;
        std::function<void(Result)> take_result;
        std::function<void(Progress)> take_progress;
        bool finished = false;
        bool dropped = false;

        template <std::size_t Index, typename Value>
        void post(std::in_place_index_t<Index> kind, Value &&value)
        {
            messages.put(Message(kind, std::forward<Value>(value)));
            if (!wake_pending.exchange(true))
                emit waker.wake();
        }

        void deliver()
        {
            // Cleared before the queue is read: a report put after this wakes again.
            wake_pending = false;
            while (!dropped && !finished) {
                std::optional<Message> message = messages.try_get();
                if (!message)
                    return;
                if (message->index() == 0) {
                    if (take_progress)
                        take_progress(std::get<0>(std::move(*message)));
                } else {
                    finished = true;
                    if (take_result)
                        take_result(std::get<1>(std::move(*message)));
                }
            }
        }
    };

    std::shared_ptr<Channel> channel_;
    std::jthread thread_;
};

} // namespace zorvell
