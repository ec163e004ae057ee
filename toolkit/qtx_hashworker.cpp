/*
 * Hashes queued chunks on a thread of its own. add() appends under the mutex and blocks while the
 * cap is reached; run() hashes one chunk with the lock released, then subtracts its size and wakes
 * every waiter; sync() waits for an empty queue and no chunk in flight. On stopping, run() drains
 * the queue before the destructor's join returns.
 */
#include "qtx_hashworker.h"

#include <QCryptographicHash>

namespace qtx {

namespace {
// Enough to keep the worker busy between two reads, small enough to stay out of sight.
constexpr qint64 maxPendingBytes = 4 * 1024 * 1024;
}

// The thread starts only after every other field is initialised, because worker is declared last.
HashWorker::HashWorker(QCryptographicHash* h)
    : hash(h), worker(&HashWorker::run, this)
{
}

HashWorker::~HashWorker()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    worker.join();
}

void HashWorker::add(QByteArray const& bytes)
{
    if (bytes.isEmpty())
        return;
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return pendingBytes < maxPendingBytes; });
    pending.push_back(bytes);
    pendingBytes += bytes.size();
    guard.unlock();
    changed.notify_all();
}

void HashWorker::sync()
{
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return pending.empty() && !hashing; });
}

void HashWorker::run()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stopping || !pending.empty(); });
        if (pending.empty())
            return; // stopping with nothing left
        QByteArray const bytes = pending.front();
        pending.pop_front();
        hashing = true;
        guard.unlock();
        hash->addData(bytes);
        guard.lock();
        hashing = false;
        pendingBytes -= bytes.size();
        changed.notify_all();
    }
}

} // namespace qtx
