#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

// Keeps a run that may change an installation the only one: an exclusive flock on a
// file of fixed name in the installation's restore directory, taken without waiting
// and held while the object lives (the kernel lets go when the process dies, so a
// killed run never leaves a stale lock). The file is opened without following a
// symbolic link and is not inherited by child processes.
//
// flock needs no write access, so whoever may open the file may hold it: a run holds
// only a file that no one but those who may change the restore directory may open
// (judged on owners and permission bits alone, so every run judges alike). A new file
// is made aside with its final owner and rights and then linked into place, so it is
// never seen half-made. A file found otherwise is never changed: one that others may
// open gives way to a new one whoever holds it (no run holds such a file); a plain
// file of more than one name, or for root one the directory's owner and group may not
// use, gives way only while no one holds it. Replacing takes a second name,
// "update.lock.new", made by link(2) so that one run replaces at a time, and whoever
// takes the lock checks afterwards that the name still names the file it holds.
// Anything but a plain file is refused.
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
    // One try; again is set when the lock file changed meanwhile.
    Result attempt(bool& again);
    Result takeFound(struct stat const& found, bool& again);
    Result makeNew(bool& again);
    Result replace(struct stat const& found, bool& again);
    Result takeStagedName(QByteArray const& aside);
    int makeAside(QByteArray& name);
    QString cannotOpen(int error) const;

    QString m_path;
    QByteArray m_name;
    QByteArray m_dirName;
    struct stat m_dir {};
    QString m_error;
    int m_fd = -1;
};
