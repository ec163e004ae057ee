// A write that fails leaves the old file as it was and no temporary beside it.

#include "update/update_safefile.h"
#include "tree_snapshot.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>

class TestUpdateSafeFile : public QObject {
    Q_OBJECT

private slots:
    void cleanup();
    void failedCommitLeavesNoTemporary_data();
    void failedCommitLeavesNoTemporary();

private:
    QTemporaryDir m_dir;
    QString m_mounted;
};

void TestUpdateSafeFile::cleanup()
{
    if (!m_mounted.isEmpty())
        ::umount2(QFile::encodeName(m_mounted).constData(), MNT_DETACH);
    m_mounted.clear();
}

void TestUpdateSafeFile::failedCommitLeavesNoTemporary_data()
{
    QTest::addColumn<bool>("fromOtherFileSystem");  // made on a tmpfs, named by a copy
    QTest::newRow("named just before the rename") << false;
    QTest::newRow("copied near the target from another file system") << true;
}

// The rename onto a folder fails once the new contents have their hidden name.
void TestUpdateSafeFile::failedCommitLeavesNoTemporary()
{
    QFETCH(bool, fromOtherFileSystem);
    const QString base = m_dir.path() + "/" + QTest::currentDataTag();
    const QString target = base + "/inst/target";
    QVERIFY(treesnap::writeFile(target + "/inside", "kept", 0644));
    const treesnap::Tree before = treesnap::snapshot(base + "/inst");
    CSafeFile out(target);
    if (fromOtherFileSystem) {
        const QString other = base + "/tmpfs";
        QVERIFY(QDir().mkpath(other));
        if (::mount("tmpfs", QFile::encodeName(other).constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("cannot mount a tmpfs here");
        m_mounted = other;
        QVERIFY2(out.openUnnamedIn(other, 0644), qPrintable(out.errorString()));
    } else {
        QVERIFY2(out.open(0644), qPrintable(out.errorString()));
    }
    QVERIFY(out.write(QByteArray("new contents")));
    QVERIFY(!out.commit());
    QVERIFY(!out.errorString().isEmpty());
    const QStringList d = treesnap::diff(before, treesnap::snapshot(base + "/inst"));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    QVERIFY(!QFileInfo::exists(CSafeFile::tempNameFor(target)));
}

QTEST_GUILESS_MAIN(TestUpdateSafeFile)
#include "tst_update_safefile.moc"
