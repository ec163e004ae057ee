#include "update_demo.h"
#include "support/kill_rounds.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

// Kills the real program's auto run at random moments, and once inside the large file
// of an update, and checks what each kill leaves: a restore list that is readable and
// describes whole restore bundles, and an installation that is either at the state
// its restore list names, or, killed inside an update, half-way through the update
// that the restore directory's step mark names. A check run counts that update as
// new and changes nothing; the next auto run finishes the step and must bring exactly
// the tree of every update applied.
class TestSetupUpdateKill : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killAutoRun_data();
    void killAutoRun();
    void killInsideLargeFile_data();
    void killInsideLargeFile();
    void killDuringRecovery();

private:
    QString cutInsideLargeUpdate(QString const& mode);
    QString checkReachesLastTree(updatedemo::Demo const& demo, QString const& mode);
    QString checkRestoreData(updatedemo::Demo const& demo, QString const& mode,
                             QStringList& ids) const;
    QString checkCountsOnly(updatedemo::Demo const& demo, QString const& mode,
                            QByteArray const& expected);

    QTemporaryDir work;
    updatedemo::Demo demo;
    updatedemo::Demo large;
    updatedemo::Runner runner;
};

namespace {

// The demo's updates in order: an auto run stops at the blocking 003, the next one
// brings 004.
const QStringList allIds{"001", "002", "003", "004"};
const int largeMb = 48;

void addRestoreModeRows()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("local restore mode") << "local";
    QTest::newRow("server restore mode") << "server";
}

QByteArray markOf(updatedemo::Demo const& demo, QString const& mode)
{
    return updatedemo::readAll(demo.restore(mode) + "update.mark");
}

} // namespace

void TestSetupUpdateKill::initTestCase()
{
    const QString bin = qEnvironmentVariable("VELXPM_BIN");
    if (bin.isEmpty())
        QSKIP("VELXPM_BIN is not set: the executable is not built");
    const QString error = updatedemo::prepareDemoRuns(work, bin, demo, runner);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(large.make(QFileInfo(work.path()).canonicalFilePath() + "/large", bin, largeMb),
             qPrintable(large.errorText));
}

// The restore list must stay readable, hold 001 and then a prefix of the demo's
// updates; in local restore mode every restore bundle present must be whole and a
// recorded one must match its record; in server restore mode none may be kept
// (nothing is on hold).
QString TestSetupUpdateKill::checkRestoreData(updatedemo::Demo const& demo, QString const& mode,
                                              QStringList& ids) const
{
    const QString dir = demo.restore(mode);
    CUpdateData restore(nullptr);
    restore.listFileName = "restores.xml";
    restore.bundleExt = ".rst";
    const QString error = restore.readUpdates(dir + "restores.xml", false);
    if (!error.isEmpty())
        return "restores.xml unreadable: " + error;
    ids.clear();
    for (CUpdateItem const* item : qAsConst(restore.items))
        ids << item->id;
    if (ids.isEmpty() || ids != allIds.mid(0, ids.size()))
        return "restores.xml holds " + ids.join(',');
    const QStringList bundles = QDir(dir).entryList({"*.rst"}, QDir::Files | QDir::Hidden | QDir::System);
    if (mode == "server")
        return bundles.isEmpty() ? QString() : "restore bundles kept: " + bundles.join(',');
    const QString broken = treesnap::brokenRestoreBundle(dir, bundles);
    if (!broken.isEmpty())
        return broken;
    for (CUpdateItem const* item : qAsConst(restore.items)) {
        const QByteArray bytes = treesnap::readFile(dir + item->id + ".rst");
        if (treesnap::md5Hex(bytes) != item->checksum.toUpper() || bytes.size() != item->size)
            return "restore bundle " + item->id + " does not match its record";
    }
    return QString();
}

// A silent check after a kill counts, and changes nothing, the step mark included.
QString TestSetupUpdateKill::checkCountsOnly(updatedemo::Demo const& demo, QString const& mode,
                                             QByteArray const& expected)
{
    const QString checkPath = work.path() + "/check.txt";
    QFile::remove(checkPath);
    const treesnap::Tree before = treesnap::snapshot(demo.install(mode));
    const updatedemo::RunResult r = runner.run(demo.program(mode),
                                               {"-uri", demo.server(mode), "-check-silent", checkPath});
    if (!r.finished)
        return "the check run did not end";
    if (updatedemo::readAll(checkPath) != expected)
        return "the check run counted " + QString::fromLatin1(updatedemo::readAll(checkPath))
               + ", not " + QString::fromLatin1(expected);
    const QStringList d = treesnap::diff(before, treesnap::snapshot(demo.install(mode)));
    return d.isEmpty() ? QString() : "the check run changed:\n" + d.join('\n');
}

void TestSetupUpdateKill::killAutoRun_data()
{
    addRestoreModeRows();
}

void TestSetupUpdateKill::killAutoRun()
{
    QFETCH(QString, mode);
    // Bounded by time, not by a longer limit: on a slow sanitized build the rounds stop
    // after about a minute and a half, well inside QtTest's 300 s; other runs take the
    // points left out. Any four rounds in a row meet every anchor and one silent check.
    velxtest::KillRounds rounds(32, 4, 90000);
    const QString program = demo.program(mode);
    const QStringList autoArgs{"-uri", demo.server(mode), "-auto"};
    QMap<QString, treesnap::Tree> expected;
    for (QString const& id : allIds)
        expected.insert(id, demo.expected(mode, id));

    // The time an unkilled run takes, from its banner and from "Installing" on; the
    // kills are spread over both, most of them over the applying.
    qint64 totalMs = 0, applyMs = 0;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(demo.reset(mode));
        QElapsedTimer t;
        t.start();
        const updatedemo::RunResult probe = runner.run(program, autoArgs, 60000, "Installing", 0);
        QVERIFY2(probe.started && probe.killed, qPrintable(QString("finished %1 code %2 after %3 ms:\n").arg(probe.finished).arg(probe.exitCode).arg(probe.elapsed) + probe.output));
        const qint64 toInstalling = t.elapsed();
        QVERIFY(demo.reset(mode));
        const updatedemo::RunResult whole = runner.run(program, autoArgs);
        QVERIFY2(whole.finished && whole.exitCode == 0, whole.output.constData());
        totalMs = i ? qMin(totalMs, whole.elapsed) : whole.elapsed;
        applyMs = i ? qMin(applyMs, whole.elapsed - toInstalling) : whole.elapsed - toInstalling;
    }
    applyMs = qMax<qint64>(applyMs, 5);

    // Where the kills land: over the whole run from its banner, over the applying, and
    // right where each update starts to change the installation (in local restore mode
    // once its restore bundle is recorded), in a window that shrinks whenever a run
    // finishes before its kill.
    struct Anchor
    {
        QByteArray line;
        qint64 windowUs;
    };
    QList<Anchor> anchors{{"AutoUpdate", totalMs * 1200}, {"Installing", applyMs * 1200}};
    if (mode == "local")
        anchors << Anchor{"total 2 updates", 10000} << Anchor{"total 3 updates", 20000};
    else
        anchors << Anchor{"applying update 002", 10000} << Anchor{"applying update 003", 20000};

    // A kill point: an anchor and a fraction of its window.
    QRandomGenerator rng(mode == "local" ? 20261216 : 1216);
    QVector<double> fractions;
    for (int i = 0; i < 32; ++i)
        fractions << rng.generateDouble();
    int untouched = 0, between = 0, rolledBack = 0, halfway = 0, finished = 0;
    while (rounds.next()) {
        const int round = rounds.point();
        QVERIFY(demo.reset(mode));
        const QByteArray oldRestores = updatedemo::readAll(demo.restore(mode) + "restores.xml");
        Anchor& anchor = anchors[round % anchors.size()];
        const qint64 delayUs = qint64(double(anchor.windowUs) * fractions.at(round));
        const updatedemo::RunResult kr = runner.run(program, autoArgs, 60000, anchor.line, delayUs);
        QVERIFY(kr.started);
        const QString at = QString(" (kill point %1, kill %2 us after \"%3\")")
                               .arg(round)
                               .arg(delayUs)
                               .arg(QString::fromLatin1(anchor.line));
        if (!kr.killed) {
            ++finished;
            anchor.windowUs = qMax<qint64>(1000, anchor.windowUs * 85 / 100);
        }

        QStringList ids;
        const QString problem = checkRestoreData(demo, mode, ids);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + at));
        QVERIFY2(ids.size() <= 3, qPrintable("the run went past the blocking update" + at));
        const treesnap::Tree now = updatedemo::installedTree(demo.install(mode));
        // the last update that went in whole; a kill after an update's last file but
        // before its mark went leaves a whole tree that the next run still redoes
        QString whole = ids.last();
        const bool lastMarked =
            mode == "local" && markOf(demo, mode).startsWith(("install\n" + ids.last() + "\n").toLatin1());
        if (treesnap::diff(expected.value(ids.last()), now).isEmpty() && !lastMarked) {
            if (ids.size() == 1) {
                ++untouched;
                QCOMPARE(updatedemo::readAll(demo.restore(mode) + "restores.xml"), oldRestores);
            } else if (kr.killed) {
                ++between;
            }
        } else {
            // Killed inside an update: in local restore mode its way back is recorded,
            // in server restore mode it is not recorded yet. Either way it is marked.
            const QString cut = mode == "local" ? ids.last() : allIds.value(ids.size());
            QVERIFY2(mode == "server" || ids.size() > 1,
                     qPrintable("the installation changed before its update was recorded" + at));
            QVERIFY2(markOf(demo, mode).startsWith(("install\n" + cut + "\n").toLatin1()),
                     qPrintable("no mark names the update cut short" + at + ": "
                                + QString::fromLatin1(markOf(demo, mode))));
            ++(mode == "local" ? rolledBack : halfway);
            if (mode == "local")
                whole = ids.at(ids.size() - 2);
            if (round % 4 == 2) {
                // the updates after the last whole one count as new, up to the blocking 003
                const QByteArray counts = QByteArray::number(2 - allIds.indexOf(whole)) + " 3";
                const QString check = checkCountsOnly(demo, mode, counts);
                QVERIFY2(check.isEmpty(), qPrintable(check + at));
            }
        }

        // A marked server install (cut inside it, or before its first change) is installed
        // whole before the list is counted, so once it is the blocking 003 the run goes on
        // to 004.
        const bool markedBlocking =
            mode == "server" && ids.size() == 2 && markOf(demo, mode).startsWith("install\n003\n");
        const bool unblocked = whole == "003" || markedBlocking;
        const QStringList wanted = allIds.mid(0, unblocked ? 4 : 3);
        const updatedemo::RunResult next = runner.run(program, autoArgs);
        QVERIFY2(next.finished && next.exitCode == 0, qPrintable("next run" + at + ":\n" + next.output));
        QVERIFY2(checkRestoreData(demo, mode, ids).isEmpty() && ids == wanted,
                 qPrintable("after the next run" + at + ": " + ids.join(',')));
        QVERIFY2(!QFile::exists(demo.restore(mode) + "update.mark"), qPrintable("a mark stays" + at));
        const QStringList d = treesnap::diff(expected.value(wanted.last()),
                                             updatedemo::installedTree(demo.install(mode)));
        QVERIFY2(d.isEmpty(), qPrintable("the next run did not give the new tree" + at + ":\n"
                                         + d.join('\n')));
    }
    qInfo("%d kills (%lld ms a run, %lld ms applying): %d untouched, %d between updates, "
          "%d rolled back, %d inside an unrecorded update, %d runs finished first; %s",
          rounds.rounds(), totalMs, applyMs, untouched, between, rolledBack, halfway, finished,
          qPrintable(rounds.summary()));
}

// Kills an auto run of the large demo while 002 is being applied: in local restore
// mode once its restore bundle is recorded, in server restore mode before its record.
QString TestSetupUpdateKill::cutInsideLargeUpdate(QString const& mode)
{
    const QStringList autoArgs{"-uri", large.server(mode), "-auto"};
    const QString restore = large.restore(mode);
    auto marked = [&] {
        return updatedemo::readAll(restore + "update.mark").startsWith("install\n002\n");
    };
    auto inside = [&] {
        return marked() && updatedemo::restoreIds(restore).contains("002") == (mode == "local");
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!large.reset(mode))
            return "cannot reset the large demo";
        bool landed = false;
        const updatedemo::RunResult kr =
            updatedemo::runKilledWhen(runner, large.program(mode), autoArgs, marked, inside,
                                      landed);
        if (!kr.started)
            return "the run did not start";
        if (landed)
            return QString();
        if (!kr.finished)
            return QString::fromLatin1(kr.output);
    }
    return "no kill landed inside 002 in five runs";
}

// The next auto run of the large demo finishes what a kill left and brings the tree
// up to 003, with its restore data whole and no mark left.
QString TestSetupUpdateKill::checkReachesLastTree(updatedemo::Demo const& demo, QString const& mode)
{
    const updatedemo::RunResult next =
        runner.run(demo.program(mode), {"-uri", demo.server(mode), "-auto"});
    if (!next.finished || next.exitCode != 0)
        return "the next run failed:\n" + QString::fromLatin1(next.output);
    QStringList ids;
    const QString problem = checkRestoreData(demo, mode, ids);
    if (!problem.isEmpty())
        return problem;
    if (ids != allIds.mid(0, 3))
        return "the next run left the records " + ids.join(',');
    if (QFile::exists(demo.restore(mode) + "update.mark"))
        return "the next run left its mark";
    const QStringList d =
        treesnap::diff(demo.expected(mode, "003"), updatedemo::installedTree(demo.install(mode)));
    return d.isEmpty() ? QString() : "the next run did not give the new tree:\n" + d.join('\n');
}

void TestSetupUpdateKill::killInsideLargeFile_data()
{
    addRestoreModeRows();
}

// 002 writes a large file and the run is killed while 002 is being applied. The next
// auto run must finish the step and bring the tree up to 003.
void TestSetupUpdateKill::killInsideLargeFile()
{
    QFETCH(QString, mode);
    const QString cut = cutInsideLargeUpdate(mode);
    QVERIFY2(cut.isEmpty(), qPrintable(cut));
    const QString check = checkCountsOnly(large, mode, "2 3");
    QVERIFY2(check.isEmpty(), qPrintable(check));
    const QString reached = checkReachesLastTree(large, mode);
    QVERIFY2(reached.isEmpty(), qPrintable(reached));
}

// The run that finishes a cut install is killed too, at delays spread over its
// rollback of 002 (which writes the old large file back) and what follows. Whatever it leaves, the run
// after it must finish the step and bring the whole tree. Only local restore mode
// rolls a cut install back; a server-mode run installs the unrecorded update again,
// which the kills above already cover.
void TestSetupUpdateKill::killDuringRecovery()
{
    const QString mode = "local";
    const QStringList autoArgs{"-uri", large.server(mode), "-auto"};
    const QByteArray recovering = " --- finishing the interrupted install of update 002";
    int inRecovery = 0;
    for (qint64 delayUs : {0, 2000, 5000, 10000, 15000, 25000}) {
        const QString at = QString(" (kill %1 us after the recovery began)").arg(delayUs);
        const QString cut = cutInsideLargeUpdate(mode);
        QVERIFY2(cut.isEmpty(), qPrintable(cut));
        const updatedemo::RunResult kr =
            runner.run(large.program(mode), autoArgs, 60000, recovering, delayUs);
        QVERIFY2(kr.output.contains(recovering), qPrintable("no recovery" + at + ":\n" + kr.output));
        QStringList ids;
        const QString problem = checkRestoreData(large, mode, ids);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + at));
        if (kr.killed && !kr.output.contains(" --- update 002 removed")) {
            ++inRecovery;
            // a recovery cut short keeps its mark, so the next run tries again
            QVERIFY2(markOf(large, mode).startsWith("install\n002\n") || !ids.contains("002"),
                     qPrintable("the recovery lost its mark" + at));
        }
        const QString reached = checkReachesLastTree(large, mode);
        QVERIFY2(reached.isEmpty(), qPrintable(reached + at));
    }
    qInfo("%d of 6 kills landed inside the recovery itself", inRecovery);
    QVERIFY2(inRecovery > 0, "no kill landed inside the recovery");
}

QTEST_GUILESS_MAIN(TestSetupUpdateKill)
#include "tst_setup_updatekill.moc"
