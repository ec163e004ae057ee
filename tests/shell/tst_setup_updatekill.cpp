#include "update_demo.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

// Kills the real program's auto run at random moments and checks what each kill
// leaves: a restore list that is readable and describes whole restore bundles, and an
// installation that is either at the state its restore list names, or (local restore
// mode, killed inside an update) one rollback of the last record away from it. From
// there the next auto run must bring exactly the tree of every update applied.
class TestSetupUpdateKill : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killAutoRun_data();
    void killAutoRun();

private:
    QString checkRestoreData(QString const& mode, QStringList& ids) const;
    QString rollBackLast(QString const& mode) const;

    QTemporaryDir work;
    updatedemo::Demo demo;
    updatedemo::Runner runner;
};

namespace {

// The demo's updates in order: an auto run stops at the blocking 003, the next one
// brings 004.
const QStringList allIds{"001", "002", "003", "004"};

} // namespace

void TestSetupUpdateKill::initTestCase()
{
    const QString bin = qEnvironmentVariable("VELXPM_BIN");
    if (bin.isEmpty())
        QSKIP("VELXPM_BIN is not set: the executable is not built");
    const QString error = updatedemo::prepareDemoRuns(work, bin, demo, runner);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// The restore list must stay readable, hold 001 and then a prefix of the demo's
// updates; in local restore mode every restore bundle present must be whole and a
// recorded one must match its record; in server restore mode none may be kept
// (nothing is on hold).
QString TestSetupUpdateKill::checkRestoreData(QString const& mode, QStringList& ids) const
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

// Rolls the newest record back the way the update page does in local restore mode.
QString TestSetupUpdateKill::rollBackLast(QString const& mode) const
{
    CUpdateData restore(nullptr);
    restore.listFileName = "restores.xml";
    restore.bundleExt = ".rst";
    QString error = restore.readUpdates(demo.restore(mode) + "restores.xml", false);
    if (!error.isEmpty())
        return error;
    const QString id = restore.getHighestID();
    error = restore.applyUpdate(id, QString(), demo.restore(mode), demo.install(mode), nullptr,
                                QString(), false, true);
    return error.isEmpty() ? restore.removeUpdate(id, demo.restore(mode), false) : error;
}

void TestSetupUpdateKill::killAutoRun_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("local restore mode") << "local";
    QTest::newRow("server restore mode") << "server";
}

void TestSetupUpdateKill::killAutoRun()
{
    QFETCH(QString, mode);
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

    QRandomGenerator rng(mode == "local" ? 20261216 : 1216);
    const int rounds = 32;
    int untouched = 0, between = 0, rolledBack = 0, halfway = 0, finished = 0;
    for (int round = 0; round < rounds; ++round) {
        QVERIFY(demo.reset(mode));
        const QByteArray oldRestores = updatedemo::readAll(demo.restore(mode) + "restores.xml");
        Anchor& anchor = anchors[round % anchors.size()];
        const qint64 delayUs = qint64(rng.bounded(double(anchor.windowUs)));
        const updatedemo::RunResult kr = runner.run(program, autoArgs, 60000, anchor.line, delayUs);
        QVERIFY(kr.started);
        const QString at = QString(" (round %1, kill %2 us after \"%3\")")
                               .arg(round)
                               .arg(delayUs)
                               .arg(QString::fromLatin1(anchor.line));
        if (!kr.killed) {
            ++finished;
            anchor.windowUs = qMax<qint64>(1000, anchor.windowUs * 85 / 100);
        }

        QStringList ids;
        const QString problem = checkRestoreData(mode, ids);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + at));
        QVERIFY2(ids.size() <= 3, qPrintable("the run went past the blocking update" + at));
        const treesnap::Tree now = updatedemo::installedTree(demo.install(mode));
        if (treesnap::diff(expected.value(ids.last()), now).isEmpty()) {
            if (ids.size() == 1) {
                ++untouched;
                QCOMPARE(updatedemo::readAll(demo.restore(mode) + "restores.xml"), oldRestores);
            } else if (kr.killed) {
                ++between;
            }
        } else if (mode == "local") {
            // killed inside an update whose way back was already recorded
            QVERIFY2(ids.size() > 1, qPrintable("the installation changed before its update was recorded" + at));
            ++rolledBack;
            const QString error = rollBackLast(mode);
            QVERIFY2(error.isEmpty(), qPrintable("rollback failed" + at + ": " + error));
            const QStringList d = treesnap::diff(expected.value(ids.at(ids.size() - 2)),
                                                 updatedemo::installedTree(demo.install(mode)), true);
            QVERIFY2(d.isEmpty(), qPrintable("rollback did not give the tree before" + at + ":\n"
                                             + d.join('\n')));
            ids.removeLast();
        } else {
            // killed inside an update not yet recorded: the next run applies it again
            ++halfway;
        }

        const QStringList wanted = allIds.mid(0, ids.last() == "003" ? 4 : 3);
        const updatedemo::RunResult next = runner.run(program, autoArgs);
        QVERIFY2(next.finished && next.exitCode == 0, qPrintable("next run" + at + ":\n" + next.output));
        QVERIFY2(checkRestoreData(mode, ids).isEmpty() && ids == wanted,
                 qPrintable("after the next run" + at + ": " + ids.join(',')));
        const QStringList d = treesnap::diff(expected.value(wanted.last()),
                                             updatedemo::installedTree(demo.install(mode)));
        QVERIFY2(d.isEmpty(), qPrintable("the next run did not give the new tree" + at + ":\n"
                                         + d.join('\n')));
    }
    qInfo("%d kills (%lld ms a run, %lld ms applying): %d untouched, %d between updates, "
          "%d rolled back, %d inside an unrecorded update, %d runs finished first",
          rounds, totalMs, applyMs, untouched, between, rolledBack, halfway, finished);
}

QTEST_GUILESS_MAIN(TestSetupUpdateKill)
#include "tst_setup_updatekill.moc"
