#include "update_demo.h"

#include "update/update_data.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

// A power cut right after an auto run, or in the middle of one, loses no record and no
// restore bundle: the installation's file system is loop-mounted ext4, cut as file
// system tests cut one (shut down at once, the journal not flushed), and mounted again.
class TestSetupPowerCut : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cutAfterOrInsideARun_data();
    void cutAfterOrInsideARun();

private:
    bool mount();
    bool unmount();
    bool cut();
    QString problem(QString const& mode) const;

    QTemporaryDir work;
    QString image, mountPoint;
    bool mounted = false;
    updatedemo::Demo demo;
    updatedemo::Runner runner;
};

namespace {

// The ext4 "going down" request, as xfs_io's shutdown sends it without -f.
constexpr unsigned long goingDown = _IOR('X', 125, unsigned int);
constexpr unsigned int noLogFlush = 2;

bool run(QString const& program, QStringList const& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s %s: %s", qPrintable(program), qPrintable(args.join(' ')), p.readAll().constData());
        return false;
    }
    return true;
}

} // namespace

bool TestSetupPowerCut::mount()
{
    mounted = run("mount", {"-o", "loop", image, mountPoint});
    return mounted;
}

namespace {

// The processes that hold something under path open (a file, their folder, their
// program), for the warning when a file system stays busy.
QStringList holdersOf(QString const& path)
{
    QStringList holders;
    const QStringList pids = QDir("/proc").entryList({"[0-9]*"}, QDir::Dirs);
    for (QString const& pid : pids) {
        QStringList links{"/proc/" + pid + "/cwd", "/proc/" + pid + "/exe"};
        for (QString const& fd : QDir("/proc/" + pid + "/fd").entryList(QDir::System))
            links << "/proc/" + pid + "/fd/" + fd;
        for (QString const& link : qAsConst(links)) {
            if (QFile::symLinkTarget(link).startsWith(path + '/')) {
                holders << pid + ": " + QFile::symLinkTarget(link);
                break;
            }
        }
    }
    return holders;
}

} // namespace

bool TestSetupPowerCut::unmount()
{
    if (!mounted)
        return true;
    // A process killed a moment ago may still let go of its files; a busy file system
    // is asked again for a while before the test gives up.
    QDeadlineTimer busy(10000);
    QProcess umount;
    do {
        umount.setProcessChannelMode(QProcess::MergedChannels);
        umount.start("umount", {mountPoint});
        mounted = !umount.waitForFinished(60000) || umount.exitStatus() != QProcess::NormalExit
                  || umount.exitCode() != 0;
        if (mounted)
            QThread::msleep(100);
    } while (mounted && !busy.hasExpired());
    if (mounted) {
        qWarning("umount %s: %s; held by: %s", qPrintable(mountPoint), umount.readAll().constData(),
                 qPrintable(holdersOf(mountPoint).join(", ")));
        return false;
    }
    // The loop device goes a moment after; a mount before that would find the old,
    // shut-down file system on it again.
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        QProcess losetup;
        losetup.start("losetup", {"-j", image});
        if (losetup.waitForFinished(10000) && losetup.readAll().trimmed().isEmpty())
            return true;
        QThread::msleep(50);
    }
    qWarning("the loop device of %s stays", qPrintable(image));
    return false;
}

// Everything the file system has not yet written is lost, as at a power cut.
bool TestSetupPowerCut::cut()
{
    const int fd = ::open(QFile::encodeName(mountPoint).constData(), O_RDONLY | O_DIRECTORY);
    unsigned int flags = noLogFlush;
    const bool done = fd >= 0 && ::ioctl(fd, goingDown, &flags) == 0;
    if (fd >= 0)
        ::close(fd);
    return done && unmount() && mount();
}

void TestSetupPowerCut::initTestCase()
{
    const QString bin = qEnvironmentVariable("VELXPM_BIN");
    if (bin.isEmpty())
        QSKIP("VELXPM_BIN is not set: the executable is not built");
    if (::geteuid() != 0)
        QSKIP("needs root to mount a loop device");
    QVERIFY(work.isValid());
    image = work.filePath("fs.img");
    mountPoint = work.filePath("mnt");
    QVERIFY(QDir().mkpath(mountPoint));
    QVERIFY(run("truncate", {"-s", "400M", image}));
    QVERIFY(run("mkfs.ext4", {"-q", "-F", image}));
    if (!mount())
        QSKIP("no loop device can be made here");
    QVERIFY2(demo.make(mountPoint + "/demo", bin), qPrintable(demo.errorText));
    QVERIFY(QDir().mkpath(work.path() + "/config"));
    runner.env = updatedemo::childEnvironment(work.path() + "/config");
    runner.workDir = work.path();
}

void TestSetupPowerCut::cleanupTestCase()
{
    unmount();
}

// Records, restore bundles and tree agree: every record of local restore mode has its
// whole restore bundle, the tree is the one of the newest record, no step is marked.
QString TestSetupPowerCut::problem(QString const& mode) const
{
    const QString dir = demo.restore(mode);
    CUpdateData records(nullptr);
    records.listFileName = "restores.xml";
    records.bundleExt = ".rst";
    const QString error = records.readUpdates(dir + "restores.xml", false);
    if (!error.isEmpty())
        return "restores.xml: " + error;
    if (records.items.isEmpty())
        return "no record left";
    if (QFile::exists(dir + "update.mark"))
        return "a step is left marked";
    const QStringList d = treesnap::diff(demo.expected(mode, records.items.last()->id),
                                         updatedemo::installedTree(demo.install(mode)));
    if (!d.isEmpty())
        return "tree of " + records.items.last()->id + ":\n" + d.join('\n');
    if (mode == "server")
        return QString();
    for (CUpdateItem const* record : qAsConst(records.items)) {
        const QByteArray bytes = treesnap::readFile(dir + record->id + ".rst");
        if (treesnap::md5Hex(bytes) != record->checksum.toUpper() || bytes.size() != record->size)
            return "restore bundle " + record->id + " does not match its record";
    }
    return QString();
}

void TestSetupPowerCut::cutAfterOrInsideARun_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("cutAfter");  // a line of the run; empty: once it ended
    for (char const* mode : {"local", "server"}) {
        QTest::newRow(qPrintable(QString("%1, right after the run").arg(mode))) << QString(mode) << QByteArray();
        QTest::newRow(qPrintable(QString("%1, as 003 starts").arg(mode)))
            << QString(mode) << QByteArray(" --- applying update 003");
    }
}

// Cut after a run that ended 0, everything it recorded holds; cut inside one, the next
// run ends 0 with records that match the tree.
void TestSetupPowerCut::cutAfterOrInsideARun()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, cutAfter);
    QVERIFY(demo.reset(mode));
    ::sync();
    const QStringList args{"-uri", demo.server(mode), "-auto"};
    if (cutAfter.isEmpty()) {
        const updatedemo::RunResult r = runner.run(demo.program(mode), args);
        QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
        QVERIFY(cut());
        const QString p = problem(mode);
        QVERIFY2(p.isEmpty(), qPrintable(p));
        QCOMPARE(updatedemo::restoreIds(demo.restore(mode)), (QStringList{"001", "002", "003"}));
        return;
    }
    // The run is stopped at the line, the file system cut beneath it, and it is killed.
    QProcess p;
    p.setProcessEnvironment(runner.env);
    p.setWorkingDirectory(runner.workDir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(demo.program(mode), args);
    QVERIFY(p.waitForStarted(10000));
    QByteArray output;
    QDeadlineTimer deadline(60000);
    while (!output.contains(cutAfter) && p.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        p.waitForReadyRead(5);
        output += p.readAll();
    }
    QVERIFY2(output.contains(cutAfter), output.constData());
    ::kill(pid_t(p.processId()), SIGSTOP);
    const int fd = ::open(QFile::encodeName(mountPoint).constData(), O_RDONLY | O_DIRECTORY);
    unsigned int flags = noLogFlush;
    QVERIFY(fd >= 0 && ::ioctl(fd, goingDown, &flags) == 0);
    ::close(fd);
    ::kill(pid_t(p.processId()), SIGKILL);
    QVERIFY(p.waitForFinished(10000));
    QVERIFY(unmount() && mount());
    const updatedemo::RunResult next = runner.run(demo.program(mode), args);
    QVERIFY2(next.finished && next.exitCode == 0, next.output.constData());
    const QString left = problem(mode);
    QVERIFY2(left.isEmpty(), qPrintable(left));
}

// The loop mounts live in a mount namespace of this test's own, made before any thread
// starts: a test that makes a namespace of its own meanwhile (the proxy tests do) would
// otherwise copy them and keep the shut-down file system and its loop device alive, or
// busy, past the umount here. Without root the test skips anyway.
int main(int argc, char** argv)
{
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0)
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    QCoreApplication app(argc, argv);
    TestSetupPowerCut test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_powercut.moc"
