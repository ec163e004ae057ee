// Kills a child that applies an update in local restore mode at random moments and
// checks after each kill that the installation can always get back to the old tree and
// forward to the new one, and that the restore data is never damaged.

#include "update/update_data.h"
#include "update/update_item.h"
#include "tree_snapshot.h"
#include "support/kill_rounds.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

using treesnap::Tree;

namespace {

// The id of the update under test; its record is found by this id and its restore bundle is read
// as kId + ".rst".
const QString kId = QStringLiteral("001");

// Outcome of one driver run: started is false when the process did not start within 10 s; killed
// holds only when the kill was sent and the process then crashed; exitCode is -1 unless the
// process exited normally; workMs runs from the READY line to the end.
struct RunResult {
    bool started = false;
    bool killed = false;
    int exitCode = -1;
    qint64 workMs = 0;
    QString stderrText;
};

} // namespace

// initTestCase builds the old tree, the new sources, the bundle and a restore template once; every
// round then resets the installation and restore directory from these before running the driver.
class TestUpdateKill : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void killWhileApplying();
    void killWhileRollingBack();

private:
    QString path(const QString& rel) const { return m_dir.path() + "/" + rel; }
    void buildOriginal(const QString& root);
    void buildSource(const QString& src, const QString& extra);
    bool makeBundle();
    bool makeRestoreTemplate();
    bool reset();
    RunResult runDriver(const QStringList& args, qint64 killAfterUs = -1);
    QString checkRestoreData(bool& recorded);

    // Holds orig, src, extra, pkg, restore-template and the working inst and restore directories.
    QTemporaryDir m_dir;
    QString m_driver;
    // Snapshot of the old tree, taken once in initTestCase and compared against after every
    // rollback.
    Tree m_orig;
    // Snapshot of the new tree, set by killWhileApplying; killWhileRollingBack skips while it is
    // empty, so it relies on the slots running in declaration order.
    Tree m_new;
};

void TestUpdateKill::initTestCase()
{
#ifdef VELX_KILL_DRIVER
    m_driver = QStringLiteral(VELX_KILL_DRIVER);
#endif
    // The driver path comes from a build-time define; without it, or without an executable there,
    // every test is skipped rather than failed.
    if (m_driver.isEmpty() || !QFileInfo(m_driver).isExecutable())
        QSKIP("the update driver executable was not built");
    QVERIFY(m_dir.isValid());
    buildOriginal(path("orig"));
    buildSource(path("src"), path("extra"));
    QVERIFY(makeBundle());
    QVERIFY(makeRestoreTemplate());
    m_orig = treesnap::snapshot(path("orig"));
    // A guard that the old tree was built in full before its snapshot is used as the reference.
    QVERIFY(m_orig.size() > 200);
}

// The old installation: files of mixed modes (read-only ones too), links of each kind,
// a directory to be removed and one whose modes the update changes recursively.
void TestUpdateKill::buildOriginal(const QString& root)
{
    using namespace treesnap;
    for (int i = 0; i < 10; ++i)
        QVERIFY(writeFile(root + QString("/bin/tool%1").arg(i), makeData(100 + i, 2000, true), 0755));
    QVERIFY(writeFile(root + "/bin/ro-tool", makeData(1, 3000, true), 0555));
    for (int i = 0; i < 40; ++i)
        QVERIFY(writeFile(root + QString("/lib/lib%1.so").arg(i), makeData(200 + i, 3000 + 97 * i, i % 3),
                          0644));
    for (int i = 0; i < 100; ++i) {
        // Mixes the modes among the pages: e.g. page_13 gets 0444, page_14 0600, page_17 0640 and
        // page_15 0644.
        const int mode = i % 10 == 3 ? 0444 : i % 10 == 4 ? 0600 : i % 10 == 7 ? 0640 : 0644;
        QVERIFY(writeFile(root + QString("/share/doc/page_%1.txt").arg(i), makeData(300 + i, 700 + 13 * i, true),
                          mode));
    }
    for (int i = 0; i < 20; ++i)
        QVERIFY(writeFile(root + QString("/share/keep/k%1").arg(i), makeData(400 + i, 500, true), 0644));
    QVERIFY(writeFile(root + "/etc/conf", "secret=1\n", 0600));
    QVERIFY(writeFile(root + "/etc/optional.cfg", "optional=old\n", 0640));
    QVERIFY(writeFile(root + "/big.dat", makeData(7, 400000, false), 0644));
    for (int i = 0; i < 30; ++i)
        QVERIFY(writeFile(root + QString("/old/sub%1/o%2").arg(i % 3).arg(i), makeData(500 + i, 900, true),
                          i % 2 ? 0644 : 0755));
    // olink is a link inside the old directory, which the bundle names for removal.
    QVERIFY(symlink("o1", root + "/old/sub1/olink"));
    QVERIFY(writeFile(root + "/perm/a", "a", 0600));
    QVERIFY(writeFile(root + "/perm/b", "b", 0755));
    QVERIFY(writeFile(root + "/perm/sub/c", "c", 0640));
    QVERIFY(writeFile(root + "/perm/sub/deep/d", "d", 0444));
    // The directories under perm get modes of their own after their files are written, so
    // directory modes differ from the defaults as well as file modes.
    QVERIFY(::chmod(QFile::encodeName(root + "/perm/sub").constData(), 0750) == 0);
    QVERIFY(::chmod(QFile::encodeName(root + "/perm/sub/deep").constData(), 0700) == 0);
    QVERIFY(symlink("../b", root + "/perm/sub/blink"));
    QVERIFY(symlink("lib1.so", root + "/lib/libcurrent.so"));
    QVERIFY(symlink("lib3.so", root + "/lib/libold.so"));
    QVERIFY(symlink("doc", root + "/share/doclink"));
    // dangling points at nothing, yet the bundle names it again among its links.
    QVERIFY(symlink("nowhere", root + "/dangling"));
}

// New contents: replaced files, new files in old and in new directories.
void TestUpdateKill::buildSource(const QString& src, const QString& extra)
{
    using namespace treesnap;
    // Only some old names get new contents: tool0 to tool5, the even libraries and the even pages;
    // the extra folder holds files given singly rather than as a tree.
    for (int i = 0; i < 6; ++i)
        QVERIFY(writeFile(src + QString("/bin/tool%1").arg(i), makeData(1100 + i, 2500, true), 0755));
    QVERIFY(writeFile(src + "/bin/ro-tool", makeData(2, 3300, true), 0555));
    for (int i = 0; i < 40; i += 2)
        QVERIFY(writeFile(src + QString("/lib/lib%1.so").arg(i), makeData(1200 + i, 3500 + 89 * i, i % 3), 0644));
    for (int i = 0; i < 20; ++i)
        QVERIFY(writeFile(src + QString("/lib/libnew_%1.so").arg(i), makeData(1300 + i, 4000, i % 2), 0644));
    for (int i = 0; i < 100; i += 2)
        QVERIFY(writeFile(src + QString("/share/doc/page_%1.txt").arg(i), makeData(1400 + i, 800 + 7 * i, true),
                          0644));
    for (int i = 0; i < 60; ++i)
        QVERIFY(writeFile(src + QString("/newdir/sub%1/f%2").arg(i % 4).arg(i), makeData(1500 + i, 1200, i % 4),
                          i % 5 ? 0644 : 0755));
    QVERIFY(writeFile(src + "/big.dat", makeData(8, 400000, false), 0644));
    QVERIFY(writeFile(src + "/etc/conf", "secret=2\n", 0600));
    QVERIFY(writeFile(extra + "/data.bin", makeData(9, 20000, false), 0600));
    QVERIFY(writeFile(extra + "/optional.cfg", "optional=new\n", 0644));
    QVERIFY(writeFile(extra + "/absent.cfg", "absent\n", 0644));
}

bool TestUpdateKill::makeBundle()
{
    QDir().mkpath(path("pkg"));
    CUpdateData server(nullptr);
    const QString installAbs = path("inst") + "/";
    // New files come from the src tree and from single files in extra; share/abslink gets an
    // absolute target inside the installation, which the whole run later finds stored as
    // "../lib/lib1.so", and missing_thing names nothing in the old tree.
    const QString error = server.makeUpdateBundle(
        path("pkg") + "/", kId, false, false, "16/12/2026", "kill test update",
        {"", "share/data.bin:644"}, {path("src"), path("extra/data.bin")},
        {"etc/optional.cfg", "etc/absent.cfg"}, {path("extra/optional.cfg"), path("extra/absent.cfg")},
        {"old", "share/doc/page_5.txt", "lib/libold.so", "missing_thing"},
        {"share/keep"},
        {"perm:dat", "bin/tool3:dat", "share/doc/page_1.txt:exe", "etc/conf:640"},
        {"lib/libcurrent.so", "lib/libnew.so", "share/doclink2", "dangling", "bin/tool6", "share/abslink"},
        {"lib2.so", "libnew_1.so", "doc", "elsewhere", "tool1", installAbs + "lib/lib1.so"},
        {"echo never run"}, "notice", false, false);
    // The error is logged before false is returned, so the failing QVERIFY in initTestCase has its
    // reason in the output.
    if (!error.isEmpty())
        qWarning("makeUpdateBundle: %s", qPrintable(error));
    return error.isEmpty();
}

// The restore directory before the update: one older record with its bundle.
bool TestUpdateKill::makeRestoreTemplate()
{
    // A list named restores.xml with ".rst" bundles holding record "000", so checkRestoreData can
    // tell whether the older record survives each kill.
    QDir().mkpath(path("restore-template"));
    CUpdateData restore(nullptr);
    restore.listFileName = "restores.xml";
    restore.bundleExt = ".rst";
    const QString error = restore.makeUpdateBundle(path("restore-template") + "/", "000", false, false,
                                                   "01/01/2026", "older update", {}, {}, {}, {}, {}, {}, {},
                                                   {}, {}, {}, QString(), false, false);
    if (!error.isEmpty())
        qWarning("restore template: %s", qPrintable(error));
    return error.isEmpty();
}

bool TestUpdateKill::reset()
{
    // && stops after the first failed copy, so a failure to copy the installation returns false
    // without touching the restore directory.
    return treesnap::copyTree(path("orig"), path("inst"))
           && treesnap::copyTree(path("restore-template"), path("restore"));
}

RunResult TestUpdateKill::runDriver(const QStringList& args, qint64 killAfterUs)
{
    // killAfterUs below 0 lets the driver run to the end, 0 kills it at once after READY, and a
    // positive value sleeps that many microseconds first.
    RunResult r;
    QProcess p;
    p.setProgram(m_driver);
    p.setArguments(args);
    p.start();
    if (!p.waitForStarted(10000))
        return r;
    r.started = true;
    QByteArray out;
    // Each wait lasts up to 10 s; a driver that stops before READY ends the loop and is never
    // killed.
    while (!out.contains("READY\n") && p.state() == QProcess::Running) {
        p.waitForReadyRead(10000);
        out += p.readAllStandardOutput();
    }
    // The timer starts at READY, so workMs and the kill delay both measure only the work after it.
    QElapsedTimer t;
    t.start();
    if (killAfterUs >= 0 && out.contains("READY\n")) {
        if (killAfterUs > 0)
            ::usleep(useconds_t(killAfterUs));
        // SIGKILL cannot be caught, so the child gets no chance to tidy up.
        r.killed = ::kill(pid_t(p.processId()), SIGKILL) == 0;
    }
    p.waitForFinished(60000);
    r.workMs = t.elapsed();
    // A kill sent after the child already exited does not count: e.g. a child that finished with
    // code 0 first gives NormalExit and killed false.
    r.killed = r.killed && p.exitStatus() == QProcess::CrashExit;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.stderrText = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// The restore list must always be readable and keep the older record; every restore
// bundle present must be whole, and a recorded one must match its record.
QString TestUpdateKill::checkRestoreData(bool& recorded)
{
    // Cleared first so every early return reports no record.
    recorded = false;
    const QString dir = path("restore") + "/";
    CUpdateData restore(nullptr);
    restore.listFileName = "restores.xml";
    restore.bundleExt = ".rst";
    const QString error = restore.readUpdates(dir + "restores.xml", false);
    if (!error.isEmpty())
        return "restores.xml unreadable: " + error;
    if (!restore.findUpdate("000"))
        return "restores.xml lost the older record";
    // Hidden and system entries are listed too, so bundles whose names begin with a dot are
    // checked for being whole as well.
    const QStringList bundles = QDir(dir).entryList({"*.rst"}, QDir::Files | QDir::Hidden | QDir::System);
    const QString broken = treesnap::brokenRestoreBundle(dir, bundles);
    if (!broken.isEmpty())
        return broken;
    const CUpdateItem* item = restore.findUpdate(kId);
    // No record for kId is a valid state: the update was not recorded yet, or has been rolled
    // back.
    if (!item)
        return QString();
    recorded = true;
    const QByteArray bytes = treesnap::readFile(dir + kId + ".rst");
    if (bytes.isEmpty())
        return "the recorded restore bundle is missing";
    // Both the checksum, compared in upper case, and the byte count must match the record.
    if (treesnap::md5Hex(bytes) != item->checksum.toUpper() || bytes.size() != item->size)
        return "the recorded restore bundle does not match its record";
    return QString();
}

void TestUpdateKill::killWhileApplying()
{
    if (m_driver.isEmpty())
        QSKIP("no driver");
    // Bounded by time, not by a longer limit: on a slow sanitized build the rounds stop
    // after about two minutes, well inside QtTest's 300 s; other runs take the points
    // left out.
    velxtest::KillRounds rounds(32, 4, 120000);
    const QStringList applyArgs = {"apply", path("pkg"), path("inst"), path("restore"), kId};
    const QStringList rollbackArgs = {"rollback", path("inst"), path("restore"), kId};

    // A whole run first: the new tree, the time the work takes, and the round trip.
    QVERIFY(reset());
    // A run without a kill gives the new tree and the first timing; the checks below pin a
    // replaced link, a link given an absolute target, and paths the update removes.
    RunResult full = runDriver(applyArgs);
    QVERIFY2(full.exitCode == 0, qPrintable(full.stderrText));
    m_new = treesnap::snapshot(path("inst"));
    QVERIFY(m_new != m_orig);
    QVERIFY(m_new.value("lib/libcurrent.so") == "l lib2.so");
    QVERIFY(m_new.value("share/abslink") == "l ../lib/lib1.so");
    QVERIFY(!m_new.contains("etc/absent.cfg"));
    QVERIFY(!m_new.contains("old"));
    RunResult back = runDriver(rollbackArgs);
    QVERIFY2(back.exitCode == 0, qPrintable(back.stderrText));
    // The round trip must give back the old tree before any kill is tried.
    QStringList d = treesnap::diff(m_orig, treesnap::snapshot(path("inst")), true);
    QVERIFY2(d.isEmpty(), qPrintable("rollback after a whole run:\n" + d.join('\n')));
    // The kills are spread over the time the work takes once warm: the shortest of a
    // few whole runs.
    qint64 workMs = full.workMs;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(reset());
        const RunResult r = runDriver(applyArgs);
        QVERIFY2(r.exitCode == 0, qPrintable(r.stderrText));
        workMs = qMin(workMs, r.workMs);
    }
    // At least 10 ms, so a very fast run still spreads the kills: e.g. 3 ms becomes 10000 us.
    qint64 workUs = qMax<qint64>(workMs, 10) * 1000;

    // The kill points: fractions of the work, biased towards the end: the restore
    // bundle takes most of the time, and the kills should land in the changes to the
    // installation as often.
    QRandomGenerator rng(20261216);
    QVector<double> points;
    for (int i = 0; i < 32; ++i)
        points << std::sqrt(rng.generateDouble());
    int notRecorded = 0, recordedKilled = 0, finished = 0;
    while (rounds.next()) {
        QVERIFY(reset());
        // e.g. workUs 50000 and point 0.8 kill after 40000 us.
        const qint64 delay = qint64(double(workUs) * points.at(rounds.point()));
        const RunResult kr = runDriver(applyArgs, delay);
        QVERIFY(kr.started);
        const QString at =
            QString(" (kill point %1, kill after %2 us)").arg(rounds.point()).arg(delay);

        bool recorded = false;
        const QString restoreProblem = checkRestoreData(recorded);
        // The restore data must be whole after every kill, whether or not the update got recorded.
        QVERIFY2(restoreProblem.isEmpty(), qPrintable(restoreProblem + at));
        if (!kr.killed) {
            ++finished;
            // e.g. 50000 us becomes 45000 us, so later kills land earlier in the work.
            workUs = workUs * 9 / 10; // the machine got faster: keep the kills inside the work
        }
        // Without a record there is no way back, so the installation must still be the old tree.
        if (!recorded) {
            ++notRecorded;
            d = treesnap::diff(m_orig, treesnap::snapshot(path("inst")));
            QVERIFY2(d.isEmpty(), qPrintable("unrecorded update changed the installation" + at + ":\n"
                                             + d.join('\n')));
        } else {
            recordedKilled += kr.killed ? 1 : 0;
            // With a record, rolling back must give the old tree and then drop the record, leaving
            // the restore data whole.
            back = runDriver(rollbackArgs);
            QVERIFY2(back.exitCode == 0, qPrintable("rollback failed" + at + ": " + back.stderrText));
            d = treesnap::diff(m_orig, treesnap::snapshot(path("inst")), true);
            QVERIFY2(d.isEmpty(), qPrintable("rollback did not give the old tree" + at + ":\n" + d.join('\n')));
            bool still = false;
            const QString after = checkRestoreData(still);
            QVERIFY2(after.isEmpty(), qPrintable(after + at));
            QVERIFY2(!still, qPrintable("the rolled back update is still recorded" + at));
        }
        // Either way, applying again must reach the new tree, so nothing a killed run left behind
        // blocks the way forward.
        const RunResult again = runDriver(applyArgs);
        QVERIFY2(again.exitCode == 0, qPrintable("applying again failed" + at + ": " + again.stderrText));
        d = treesnap::diff(m_new, treesnap::snapshot(path("inst")));
        QVERIFY2(d.isEmpty(), qPrintable("applying again did not give the new tree" + at + ":\n" + d.join('\n')));
    }
    // Logs how the kills fell, to show whether both sides of the record were reached.
    qInfo("%d kills over %lld ms: %d before the update was recorded, %d after, %d runs finished "
          "first; %s",
          rounds.rounds(), workMs, notRecorded, recordedKilled, finished,
          qPrintable(rounds.summary()));
}

// A rollback that is killed keeps its way back: the update stays recorded with its
// whole restore bundle until the rollback has finished, so running it again gives the
// old tree.
void TestUpdateKill::killWhileRollingBack()
{
    // Needs the new tree snapshot, which only killWhileApplying takes.
    if (m_driver.isEmpty() || m_new.isEmpty())
        QSKIP("needs the driver and the new tree of killWhileApplying");
    const QStringList applyArgs = {"apply", path("pkg"), path("inst"), path("restore"), kId};
    const QStringList rollbackArgs = {"rollback", path("inst"), path("restore"), kId};
    // Bounded by time as the kills while applying are.
    velxtest::KillRounds rounds(12, 3, 90000);
    // -1 marks no timing yet; the shortest of three rollbacks is kept.
    qint64 workMs = -1;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(reset());
        QVERIFY(runDriver(applyArgs).exitCode == 0);
        const RunResult r = runDriver(rollbackArgs);
        QVERIFY2(r.exitCode == 0, qPrintable(r.stderrText));
        workMs = workMs < 0 ? r.workMs : qMin(workMs, r.workMs);
    }
    // At least 5 ms: e.g. 2 ms becomes 5000 us.
    qint64 workUs = qMax<qint64>(workMs, 5) * 1000;
    QRandomGenerator rng(1216);
    QVector<double> points;
    for (int i = 0; i < 12; ++i)
        points << rng.generateDouble();
    int stillRecorded = 0;
    while (rounds.next()) {
        QVERIFY(reset());
        // Each round first applies the update whole, so the rollback always starts from a recorded
        // update.
        const RunResult a = runDriver(applyArgs);
        QVERIFY2(a.exitCode == 0, qPrintable(a.stderrText));
        const qint64 delay = qint64(double(workUs) * points.at(rounds.point()));
        const RunResult kr = runDriver(rollbackArgs, delay);
        QVERIFY(kr.started);
        // As while applying, a rollback that finished before the kill shrinks the window by a
        // tenth.
        if (!kr.killed)
            workUs = workUs * 9 / 10;
        const QString at =
            QString(" (kill point %1, kill after %2 us)").arg(rounds.point()).arg(delay);
        bool recorded = false;
        QString problem = checkRestoreData(recorded);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + at));
        // Still recorded means the killed rollback kept its way back; running it again must finish
        // and drop the record.
        if (recorded) {
            ++stillRecorded;
            const RunResult again = runDriver(rollbackArgs);
            QVERIFY2(again.exitCode == 0, qPrintable("rolling back again failed" + at + ": " + again.stderrText));
            problem = checkRestoreData(recorded);
            QVERIFY2(problem.isEmpty() && !recorded, qPrintable("after rolling back again" + at + ": " + problem));
        }
        // Whether the kill left a record or not, the installation must end as the old tree.
        const QStringList d = treesnap::diff(m_orig, treesnap::snapshot(path("inst")), true);
        QVERIFY2(d.isEmpty(), qPrintable("rolling back did not give the old tree" + at + ":\n" + d.join('\n')));
    }
    qInfo("%d kills over %lld ms of rolling back: %d left the update recorded; %s", rounds.rounds(),
          workMs, stillRecorded, qPrintable(rounds.summary()));
}

QTEST_GUILESS_MAIN(TestUpdateKill)
#include "tst_update_kill.moc"
