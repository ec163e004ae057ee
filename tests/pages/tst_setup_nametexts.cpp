#include "pages/setup_compdata.h"
#include "pages/setup_datachunk.h"
#include "pages/setup_dnlpage.h"
#include "pages/setup_package.h"
#include "pages/setup_selpage.h"
#include "pages/setup_updatepage.h"
#include "shell/setup_window.h"
#include "support/box_closer.h"
#include "support/page_window.h"
#include "support/stdout_capture.h"
#include "update/update_data.h"
#include "update/update_item.h"

#include <QDomDocument>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Names from outside (the task document, the server listing, the update list) in the
// messages that carry them: a box and a console line both read them as written, tags
// and entities included, never as mark-up.

namespace {

enum Box {
    NoPackages,        // selection page: a selected component without packages
    NoneIdentified,    // selection page: no package for this system
    PatternNotFound,   // component list: a pattern with nothing on the server
    SkippedLine,       // component list: a listing line whose name is not plain
    NoPackageChosen,   // download page: a component without a chosen package
    ChunkName,         // download page: a file name that is not plain
    UpdateName,        // download page: an update name that is not plain
    MissingDependency, // window: a dependency not found on the system
    UpdateError        // update page: the error that ends its run
};

struct Expected {
    QString title;
    QString text;    // as the user reads it
    QString prefix;  // of the console line
    bool part = false;  // text is the part of the message that names it
};

QString const sum = QStringLiteral("0123456789abcdef0123456789abcdef ");

Expected expected(int box, QString const& name)
{
    QString const skipped = QStringLiteral(
        "1 line(s) of the server listing were skipped: a file name there may hold only "
        "letters, digits, \".\", \"_\", \"+\" and \"-\", or be an http or https address "
        "that ends in such a name.\nSkipped: \"pkg-%1\".");
    switch (box) {
    case NoPackages:
        return {"Setup Error",
                QStringLiteral("No download packages are found for \"%1\" (setup "
                               "misconfiguration).").arg(name), "***"};
    case NoneIdentified:
        return {"Setup Error",
                QStringLiteral("No download packages can be identified for \"%1\" (setup "
                               "misconfiguration).").arg(name), "***"};
    case PatternNotFound:
        return {"Error", QStringLiteral("Error: pattern \"%1\" not found on server.").arg(name),
                "..."};
    case SkippedLine:
        return {"Error", skipped.arg(name), "+++"};
    case NoPackageChosen:
        return {"Download error",
                QStringLiteral("No download package is chosen for \"%1\".").arg(name), "***"};
    case ChunkName:
        return {"Download error",
                QStringLiteral("The file name \"%1\" is not a plain file name.").arg(name), "***"};
    case UpdateName:
        return {"Download error",
                QStringLiteral("The update name \"new/%1\" is not a plain file name.").arg(name),
                "***"};
    case UpdateError:
        return {"Errors", QStringLiteral("/gone/%1/inst/'").arg(name), "***", true};
    case MissingDependency:
    default:
        return {"Missing dependencies",
                QStringLiteral("The following component(s) are not found on your system:\n"
                               "%1 \nSetup cannot proceed further until these components are "
                               "not installed. Please cancel setup, install listed components "
                               "and restart setup.").arg(name), "***"};
    }
}

QString withoutBlanks(QString text)
{
    return text.remove(QRegularExpression(QStringLiteral("\\s")));
}

QString item(QString const& name, QString const& patterns)
{
    return QStringLiteral("<item select=\"yes\"><name>%1</name><ref>r</ref><desc>d</desc>"
                          "<size>1</size><subdir>r</subdir>%2</item>")
        .arg(name.toHtmlEscaped(), patterns);
}

// The selection page reading its task with the listing, then checking the selection.
void selectionBox(int box, QString const& name, int mode)
{
    CSetupSelPage page(&mode);
    std::unique_ptr<QWidget> window = velxtest::pageWindow(page);
    page.setupPage();
    QString body = QStringLiteral("<next>1</next>");
    QString listing;
    switch (box) {
    case NoPackages:
        body += item(name, QString());
        break;
    case NoneIdentified:
        body += item(name, "<name_pattern os=\"suse\">pkg-a</name_pattern>");
        listing = sum + "1000 pkg-a.tgz\n";
        break;
    case PatternNotFound:
        body += item("a", "<name_pattern>" + name.toHtmlEscaped() + "</name_pattern>");
        break;
    default:
        body += item("a", "<name_pattern>pkg-</name_pattern>");
        listing = sum + "1000 pkg-a.tgz\n" + sum + "10 pkg-" + name + "\n";
        break;
    }
    QDomDocument doc;
    doc.setContent(QStringLiteral("<page template=\"composition\">%1</page>").arg(body));
    page.readSetupTask2(doc.documentElement(), listing);
    page.os = QStringLiteral("Fedora 39 64-bit");
    if (box == NoPackages || box == NoneIdentified)
        page.analyseSelections();
}

// A download run of the page that stops at its first entry.
void downloadBox(int box, QString const& name, int mode, QString const& dir)
{
    CSetupDnlPage page(&mode);
    std::unique_ptr<QWidget> window = velxtest::pageWindow(page);
    QLabel status(window.get());
    page.setupPage();
    velxtest::readPageTask(page, QStringLiteral("<next>1</next><title>t</title>"));
    page.setServer(QUrl::fromLocalFile(dir));
    page.setTmpDirectory(dir);

    CCompData component;
    component.name = name;
    component.ref = QStringLiteral("r");
    component.select = SelectYes;
    auto* package = new CPackage;
    auto* chunk = new CDataChunk;
    chunk->name = name;
    chunk->size = 1;
    package->chunks.append(chunk);
    package->total = 1;
    component.packages.append(package);
    component.chosen = box == ChunkName ? package : nullptr;
    CUpdateData updates;
    auto* entry = new CUpdateItem;
    entry->id = QStringLiteral("new/") + name;
    entry->size = 1;
    entry->action = ActionInstall;
    updates.items.append(entry);

    if (box == UpdateName)
        page.setUpdateData(&updates);
    else
        page.setComponents({&component});
    qtx::DownloadManager manager;
    page.startDownload(&status, &manager);
    QTRY_VERIFY_WITH_TIMEOUT(!page.isRunning(), 10000);
}

class DependencyWindow : public CSetupWindow
{
public:
    DependencyWindow()
        : CSetupWindow(true, SetupMode, false, QString())
    {
    }
    QStringList dependencyNames() override { return names; }
    QStringList names;
};

// The window checking dependencies that `which` does not find.
void dependencyBox(QString const& name, int mode, QString const& dir)
{
    DependencyWindow window;
    window.setBaseURL(QUrl::fromLocalFile(dir));
    QElapsedTimer clock;
    clock.start();
    while (!window.pagesCreated() && clock.elapsed() < 10000)
        QTest::qWait(5);
    QVERIFY(window.pagesCreated());
    window.names = QStringList{name};
    window.mode = mode;
    QVERIFY(!window.checkDependencies());
}

// An update run whose installation's folder has no parent: its error names that folder.
void updateErrorBox(QString const& name, int mode, QString const& dir)
{
    CSetupUpdatePage page(&mode);
    std::unique_ptr<QWidget> window = velxtest::pageWindow(page);
    page.setupPage();
    velxtest::readPageTask(page, QStringLiteral("<next>1</next><title>t</title>"));
    page.setSetupDirectory(dir + QStringLiteral("/gone/") + name + QStringLiteral("/inst"));
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/restore")));
    page.setRestoreDirectory(dir + QStringLiteral("/restore/"));
    page.setAllowedDirs({QStringLiteral("docs")});
    CUpdateData updates;
    CUpdateData restores;
    page.updateData = &updates;
    page.restoreData = &restores;
    QSignalSpy done(&page, &CSetupUpdatePage::updateHasFinished);
    page.startUpdate(nullptr, true);
    QVERIFY(done.wait(10000));
}

} // namespace

class TestSetupNameTexts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void namesReadAsWritten_data();
    void namesReadAsWritten();

private:
    QTemporaryDir dir;
};

void TestSetupNameTexts::initTestCase()
{
    QVERIFY(dir.isValid());
    // A task whose only page is of no known kind: the window makes no page of its own.
    QFile task(dir.filePath("sm_task.xml"));
    QVERIFY(task.open(QIODevice::WriteOnly));
    QVERIFY(task.write("<task><page template=\"fake\"/></task>") > 0);
    task.close();
}

void TestSetupNameTexts::namesReadAsWritten_data()
{
    QTest::addColumn<int>("box");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("console");

    QList<QPair<int, char const*>> const boxes{
        {NoPackages, "no packages"},         {NoneIdentified, "none identified"},
        {PatternNotFound, "pattern"},        {SkippedLine, "skipped line"},
        {NoPackageChosen, "no package"},     {ChunkName, "file name"},
        {UpdateName, "update name"},         {MissingDependency, "dependency"},
        {UpdateError, "update error"}};
    QStringList const names{"R&D", "<b>x</b>", "&amp;", "a<br>b"};
    for (auto const& box : boxes) {
        for (QString const& name : names) {
            QTest::addRow("%s %s box", box.second, qPrintable(name)) << box.first << name << false;
            // An auto run has a window, yet its messages go to the console.
            QTest::addRow("%s %s console", box.second, qPrintable(name))
                << box.first << name << true;
        }
    }
}

void TestSetupNameTexts::namesReadAsWritten()
{
    QFETCH(int, box);
    QFETCH(QString, name);
    QFETCH(bool, console);
    int const mode = console ? AutoMode : SetupMode;

    velxtest::BoxCloser closer;
    StdoutCapture out;
    StdoutCapture errors(STDERR_FILENO);   // the skipped line is also named there
    if (box <= SkippedLine)
        selectionBox(box, name, mode);
    else if (box <= UpdateName)
        downloadBox(box, name, mode, dir.path());
    else if (box == MissingDependency)
        dependencyBox(name, mode, dir.path());
    else
        updateErrorBox(name, mode, dir.path());
    errors.finish();
    QString const printed = QString::fromLatin1(out.finish());
    if (QTest::currentTestFailed())
        return;

    Expected const want = expected(box, name);
    if (console) {
        // The line is wrapped and the mark-up's breaks are gone: compare without blanks.
        // QtTest's own warnings share standard output.
        QVERIFY(closer.shown.isEmpty());
        QString const line = want.part ? want.text : want.prefix + want.text;
        QVERIFY2(withoutBlanks(printed).contains(withoutBlanks(line)), qPrintable(printed));
        QVERIFY2(printed.contains(want.prefix), qPrintable(printed));
    } else {
        QVERIFY(!closer.shown.isEmpty());
        if (want.part)
            QVERIFY2(closer.shown.first().startsWith(want.title + ": ")
                         && closer.shown.first().contains(want.text),
                     qPrintable(closer.shown.first()));
        else
            QCOMPARE(closer.shown.first(), want.title + ": " + want.text);
    }
}

QTEST_MAIN(TestSetupNameTexts)
#include "tst_setup_nametexts.moc"
