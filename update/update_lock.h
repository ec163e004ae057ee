#pragma once

#include <QString>

// Keeps a run that may change an installation the only one: an exclusive flock on a
// file of fixed name in the installation's restore directory, taken without waiting
// and held while the object lives (the kernel lets go when the process dies, so a
// killed run never leaves a stale lock). The file is opened without following a
// symbolic link, is not inherited by child processes, and is never deleted: a run
// that removed it could race one that has just opened it.
class CUpdateLock
{
public:
    CUpdateLock() = default;
    ~CUpdateLock();
    CUpdateLock(CUpdateLock const&) = delete;
    CUpdateLock& operator=(CUpdateLock const&) = delete;

    static QString fileName();
    // What a run that finds the lock taken says.
    static QString busyText();

    // Takes the lock of the installation whose restore directory is restoreDir, which
    // must exist. Holding it already for that directory is success. Returns an error
    // text: busyText() when another run holds it.
    QString acquire(QString const& restoreDir);
    bool held() const { return m_fd >= 0; }
    void release();

private:
    QString m_path;
    int m_fd = -1;
};
