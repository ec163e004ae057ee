#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Runs jobs (compressing or uncompressing one file's contents) on a few threads and
// hands the results back in the order the jobs were queued, so whatever is written
// from them is the same as with one thread. The bytes in flight are bounded: a job is
// admitted while the budget has room, and a single job always is, so peak memory is a
// small multiple of the largest file, never of the whole bundle. The caller's thread
// queues and takes results; with one core the jobs run on it.
class CWorkQueue
{
public:
    struct Result {
        QByteArray data;
        qint64 size = 0;
        QString error;
    };
    using Job = std::function<Result()>;

    explicit CWorkQueue(qint64 budget = qint64(32) << 20);
    ~CWorkQueue();
    CWorkQueue(CWorkQueue const&) = delete;
    CWorkQueue& operator=(CWorkQueue const&) = delete;

    bool hasRoom(qint64 weight) const;
    void push(Job job, qint64 weight);
    bool isEmpty() const;
    // Waits for the oldest queued job and returns its result; whileWaiting, when given,
    // is called every few milliseconds of the wait.
    Result takeNext(std::function<void()> const& whileWaiting = nullptr);

private:
    struct Slot {
        Job job;
        Result result;
        qint64 weight = 0;
        bool done = false;
    };
    void startThreads();
    void workLoop();

    std::deque<std::shared_ptr<Slot>> m_order;
    std::deque<std::shared_ptr<Slot>> m_todo;
    std::vector<std::thread> m_threads;
    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    qint64 m_budget;
    qint64 m_inFlight = 0;
    int m_threadCount = 0;
    bool m_stop = false;
};
