/*
 * Runs jobs on worker threads while handing their results back strictly in push order. push adds a
 * slot to m_order, which fixes the result order; when there are workers, the slot also goes to
 * m_todo, from which the lazily started threads take work. Each worker runs a job outside the
 * lock, stores the result, marks the slot done and wakes takeNext, which waits only for the front
 * slot of m_order. m_inFlight counts the weight from push until takeNext. With no worker threads,
 * takeNext runs each job on the calling thread.
 */
#include "update/update_workqueue.h"

#include <algorithm>
#include <chrono>

#include <sched.h>

namespace {

// The cores this process may run on (taskset and cgroups included).
int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // On failure, hardware_concurrency is used; it may return 0, which gives no threads.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return int(std::thread::hardware_concurrency());
}

} // namespace

CWorkQueue::CWorkQueue(qint64 budget)
    : m_budget(budget)
{
    const int cores = usableCores();
    // 12 cores give 8 threads; a single core gives 0, so jobs run inline in takeNext.
    m_threadCount = cores > 1 ? std::min(cores, 8) : 0;
}

CWorkQueue::~CWorkQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        // Jobs not yet started are dropped; workers return once they see m_stop.
        m_todo.clear();
    }
    m_work.notify_all();
    // join waits for any job already running to finish.
    for (std::thread& t : m_threads)
        t.join();
}

bool CWorkQueue::hasRoom(qint64 weight) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bounded by bytes, not by count: many small jobs may run past a large one at the
    // head, which keeps every core busy while results are still taken in order.
    return m_order.empty() || m_inFlight + weight <= m_budget;
}

bool CWorkQueue::isEmpty() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_order.empty();
}

void CWorkQueue::push(Job job, qint64 weight)
{
    auto slot = std::make_shared<Slot>();
    slot->job = std::move(job);
    slot->weight = weight;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_order.push_back(slot);
        // Counted until takeNext removes the slot, not until the job finishes.
        m_inFlight += weight;
        if (m_threadCount > 0)
            m_todo.push_back(slot);
    }
    if (m_threadCount > 0) {
        // Threads start on the first push only; later calls return at once.
        startThreads();
        m_work.notify_one();
    }
}

CWorkQueue::Result CWorkQueue::takeNext(std::function<void()> const& whileWaiting)
{
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_order.empty())
            return Result();
        slot = m_order.front();
    }
    // Inline mode: the front job runs here, outside the lock.
    if (m_threadCount == 0) {
        slot->result = slot->job();
        slot->done = true;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    auto const done = [&] { return slot->done; };
    // Without a callback this wait ends only when done, so the loop below then exits at once.
    if (!whileWaiting)
        m_done.wait(lock, done);
    // With a callback, the lock is released while whileWaiting runs every 20 ms, so workers can
    // store their results meanwhile.
    while (!m_done.wait_for(lock, std::chrono::milliseconds(20), done)) {
        lock.unlock();
        whileWaiting();
        lock.lock();
    }
    // The slot leaves m_order only once its result is done.
    m_order.pop_front();
    m_inFlight -= slot->weight;
    return std::move(slot->result);
}

void CWorkQueue::startThreads()
{
    if (!m_threads.empty())
        return;
    for (int i = 0; i < m_threadCount; ++i)
        m_threads.emplace_back([this] { workLoop(); });
}

void CWorkQueue::workLoop()
{
    for (;;) {
        std::shared_ptr<Slot> slot;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_work.wait(lock, [this] { return m_stop || !m_todo.empty(); });
            // Stop is checked before taking work, so queued jobs are not started after destruction
            // begins.
            if (m_stop)
                return;
            slot = m_todo.front();
            m_todo.pop_front();
        }
        Result result = slot->job();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            slot->result = std::move(result);
            slot->done = true;
        }
        m_done.notify_all();
    }
}
