/*
 * Exercises CSetupDirPage through Rig, which builds the page from an XML body the way the
 * installer window does. Each case lays out a scratch directory tree with buildTree, types paths
 * into named rows, and checks two things: the plain status message of each row, and whether Next
 * is enabled. The cases cover path rules per install mode, settings round trips, and finding an
 * existing installation through the stored destination, the program's folder or VELX. They also
 * cover mode buttons, the environment check box, browsing through a replaceable directory asker,
 * and console runs. The permission cases rerun this same executable under another user with
 * judgeChild, which main handles before QtTest starts. cleanup clears the global overrides after
 * each case.
 */
#include "pages/setup_dirdata.h"
#include "pages/setup_dirpage.h"
#include "shell/setup_functions.h"
#include "support/page_window.h"
#include "support/unprivileged.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// main takes this flag to run as the permission-checking child. permissionsAsUser passes it with
// the path as the only other argument, so the child sees argc of 3.
const char* const judgeChild = "--judge-as-user";

// Body with a title, a next element and three rows. Per titleAndRows, "destination" and "tmp"
// become the page's destRow and tmpRow, and "other" is an ordinary row. The {b}...{/b} markup
// comes out as <b>into</b> in the row label.
const char* const threeRows =
    "<title>Where</title><next>1</next>"
    "<directory name=\"destination\">Install {b}into{/b}</directory>"
    "<directory name=\"tmp\">Temporary</directory>"
    "<directory name=\"other\">Other</directory>";

// A page in a window of its own, built the way the window builds it.
struct Rig {
    // A graphical rig runs in SetupMode with a window. Otherwise it uses AutoMode and no window,
    // and consoleRun shows the page then builds no rows. result keeps readPageTask's answer, and
    // setVisibleDest runs last, after the body has made the rows.
    explicit Rig(QString const& body, bool prerelease = false, bool graphical = true)
        : runMode(graphical ? SetupMode : AutoMode)
    {
        // The page gets the address of runMode. runMode is declared before page, so it is
        // destroyed after the page and the pointer stays valid for the page's whole life.
        page = std::make_unique<CSetupDirPage>(&runMode);
        // Set before setupPage and the body are read; modeButtons shows it decides whether two or
        // four mode buttons exist and whether the prerelease row is shown.
        page->setPrereleaseMode(prerelease);
        if (graphical)
            window = velxtest::pageWindow(*page);
        page->setupPage();
        result = velxtest::readPageTask(*page, body);
        page->setVisibleDest();
    }

    // Linear search that returns the first row of that name, or null. Callers dereference the
    // result directly, so the name must exist in the body.
    CDirData* row(QString const& name) const
    {
        for (CDirData* r : page->rows)
            if (r->name == name)
                return r;
        return nullptr;
    }
    // The row's message without its colour.
    QString message(QString const& name) const
    {
        QString text = row(name)->statusLabel->text();
        text.remove(QStringLiteral("<font color=\"red\">"));
        text.remove(QStringLiteral("</font>"));
        return text;
    }
    // As the user does it: type, then leave the field.
    void type(QString const& name, QString const& text)
    {
        QLineEdit* edit = row(name)->edit;
        edit->setText(text);
        emit edit->textEdited(text);
        emit edit->editingFinished();
    }
    // Next counts as enabled exactly when the NextDisabled bit is clear in the page's buttonFlags.
    bool nextEnabled() const { return !(page->buttonFlags & NextDisabled); }

    // Holds SetupMode or AutoMode; the page reads it through the pointer it was given.
    int runMode;
    std::unique_ptr<QWidget> window;   // destroyed after the page
    std::unique_ptr<CSetupDirPage> page;
    // readPageTask's return value; zero when the body is rejected, as in titleAndRows and
    // environmentBox.
    int result = 0;
};

// Creates or truncates the file. Returns false if it cannot open, writes fewer bytes than given,
// or fails to flush. The default empty content makes an empty marker file.
bool writeFile(QString const& path, QByteArray const& bytes = QByteArray())
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// Builds entries under root: "d:x/y" a directory, "f:x" a file, "l:x>target" a link,
// "i:x" an installation folder x holding the marker file.
bool buildTree(QString const& root, QStringList const& entries)
{
    for (QString const& entry : entries) {
        const QString spec = entry.mid(2);
        // For "l:" entries the part before '>' is the link's own name. Other entries have no '>',
        // so section returns the whole spec. For example "l:gone>/velx-no-such-target" makes
        // root/gone pointing at /velx-no-such-target.
        const QString path = root + QLatin1Char('/') + spec.section(QLatin1Char('>'), 0, 0);
        bool ok = true;
        // An unknown letter leaves ok true, so that entry is skipped silently.
        switch (entry.at(0).toLatin1()) {
        case 'd': ok = QDir().mkpath(path); break;
        // Parents are made first, since opening a file for writing does not create directories.
        case 'f': ok = QDir().mkpath(QFileInfo(path).path()) && writeFile(path); break;
        // The target is used as given and need not exist, which lets "through a dangling link"
        // build a link to nothing.
        case 'l': ok = QFile::link(spec.section(QLatin1Char('>'), 1), path); break;
        // A folder counts as an installation only with BINARY.setup inside it; the ADD cases rely
        // on this file name, including its case.
        case 'i': ok = QDir().mkpath(path) && writeFile(path + QStringLiteral("/BINARY.setup"));
            break;
        }
        // Stops at the first failed entry; entries already made stay on disk.
        if (!ok)
            return false;
    }
    return true;
}

// Replaces every '@' in a copy of text. For example, "@/a/b" with root /tmp/x becomes /tmp/x/a/b.
// Tree specs and expected paths both go through it.
QString expand(QString text, QString const& root)
{
    return text.replace(QLatin1Char('@'), root);
}

} // namespace

// QtTest runs the private slots in declaration order and feeds each X_data slot's rows to the slot
// X.
class TestSetupDirPage : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void directoryRules_data();
    void directoryRules();
    void editingAndNext();
    void permissionsAsUser_data();
    void permissionsAsUser();
    void settings();
    void existingInstallation_data();
    void existingInstallation();
    void withoutSpecialRows();
    void modesAndQueries();
    void modeButtons_data();
    void modeButtons();
    void environmentBox_data();
    void environmentBox();
    void titleAndRows();
    void browse();
    void consoleRun();
    void windowDeletedFirst();
};

// QtTest calls this after every test function. It clears the application-folder override, the
// directory asker and VELX, which existingInstallation, browse and withoutSpecialRows set, so they
// cannot leak into later cases.
void TestSetupDirPage::cleanup()
{
    setAppDirOverride(QString());
    CSetupDirPage::setDirectoryAsker({});
    qunsetenv("VELX");
}

// One row takes a path (@ is a scratch tree) in a mode; the message it shows. The other
// rows hold valid paths, so Next follows this row alone.
void TestSetupDirPage::directoryRules_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QString>("rowName");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    // Messages as the page shows them once the colour tags are stripped; an empty expected value
    // means the path is accepted and Next is on.
    const QString absolute = QStringLiteral("must be an absolute path");
    const QString tooDeep = QStringLiteral("too many sub-folders to create (>2)");
    const QString root = QStringLiteral("cannot create folders in root");
    const QString notDir = QStringLiteral("path contains non-direcrories");
    const QString noCore = QStringLiteral("must contain subfolder velx-7.1");
    const QStringList none;

    QTest::newRow("emptied") << none << "other" << int(INSTALL) << "" << absolute;
    QTest::newRow("relative") << none << "destination" << int(INSTALL) << "opt/x" << absolute;
    QTest::newRow("tmp relative") << none << "tmp" << int(INSTALL) << "./tmp" << absolute;
    QTest::newRow("existing") << none << "other" << int(INSTALL) << "@" << "";
    // Only a/b must be made below the existing scratch folder: two new levels is the limit, so
    // @/a/b/c in the next row is refused.
    QTest::newRow("grandparent exists") << none << "destination" << int(INSTALL) << "@/a/b" << "";
    QTest::newRow("great-grandparent exists") << none << "destination" << int(INSTALL)
                                              << "@/a/b/c" << tooDeep;
    QTest::newRow("tmp too deep") << none << "tmp" << int(INSTALL) << "@/a/b/c" << tooDeep;
    // The path is cleaned before counting, so @/x/../a/b needs only a and b made.
    QTest::newRow("dots count after cleaning") << QStringList{"d:x"} << "destination"
                                               << int(INSTALL) << "@/x/../a/b" << "";
    // The nearest existing folder is /, so the page would have to create there and reports the
    // root rule instead of depth.
    QTest::newRow("below the root") << none << "destination" << int(INSTALL)
                                    << "/velx-no-such-dir" << root;
    QTest::newRow("the root") << none << "other" << int(INSTALL) << "/" << root;
    QTest::newRow("through a file") << QStringList{"f:file"} << "destination" << int(INSTALL)
                                    << "@/file/sub" << notDir;
    QTest::newRow("a file itself") << QStringList{"f:file"} << "tmp" << int(INSTALL) << "@/file"
                                   << notDir;
    // A link with no target counts as a non-directory.
    QTest::newRow("through a dangling link") << QStringList{"l:gone>/velx-no-such-target"}
                                             << "destination" << int(INSTALL) << "@/gone/sub"
                                             << notDir;
    // A link to a real directory is followed like the directory itself.
    QTest::newRow("through a link to a directory") << QStringList{"d:real", "l:alias>@/real"}
                                                   << "destination" << int(INSTALL)
                                                   << "@/alias/new" << "";
    QTest::newRow("install over an installation") << QStringList{"i:velx-7.1"} << "destination"
                                                  << int(INSTALL) << "@" << "";
    // In ADD the destination row must hold velx-7.1 with the marker. The rows below show that a
    // marker directory still counts, while another case of the name, a file named velx-7.1, the
    // core folder itself, or a missing folder do not.
    QTest::newRow("add: installation") << QStringList{"i:velx-7.1"} << "destination" << int(ADD)
                                       << "@" << "";
    QTest::newRow("add: trailing slash") << QStringList{"i:velx-7.1"} << "destination"
                                         << int(ADD) << "@/" << "";
    QTest::newRow("add: marker is a directory") << QStringList{"d:velx-7.1/BINARY.setup"}
                                                << "destination" << int(ADD) << "@" << "";
    QTest::newRow("add: no marker") << QStringList{"d:velx-7.1"} << "destination" << int(ADD)
                                    << "@" << noCore;
    QTest::newRow("add: marker of another case") << QStringList{"f:velx-7.1/binary.setup"}
                                                 << "destination" << int(ADD) << "@" << noCore;
    QTest::newRow("add: core folder is a file") << QStringList{"f:velx-7.1"} << "destination"
                                                << int(ADD) << "@" << noCore;
    QTest::newRow("add: the core folder itself") << QStringList{"i:velx-7.1"} << "destination"
                                                 << int(ADD) << "@/velx-7.1" << noCore;
    QTest::newRow("add: missing destination") << none << "destination" << int(ADD) << "@/new"
                                              << noCore;
    // The absolute-path rule is checked before the core-folder rule.
    QTest::newRow("add: relative before all") << none << "destination" << int(ADD) << "x"
                                              << absolute;
    // UNINSTALL applies the same core-folder rule to the destination as ADD.
    QTest::newRow("uninstall as add") << QStringList{"d:velx-7.1"} << "destination"
                                      << int(UNINSTALL) << "@" << noCore;
    // ADD changes only the destination row; other rows keep the depth rule.
    QTest::newRow("add: other rows as usual") << none << "other" << int(ADD) << "@/a/b/c"
                                              << tooDeep;
}

void TestSetupDirPage::directoryRules()
{
    QFETCH(QStringList, tree);
    QFETCH(QString, rowName);
    QFETCH(int, mode);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList entries;
    for (QString const& e : tree)
        entries << expand(e, dir.path());
    QVERIFY(buildTree(dir.path(), entries));

    // Prerelease mode, so all four mode buttons exist and button(mode) is not null for UNINSTALL.
    Rig rig(QString::fromLatin1(threeRows), true);
    // Valid rows around the one under test; in ADD the destination holds an installation.
    QVERIFY(buildTree(dir.path(), {"i:ok/velx-7.1"}));
    for (const char* name : {"destination", "tmp", "other"})
        rig.row(name)->edit->setText(dir.filePath("ok"));
    rig.page->modeGroup->button(mode)->click();
    QVERIFY(rig.nextEnabled());

    rig.type(rowName, expand(path, dir.path()));
    QCOMPARE(rig.message(rowName), expected);
    QCOMPARE(rig.nextEnabled(), expected.isEmpty());
    // type ends with editingFinished, so the page has left its editing state.
    QVERIFY(!rig.page->edited);
    // A mode click validates again with the same outcome.
    rig.page->modeGroup->button(mode)->click();
    QCOMPARE(rig.message(rowName), expected);
}

void TestSetupDirPage::editingAndNext()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A hidden row's message does not count.
    Rig rig(QString::fromLatin1(threeRows)
            + QStringLiteral("<directory name=\"secret\" hide=\"yes\" default=\"rel\">S"
                             "</directory>"));
    // An empty settings file leaves "secret" at its relative default, so readSettings gives it a
    // message while Next stays on.
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    for (const char* name : {"destination", "tmp", "other"})
        rig.row(name)->edit->setText(dir.path());
    rig.page->readSettings(&settings);
    QCOMPARE(rig.message("secret"), QStringLiteral("must be an absolute path"));
    QVERIFY(rig.nextEnabled());

    // The first keystroke disables Next until the field is left.
    QSignalSpy changed(rig.page.get(), &CSetupPage::buttonsChanged);
    emit rig.row("other")->edit->textEdited(QStringLiteral("x"));
    QVERIFY(!rig.nextEnabled());
    QVERIFY(rig.page->edited);
    emit rig.row("other")->edit->textEdited(QStringLiteral("xy"));
    QCOMPARE(changed.count(), 1);
    emit rig.row("other")->edit->editingFinished();
    QVERIFY(rig.nextEnabled());
    QVERIFY(!rig.page->edited);

    // Two bad rows: mending one keeps Next off.
    rig.type("tmp", QString());
    rig.type("other", QStringLiteral("rel"));
    rig.type("tmp", dir.path());
    QVERIFY(!rig.nextEnabled());
    rig.type("other", dir.path());
    QVERIFY(rig.nextEnabled());
}

// As nobody: a tree owned as given, and path below it for the tmp and destination rows.
// Only the temporary folder must be the user's to write.
void TestSetupDirPage::permissionsAsUser_data()
{
    // owner and mode are applied to folder d. below is the path under d that both rows judge, with
    // empty meaning d itself. The expected messages are for the tmp row and the destination row.
    QTest::addColumn<uint>("owner");
    QTest::addColumn<uint>("mode");
    QTest::addColumn<QString>("below");
    QTest::addColumn<QString>("tmpMessage");
    QTest::addColumn<QString>("destMessage");

    const QString denied = QStringLiteral("no permissions for nearest existing folder");
    // A root-owned 0755 folder cannot be written by the child: the tmp row refuses it, while the
    // destination row accepts it.
    QTest::newRow("root's, closed") << 0u << 0755u << "new" << denied << "";
    QTest::newRow("root's, open to all") << 0u << 0777u << "new/sub" << "" << "";
    // 65534 is the owner in the "own" rows, the user the child runs as.
    QTest::newRow("own") << 65534u << 0755u << "new/sub" << "" << "";
    QTest::newRow("own, existing itself") << 65534u << 0700u << "" << "" << "";
    // 0300 lacks read, 0600 lacks search and 0500 lacks write; each of these fails the tmp row.
    QTest::newRow("own, not readable") << 65534u << 0300u << "new" << denied << "";
    QTest::newRow("own, not searchable") << 65534u << 0600u << "new" << denied << "";
    QTest::newRow("own, read-only") << 65534u << 0500u << "" << denied << "";
    // The depth rule is reported before any permission check, for both rows.
    QTest::newRow("too deep wins") << 0u << 0755u << "a/b/c"
                                   << "too many sub-folders to create (>2)"
                                   << "too many sub-folders to create (>2)";
}

void TestSetupDirPage::permissionsAsUser()
{
    QFETCH(uint, owner);
    QFETCH(uint, mode);
    QFETCH(QString, below);
    QFETCH(QString, tmpMessage);
    QFETCH(QString, destMessage);
    // Skipped unless the helper can start a child as another user.
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to run a child as nobody");

    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    // In Qt's permission flags 0x7755 gives the owner everything and everyone else read and
    // search, so the child can reach d inside the scratch folder.
    QVERIFY(QFile::setPermissions(tree.path(), QFile::Permissions(0x7755)));
    const QString dir = tree.filePath("d");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(chmod(QFile::encodeName(dir).constData(), mode) == 0);
    QVERIFY(chown(QFile::encodeName(dir).constData(), owner, owner) == 0);
    // A home owned by 65534 so the child's HOME and XDG config and runtime folders point somewhere
    // that user owns instead of the parent's.
    const QString home = tree.filePath("home");
    QVERIFY(QDir().mkpath(home));
    QVERIFY(chown(QFile::encodeName(home).constData(), 65534, 65534) == 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_RUNTIME_DIR", home);
    env.insert("XDG_CONFIG_HOME", home);
    const QString path = below.isEmpty() ? dir : dir + QLatin1Char('/') + below;
    // Reruns this executable with judgeChild and the path, in the scratch folder, with a 30000 ms
    // limit.
    const auto r = velxtest::Unprivileged::run(QCoreApplication::applicationFilePath(),
                                               {judgeChild, path}, tree.path(), 30000, env);
    QVERIFY(!r.timedOut);
    QCOMPARE(r.exitCode, 0);
    // The child prints "judged:" then the tmp message, '|', and the destination message;
    // everything after the prefix is compared.
    const QString answer = r.output.section(QStringLiteral("judged:"), 1).trimmed();
    QCOMPARE(answer, tmpMessage + QLatin1Char('|') + destMessage);
}

// Five rows, two of them unnamed. Unnamed rows are named location_N after their 1-based place, and
// a row inside a group still counts, so the hidden nested row becomes location_4.
void TestSetupDirPage::settings()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString body = QStringLiteral(
        "<title>t</title>"
        "<directory name=\"destination\" default=\"@/dflt\">D</directory>"
        "<directory default=\"@/second\">unnamed</directory>"
        "<directory name=\"tmp\" default=\"@/tdef\" force=\"yes\">T</directory>"
        "<group><directory default=\"@/nested\" hide=\"yes\">deep</directory></group>"
        "<directory name=\"kept\" default=\"@/keep\">K</directory>");
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    settings.beginGroup("directories");
    // Stored values for four rows; "kept" has nothing stored, so it keeps its default.
    settings.setValue("destination", dir.filePath("stored"));
    settings.setValue("location_2", dir.filePath("stored2"));
    settings.setValue("tmp", dir.filePath("storedtmp"));
    settings.setValue("location_4", dir.filePath("stored4"));
    settings.endGroup();

    {
        // The rig lives in its own scope so the page is gone before the file is reread.
        Rig rig(expand(body, dir.path()));
        QCOMPARE(rig.page->rows.size(), 5);
        QCOMPARE(rig.page->rows.at(1)->name, QStringLiteral("location_2"));
        QCOMPARE(rig.page->rows.at(3)->name, QStringLiteral("location_4"));
        rig.page->readSettings(&settings);
        QCOMPARE(rig.page->getDestDirectory(), dir.filePath("stored"));
        QCOMPARE(rig.page->rows.at(1)->edit->text(), dir.filePath("stored2"));
        // force="yes" keeps the body's default over the stored value.
        QCOMPARE(rig.page->getTmpDirectory(), dir.filePath("tdef"));        // forced
        QCOMPARE(rig.page->rows.at(3)->edit->text(), dir.filePath("stored4")); // hidden too
        QCOMPARE(rig.row("kept")->edit->text(), dir.filePath("keep"));      // nothing stored
        rig.type("kept", dir.filePath("typed"));
        // Written from the page's current texts, including the typed "kept" path and the forced
        // tmp default.
        rig.page->writeSettings(&settings);
    }
    settings.sync();
    QSettings reread(dir.filePath("s.ini"), QSettings::IniFormat);
    reread.beginGroup("directories");
    QCOMPARE(reread.value("tmp").toString(), dir.filePath("tdef"));
    QCOMPARE(reread.value("kept").toString(), dir.filePath("typed"));
    QCOMPARE(reread.value("location_4").toString(), dir.filePath("stored4"));
    // All five rows are written, hidden and forced ones included.
    QCOMPARE(reread.childKeys().size(), 5);
}

// Where an installation lies (@ is a scratch tree), where the program runs, VELX and
// the stored destination; the destination and mode the page then shows.
void TestSetupDirPage::existingInstallation_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QString>("appDir");
    QTest::addColumn<QString>("velx");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("mode");

    // Installations in dest, inst and env, an extra folder below inst's bin, and a plain app
    // folder to run from.
    const QStringList both{"i:dest/velx-7.1", "i:inst/velx-7.1", "d:inst/velx-7.1/bin/sub",
                           "i:env/velx-7.1", "d:app"};
    QTest::newRow("none") << QStringList{"d:app"} << "@/app" << "" << "@/dest" << "@/dest"
                          << int(INSTALL);
    // When the stored destination holds an installation, it is kept over the program's folder and
    // VELX.
    QTest::newRow("in the stored destination") << both << "@/inst/velx-7.1/bin" << "@/env/velx-7.1"
                                               << "@/dest" << "@/dest" << int(ADD);
    // Running from inst/velx-7.1/bin/sub, the search upward finds inst, and that comes before
    // VELX.
    QTest::newRow("above the program") << both << "@/inst/velx-7.1/bin/sub" << "@/env/velx-7.1"
                                       << "@/elsewhere" << "@/inst" << int(ADD);
    QTest::newRow("the program's own folder") << both << "@/inst/velx-7.1" << ""
                                              << "@/elsewhere" << "@/inst" << int(ADD);
    // VELX names the core folder; the destination becomes its parent. A trailing slash in the next
    // row gives the same result.
    QTest::newRow("named by VELX") << both << "@/app" << "@/env/velx-7.1" << "@/elsewhere"
                                   << "@/env" << int(ADD);
    QTest::newRow("VELX with a trailing slash") << both << "@/app" << "@/env/velx-7.1/"
                                                << "@/elsewhere" << "@/env" << int(ADD);
    // The cases below fall back to INSTALL with the stored destination: VELX names a folder
    // without the marker, or a folder not called velx-7.1, or the program runs under a misnamed
    // installation.
    QTest::newRow("VELX without the marker") << QStringList{"d:env/velx-7.1", "d:app"} << "@/app"
                                             << "@/env/velx-7.1" << "@/dest" << "@/dest"
                                             << int(INSTALL);
    QTest::newRow("VELX names another folder") << QStringList{"i:env/velx-7.0", "d:app"}
                                               << "@/app" << "@/env/velx-7.0" << "@/dest"
                                               << "@/dest" << int(INSTALL);
    QTest::newRow("marker of a folder above the program, misnamed")
        << QStringList{"i:inst/velx-7", "d:inst/velx-7/bin"} << "@/inst/velx-7/bin" << ""
        << "@/dest" << "@/dest" << int(INSTALL);
    // A marker that is a directory still makes the stored destination count as an installation.
    QTest::newRow("marker as a directory") << QStringList{"d:dest/velx-7.1/BINARY.setup"}
                                           << "@/dest" << "" << "@/dest" << "@/dest" << int(ADD);
}

void TestSetupDirPage::existingInstallation()
{
    QFETCH(QStringList, tree);
    QFETCH(QString, appDir);
    QFETCH(QString, velx);
    QFETCH(QString, stored);
    QFETCH(QString, destination);
    QFETCH(int, mode);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(buildTree(dir.path(), tree));
    // The page takes this as the program's folder instead of the real one.
    setAppDirOverride(expand(appDir, dir.path()));
    if (!velx.isEmpty())
        qputenv("VELX", QFile::encodeName(expand(velx, dir.path())));

    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    // Stored before the rig is built; readSettings then applies it.
    settings.setValue("directories/destination", expand(stored, dir.path()));
    Rig rig(QStringLiteral("<directory name=\"destination\">D</directory>"
                           "<directory name=\"tmp\" default=\"@\">T</directory>")
                .replace('@', dir.path()));
    rig.page->readSettings(&settings);

    const QString dest = expand(destination, dir.path());
    QCOMPARE(rig.page->getDestDirectory(), dest);
    QCOMPARE(rig.page->installMode, mode);
    QVERIFY(rig.page->modeGroup->button(mode)->isChecked());
    // The core directory is empty in INSTALL, otherwise destination plus velx-7.1.
    QCOMPARE(rig.page->getCoreDirectory(),
             mode == INSTALL ? QString() : dest + QStringLiteral("/velx-7.1"));
    QCOMPARE(rig.message("destination"), QString());
    QVERIFY(rig.nextEnabled());
    if (mode == ADD) {
        // A new installation over the found one reports no core folder.
        rig.page->modeGroup->button(INSTALL)->click();
        QCOMPARE(rig.page->getCoreDirectory(), QString());
    }
}

// Without destination or tmp rows, an installation named by VELX does not change the mode. All
// three getters stay empty even in ADD, and Next stays on.
void TestSetupDirPage::withoutSpecialRows()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(buildTree(dir.path(), {"i:env/velx-7.1"}));
    qputenv("VELX", QFile::encodeName(dir.filePath("env/velx-7.1")));
    Rig rig(QStringLiteral("<directory name=\"data\" default=\"@\">X</directory>")
                .replace('@', dir.path()));
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    rig.page->readSettings(&settings);
    QCOMPARE(rig.page->installMode, int(INSTALL));
    QCOMPARE(rig.page->getDestDirectory(), QString());
    QCOMPARE(rig.page->getTmpDirectory(), QString());
    QCOMPARE(rig.page->getCoreDirectory(), QString());
    rig.page->modeGroup->button(ADD)->click();
    QCOMPARE(rig.page->getCoreDirectory(), QString());
    QVERIFY(rig.nextEnabled());
}

// The default destination holds an installation, so readSettings with nothing stored switches to
// ADD.
void TestSetupDirPage::modesAndQueries()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(buildTree(dir.path(), {"i:dest/velx-7.1", "d:pre", "d:tmp"}));
    Rig rig(QStringLiteral("<directory name=\"destination\" default=\"@/dest\">D</directory>"
                           "<directory name=\"tmp\" default=\"@/tmp\">T</directory>"
                           "<directory name=\"prerelease\" default=\"@/pre\">P</directory>")
                .replace('@', dir.path()),
            true);
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    rig.page->readSettings(&settings);
    QCOMPARE(rig.page->installMode, int(ADD));
    QCOMPARE(rig.page->getTmpDirectory(), dir.filePath("tmp"));

    // PRERELEASE reports the prerelease row as destination while the core folder stays under the
    // installed destination.
    struct { int mode; QString dest; QString core; } const expected[] = {
        {INSTALL, dir.filePath("dest"), QString()},
        {ADD, dir.filePath("dest"), dir.filePath("dest/velx-7.1")},
        {UNINSTALL, dir.filePath("dest"), dir.filePath("dest/velx-7.1")},
        {PRERELEASE, dir.filePath("pre"), dir.filePath("dest/velx-7.1")},
    };
    for (auto const& e : expected) {
        rig.page->modeGroup->button(e.mode)->click();
        QCOMPARE(rig.page->installMode, e.mode);
        QCOMPARE(rig.page->getDestDirectory(), e.dest);
        QCOMPARE(rig.page->getCoreDirectory(), e.core);
        QVERIFY(rig.nextEnabled());
    }
}

// The mode buttons and the two rows that setVisibleDest governs, with and without "-pre".
void TestSetupDirPage::modeButtons_data()
{
    QTest::addColumn<bool>("prerelease");
    QTest::addColumn<QList<int>>("ids");
    // Button ids in modeGroup order: two in a standard run, four with -pre.
    QTest::newRow("standard") << false << QList<int>{INSTALL, ADD};
    QTest::newRow("-pre") << true << QList<int>{INSTALL, ADD, UNINSTALL, PRERELEASE};
}

void TestSetupDirPage::modeButtons()
{
    QFETCH(bool, prerelease);
    QFETCH(QList<int>, ids);
    Rig rig(QStringLiteral("<directory name=\"destination\" hide=\"yes\">D</directory>"
                           "<directory name=\"prerelease\">P</directory>"),
            prerelease);
    QList<int> found;
    for (QAbstractButton* b : rig.page->modeGroup->buttons()) {
        found << rig.page->modeGroup->id(b);
        // No mode button starts checked.
        QVERIFY(!b->isChecked());
    }
    QCOMPARE(found, ids);

    CDirData* dest = rig.row("destination");
    // hide="yes" in the body is overridden: setVisibleDest shows the destination row and keeps it
    // editable.
    QVERIFY(!dest->hide);
    QVERIFY(!dest->edit->isHidden());
    QVERIFY(!dest->edit->isReadOnly());
    CDirData* pre = rig.row("prerelease");
    // The prerelease row is hidden and read-only unless the page is in prerelease mode.
    QCOMPARE(pre->hide, !prerelease);
    QCOMPARE(pre->edit->isHidden(), !prerelease);
    QCOMPARE(pre->browseButton->isHidden(), !prerelease);
    QCOMPARE(pre->edit->isReadOnly(), !prerelease);
}

void TestSetupDirPage::environmentBox_data()
{
    QTest::addColumn<QString>("element");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("result");
    // Only positive numbers show the box, and only 1 checks it. Surrounding spaces are ignored.
    // Zero and negative numbers hide it without failing the body. A non-number, and a body with no
    // such element, leave readPageTask returning zero.
    QTest::newRow("missing") << "" << false << false << false;
    QTest::newRow("1") << "<modify_global_env>1</modify_global_env>" << true << true << true;
    QTest::newRow("2") << "<modify_global_env> 2 </modify_global_env>" << true << false << true;
    QTest::newRow("0") << "<modify_global_env>0</modify_global_env>" << false << false << true;
    QTest::newRow("negative") << "<modify_global_env>-1</modify_global_env>" << false << false
                              << true;
    QTest::newRow("not a number") << "<modify_global_env>yes</modify_global_env>" << false
                                  << false << false;
}

void TestSetupDirPage::environmentBox()
{
    QFETCH(QString, element);
    QFETCH(bool, shown);
    QFETCH(bool, checked);
    QFETCH(bool, result);
    Rig rig(QStringLiteral("<title>x</title>") + element);
    QCOMPARE(bool(rig.result), result);
    QCOMPARE(!rig.page->envCheckBox->isHidden(), shown);
    QCOMPARE(rig.page->modifyGlobalEnv(), checked);
    // The box's label text is fixed whatever the element says.
    QCOMPARE(rig.page->envCheckBox->text(), QStringLiteral("modify command line environment"));
}

void TestSetupDirPage::titleAndRows()
{
    {
        // This body of an environment element and one unnamed row is rejected, and the title label
        // shows "XML error".
        Rig rig(QStringLiteral("<modify_global_env>1</modify_global_env>"
                               "<directory>A</directory>"));
        QVERIFY(!rig.result);
        QCOMPARE(rig.page->titleLabel->text(), QStringLiteral("XML error"));
    }
    Rig rig(QString::fromLatin1(threeRows)
            + QStringLiteral("<modify_global_env>1</modify_global_env>"
                             "<directory name=\"tmp\">second tmp</directory>"));
    QVERIFY(rig.result);
    QCOMPARE(rig.page->titleLabel->text(), QStringLiteral("Where"));
    QCOMPARE(rig.page->rows.size(), 4);
    // The {b}...{/b} markup in the body becomes an HTML bold tag in the row label.
    QCOMPARE(rig.page->rows.at(0)->textLabel->text(), QStringLiteral("Install <b>into</b>"));
    QCOMPARE(rig.page->rows.at(0)->browseButton->text(), QStringLiteral("browse"));
    // Of two rows of one special name the later one counts.
    QCOMPARE(rig.page->tmpRow, rig.page->rows.at(3));
    QCOMPARE(rig.page->destRow, rig.page->rows.at(0));
    QVERIFY(!rig.page->prereleaseRow);
}

void TestSetupDirPage::browse()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList asked;
    QString answer = dir.filePath("chosen/new");
    // Stands in for the folder dialog. It records the caption, the start path and whether a parent
    // was given, and returns answer at the time of the click.
    CSetupDirPage::setDirectoryAsker(
        [&](QWidget* parent, QString const& caption, QString const& start) {
            asked << caption + QLatin1Char('|') + start + QLatin1Char('|')
                         + (parent ? "parent" : "none");
            return answer;
        });
    Rig rig(QString::fromLatin1(threeRows));
    rig.row("destination")->edit->setText(QStringLiteral("rel"));
    rig.row("destination")->browseButton->click();
    // The caption is the row label with its markup removed, the start path is the row's current
    // text, and a parent widget is passed.
    QCOMPARE(asked, QStringList{"Install into|rel|parent"});
    QCOMPARE(rig.row("destination")->edit->text(), dir.filePath("chosen/new"));
    QCOMPARE(rig.message("destination"), QString());

    // No choice keeps the path and still validates it.
    answer.clear();
    rig.row("other")->edit->setText(QStringLiteral("rel"));
    rig.row("other")->browseButton->click();
    QCOMPARE(rig.row("other")->edit->text(), QStringLiteral("rel"));
    QCOMPARE(rig.message("other"), QStringLiteral("must be an absolute path"));
    QVERIFY(!rig.nextEnabled());
}

// AutoMode with no window: the page builds no rows and Next is enabled. Reading and writing
// settings change nothing, the getters return empty strings, and the environment is not modified
// even though the element asks for it.
void TestSetupDirPage::consoleRun()
{
    Rig rig(QString::fromLatin1(threeRows) + QStringLiteral("<modify_global_env>1"
                                                            "</modify_global_env>"),
            true, false);
    QVERIFY(rig.result);
    QVERIFY(rig.page->rows.isEmpty());
    QCOMPARE(rig.page->showNextButton(), int(ButtonEnabled));
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "velx-test", "none");
    rig.page->readSettings(&settings);
    rig.page->writeSettings(&settings);
    QCOMPARE(rig.page->getTmpDirectory(), QString());
    QCOMPARE(rig.page->getDestDirectory(), QString());
    QCOMPARE(rig.page->getCoreDirectory(), QString());
    QVERIFY(!rig.page->modifyGlobalEnv());
}

// The rows' widgets go with the frame; the page must not delete them again.
void TestSetupDirPage::windowDeletedFirst()
{
    // The row widgets belong to the window, so deleting the window first clears the QPointer. The
    // page's own deletion afterwards must not touch them; a crash there fails the run.
    Rig rig(QString::fromLatin1(threeRows));
    QPointer<QLineEdit> edit = rig.row("tmp")->edit;
    rig.window.reset();
    QVERIFY(edit.isNull());
    rig.page.reset();
}

int main(int argc, char** argv)
{
    // Child mode for the permission cases: the tmp and destination rows judge one path
    // as the current user.
    if (argc == 3 && qstrcmp(argv[1], judgeChild) == 0) {
        // QApplication keeps a reference to argc, so one must outlive app. Passing only the
        // program name keeps the test arguments away from Qt.
        int one = 1;
        char* args[] = {argv[0], nullptr};
        QApplication app(one, args);
        Rig rig(QStringLiteral("<directory name=\"tmp\">T</directory>"
                               "<directory name=\"destination\">D</directory>"));
        const QString path = QString::fromLocal8Bit(argv[2]);
        // tmp is typed first, then destination, each ending with editingFinished, so both rows
        // have judged the path before the line is printed.
        rig.type("tmp", path);
        rig.type("destination", path);
        const QByteArray line = ("judged:" + rig.message("tmp") + QLatin1Char('|')
                                 + rig.message("destination") + QLatin1Char('\n'))
                                    .toLocal8Bit();
        // The single output line that permissionsAsUser reads from the child; the exit code 0
        // tells the parent the child finished.
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        return 0;
    }
    // Normal run: QtTest parses the remaining arguments and runs every slot of TestSetupDirPage.
    QApplication app(argc, argv);
    TestSetupDirPage test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_dirpage.moc"
