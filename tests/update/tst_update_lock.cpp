#include "update/update_lock.h"

#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// What the next flock of this program does first, as another run could between a lock
// file's open and its flock. The definition here stands for the C library's in the
// whole test program.
static std::function<void()> g_beforeNextFlock;

extern "C" int flock(int fd, int operation) noexcept
{
    if (g_beforeNextFlock) {
        std::function<void()> const step = std::move(g_beforeNextFlock);
        g_beforeNextFlock = nullptr;
        step();
    }
    return int(::syscall(SYS_flock, fd, operation));
}

namespace {

// The test program itself, started with this first argument, takes the lock of the
// directory that follows and prints the result and the error text.
const char* const childOption = "--acquire-lock";

int acquireAndSay(char const* dir)
{
    ::umask(077);  // what the lock file gets must not depend on it
    CUpdateLock lock;
    const CUpdateLock::Result result = lock.acquire(QFile::decodeName(dir));
    std::printf("%d\n%s", int(result), lock.errorText().toLocal8Bit().constData());
    return 0;
}

// With this first argument, it holds the file that follows through a read-only handle,
// says "held" and keeps it until its standard input ends.
const char* const holdOption = "--hold-lock";

int holdAndWait(char const* file)
{
    const int fd = ::open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::perror(file);
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}

const unsigned nobody = velxtest::Unprivileged::nobodyId;
const unsigned daemonId = 1;
const unsigned memberId = 2;  // not in the folder's group but for these runs

using User = velxtest::Unprivileged::User;

User userNamed(QString const& name)
{
    if (name == "daemon")
        return User{daemonId, daemonId, {}};
    if (name == "member")  // of the group nobody's folders and the group folder have
        return User{memberId, memberId, {nobody}};
    return User();
}

bool sameFile(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

class TestUpdateLock : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    QString restore() const { return tmp.filePath("restore"); }
    QString lockPath() const { return restore() + "/" + CUpdateLock::fileName(); }
    QString child() const { return tmp.filePath("lockchild"); }

private slots:
    void initTestCase();
    void init();
    void oneHolderAtATime();
    void anotherDirectoryLetsTheFirstGo();
    void refusedLockFiles_data();
    void refusedLockFiles();
    void whoMayHoldIt_data();
    void whoMayHoldIt();
    void foundLockFiles_data();
    void foundLockFiles();
    void childProcessesDoNotHoldIt();
    void fileReplacedBeforeItsLock();
};

void TestUpdateLock::initTestCase()
{
    // Reachable and runnable for nobody.
    QVERIFY(::chmod(QFile::encodeName(tmp.path()).constData(), 0755) == 0);
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), child()));
    QVERIFY(::chmod(QFile::encodeName(child()).constData(), 0755) == 0);
}

void TestUpdateLock::init()
{
    QDir(restore()).removeRecursively();
    QFile::remove(tmp.filePath("target"));
    QDir(tmp.filePath("other")).removeRecursively();
    QVERIFY(QDir().mkpath(restore()));
}

// Two holders of the same file are two runs, even within one process.
void TestUpdateLock::oneHolderAtATime()
{
    CUpdateLock first;
    QCOMPARE(first.acquire(restore()), CUpdateLock::Taken);
    QVERIFY(first.held());
    QVERIFY(QFileInfo(lockPath()).isFile());
    QCOMPARE(first.acquire(restore() + "/"), CUpdateLock::Taken);  // already held

    CUpdateLock second;
    QCOMPARE(second.acquire(restore()), CUpdateLock::Busy);
    QCOMPARE(second.errorText(), CUpdateLock::busyText());
    QVERIFY(!second.held());
    QCOMPARE(CUpdateLock::busyText(),
             QStringLiteral("Another update run is in progress on this installation"));

    first.release();
    QVERIFY(QFileInfo(lockPath()).isFile());  // never deleted
    QCOMPARE(second.acquire(restore()), CUpdateLock::Taken);
    QCOMPARE(second.errorText(), QString());
    QCOMPARE(first.acquire(restore()), CUpdateLock::Busy);
}

// Holding the lock of one installation is no hold on another's, and taking another's
// lets the first go.
void TestUpdateLock::anotherDirectoryLetsTheFirstGo()
{
    const QString other = tmp.filePath("other");
    QVERIFY(QDir().mkpath(other));
    CUpdateLock lock;
    QCOMPARE(lock.acquire(restore()), CUpdateLock::Taken);
    CUpdateLock elsewhere;
    QCOMPARE(elsewhere.acquire(other), CUpdateLock::Taken);
    QCOMPARE(lock.acquire(other), CUpdateLock::Busy);
    QVERIFY(!lock.held());
    elsewhere.release();
    QCOMPARE(lock.acquire(other), CUpdateLock::Taken);

    CUpdateLock first;
    QCOMPARE(first.acquire(restore()), CUpdateLock::Taken);
    QVERIFY(first.held());
}

void TestUpdateLock::refusedLockFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");  // in the error text
    const QString remove = QStringLiteral(", not a plain file. Remove it and start the update again.");
    QTest::newRow("link to a file outside") << "link" << "': it is a symbolic link" + remove;
    QTest::newRow("dangling link") << "dangling" << "': it is a symbolic link" + remove;
    QTest::newRow("directory") << "dir" << "': it is a directory" + remove;
    QTest::newRow("FIFO") << "fifo" << "': it is a FIFO" + remove;
    QTest::newRow("no restore directory") << "missing" << "': No such file or directory";
}

// Nothing but a plain file of the restore directory is taken, and a link is never
// followed, so the lock cannot create or pin a file elsewhere; a FIFO does not hang.
void TestUpdateLock::refusedLockFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    const QString target = tmp.filePath("target");
    const QByteArray name = QFile::encodeName(lockPath());
    if (kind == "link") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("keep") == 4);
        file.close();
        QVERIFY(::symlink(QFile::encodeName(target).constData(), name.constData()) == 0);
    } else if (kind == "dangling") {
        QVERIFY(::symlink(QFile::encodeName(target).constData(), name.constData()) == 0);
    } else if (kind == "dir") {
        QVERIFY(QDir().mkpath(lockPath()));
    } else if (kind == "fifo") {
        QVERIFY(::mkfifo(name.constData(), 0644) == 0);
    } else {
        QVERIFY(QDir(restore()).removeRecursively());
    }

    CUpdateLock lock;
    QCOMPARE(lock.acquire(restore()), CUpdateLock::Failed);
    const QString error = lock.errorText();
    QVERIFY2(error.contains(lockPath() + said), qPrintable(error));
    QVERIFY(!lock.held());
    if (kind == "link") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep"));
    } else {
        QVERIFY(!QFileInfo::exists(target));
    }
}

void TestUpdateLock::whoMayHoldIt_data()
{
    QTest::addColumn<bool>("nobodysFolder");  // else root's
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("leftMode");        // of a lock file root left; -1: none
    QTest::addColumn<bool>("asNobody");       // who takes the lock; else root, umask 077
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("said");        // in the error text
    QTest::addColumn<int>("fileMode");        // afterwards; -1: no file
    QTest::addColumn<bool>("nobodysFile");
    QTest::addColumn<bool>("nobodyMayHold");  // with any tool, afterwards

    const QString none;
    QTest::newRow("root's folder, root makes it")
        << false << 0755 << -1 << false << int(CUpdateLock::Taken) << none << 0600 << false << false;
    QTest::newRow("root's folder, a 0644 file left: root shuts it")
        << false << 0755 << 0644 << false << int(CUpdateLock::Taken) << none << 0600 << false
        << false;
    QTest::newRow("root's folder, nobody may not take it")
        << false << 0755 << -1 << true << int(CUpdateLock::NotPermitted)
        << "may not change the restore directory" << -1 << false << false;
    QTest::newRow("root's folder, a 0644 file left: nobody still may not")
        << false << 0755 << 0644 << true << int(CUpdateLock::NotPermitted)
        << "may not change the restore directory" << 0644 << false << true;
    QTest::newRow("a folder its group may write: root makes it for the group")
        << false << 0775 << -1 << false << int(CUpdateLock::Taken) << none << 0660 << false << true;
    QTest::newRow("nobody's folder, nobody makes it")
        << true << 0755 << -1 << true << int(CUpdateLock::Taken) << none << 0600 << true << true;
    QTest::newRow("nobody's folder, root makes it for nobody")
        << true << 0755 << -1 << false << int(CUpdateLock::Taken) << none << 0600 << true << true;
    QTest::newRow("nobody's folder, root's 0600 file left: root gives it to nobody")
        << true << 0755 << 0600 << false << int(CUpdateLock::Taken) << none << 0600 << true << true;
    QTest::newRow("nobody's folder, root's 0600 file left: nobody is told what to do")
        << true << 0755 << 0600 << true << int(CUpdateLock::Failed)
        << "It belongs to root. Once no update run is in progress on this installation, "
           "remove it"
        << 0600 << false << false;
}

// Only those who may change the restore directory may hold its lock, whatever tool they
// use: the lock file's rights follow the folder's, whatever the umask of the run that
// made it, and root puts a new one in the place of a file left otherwise. As nobody via
// setpriv; root runs with umask 077.
void TestUpdateLock::whoMayHoldIt()
{
    QFETCH(bool, nobodysFolder);
    QFETCH(int, folderMode);
    QFETCH(int, leftMode);
    QFETCH(bool, asNobody);
    QFETCH(int, result);
    QFETCH(QString, said);
    QFETCH(int, fileMode);
    QFETCH(bool, nobodysFile);
    QFETCH(bool, nobodyMayHold);
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to take the lock as nobody");
    const QByteArray dir = QFile::encodeName(restore());
    const QByteArray file = QFile::encodeName(lockPath());
    if (leftMode >= 0) {
        QFile left(lockPath());
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.close();
        QVERIFY(::chmod(file.constData(), mode_t(leftMode)) == 0);
    }
    const unsigned owner = nobodysFolder ? nobody : 0;
    const unsigned group = folderMode == 0775 ? nobody : owner;
    QVERIFY(::chown(dir.constData(), owner, group) == 0);
    QVERIFY(::chmod(dir.constData(), mode_t(folderMode)) == 0);

    int got = -1;
    QString error;
    if (asNobody) {
        const auto r = velxtest::Unprivileged::run(child(), {childOption, restore()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.output));
        got = r.output.section('\n', 0, 0).toInt();
        error = r.output.section('\n', 1);
    } else {
        const mode_t old = ::umask(077);
        CUpdateLock lock;
        got = int(lock.acquire(restore()));
        error = lock.errorText();
        ::umask(old);
    }
    QVERIFY2(got == result, qPrintable(QString("%1: %2").arg(got).arg(error)));
    QVERIFY2(error.contains(said), qPrintable(error));
    if (result == int(CUpdateLock::Failed))
        QVERIFY2(error.contains(lockPath()), qPrintable(error));

    struct stat st;
    if (fileMode < 0) {
        QVERIFY(::lstat(file.constData(), &st) != 0);
        return;
    }
    QVERIFY(::lstat(file.constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 07777), fileMode);
    QCOMPARE(st.st_uid == nobody, nobodysFile);
    if (result == int(CUpdateLock::Taken))
        QCOMPARE(st.st_gid, gid_t(group));
    // flock needs no write access: whoever may open the file may hold it.
    const auto held = velxtest::Unprivileged::run("flock", {"-n", "-x", lockPath(), "true"});
    QVERIFY2((held.exitCode == 0) == nobodyMayHold, qPrintable(held.output));
}

void TestUpdateLock::foundLockFiles_data()
{
    QTest::addColumn<QString>("folder");      // "nobody's" 0755, "root's" 0755, "group": root's, 0775
    QTest::addColumn<QString>("found");       // "none", "file", "linked": with a second name
    QTest::addColumn<QString>("fileOwner");
    QTest::addColumn<unsigned>("fileGroup");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<QString>("holder");      // of the found file, read-only; empty: none
    QTest::addColumn<QString>("staged");      // "update.lock.new": "", "held" by nobody, "left"
    QTest::addColumn<QString>("runner");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("madeOwner");   // of the lock file afterwards
    QTest::addColumn<unsigned>("madeGroup");
    QTest::addColumn<int>("madeMode");        // -1: the file found is still the lock file

    const int taken = int(CUpdateLock::Taken);
    const int busy = int(CUpdateLock::Busy);
    const unsigned group = nobody;
    QTest::newRow("nobody's folder, a link to daemon's 0666 file: root puts a new one there")
        << "nobody's" << "linked" << "daemon" << daemonId << 0666 << "" << "" << "root" << taken
        << "nobody" << group << 0600;
    QTest::newRow("nobody's folder, a link to daemon's 0666 file daemon holds: a new one")
        << "nobody's" << "linked" << "daemon" << daemonId << 0666 << "daemon" << "" << "root"
        << taken << "nobody" << group << 0600;
    QTest::newRow("root's folder, a second name for root's 0600 file: a new one")
        << "root's" << "linked" << "root" << 0u << 0600 << "" << "" << "root" << taken << "root"
        << 0u << 0600;
    QTest::newRow("nobody's folder, its 0600 file with a second name, nobody holds it: root waits")
        << "nobody's" << "linked" << "nobody" << group << 0600 << "nobody" << "" << "root" << busy
        << "" << 0u << -1;
    QTest::newRow("nobody's folder, root's 0600 file left: root puts nobody's there")
        << "nobody's" << "file" << "root" << 0u << 0600 << "" << "" << "root" << taken << "nobody"
        << group << 0600;
    QTest::newRow("group folder, none: root makes one for the group")
        << "group" << "none" << "" << 0u << 0 << "" << "" << "root" << taken << "root" << group
        << 0660;
    QTest::newRow("group folder, none: a member makes one for the group")
        << "group" << "none" << "" << 0u << 0 << "" << "" << "member" << taken << "member" << group
        << 0660;
    QTest::newRow("nobody's folder, none: nobody makes one")
        << "nobody's" << "none" << "" << 0u << 0 << "" << "" << "nobody" << taken << "nobody"
        << group << 0600;
    QTest::newRow("root's folder, a 0644 file nobody holds read-only: root puts a new one there")
        << "root's" << "file" << "root" << 0u << 0644 << "nobody" << "" << "root" << taken << "root"
        << 0u << 0600;
    QTest::newRow("nobody's folder, its 0644 file daemon holds: nobody puts a new one there")
        << "nobody's" << "file" << "nobody" << group << 0644 << "daemon" << "" << "nobody" << taken
        << "nobody" << group << 0600;
    QTest::newRow("group folder, a 0664 file daemon holds: a member puts a new one there")
        << "group" << "file" << "root" << group << 0664 << "daemon" << "" << "member" << taken
        << "member" << group << 0660;
    QTest::newRow("nobody's folder, daemon's 0600 file daemon holds: nobody puts a new one there")
        << "nobody's" << "file" << "daemon" << daemonId << 0600 << "daemon" << "" << "nobody"
        << taken << "nobody" << group << 0600;
    QTest::newRow("group folder, the group's 0660 file a member holds: root waits")
        << "group" << "file" << "root" << group << 0660 << "member" << "" << "root" << busy << ""
        << 0u << -1;
    QTest::newRow("nobody's folder, a 0644 file daemon holds, another run replacing it: waits")
        << "nobody's" << "file" << "nobody" << group << 0644 << "daemon" << "held" << "nobody"
        << busy << "" << 0u << -1;
    QTest::newRow("nobody's folder, a 0644 file, a replacement cut short: nobody ends it")
        << "nobody's" << "file" << "nobody" << group << 0644 << "" << "left" << "nobody" << taken
        << "nobody" << group << 0600;
}

// A lock file a run did not make is never changed: one that is not a plain file of one
// name, or one that users who may not change the restore directory may open (whatever
// they hold), gives way to a new one, unless a user who may change the directory holds
// it. A new one appears under its name whole: no change of mode or owner is ever seen
// there. The runners and holders are children, as the users named.
void TestUpdateLock::foundLockFiles()
{
    QFETCH(QString, folder);
    QFETCH(QString, found);
    QFETCH(QString, fileOwner);
    QFETCH(unsigned, fileGroup);
    QFETCH(int, fileMode);
    QFETCH(QString, holder);
    QFETCH(QString, staged);
    QFETCH(QString, runner);
    QFETCH(int, result);
    QFETCH(QString, madeOwner);
    QFETCH(unsigned, madeGroup);
    QFETCH(int, madeMode);
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to run children as other users");
    auto idOf = [](QString const& name) { return name == "root" ? 0u : userNamed(name).uid; };
    const QByteArray dir = QFile::encodeName(restore());
    const QByteArray file = QFile::encodeName(lockPath());
    const QByteArray stagedFile = file + ".new";
    const QByteArray second = QFile::encodeName(tmp.filePath("other/second"));
    QVERIFY(QDir().mkpath(tmp.filePath("other")));

    int foundFd = -1;
    struct stat foundStat;
    if (found != "none") {
        QFile made(lockPath());
        QVERIFY(made.open(QIODevice::WriteOnly) && made.write("keep") == 4);
        made.close();
        QVERIFY(::chown(file.constData(), idOf(fileOwner), fileGroup) == 0);
        QVERIFY(::chmod(file.constData(), mode_t(fileMode)) == 0);
        if (found == "linked")
            QVERIFY(::link(file.constData(), second.constData()) == 0);
        foundFd = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(foundFd >= 0 && ::fstat(foundFd, &foundStat) == 0);
    }
    struct Closer {
        int fd;
        ~Closer() { if (fd >= 0) ::close(fd); }
    } closeFound{foundFd};
    if (!staged.isEmpty()) {
        QFile made(QFile::decodeName(stagedFile));
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.close();
        QVERIFY(::chown(stagedFile.constData(), nobody, nobody) == 0
                && ::chmod(stagedFile.constData(), 0600) == 0);
    }
    const bool group = folder == "group";
    const unsigned folderOwner = folder == "nobody's" ? nobody : 0;
    QVERIFY(::chown(dir.constData(), folderOwner, group ? nobody : folderOwner) == 0);
    QVERIFY(::chmod(dir.constData(), group ? 0775 : 0755) == 0);

    // Holders say when they hold; they let go when their input ends.
    std::vector<std::unique_ptr<QProcess>> holders;
    auto hold = [&](QString const& user, QString const& path) {
        const QStringList cmd = velxtest::Unprivileged::wrapAs(userNamed(user), child(),
                                                               {holdOption, path});
        holders.push_back(std::make_unique<QProcess>());
        QProcess& p = *holders.back();
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(cmd.first(), cmd.mid(1));
        return p.waitForStarted(10000) && p.waitForReadyRead(10000)
               && p.readLine().trimmed() == "held";
    };
    struct Release {
        std::vector<std::unique_ptr<QProcess>>& all;
        ~Release()
        {
            for (auto& p : all) {
                p->closeWriteChannel();
                if (!p->waitForFinished(10000))
                    p->kill();
            }
        }
    } release{holders};
    if (!holder.isEmpty())
        QVERIFY(hold(holder, lockPath()));
    if (staged == "held")
        QVERIFY(hold("nobody", QFile::decodeName(stagedFile)));

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    const Closer closeWatch{watch};
    QVERIFY(::inotify_add_watch(watch, dir.constData(), IN_ATTRIB) >= 0);

    const auto r = runner == "root"
                       ? velxtest::Unprivileged::runCommand({child(), childOption, restore()})
                       : velxtest::Unprivileged::runAs(userNamed(runner), child(),
                                                       {childOption, restore()});
    QVERIFY2(r.exitCode == 0, qPrintable(r.output));
    const int got = r.output.section('\n', 0, 0).toInt();
    QVERIFY2(got == result, qPrintable(r.output));

    // No mode or owner changed under the lock file's name.
    alignas(struct inotify_event) char events[8192];
    const ssize_t size = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < size;) {
        auto const* event = reinterpret_cast<struct inotify_event const*>(events + at);
        QVERIFY2(event->len == 0 || QByteArray(event->name) != CUpdateLock::fileName().toLatin1(),
                 "the lock file's mode or owner changed under its name");
        at += ssize_t(sizeof(struct inotify_event) + event->len);
    }
    // The file found kept its owner and mode.
    if (foundFd >= 0) {
        struct stat now;
        QVERIFY(::fstat(foundFd, &now) == 0);
        QCOMPARE(now.st_uid, foundStat.st_uid);
        QCOMPARE(now.st_gid, foundStat.st_gid);
        QCOMPARE(int(now.st_mode & 07777), fileMode);
    }
    struct stat lock;
    QVERIFY(::lstat(file.constData(), &lock) == 0);
    if (madeMode < 0) {
        QVERIFY(sameFile(lock, foundStat));
    } else {
        QVERIFY(S_ISREG(lock.st_mode));
        QCOMPARE(int(lock.st_nlink), 1);
        if (foundFd >= 0)
            QVERIFY(!sameFile(lock, foundStat));
        QCOMPARE(lock.st_uid, uid_t(idOf(madeOwner)));
        QCOMPARE(lock.st_gid, gid_t(madeGroup));
        QCOMPARE(int(lock.st_mode & 07777), madeMode);
    }
    // Nothing made aside is left.
    QStringList expected{CUpdateLock::fileName()};
    if (staged == "held")
        expected << CUpdateLock::fileName() + ".new";
    QCOMPARE(QDir(restore()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden
                                           | QDir::NoDotAndDotDot,
                                       QDir::Name),
             expected);
}

// A child (sudo, pkexec, a script) started while the lock is held must not keep it
// once the run lets go of it.
void TestUpdateLock::childProcessesDoNotHoldIt()
{
    auto lock = std::make_unique<CUpdateLock>();
    QCOMPARE(lock->acquire(restore()), CUpdateLock::Taken);
    QProcess child;
    child.start("sleep", {"30"});
    QVERIFY(child.waitForStarted(10000));
    lock.reset();

    CUpdateLock next;
    const CUpdateLock::Result result = next.acquire(restore());
    child.kill();
    child.waitForFinished(10000);
    QCOMPARE(result, CUpdateLock::Taken);
}

// Between the open and the flock another run put a new lock file in place: the file held
// is no longer the one under the name, so the run takes the new one, and a second run
// finds it held.
void TestUpdateLock::fileReplacedBeforeItsLock()
{
    {
        CUpdateLock first;
        QCOMPARE(first.acquire(restore()), CUpdateLock::Taken);
    }
    const QString other = tmp.filePath("other");
    QVERIFY(QDir().mkpath(other));
    bool replaced = false;
    g_beforeNextFlock = [&] {
        CUpdateLock maker;
        replaced = maker.acquire(other) == CUpdateLock::Taken;
        maker.release();
        replaced = replaced && ::rename(QFile::encodeName(other + "/" + CUpdateLock::fileName()).constData(),
                                        QFile::encodeName(lockPath()).constData()) == 0;
    };
    CUpdateLock lock;
    QCOMPARE(lock.acquire(restore()), CUpdateLock::Taken);
    QVERIFY(replaced);
    CUpdateLock second;
    QCOMPARE(second.acquire(restore()), CUpdateLock::Busy);
}

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], childOption) == 0)
        return acquireAndSay(argv[2]);
    if (argc == 3 && qstrcmp(argv[1], holdOption) == 0)
        return holdAndWait(argv[2]);
    QCoreApplication app(argc, argv);
    TestUpdateLock test;
QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_update_lock.moc"
