#include "update_demo.h"

#include <QTemporaryDir>
#include <QtTest>

// The restore mode of a run is that of the server's list as it came: once the list is
// cut to what may be offered (an update on hold, a blocking one), what is left may
// name only updates with a restore bundle on the server, which must not turn a local
// restore mode installation into a server restore mode one. Check and auto runs of the
// real program against the demo, with the server's list changed as a row says.
class TestSetupRestoreMode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cutListKeepsMode_data();
    void cutListKeepsMode();

private:
    QString checkPath() const { return work.path() + "/check.txt"; }

    QTemporaryDir work;
    updatedemo::Demo demo;
    updatedemo::Runner runner;
};

void TestSetupRestoreMode::initTestCase()
{
    const QString bin = qEnvironmentVariable("VELXPM_BIN");
    if (bin.isEmpty())
        QSKIP("VELXPM_BIN is not set: the executable is not built");
    const QString error = updatedemo::prepareDemoRuns(work, bin, demo, runner);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestSetupRestoreMode::init()
{
    QFile::remove(checkPath());
    QVERIFY(demo.reset("local"));
    QVERIFY(demo.reset("server"));
}

void TestSetupRestoreMode::cutListKeepsMode_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("onHold");
    QTest::addColumn<bool>("restoreBundleFor002");  // on the server, in local mode too
    QTest::addColumn<QByteArray>("counts");
    QTest::addColumn<QStringList>("installed");     // after the auto run

    QTest::newRow("local, 002 on hold: nothing new")
        << "local" << "002" << false << QByteArray("0 1") << QStringList{"001"};
    QTest::newRow("local, 003 on hold, 002 with a restore bundle: 002 installed here")
        << "local" << "003" << true << QByteArray("1 2") << QStringList{"001", "002"};
    QTest::newRow("server, 002 on hold: nothing new")
        << "server" << "002" << false << QByteArray("0 1") << QStringList{"001"};
}

void TestSetupRestoreMode::cutListKeepsMode()
{
    QFETCH(QString, mode);
    QFETCH(QString, onHold);
    QFETCH(bool, restoreBundleFor002);
    QFETCH(QByteArray, counts);
    QFETCH(QStringList, installed);

    const QString listPath = demo.server(mode) + "updates.xml";
    CUpdateData list(nullptr);
    QCOMPARE(list.readUpdates(listPath, false), QString());
    list.findUpdate(onHold)->onhold = true;
    if (restoreBundleFor002) {
        CUpdateItem* item = list.findUpdate("002");
        item->rchecksum = QString(32, 'A');
        item->rsize = 1000;
        item->rfullsize = 2000;
    }
    QCOMPARE(list.writeUpdates(listPath), QString());
    const QByteArray restores = updatedemo::readAll(demo.restore(mode) + "restores.xml");

    updatedemo::RunResult r =
        runner.run(demo.program(mode), {"-uri", demo.server(mode), "-check-silent", checkPath()});
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(updatedemo::readAll(checkPath()), counts);
    QCOMPARE(r.exitCode, counts.split(' ').first().toInt());

    r = runner.run(demo.program(mode), {"-uri", demo.server(mode), "-auto"});
    QVERIFY2(r.finished, r.output.constData());
    QVERIFY2(r.exitCode == 0, r.output.constData());
    QCOMPARE(updatedemo::restoreIds(demo.restore(mode)), installed);
    QStringList d = treesnap::diff(demo.expected(mode, installed.last()),
                                   updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    if (installed.size() == 1) {
        QVERIFY2(r.output.contains("No new updates detected"), r.output.constData());
        QCOMPARE(updatedemo::readAll(demo.restore(mode) + "restores.xml"), restores);
    } else {
        // A local record: it describes the restore bundle made here, and names none on
        // the server.
        CUpdateData records(nullptr);
        QCOMPARE(records.readUpdates(demo.restore(mode) + "restores.xml", false), QString());
        CUpdateItem const* record = records.findUpdate("002");
        const QByteArray bundle = updatedemo::readAll(demo.restore(mode) + "002.rst");
        QVERIFY2(!bundle.isEmpty(), qPrintable(QDir(demo.restore(mode)).entryList().join(' ') + "\n" + r.output));
        QCOMPARE(record->checksum.toUpper(), treesnap::md5Hex(bundle).toUpper());
        QCOMPARE(record->size, bundle.size());
        QVERIFY(record->rchecksum.isEmpty());
    }

    // and a check afterwards still agrees with what is installed
    QFile::remove(checkPath());
    r = runner.run(demo.program(mode), {"-uri", demo.server(mode), "-check-silent", checkPath()});
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(updatedemo::readAll(checkPath()), QByteArray("0 ") + counts.split(' ').last());
    QCOMPARE(r.exitCode, 0);
}

QTEST_GUILESS_MAIN(TestSetupRestoreMode)
#include "tst_setup_restoremode.moc"
