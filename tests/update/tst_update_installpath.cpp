/*
 * Checks a class that confines the names an update gives to one installation directory, against a
 * real temporary tree with links that stay inside, leave, dangle or lead back in. Each test row
 * builds a fresh Layout, whose placeholders turn table entries into absolute paths. resolve
 * decides the kind of a name by its text; reallyInside then follows the links on disk, and
 * assumeRemoved lets a path about to be removed be ignored until forget drops that assumption.
 * entryPath, linkedPath and the protect, isProtected and holdsProtected calls are each checked on
 * the same layout.
 */
#include "update/update_installpath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// The target is stored as given, so a relative one is resolved from the link's own directory; the
// result is true only when symlink returns 0, and Layout ignores it.
bool makeLink(QString const& target, QString const& name)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(name).constData()) == 0;
}

// An installation "velx-7.1" beside a folder "outside" and a sibling "velx-7.1-old".
struct Layout {
    // Owns the whole tree and deletes it when the Layout goes, so each row starts from a fresh
    // one.
    QTemporaryDir tmp;
    // Both are without a trailing slash; outside sits beside the installation, not in it.
    QString root, outside;

    Layout()
    {
        root = tmp.filePath("velx-7.1");
        outside = tmp.filePath("outside");
        QDir().mkpath(root + "/share/sub");
        QDir().mkpath(root + "/restore");
        QDir().mkpath(outside);
        QDir().mkpath(tmp.filePath("velx-7.1-old"));
        // esc leaves the installation by an absolute target; inner stays inside through a relative
        // one; dangling points at nothing; rlink leads to the restore directory.
        makeLink(outside, root + "/esc");
        makeLink("share", root + "/inner");
        makeLink("nowhere", root + "/dangling");
        makeLink("restore", root + "/rlink");
        // back leads from outside into the installation, and alias names the installation by
        // another path from the test directory.
        makeLink(root, outside + "/back");
        makeLink("velx-7.1", tmp.filePath("alias"));
    }
    // "@" is the test directory, "%" the installation.
    QString expand(QString text) const
    {
        // "%" is replaced before "@", so e.g. "%-old/x" gives the sibling folder velx-7.1-old/x in
        // the test directory.
        return text.replace("%", root).replace("@", tmp.path());
    }
};

} // namespace

class TestUpdateInstallPath : public QObject
{
    Q_OBJECT

private slots:
    void resolveAndConfine_data();
    void resolveAndConfine();
    void entryPath_data();
    void entryPath();
    void linkedPath_data();
    void linkedPath();
    void restoreDirectoryIsProtected_data();
    void restoreDirectoryIsProtected();
};

// kind is the expected enum as an int; abs is the resolved path, empty for every kind but Inside.
// A name can be Inside by its text yet fail reallyInside when a link on its way leaves the tree or
// dangles.
void TestUpdateInstallPath::resolveAndConfine_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("abs");
    QTest::addColumn<bool>("really");    // the second layer, for names inside by their text
    QTest::addColumn<QString>("removed"); // a path the bundle removes first
    const int in = CInstallPath::Inside, out = CInstallPath::Outside;
    QTest::newRow("plain") << "a/b" << in << "%/a/b" << true << "";
    QTest::newRow("suffix is not part of the path") << "bin/tool:exe" << in << "%/bin/tool" << true << "";
    // Once the ":" suffix is cut off nothing is left, so the name counts as Empty, as the empty
    // name does.
    QTest::newRow("only a suffix") << ":bin/tool" << int(CInstallPath::Empty) << "" << false << "";
    QTest::newRow("empty") << "" << int(CInstallPath::Empty) << "" << false << "";
    QTest::newRow("climbs out") << "a/../../x" << out << "" << false << "";
    QTest::newRow("climbs out and back") << "../velx-7.1/x" << in << "%/x" << true << "";
    // The sibling's path starts with the root's text, so confinement must compare whole
    // components, not a prefix.
    QTest::newRow("sibling with the root's name, relative") << "../velx-7.1-old/x" << out << "" << false << "";
    QTest::newRow("sibling with the root's name, absolute") << "%-old/x" << out << "" << false << "";
    QTest::newRow("absolute outside") << "/etc/x" << out << "" << false << "";
    // Extra leading slashes still name the filesystem root, so "//x" is outside while "/%/x"
    // resolves into the installation.
    QTest::newRow("double slash") << "//x" << out << "" << false << "";
    QTest::newRow("double slash before the root") << "/%/x" << in << "%/x" << true << "";
    QTest::newRow("absolute inside") << "%/share/x" << in << "%/share/x" << true << "";
    QTest::newRow("the root") << "%" << int(CInstallPath::Root) << "" << false << "";
    QTest::newRow("the root with a slash") << "%/" << int(CInstallPath::Root) << "" << false << "";
    // Names that come back to the installation directory itself are Root, not Inside, and give no
    // path.
    QTest::newRow("dot") << "." << int(CInstallPath::Root) << "" << false << "";
    QTest::newRow("down and up") << "share/.." << int(CInstallPath::Root) << "" << false << "";
    QTest::newRow("NUL") << QString("a") + QChar(0) + "b" << out << "" << false << "";
    // The text alone decides the kind: a name that reaches the installation only through a link
    // elsewhere stays Outside.
    QTest::newRow("outside name of a link back inside") << "@/outside/back/x" << out << "" << false << "";
    QTest::newRow("relative name of a link back inside") << "../outside/back/x" << out << "" << false << "";
    // Inside by text but not really: the link esc leaves the tree, and a dangling link cannot be
    // followed; a new folder under esc does not help.
    QTest::newRow("through a link outside") << "esc/x" << in << "%/esc/x" << false << "";
    QTest::newRow("new folder through a link outside") << "esc/new/x" << in << "%/esc/new/x" << false << "";
    QTest::newRow("through a link inside") << "inner/sub/x" << in << "%/inner/sub/x" << true << "";
    QTest::newRow("through a dangling link") << "dangling/x" << in << "%/dangling/x" << false << "";
    QTest::newRow("new folders") << "new/deeper/x" << in << "%/new/deeper/x" << true << "";
    // With esc assumed removed, "esc/new" is a new folder in the installation and counts as really
    // inside; assuming a different link removed leaves esc's answer unchanged.
    QTest::newRow("link outside removed first") << "esc/new/x" << in << "%/esc/new/x" << true << "%/esc";
    QTest::newRow("other link removed first") << "esc/x" << in << "%/esc/x" << false << "%/inner";
}

void TestUpdateInstallPath::resolveAndConfine()
{
    QFETCH(QString, name);
    QFETCH(int, kind);
    QFETCH(QString, abs);
    QFETCH(bool, really);
    QFETCH(QString, removed);
    Layout l;
    // Given with a trailing slash here, which root() keeps as given.
    CInstallPath paths(l.root + "/");
    QCOMPARE(paths.root(), l.root + "/");
    if (!removed.isEmpty())
        paths.assumeRemoved({l.expand(removed)});
    QString got;
    // pathPart drops the ":" suffix first; resolve returns the kind and writes the absolute path
    // into got.
    QCOMPARE(int(paths.resolve(CInstallPath::pathPart(l.expand(name)), got)), kind);
    QCOMPARE(got, l.expand(abs));
    if (kind == CInstallPath::Inside)
        QCOMPARE(paths.reallyInside(got), really);
    // Forgetting drops the assumption: the tree alone decides again.
    paths.forget();
    // Only rows with an assumption are checked again: e.g. "%/esc/new/x" contains "/esc/", so once
    // the assumption is forgotten it is no longer really inside.
    if (kind == CInstallPath::Inside && !removed.isEmpty())
        QCOMPARE(paths.reallyInside(got), !got.contains("/esc/"));
}

// The expected path keeps "%" for the sibling row only, since there the installation's text is not
// a whole component and stays.
void TestUpdateInstallPath::entryPath_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::newRow("relative") << "share/a:exe" << "share/a";
    QTest::newRow("the installation spelt out") << "%/share/a:exe" << "share/a";
    QTest::newRow("doubled slash after it") << "%//share/a:exe" << "share/a";
    QTest::newRow("three slashes after it") << "%///share/a" << "share/a";
    QTest::newRow("a sibling with the root's name") << "%-old/a:exe" << "%-old/a";
    // Nothing but slashes after the installation gives the empty path.
    QTest::newRow("only slashes after it") << "%//" << "";
}

// The path a name gives, before it is resolved: the installation's own path is taken
// off with every "/" after it, and then the name is split at ":".
void TestUpdateInstallPath::entryPath()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    Layout l;
    // No trailing slash here, unlike resolveAndConfine, so both spellings of the root are used.
    CInstallPath paths(l.root);
    QCOMPARE(paths.entryPath(l.expand(name)), l.expand(path));
}

// An empty target means the link gives no path inside: it leaves the installation or dangles.
void TestUpdateInstallPath::linkedPath_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("viaAlias");   // the installation named through a link to it
    QTest::addColumn<QString>("target");  // "&" is the installation as named
    QTest::newRow("inside") << "inner" << false << "&/share";
    QTest::newRow("inside, installation named through a link") << "inner" << true << "&/share";
    QTest::newRow("to the restore directory") << "rlink" << true << "&/restore";
    QTest::newRow("outside") << "esc" << false << "";
    QTest::newRow("dangling") << "dangling" << false << "";
}

// Permission entries follow links to what they point to, spelt as the installation is.
void TestUpdateInstallPath::linkedPath()
{
    QFETCH(QString, link);
    QFETCH(bool, viaAlias);
    QFETCH(QString, target);
    Layout l;
    // With viaAlias the installation is named through the alias link, and the expected target
    // keeps that spelling rather than the real path.
    const QString named = viaAlias ? l.tmp.filePath("alias") : l.root;
    CInstallPath paths(named);
    QCOMPARE(paths.linkedPath(named + "/" + link), QString(target).replace("&", named));
}

// isProtected: the path is the protected directory or lies beneath it, also through links; holds:
// the path is the protected directory or contains it.
void TestUpdateInstallPath::restoreDirectoryIsProtected_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isProtected");
    QTest::addColumn<bool>("holds");
    QTest::newRow("the restore directory") << "%/restore" << true << true;
    QTest::newRow("inside it") << "%/restore/restores.xml" << true << false;
    QTest::newRow("new folder inside it") << "%/restore/new/x" << true << false;
    // Shares the directory's text but is another component, so it is neither.
    QTest::newRow("name that begins the same") << "%/restorex" << false << false;
    QTest::newRow("through a link to it") << "%/rlink/x" << true << false;
    // The link itself is not protected, though what lies beneath it is.
    QTest::newRow("the link itself") << "%/rlink" << false << false;
    QTest::newRow("the installation") << "%" << false << true;
    QTest::newRow("elsewhere") << "%/share/sub" << false << false;
    // Protection is judged on where a path really leads, unlike resolve's kind, so entering
    // through outside/back still reaches it.
    QTest::newRow("from outside back in") << "@/outside/back/restore/x" << true << false;
}

void TestUpdateInstallPath::restoreDirectoryIsProtected()
{
    QFETCH(QString, path);
    QFETCH(bool, isProtected);
    QFETCH(bool, holds);
    Layout l;
    CInstallPath paths(l.root);
    // Nothing is protected before protect is called.
    QVERIFY(!paths.isProtected(l.root + "/restore"));
    // Protected with a trailing slash; the rows name it without one and must still match.
    paths.protect(l.root + "/restore/");
    QCOMPARE(paths.isProtected(l.expand(path)), isProtected);
    QCOMPARE(paths.holdsProtected(l.expand(path)), holds);
}

QTEST_GUILESS_MAIN(TestUpdateInstallPath)
#include "tst_update_installpath.moc"
