#pragma once

#include <QString>

// Keeps a run that may change an installation the only one: an exclusive flock on a
// file of fixed name in the installation's restore directory, taken without waiting
// and held while the object lives (the kernel lets go when the process dies, so a
// killed run never leaves a stale lock). The file is opened without following a
// symbolic link, is not inherited by child processes, and is never deleted or
// replaced: a run that swapped it for another could race one that holds the old one.
//
// flock needs no write access, so whoever may open the file may hold it: the file is
// made for those who may change the restore directory only (the directory's owner and
// group, read and write for the classes that may write the directory), whatever the
// umask, and a holder that may tidies a file left with other rights or, as root, in a
// directory of another owner. It is opened for writing, and only by a run that may
// change the restore directory.
class CUpdateLock
{
public:
    enum Result {
        Taken,         // held now
        Busy,          // another run holds it
        NotPermitted,  // this user may not change the restore directory
        Failed         // the lock file cannot be used; errorText() says what to do
    };

    CUpdateLock() = default;
    ~CUpdateLock();
    CUpdateLock(CUpdateLock const&) = delete;
    CUpdateLock& operator=(CUpdateLock const&) = delete;

    static QString fileName();
    // What a run that finds the lock taken says.
    static QString busyText();

    // Takes the lock of the installation whose restore directory is restoreDir, which
    // must exist. Holding it already for that directory is Taken; holding it for
    // another one lets that one go first.
    Result acquire(QString const& restoreDir);
    // Why the last acquire did not take it: busyText() for Busy.
    QString errorText() const { return m_error; }
    bool held() const { return m_fd >= 0; }
    void release();

private:
    Result fail(Result result, QString const& text);

    QString m_path;
    QString m_error;
    int m_fd = -1;
};
