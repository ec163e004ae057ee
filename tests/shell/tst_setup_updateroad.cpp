// The update road end to end in the real window: the demo installations (made by
// make_update_demo) are updated through the window's buttons and the check boxes of
// the update list table, in local and in server restore mode, from the demo servers as
// local directories and over HTTPS (the test nginx, its CA trusted in this process).
// After each step the installation's files and "restores.xml" must be exactly what
// that state asks for.

#include "update_demo.h"

#include "pages/setup_dnlpage.h"
#include "pages/setup_ulistpage.h"
#include "pages/setup_updatepage.h"
#include "shell/setup_functions.h"
#include "shell/setup_msgdialog.h"
#include "shell/setup_titlepage.h"
#include "shell/setup_window.h"
#include "support/modal_answerer.h"
#include "support/testca.h"
#include "support/testnginx.h"
#include "toolkit/qtx_table.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

bool waitFor(std::function<bool()> const& done, int ms = 30000)
{
    return QTest::qWaitFor(done, ms);
}

bool pressable(QPushButton const* button)
{
    return button && button->isVisible() && button->isEnabled();
}

QString md5Of(QString const& path)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(updatedemo::readAll(path), QCryptographicHash::Md5).toHex());
}

QStringList restoreBundles(QString const& restoreDir)
{
    QStringList names = QDir(restoreDir).entryList({"*.rst"}, QDir::Files);
    names.sort();
    return names;
}

CUpdateData* readList(QString const& path, bool restoreList)
{
    auto* list = new CUpdateData(nullptr);
    if (restoreList) {
        list->listFileName = "restores.xml";
        list->bundleExt = ".rst";
    }
    const QString error = list->readUpdates(path, false);
    if (!error.isEmpty()) {
        delete list;
        return nullptr;
    }
    return list;
}

} // namespace

// A helper's failed check ends the test function too.
#define STEP(call)                                                                      \
    do {                                                                                \
        call;                                                                           \
        if (QTest::currentTestFailed())                                                 \
            return;                                                                     \
    } while (false)

class TestSetupUpdateRoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void installRollBackInstall_data();
    void installRollBackInstall();
    void stopEndsAfterCurrentUpdate_data();
    void stopEndsAfterCurrentUpdate();
    void onHoldUpdateKeepsRestoreBundle_data();
    void onHoldUpdateKeepsRestoreBundle();
    void missingBundleAppliesNothing_data();
    void missingBundleAppliesNothing();

private:
    void openWindow(QString const& mode, QString const& transport, bool expert = false);
    void tick(QStringList const& ids, Qt::CheckState state);
    void clickCheckBox(QString const& id);
    void applyAndFinish(QStringList const& notice);
    void checkState(QString const& mode, QString const& id, QStringList const& installed,
                    QStringList const& left = QStringList());

    QTemporaryDir work;
    updatedemo::Demo demo;
    velxtest::TestCa ca;
    velxtest::TestNginx nginx;
    std::unique_ptr<velxtest::ModalAnswerer> answerer;
    std::unique_ptr<CSetupWindow> w;
    // The records of "restores.xml" as last seen, by id; a local restore mode record
    // is checked against its restore bundle when it first shows.
    QMap<QString, CUpdateItem*> known;
    int runs = 0;  // finished update runs of the case, each a record in "update.log"
};

void TestSetupUpdateRoad::initTestCase()
{
    QVERIFY(work.isValid());
    // Any file serves as the program copied into the installations: this one runs the
    // window in process.
    QVERIFY2(demo.make(QFileInfo(work.path()).canonicalFilePath() + "/demo",
                       QCoreApplication::applicationFilePath()),
             qPrintable(demo.errorText));
    QVERIFY2(ca.create(), qPrintable(ca.errorText()));
    QVERIFY(ca.trustInProcess());
    QVERIFY2(nginx.start(demo.root, &ca), qPrintable(nginx.errorText()));
}

void TestSetupUpdateRoad::init()
{
    QVERIFY(demo.reset("local"));
    QVERIFY(demo.reset("server"));
    answerer = std::make_unique<velxtest::ModalAnswerer>(5);
    runs = 0;
}

void TestSetupUpdateRoad::cleanup()
{
    if (w) {
        w->busy = 0;  // a failed case leaves no close question behind
        QApplication::closeAllWindows();
        w.reset();
    }
    answerer.reset();
    qDeleteAll(known);
    known.clear();
    setAppDirOverride(QString());
}

// A check run of the installation's program: the window opens on the update list
// page because the server has new updates.
void TestSetupUpdateRoad::openWindow(QString const& mode, QString const& transport, bool expert)
{
    w.reset();
    setAppDirOverride(demo.install(mode) + "bin");
    w = std::make_unique<CSetupWindow>(true, CheckActiveMode, false, QString());
    w->expert = expert;  // as "-expert" sets it
    w->setBaseURL(transport == "https" ? nginx.httpsUrl(mode + "/update/")
                                       : QUrl::fromLocalFile(demo.server(mode)));
    QVERIFY2(waitFor([&] { return w->pagesCreated() && w->window->isVisible(); }),
             qPrintable("the window did not open: " + w->errorText));
    QVERIFY(w->titlePage);
    QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->titlePage));
    QVERIFY(pressable(w->nextButton));
    w->nextButton->click();
    QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->ulistPage));
    QVERIFY(waitFor([&] { return w->ulistPage->table->isVisible(); }));
}

// Clicks the check box of an update's row as a user does, on its indicator.
void TestSetupUpdateRoad::clickCheckBox(QString const& id)
{
    qtx::Table* table = w->ulistPage->table;
    QTableWidgetItem* cell = nullptr;
    for (int row = 0; row < table->rowCount() && !cell; ++row)
        if (table->item(row, 0) && table->item(row, 0)->text() == id)
            cell = table->item(row, 0);
    QVERIFY2(cell, qPrintable("no row for update " + id));
    table->scrollToItem(cell);
    QStyleOptionViewItem option;
    option.initFrom(table->viewport());
    option.rect = table->visualItemRect(cell);
    option.features |= QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.text = cell->text();
    option.widget = table;
    const QRect box =
        table->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, table);
    const Qt::CheckState before = cell->checkState();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
    QVERIFY2(cell->checkState() != before, qPrintable("the click did not reach the box of " + id));
}

// The ticks of the rows, newest first, must read as given.
void TestSetupUpdateRoad::tick(QStringList const& ids, Qt::CheckState state)
{
    qtx::Table* table = w->ulistPage->table;
    for (int row = 0; row < table->rowCount(); ++row) {
        QTableWidgetItem* cell = table->item(row, 0);
        QVERIFY(cell);
        if (ids.contains(cell->text()))
            QVERIFY2(cell->checkState() == state, qPrintable("row " + cell->text()));
    }
}

// Apply (the update list page's Next), the download page and the update page go on by
// themselves, as the demo task has them; the run must end with Finish to press.
void TestSetupUpdateRoad::applyAndFinish(QStringList const& notice)
{
    QCOMPARE(w->nextButton->text(), QString("Apply"));
    QVERIFY(pressable(w->nextButton));
    w->nextButton->click();
    QVERIFY2(waitFor([&] {
                 return w->currentPage() == w->updatePage && !w->updatePage->isRunning()
                        && pressable(w->finishButton);
             }),
             qPrintable("the run did not end; boxes: " + answerer->titles.join(", ")));
    ++runs;
    QVERIFY2(w->updatePage->display->toPlainText().endsWith("\n --- DONE.\n"),
             qPrintable(w->updatePage->display->toPlainText()));
    QCOMPARE(w->updatePage->errors, false);
    // A notice comes in the collector dialog, which waits beside the window.
    if (notice.isEmpty()) {
        QVERIFY(!w->updatePage->msgDialog);
    } else {
        QVERIFY(w->updatePage->msgDialog && w->updatePage->msgDialog->isVisible());
        for (QString const& id : notice)
            QVERIFY(w->updatePage->msgDialog->getMessage().contains("Update " + id + " notice:"));
    }
    w->finishButton->click();
    QVERIFY(waitFor([&] { return !w->window->isVisible(); }, 10000));
    QCOMPARE(w->busy, 0);
    QCOMPARE(answerer->titles, QStringList());
    QCOMPARE(answerer->unexpected, QStringList());
}

// The installation shows every update up to id, and its restore directory holds
// exactly the records of the installed updates (server restore mode: the server's
// records; local restore mode: records of the restore bundles beside them, earlier
// ones unchanged) and the restore bundles that go with them (server restore mode:
// those of the updates on hold); the temporary folder
// holds the bundles left unapplied, or is gone when there are none.
void TestSetupUpdateRoad::checkState(QString const& mode, QString const& id,
                                     QStringList const& installed, QStringList const& left)
{
    const QStringList differences =
        treesnap::diff(demo.expected(mode, id), updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join('\n')));

    const QString restoreDir = demo.restore(mode);
    QString error;
    QCOMPARE(updatedemo::restoreIds(restoreDir, &error), installed);
    QCOMPARE(error, QString());
    QScopedPointer<CUpdateData> now(readList(restoreDir + "restores.xml", true));
    QScopedPointer<CUpdateData> server(readList(demo.server(mode) + "updates.xml", false));
    QScopedPointer<CUpdateData> expected(
        readList(demo.pristine + '/' + mode + "/velx-7.1/restore/restores.xml", true));
    QVERIFY(now && server && expected);
    qDeleteAll(expected->items);
    expected->items.clear();
    const bool local = mode == "local";
    QStringList bundles;
    for (CUpdateItem* record : qAsConst(now->items)) {
        CUpdateItem* source = known.value(record->id);
        if (!source && !local)
            source = server->findUpdate(record->id);
        if (!source) {
            // A new local record: its restore bundle is there and is what it names.
            const QString bundle = restoreDir + record->id + ".rst";
            QCOMPARE(md5Of(bundle).toUpper(), record->checksum.toUpper());
            QCOMPARE(QFileInfo(bundle).size(), record->size);
            source = record;
        }
        auto* copy = new CUpdateItem;
        copy->Copy(source);
        expected->items.append(copy);
        if (local) {
            bundles << record->id + ".rst";
        } else if (record->onhold) {
            // Server restore mode keeps the restore bundle of an update on hold.
            bundles << record->id + ".rst";
            QCOMPARE(md5Of(restoreDir + record->id + ".rst").toUpper(), record->rchecksum.toUpper());
        }
    }
    const QString written = work.filePath("expected-restores.xml");
    QCOMPARE(expected->writeUpdates(written), QString());
    QCOMPARE(updatedemo::readAll(restoreDir + "restores.xml"), updatedemo::readAll(written));
    QCOMPARE(restoreBundles(restoreDir), bundles);
    if (left.isEmpty())
        QVERIFY(!QFileInfo::exists(restoreDir + "tmp"));
    else
        QCOMPARE(QDir(restoreDir + "tmp").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), left);
    QCOMPARE(updatedemo::readAll(restoreDir + "update.log").count("\n --- DONE.\n"), runs);

    // What is installed now is what the next step starts from.
    qDeleteAll(known);
    known.clear();
    for (CUpdateItem* record : qAsConst(now->items)) {
        auto* copy = new CUpdateItem;
        copy->Copy(record);
        known.insert(record->id, copy);
    }
}

void TestSetupUpdateRoad::installRollBackInstall_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("transport");
    QTest::newRow("local restore mode, server directory") << "local" << "dir";
    QTest::newRow("server restore mode, server directory") << "server" << "dir";
    QTest::newRow("server restore mode, HTTPS") << "server" << "https";
}

// Three runs of the window on one installation that holds 001: install 002 and 003,
// roll 003 back, install it again.
void TestSetupUpdateRoad::installRollBackInstall()
{
    QFETCH(QString, mode);
    QFETCH(QString, transport);
    const QStringList all{"001", "002", "003", "004"};
    STEP(checkState(mode, "001", {"001"}));

    // Ticking the blocking 003 ticks 002 below it.
    STEP(openWindow(mode, transport));
    QCOMPARE(w->ulistPage->table->rowCount(), 3);
    STEP(tick({"001"}, Qt::Checked));
    STEP(tick({"002", "003"}, Qt::Unchecked));
    STEP(clickCheckBox("003"));
    STEP(tick({"001", "002", "003"}, Qt::Checked));
    QCOMPARE(w->ulistPage->balance, 2);
    STEP(applyAndFinish({"003"}));
    QCOMPARE(w->updatePage->installedCount, 2);
    QCOMPARE(w->updatePage->removedCount, 0);
    STEP(checkState(mode, "003", all.mid(0, 3)));

    // 004 is offered now; unticking 003 chooses its removal alone.
    STEP(openWindow(mode, transport));
    QCOMPARE(w->ulistPage->table->rowCount(), 4);
    STEP(tick(all.mid(0, 3), Qt::Checked));
    STEP(clickCheckBox("003"));
    STEP(tick({"003", "004"}, Qt::Unchecked));
    STEP(tick(all.mid(0, 2), Qt::Checked));
    QCOMPARE(w->ulistPage->balance, -1);
    STEP(applyAndFinish({}));
    QCOMPARE(w->updatePage->installedCount, 0);
    QCOMPARE(w->updatePage->removedCount, 1);
    STEP(checkState(mode, "002", all.mid(0, 2)));

    // The blocking 003 cuts the list again: 004 is not offered until it is back.
    STEP(openWindow(mode, transport));
    QCOMPARE(w->ulistPage->table->rowCount(), 3);
    STEP(clickCheckBox("003"));
    STEP(tick(all.mid(0, 3), Qt::Checked));
    QCOMPARE(w->ulistPage->balance, 1);
    STEP(applyAndFinish({"003"}));
    QCOMPARE(w->updatePage->installedCount, 1);
    STEP(checkState(mode, "003", all.mid(0, 3)));
}

void TestSetupUpdateRoad::stopEndsAfterCurrentUpdate_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("back");  // then Back and Apply on the list; else Apply again
    QTest::newRow("local restore mode, Apply again") << "local" << false;
    QTest::newRow("server restore mode, Apply again") << "server" << false;
    QTest::newRow("local restore mode, Back to the list") << "local" << true;
    QTest::newRow("server restore mode, Back to the list") << "server" << true;
}

// Stop pressed while 002 is being applied: 002 completes, 003 is not applied, and the
// run ends interrupted, offering Apply, Back and Cancel. Apply goes on with 003; Back
// shows the list as it is now, where 003 is chosen again. Nothing is applied twice.
void TestSetupUpdateRoad::stopEndsAfterCurrentUpdate()
{
    QFETCH(QString, mode);
    QFETCH(bool, back);
    STEP(openWindow(mode, "dir"));
    STEP(clickCheckBox("003"));
    QCOMPARE(w->ulistPage->balance, 2);

    bool stopped = false;
    QTimer stopper;
    connect(&stopper, &QTimer::timeout, [&] {
        if (!stopped && w->updatePage->isRunning() && pressable(w->stopInstButton)
            && w->updatePage->display->toPlainText().contains("applying update 002")) {
            stopped = true;
            w->stopInstButton->click();
        }
    });
    stopper.start(0);
    w->nextButton->click();
    QVERIFY(waitFor([&] {
        return stopped && !w->updatePage->isRunning() && pressable(w->startUpdateButton);
    }));
    stopper.stop();
    ++runs;
    const QString log = w->updatePage->display->toPlainText();
    QVERIFY2(!log.contains("applying update 003") && log.endsWith("\n --- DONE.\n"),
             qPrintable(log));
    QCOMPARE(w->updatePage->installedCount, 1);
    QCOMPARE(w->updatePage->errors, false);
    QCOMPARE(w->statusLabel->text(), QString("Update interrupted."));
    for (QPushButton* shown : {w->startUpdateButton, w->backButton, w->cancelButton})
        QVERIFY(pressable(shown));
    for (QPushButton* hidden : {w->stopInstButton, w->finishButton})
        QVERIFY(hidden->isHidden());
    STEP(checkState(mode, "002", {"001", "002"}, {"003.pck"}));

    if (back) {
        w->backButton->click();
        QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->ulistPage));
        QCOMPARE(w->ulistPage->balance, 0);
        STEP(tick({"001", "002"}, Qt::Checked));
        STEP(tick({"003"}, Qt::Unchecked));
        STEP(clickCheckBox("003"));
        QCOMPARE(w->ulistPage->balance, 1);
        STEP(applyAndFinish({"003"}));
    } else {
        w->startUpdateButton->click();
        QVERIFY(waitFor([&] { return !w->updatePage->isRunning() && pressable(w->finishButton); }));
        ++runs;
        QCOMPARE(w->updatePage->errors, false);
        QCOMPARE(w->updatePage->installedCount, 1);
        QCOMPARE(w->updatePage->display->toPlainText().count("applying update 002"), 1);
        QCOMPARE(w->statusLabel->text(), QString("Update finished successfully"));
        w->finishButton->click();
        QVERIFY(waitFor([&] { return !w->window->isVisible(); }, 10000));
    }
    QCOMPARE(answerer->titles, QStringList());
    STEP(checkState(mode, "003", {"001", "002", "003"}));
}

void TestSetupUpdateRoad::onHoldUpdateKeepsRestoreBundle_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("local restore mode") << "local";
    QTest::newRow("server restore mode") << "server";
}

// With "-expert" the on-hold 005 is offered once 003 is in: ticking it installs 004 and
// 005, and in server restore mode 005's restore bundle comes along and stays.
void TestSetupUpdateRoad::onHoldUpdateKeepsRestoreBundle()
{
    QFETCH(QString, mode);
    const QStringList all{"001", "002", "003", "004", "005"};
    STEP(openWindow(mode, "dir"));
    STEP(clickCheckBox("003"));
    STEP(applyAndFinish({"003"}));
    STEP(checkState(mode, "003", all.mid(0, 3)));

    STEP(openWindow(mode, "dir", true));
    QCOMPARE(w->ulistPage->table->rowCount(), 5);
    STEP(clickCheckBox("005"));
    STEP(tick(all, Qt::Checked));
    STEP(applyAndFinish({}));
    QCOMPARE(w->updatePage->installedCount, 2);
    STEP(checkState(mode, "005", all));
    QVERIFY(restoreBundles(demo.restore(mode)).contains("005.rst"));
}

void TestSetupUpdateRoad::missingBundleAppliesNothing_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<bool>("retry");  // else the user cancels
    QTest::newRow("local restore mode, server directory, cancelled") << "local" << "dir" << false;
    QTest::newRow("server restore mode, HTTPS, tried again") << "server" << "https" << true;
}

// 003's bundle is missing on the server: the download fails after 002's, the window
// stays on the download page, nothing is applied and "restores.xml" is untouched.
// Cancel then closes the window; or, once the bundle is back, Back and Apply again
// install both, whatever the failed download left in the temporary folder.
void TestSetupUpdateRoad::missingBundleAppliesNothing()
{
    QFETCH(QString, mode);
    QFETCH(QString, transport);
    QFETCH(bool, retry);
    const QString bundle = demo.server(mode) + "003.pck";
    const QString aside = work.filePath("003.pck");
    QFile::remove(aside);
    QVERIFY(QFile::rename(bundle, aside));
    const QByteArray restores = updatedemo::readAll(demo.restore(mode) + "restores.xml");
    STEP(openWindow(mode, transport));
    STEP(clickCheckBox("003"));
    QCOMPARE(w->nextButton->text(), QString("Apply"));
    w->nextButton->click();
    QVERIFY2(waitFor([&] {
                 return w->currentPage() == w->dnlPage && !w->dnlPage->isRunning()
                        && answerer->titles.contains("Connection error");
             }),
             qPrintable("boxes: " + answerer->titles.join(", ")));
    // Well past the download page's move-on delay.
    QTest::qWait(1500);
    QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->dnlPage));
    QVERIFY(!w->dnlPage->success());
    QVERIFY(!pressable(w->nextButton));
    QVERIFY(pressable(w->backButton));
    QVERIFY(pressable(w->cancelButton));
    QCOMPARE(w->updatePage->installedCount, -1);
    QCOMPARE(answerer->titles, QStringList{"Connection error"});
    answerer->titles.clear();

    const QStringList differences = treesnap::diff(
        demo.expected(mode, "001"), updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join('\n')));
    QCOMPARE(updatedemo::readAll(demo.restore(mode) + "restores.xml"), restores);
    QCOMPARE(restoreBundles(demo.restore(mode)),
             mode == "local" ? QStringList{"001.rst"} : QStringList());

    if (retry) {
        QVERIFY(QFile::rename(aside, bundle));
        w->backButton->click();
        QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->ulistPage));
        QCOMPARE(w->ulistPage->balance, 2);
        STEP(applyAndFinish({"003"}));
        STEP(checkState(mode, "003", {"001", "002", "003"}));
        return;
    }
    answerer->answers["Cancel Update"] = QMessageBox::Yes;
    w->cancelButton->click();
    QVERIFY(waitFor([&] { return !w->window->isVisible(); }, 10000));
    QCOMPARE(answerer->titles, QStringList{"Cancel Update"});
    QCOMPARE(answerer->unexpected, QStringList());
    QCOMPARE(updatedemo::readAll(demo.restore(mode) + "restores.xml"), restores);
}

int main(int argc, char** argv)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    Q_INIT_RESOURCE(velx);
    QApplication app(argc, argv);
    TestSetupUpdateRoad test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_updateroad.moc"
