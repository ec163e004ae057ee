#pragma once

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

class QCryptographicHash;

namespace qtx {

// Feeds a hash on a thread of its own, so that hashing a large download runs
// beside reading and writing it instead of after them. The hash object stays
// the caller's; the caller touches it only after sync(). At most a few chunks
// wait, so memory stays small and sync() is short.
class HashWorker
{
public:
    explicit HashWorker(QCryptographicHash* hash);
    ~HashWorker();
    HashWorker(HashWorker const&) = delete;
    HashWorker& operator=(HashWorker const&) = delete;

    // Queues bytes to be added; waits while too many bytes are still waiting.
    void add(QByteArray const& bytes);
    // Returns once every queued byte has been added to the hash.
    void sync();

private:
    void run();

    QCryptographicHash* hash;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<QByteArray> pending;
    qint64 pendingBytes = 0;
    bool hashing = false;
    bool stopping = false;
    std::thread worker;
};

} // namespace qtx
