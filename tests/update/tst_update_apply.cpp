/*
 * Exercises the update engine end to end: each test builds an installation in a temporary Site,
 * makes a bundle from a BundleSpec with makeBundle, applies it with CUpdateData::applyUpdate, then
 * compares lstat snapshots of the tree. An apply runs either in local restore mode, where a
 * restore list and restore bundle (".rst") are written next to the installation, or in server
 * mode, where the maintainer's ".rst" is made beforehand in the server folder. A rollback is the
 * same applyUpdate call with isRestore true on the restore bundle, and withoutExtraEmptyDirs lets
 * it leave the folders an update made. Cases that need an ordinary owner, a lower descriptor limit
 * or a console transcript run the kill_driver child process instead. The syncfs definition
 * replaces the C library's for the engine linked in, so one test can slow each sync through
 * syncDelayMs.
 */
#include "update/update_data.h"

#include "support/stdout_capture.h"
#include "support/unprivileged.h"
#include "tree_snapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Tree = QMap<QString, QString>;

// The tree as lstat sees it: "f <mode> <md5>", "d <mode>" or "l <target>".
void snap(QString const& root, QString const& rel, Tree& out)
{
    // With an empty rel the root itself is listed; otherwise rel is joined below it, so every key
    // in the map stays relative to root: root "/t" with rel "share/sub" lists "/t/share/sub" and
    // yields keys such as "share/sub/b.txt".
    const QString dirPath = rel.isEmpty() ? root : root + "/" + rel;
    // The name is encoded with QFile::encodeName, so folders whose names the locale cannot decode
    // are still reached as raw bytes. A folder that cannot be opened, missing or not readable,
    // adds nothing below its own entry and raises no error.
    DIR* dir = ::opendir(QFile::encodeName(dirPath).constData());
    if (!dir)
        return;
    // Names are gathered first and the stream is closed before any recursion, so the walk holds at
    // most one directory stream open at a time however deep the tree is.
    QStringList names;
    while (dirent* e = ::readdir(dir)) {
        const QString n = QFile::decodeName(e->d_name);
        if (n != "." && n != "..")
            names << n;
    }
    ::closedir(dir);
    // Each key is the path relative to root joined with "/", e.g. "old/deep/y.dat"; the map keeps
    // them sorted, which diff and the equality checks rely on only for stable output order.
    for (QString const& n : names) {
        const QString r = rel.isEmpty() ? n : rel + "/" + n;
        const QByteArray full = QFile::encodeName(root + "/" + r);
        struct stat st;
        // An entry that disappears between readdir and lstat is left out rather than failing the
        // snapshot; lstat keeps links from being followed.
        if (::lstat(full.constData(), &st) != 0)
            continue;
        // Octal without padding: mode 0644 becomes "644" and mode 0 becomes "0". Expectations
        // elsewhere are written the same way, e.g. "f 600" or "share d 0" in
        // rollbackGivesOldTree_data.
        const QString mode = QString::number(st.st_mode & 07777, 8);
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            // readlink does not add a terminating NUL, so its returned length alone bounds the
            // text; a failure gives an empty target.
            const ssize_t len = ::readlink(full.constData(), buf, sizeof buf);
            out.insert(r, "l " + QFile::decodeName(QByteArray(buf, int(qMax<ssize_t>(len, 0)))));
        } else if (S_ISDIR(st.st_mode)) {
            out.insert(r, "d " + mode);
            // Only real directories are descended, since lstat reports a link to a folder as a
            // link: a link to the outside folder is recorded as "l <target>" and its contents stay
            // out of this snapshot.
            snap(root, r, out);
        } else {
            // Anything that is neither link nor folder is hashed as a file, mode followed by the
            // lowercase hex MD5 of its contents, so two trees match only when every byte and mode
            // matches.
            QFile f(QFile::decodeName(full));
            f.open(QIODevice::ReadOnly);
            out.insert(r, "f " + mode + " "
                              + QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex());
        }
    }
}

// Starts the recursive walk with an empty relative path; the restore folder inside the
// installation is included, and callers that do not want it strip it afterwards.
Tree snapshot(QString const& root)
{
    Tree t;
    snap(root, QString(), t);
    return t;
}

// Failure text for QVERIFY2: a is the expected tree. Each differing key gives "key: old -> new",
// with "(missing)" when b lacks it, and each key only b has gives "extra key: value". An empty
// string means the trees are equal.
QString diff(Tree const& a, Tree const& b)
{
    QStringList out;
    for (auto it = a.cbegin(); it != a.cend(); ++it)
        if (b.value(it.key()) != it.value())
            out << it.key() + ": " + it.value() + " -> " + b.value(it.key(), "(missing)");
    for (auto it = b.cbegin(); it != b.cend(); ++it)
        if (!a.contains(it.key()))
            out << "extra " + it.key() + ": " + it.value();
    return out.join("\n");
}

// A rollback takes away what an update wrote but leaves the directories it made:
// `actual` may hold extra directories as long as nothing else lies below them.
Tree withoutExtraEmptyDirs(Tree const& expected, Tree actual)
{
    // A rollback may leave the folders an update created. Example: expected lacks newdir and
    // newdir/sub, actual has both as folders and nothing else below, so both keys are dropped;
    // with a user file in newdir/sub, both stay and the comparison fails.
    QStringList extra;
    for (auto it = actual.cbegin(); it != actual.cend(); ++it)
        if (!expected.contains(it.key()) && it.value().startsWith("d "))
            extra << it.key();
    // A folder counts as removable only when every key below it is itself one of the extra
    // folders; any file, link or folder that was already in expected keeps it in the tree.
    for (QString const& dir : qAsConst(extra)) {
        bool onlyDirsBelow = true;
        for (auto it = actual.cbegin(); it != actual.cend(); ++it)
            if (it.key().startsWith(dir + "/") && !extra.contains(it.key()))
                onlyDirsBelow = false;
        if (onlyDirsBelow)
            actual.remove(dir);
    }
    return actual;
}

// Creates the parent folders first, then sets the mode explicitly with chmod after writing, so the
// umask cannot change the mode that snapshots and modeOf later compare against.
bool writeFile(QString const& path, QByteArray const& data, int mode = 0644)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // QIODevice::WriteOnly on a QFile truncates an existing file, so rewriting a fixture with
    // shorter text leaves no old bytes behind.
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// Returns an empty array both for an empty file and for one that cannot be opened, so tests that
// must tell a missing file apart check QFile::exists or QFileInfo::exists as well.
QByteArray readAll(QString const& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The target is stored as given, relative to the link's own folder, and need not exist:
// buildOldTree relies on this for the dangling links bin/dangle and lib/dangling-old.
bool makeLink(QString const& target, QString const& name)
{
    QDir().mkpath(QFileInfo(name).path());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(name).constData()) == 0;
}

// Uses lstat, so on a link it reports the link's own mode bits, not its target's; -1 for a missing
// path keeps that case apart from a real mode of 0.
int modeOf(QString const& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Returns the link's stored target text, or an empty string when the path is missing or not a
// link, which tests use to assert that a path is no longer a link.
QString linkText(QString const& path)
{
    char buf[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buf, sizeof buf);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buf, int(n)));
}

// Parallel lists as makeBundle passes them on: copyTargets[i] is filled from copySources[i],
// replaceTargets[i] from replaceSources[i], and linkNames[i] points to linkTargets[i]. Targets and
// permission entries may carry a ":code" suffix, e.g. "bin/tool:7755" or "share:dat".
struct BundleSpec {
    QStringList copyTargets, copySources, replaceTargets, replaceSources;
    QStringList removeList, backupList, permissionList, linkNames, linkTargets, commands;
};

// A server list with one bundle in dir.
QString makeBundle(CUpdateData& server, QString const& dir, QString const& id, BundleSpec const& s)
{
    // Writes <dir>/<id>.pck (damagedBundleChangesNothing reads it back under that name) and
    // records the item in server.items, whose checksum later tests pass to applyUpdate. Date,
    // description "update <id>" and message "notice" are fixed; localRoundTrip checks the last two
    // in the restore record. Returns an empty string on success.
    return server.makeUpdateBundle(dir, id, false, false, "16.12.26", "update " + id,
                                   s.copyTargets, s.copySources, s.replaceTargets,
                                   s.replaceSources, s.removeList, s.backupList,
                                   s.permissionList, s.linkNames, s.linkTargets, s.commands,
                                   "notice", true, false);
}

// Fixture: an installation, a source tree for the new files, a server and a restore dir.
struct Site {
    // The temporary folder is removed with everything in it when the Site is destroyed, so each
    // test row starts from nothing.
    QTemporaryDir tmp;
    QString inst, src, server, restore, outside;

    // folder: where the installation lies inside the test directory, if not at its top
    explicit Site(QString const& folder = QString())
    {
        // The installation is named "velx-7.1" so that a sibling "velx-7.1-old" shares its name as
        // a prefix (pathsStayInside). folder may itself hold colons, e.g. "p:exe/q:", to test
        // paths that look like ":code" suffixes.
        inst = tmp.filePath(folder.isEmpty() ? "velx-7.1" : folder + "/velx-7.1");
        src = tmp.filePath("src");
        server = tmp.filePath("server");
        // The restore folder lies inside the installation, which is why entriesSkipped checks that
        // bundle entries cannot reach it and why installedTree and several comparisons strip it.
        restore = inst + "/restore";
        outside = tmp.filePath("outside");
        QDir().mkpath(server);
        QDir().mkpath(restore);
        QDir().mkpath(outside);
    }
    // Plain concatenation with no normalisation, so "share/a.txt" becomes "<inst>/share/a.txt"
    // exactly as the engine's messages spell it.
    QString in(QString const& rel) const { return inst + "/" + rel; }
};

// The whole tree, links included, passes to nobody, who then owns the installation.
bool giveToNobody(QString const& root)
{
    // lchown changes links themselves instead of their targets, so a link pointing outside the
    // installation does not hand its target to nobody. Needs root, as the callers' skips require.
    const unsigned id = velxtest::Unprivileged::nobodyId;
    bool ok = ::lchown(QFile::encodeName(root).constData(), id, id) == 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ok = ::lchown(QFile::encodeName(it.next()).constData(), id, id) == 0 && ok;
    return ok;
}

// The old tree mixes distinct modes, relative and dangling links, and a file and a link that later
// change kind, so a rollback that restores the wrong mode, kind or target shows up in the snapshot
// comparison.
void buildOldTree(Site const& s)
{
    QVERIFY(writeFile(s.in("bin/tool"), "old tool", 0755));
    QVERIFY(writeFile(s.in("bin/gone"), "to be removed", 0700));
    QVERIFY(writeFile(s.in("share/a.txt"), "a", 0640));
    QVERIFY(writeFile(s.in("share/sub/b.txt"), "b", 0604));
    // chmod runs after writeFile because mkpath made share/sub with the default folder mode; 0750
    // makes a restored folder mode visible.
    QVERIFY(::chmod(QFile::encodeName(s.in("share/sub")).constData(), 0750) == 0);
    QVERIFY(makeLink("../a.txt", s.in("share/sub/link")));
    QVERIFY(writeFile(s.in("old/x.dat"), "x", 0600));
    QVERIFY(writeFile(s.in("old/deep/y.dat"), "y", 0664));
    QVERIFY(makeLink("x.dat", s.in("old/l")));
    QVERIFY(::chmod(QFile::encodeName(s.in("old/deep")).constData(), 0711) == 0);
    // A dangling link where the update copies a file: localRoundTrip expects bin/dangle to become
    // a regular file and bin/nowhere never to be created, i.e. the copy does not write through the
    // link.
    QVERIFY(makeLink("nowhere/file", s.in("bin/dangle")));
    QVERIFY(writeFile(s.in("doc/wasfile"), "file that becomes a link", 0644));
    QVERIFY(makeLink("../bin/tool", s.in("doc/waslink")));
    QVERIFY(writeFile(s.in("doc/replace-me"), "old replace", 0644));
    QVERIFY(makeLink("gone/away", s.in("lib/dangling-old")));

    // New contents live under src; fullSpec copies them in, and src/tree is copied whole as the
    // folder "extra".
    QVERIFY(writeFile(s.src + "/tool", "new tool"));
    QVERIFY(writeFile(s.src + "/new.txt", "brand new"));
    QVERIFY(writeFile(s.src + "/dangle", "file over a dangling link"));
    QVERIFY(writeFile(s.src + "/waslink", "file over a link"));
    QVERIFY(writeFile(s.src + "/replaced", "new replace"));
    QVERIFY(writeFile(s.src + "/tree/one", "1", 0644));
    QVERIFY(writeFile(s.src + "/tree/two/three", "3", 0755));
}

// One bundle that uses every list. Its expected effects, asserted in localRoundTrip:
// "bin/tool:7755" ends at 0755, "newdir/sub/new.txt:dat" at 0664, replace of "doc/not-there"
// creates nothing, removals take "old", "bin/gone" and a dangling link, and the absolute link
// target "lib/abs" is stored relative.
BundleSpec fullSpec(Site const& s)
{
    BundleSpec b;
    b.copyTargets = QStringList{"bin/tool", "newdir/sub/new.txt:dat", "bin/dangle", "doc/waslink:644",
                     "extra"};
    b.copySources = QStringList{s.src + "/tool", s.src + "/new.txt", s.src + "/dangle", s.src + "/waslink",
                     s.src + "/tree"};
    b.replaceTargets = QStringList{"doc/replace-me", "doc/not-there"};
    b.replaceSources = QStringList{s.src + "/replaced", s.src + "/replaced"};
    b.removeList = QStringList{"old", "bin/gone", "lib/dangling-old"};
    b.backupList = QStringList{};
    b.permissionList = QStringList{"share:dat", "bin/tool:7755"};
    b.linkNames = QStringList{"doc/wasfile", "lib/abs"};
    // The second link target is an absolute path inside the installation; localRoundTrip expects
    // it stored as "../share/sub/b.txt".
    b.linkTargets = QStringList{"../share/a.txt", s.in("share/sub/b.txt")};
    b.commands = QStringList{"echo never run"};
    return b;
}


// The tree below the installation, the restore directory aside.
Tree installedTree(QString const& inst)
{
    // keys() returns a copy, so removing entries inside the loop does not disturb the iteration;
    // both "restore" and everything below it go.
    Tree t = snapshot(inst);
    for (QString const& key : t.keys())
        if (key == "restore" || key.startsWith("restore/"))
            t.remove(key);
    return t;
}

// The same list and bundle names the driver's rollback and remove modes set, so a restore list
// written in this process is read back by the driver and the reverse.
void useRestoreList(CUpdateData& list)
{
    list.listFileName = "restores.xml";
    list.bundleExt = ".rst";
}

// Applies update id from the site's server in local restore mode in the update driver,
// with both descriptor limits set to fileLimit once it has read its inputs (the test
// itself could not raise its hard limit again). Returns the error text, empty on success.
QString applyInDriver(Site const& s, QString const& id, int fileLimit)
{
#ifdef VELX_KILL_DRIVER
    // Runs the driver's apply mode in local restore mode. The limit is set in the child after it
    // has read its inputs, so the test process keeps its own limits.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELX_NOFILE_LIMIT", QString::number(fileLimit));
    p.setProcessEnvironment(env);
    p.start(VELX_KILL_DRIVER, {"apply", s.server, s.inst, s.restore, id});
    // Ten seconds to start and two minutes to finish; a hang returns a fixed text that no
    // expectation matches.
    if (!p.waitForStarted(10000) || !p.waitForFinished(120000))
        return "the driver did not run";
    const QString error = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    // Exit code 2 (bad usage or inputs) and a crash both count as a driver failure; only 0 and 1
    // are results of the apply itself.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() > 1)
        return "the driver failed: " + error;
    // On exit code 1 the driver has printed the engine's error text on standard error, which is
    // returned trimmed so it compares equal to applyUpdate's own text.
    return p.exitCode() == 0 ? QString() : error;
#else
    // Without the driver the function returns a non-empty text, so every comparison with an empty
    // error fails instead of passing silently.
    Q_UNUSED(s);
    Q_UNUSED(id);
    Q_UNUSED(fileLimit);
    return "the update driver was not built";
#endif
}

// Writes through a raw byte path, bypassing QFile's name decoding, so names such as "bad\377.txt"
// that the locale cannot decode are created exactly as given.
bool makeRawFile(QByteArray const& path, QByteArray const& data)
{
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    return ::close(fd) == 0 && ok;
}

// Runs the chattr tool on one path (used with "+i" and "-i"); output is merged and discarded, and
// success means it finished within ten seconds with exit code 0. A missing tool counts as failure.
bool chattr(QString const& flag, QString const& path)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("chattr", {flag, path});
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

namespace {
// Delay for the syncfs replacement below, in milliseconds; 0 means none. Only
// longStepsKeepTheEventLoop sets it, and it resets it right after its one apply so other tests run
// at full speed.
std::atomic<int> syncDelayMs{0};

// Whether this process holds a file open that is written in dir with no name yet.
bool holdsUnnamedFileIn(QString const& dir)
{
    // Each entry of /proc/self/fd is a link to what the descriptor refers to; for a file opened in
    // dir that has no name, the kernel shows its path followed by " (deleted)", which the two
    // checks below match.
    const QDir fds("/proc/self/fd");
    for (QString const& fd : fds.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        // The path must start with dir plus "/", so a sibling whose name merely begins with dir's
        // name does not count.
        if (target.startsWith(dir + '/') && target.endsWith(" (deleted)"))
            return true;
    }
    return false;
}
} // namespace

// The C library's syncfs, slowed on request as on a disk with much unwritten data. The
// definition here stands for the C library's in the engine linked into this test.
extern "C" int syncfs(int fd) noexcept
{
    // Sleeps first, then does the real work, so a slowed sync still syncs: the engine sees the
    // same results, only later.
    const int delay = syncDelayMs.load();
    if (delay > 0)
        ::usleep(useconds_t(delay) * 1000);
    // Calls the kernel directly, since the library symbol of this name is the function being
    // defined here.
    return int(::syscall(SYS_syncfs, fd));
}

// Each private slot is one test; a slot ending in "_data" supplies the rows for the slot of the
// same name, fetched there with QFETCH.
class TestUpdateApply : public QObject
{
    Q_OBJECT

private slots:
    void localRoundTrip();
    void serverRoundTrip();
    void rollbackGivesOldTree_data();
    void rollbackGivesOldTree();
    void damagedBundleChangesNothing_data();
    void damagedBundleChangesNothing();
    void pathsStayInside_data();
    void pathsStayInside();
    void installationSpeltWithDoubledSlash_data();
    void installationSpeltWithDoubledSlash();
    void replaceSkipsAbsentFiles_data();
    void replaceSkipsAbsentFiles();
    void contentsFollowBundleOrder_data();
    void contentsFollowBundleOrder();
    void filesBeyondTheDescriptorLimitAreReadAgain_data();
    void filesBeyondTheDescriptorLimitAreReadAgain();
    void entriesSkipped_data();
    void entriesSkipped();
    void plantedLinkIsNotFollowed();
    void permissionEntryOnLink_data();
    void permissionEntryOnLink();
    void permissionCodesAndRecursion();
    void exclusionGroups();
    void md5Check();
    void copyFailureSkipsLinksKeepsPermissions();
    void longStepsKeepTheEventLoop_data();
    void longStepsKeepTheEventLoop();
    void leftoverTemporaryIsCleared_data();
    void leftoverTemporaryIsCleared();
    void nonSequentialLocalUpdateChangesNothing();
    void removeFileAndDir();
    void rollbackChangesOnlyWhatTheUpdateChanged_data();
    void rollbackChangesOnlyWhatTheUpdateChanged();
    void rollbackUnderAnyInstallationPath_data();
    void rollbackUnderAnyInstallationPath();
    void earlierRestoreBundleStillApplies_data();
    void earlierRestoreBundleStillApplies();
    void updateBundleSpreadsWhateverItsFormat_data();
    void updateBundleSpreadsWhateverItsFormat();
    void namesABundleCannotCarry_data();
    void namesABundleCannotCarry();
    void restoreBundleHeader();
    void copyThatCannotBeWritten_data();
    void copyThatCannotBeWritten();
    void pathBelowFolderOwnerCannotSearch_data();
    void pathBelowFolderOwnerCannotSearch();
    void ownerUpdatesAndRollsBack_data();
    void ownerUpdatesAndRollsBack();
    void rollbackOfARefusedRemoval_data();
    void rollbackOfARefusedRemoval();
    void specialFileCannotBeCarried_data();
    void specialFileCannotBeCarried();
    void restoreBundleGoesWithItsRecord_data();
    void restoreBundleGoesWithItsRecord();
    void changesThatKeepFailing_data();
    void changesThatKeepFailing();
    void rollbackBelowAFolderItsOwnerCannotSearch();
};

// Full local restore cycle: apply, check the new tree and the restore record, roll back to the old
// tree, then apply again twice to check that the newest record is reused.
void TestUpdateApply::localRoundTrip()
{
    Site s;
    buildOldTree(s);
    const Tree old = snapshot(s.inst);
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "7.1-001", fullSpec(s)), QString());
    CUpdateData restores;
    // Restore list and bundles get their own names so they cannot collide with the server's list
    // in the same kind of folder.
    restores.listFileName = "restores.xml";
    restores.bundleExt = ".rst";
    // A file left at the restore bundle's name passes no mode on to it.
    QVERIFY(writeFile(s.restore + "/7.1-001.rst", "left", 0644));
    // Arguments in order: id, expected checksum, package folder, installation (here with a
    // trailing "/"), restore list, restore folder, console output off, isRestore false. The
    // driver's applyAndTell passes the same order, plus the changed flag.
    QCOMPARE(server.applyUpdate("7.1-001", server.items.first()->checksum, s.server, s.inst + "/",
                                &restores, s.restore, false, false),
             QString());

    // The new tree.
    QCOMPARE(readAll(s.in("bin/tool")), QByteArray("new tool"));
    QCOMPARE(modeOf(s.in("bin/tool")), 0755);        // permission entry 7755
    QCOMPARE(readAll(s.in("newdir/sub/new.txt")), QByteArray("brand new"));
    // ":dat" on the copy target gives 0664 to the new file.
    QCOMPARE(modeOf(s.in("newdir/sub/new.txt")), 0664);
    QVERIFY(!QFileInfo(s.in("bin/dangle")).isSymLink());
    QCOMPARE(readAll(s.in("bin/dangle")), QByteArray("file over a dangling link"));
    QVERIFY(!QFile::exists(s.in("bin/nowhere")));
    QVERIFY(!QFileInfo(s.in("doc/waslink")).isSymLink());
    QCOMPARE(modeOf(s.in("doc/waslink")), 0644);
    QCOMPARE(readAll(s.in("bin/tool")), QByteArray("new tool"));  // not written through the link
    QCOMPARE(readAll(s.in("extra/two/three")), QByteArray("3"));
    QCOMPARE(readAll(s.in("doc/replace-me")), QByteArray("new replace"));
    QVERIFY(!QFile::exists(s.in("doc/not-there")));
    QVERIFY(!QFile::exists(s.in("old")));
    QVERIFY(!QFile::exists(s.in("bin/gone")));
    QVERIFY(!QFileInfo(s.in("lib/dangling-old")).isSymLink());
    // The file doc/wasfile was replaced by a link, with its target text kept as given because it
    // was already relative.
    QCOMPARE(linkText(s.in("doc/wasfile")), QString("../share/a.txt"));
    QCOMPARE(linkText(s.in("lib/abs")), QString("../share/sub/b.txt"));  // made relative
    QCOMPARE(modeOf(s.in("share/a.txt")), 0664);
    QCOMPARE(modeOf(s.in("share/sub")), 0775);  // searchable where readable
    QCOMPARE(linkText(s.in("share/sub/link")), QString("../a.txt"));

    // The restore bundle is the owner's, recorded in the restore list.
    const QString rst = s.restore + "/7.1-001.rst";
    // The restore bundle is written with mode 0600 even though a 0644 file already stood at its
    // name.
    QCOMPARE(modeOf(rst), 0600);
    CUpdateData recorded;
    recorded.listFileName = "restores.xml";
    recorded.bundleExt = ".rst";
    QCOMPARE(recorded.readUpdates(s.restore + "/restores.xml", false), QString());
    QCOMPARE(recorded.n_updates(), 1);
    CUpdateItem const* record = recorded.items.first();
    // The record's checksum is the uppercase hex MD5 of the .rst file and its size the file's
    // length in bytes, so a later rollback can check the bundle it reads.
    QCOMPARE(record->checksum,
             QString(QCryptographicHash::hash(readAll(rst), QCryptographicHash::Md5).toHex().toUpper()));
    QCOMPARE(record->size, int(QFileInfo(rst).size()));
    QCOMPARE(record->description, QString("update 7.1-001"));
    QCOMPARE(record->message, QString("notice"));
    QVERIFY(record->rchecksum.isEmpty());

    // Rolling back gives the old tree exactly (the restore directory aside), and a file
    // the user has put into a directory the update made is not taken along.
    QVERIFY(writeFile(s.in("newdir/sub/user-notes.txt"), "mine"));
    // Rollback from the recorded list: package folder is the restore folder, no restore data,
    // isRestore true; an empty checksum is accepted here, as in most calls in this suite.
    QCOMPARE(recorded.applyUpdate("7.1-001", QString(), s.restore, s.inst + "/", nullptr,
                                  QString(), false, true),
             QString());
    // The user's file in a folder the update made survives the rollback; it is removed only
    // afterwards so the folders count as empty extras.
    QCOMPARE(readAll(s.in("newdir/sub/user-notes.txt")), QByteArray("mine"));
    QVERIFY(QFile::remove(s.in("newdir/sub/user-notes.txt")));
    Tree back = withoutExtraEmptyDirs(old, snapshot(s.inst));
    Tree expected = old;
    // Keys beginning with "restore" are dropped from both trees, since the restore folder now
    // holds the bundle and list.
    for (Tree* t : {&back, &expected})
        for (QString const& key : t->keys())
            if (key.startsWith("restore"))
                t->remove(key);
    QVERIFY2(back == expected, qPrintable(diff(expected, back)));

    // Applying again gives the new tree again.
    CUpdateData restores2;
    restores2.listFileName = "restores.xml";
    restores2.bundleExt = ".rst";
    // The installation is passed without the trailing "/" here; both spellings are expected to
    // work.
    QCOMPARE(server.applyUpdate("7.1-001", QString(), s.server, s.inst, &restores2, s.restore,
                                false, false),
             QString());
    QCOMPARE(readAll(s.in("newdir/sub/new.txt")), QByteArray("brand new"));
    // The newest record is reused, not added again.
    QCOMPARE(server.applyUpdate("7.1-001", QString(), s.server, s.inst, &restores2, s.restore,
                                false, false),
             QString());
    // Applying twice left one record, not two.
    QCOMPARE(restores2.n_updates(), 1);
}

// Server restore mode: the maintainer makes the restore bundle on the server by applying once with
// restore data written into the server folder, and later rollbacks read that bundle by checksum.
void TestUpdateApply::serverRoundTrip()
{
    Site s;
    buildOldTree(s);
    const Tree old = snapshot(s.inst);
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "7.1-001", fullSpec(s)), QString());
    // The server's restore bundle, made once on this same installation path.
    CUpdateData scratch;
    // "rst.xml" keeps the scratch restore list apart from the server's own update list in the same
    // folder.
    scratch.bundleExt = ".rst";
    scratch.listFileName = "rst.xml";
    QCOMPARE(server.applyUpdate("7.1-001", QString(), s.server, s.inst, &scratch, s.server,
                                false, false),
             QString());
    const Tree fresh = snapshot(s.inst);
    CUpdateData rollback;
    rollback.bundleExt = ".rst";
    // rollback has no list of its own; bundleExt ".rst" makes it open the restore bundle from the
    // server folder, checked against the scratch record's checksum.
    QCOMPARE(rollback.applyUpdate("7.1-001", scratch.items.first()->checksum, s.server, s.inst,
                                  nullptr, QString(), false, true),
             QString());
    const Tree rolledBack = withoutExtraEmptyDirs(old, snapshot(s.inst));
    QVERIFY2(rolledBack == old, qPrintable(diff(old, rolledBack)));

    // Server restore mode: no restore bundle is written while applying.
    QCOMPARE(server.applyUpdate("7.1-001", server.items.first()->checksum.toLower(), s.server,
                                s.inst, nullptr, QString(), false, false),
             QString());
    // Applying over the rolled-back tree reproduces exactly the tree of the first apply.
    QVERIFY2(snapshot(s.inst) == fresh, qPrintable(diff(fresh, snapshot(s.inst))));
    // Without restore data nothing is written into the installation's restore folder.
    QVERIFY(QDir(s.restore).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QCOMPARE(rollback.applyUpdate("7.1-001", scratch.items.first()->checksum, s.server, s.inst,
                                  nullptr, QString(), false, true),
             QString());
    const Tree again = withoutExtraEmptyDirs(old, snapshot(s.inst));
    QVERIFY2(again == old, qPrintable(diff(old, again)));
}

void TestUpdateApply::rollbackGivesOldTree_data()
{
    // Each row names what the update does to one path and what should stand there afterwards; the
    // rollback must bring the old entry back, of whatever kind.
    QTest::addColumn<bool>("serverMode");
    QTest::addColumn<QStringList>("removeList");
    QTest::addColumn<QStringList>("copyTargets");
    // Links as flat pairs: name, target, name, target; "@" in a target is replaced with the
    // outside folder's path.
    QTest::addColumn<QStringList>("links");        // name, target ("@" is the folder outside)
    QTest::addColumn<QStringList>("permissions");
    // Space-separated: path, kind letter, then optionally the mode or link target, e.g. "old l
    // share" or "share/sub d 555".
    QTest::addColumn<QString>("changed");          // what stands at a path once applied: kind, mode or target
    QTest::addColumn<bool>("fromParent");           // applied to the folder that holds it
    QTest::addColumn<bool>("byOwner");              // rolled back by the owner, not root
    QTest::addColumn<bool>("mounted");              // a tmpfs at "mnt", and "mlink" links to it
    // Row defaults leave the three flags false, so most rows list only the first six fields.
    struct Row {
        char const* name;
        QStringList removeList, copyTargets, links, permissions;
        QString changed;
        bool fromParent = false;
        bool byOwner = false;
        bool mounted = false;
    };
    const QList<Row> rows = {
        {"directory becomes a link inside", {"old"}, {}, {"old", "share"}, {}, "old l share"},
        {"directory becomes a link outside", {"old"}, {}, {"old", "@"}, {}, "old l ../outside"},
        {"link becomes a directory", {"dirlink"}, {"dirlink/new"}, {}, {}, "dirlink d"},
        {"link outside becomes a directory", {"outlink"}, {"outlink/new"}, {}, {}, "outlink d"},
        {"file becomes a directory", {"bin/gone"}, {"bin/gone/new"}, {}, {}, "bin/gone d"},
        {"directory becomes a file", {"old"}, {"old"}, {}, {}, "old f"},
        {"permission entry through a link", {}, {}, {}, {"share/sub/link:exe"}, "share/a.txt f 775"},
        {"permission entry around the restore directory", {}, {}, {}, {"velx-7.1:exe"},
         "share/a.txt f 775", true},
        {"owner rolls back into a directory made unwritable through a link", {},
         {"share/sub/b.txt"}, {}, {"dirlink:555"}, "share/sub d 555", false, true},
        {"owner rolls back a file below a directory the update made and shut", {},
         {"share/new/y"}, {}, {"share:0"}, "share d 0", false, true},
        {"link to another file system becomes a directory", {"mlink"}, {"mlink/new"}, {}, {},
         "mlink d", false, false, true},
        {"owner rolls back a folder whose old mode shuts it", {}, {}, {}, {"shut:exe"}, "shut d 775",
         false, true},
        {"link to a relative name beginning with ':'", {}, {}, {"data/m", ":rel/x"}, {}, "data/m l :rel/x"},
        {"user's own link to a relative name beginning with ':' replaced", {}, {}, {"doc/l", "../bin/tool"},
         {}, "doc/l l ../bin/tool"},
    };
    // Each row runs in both modes, except the rows rolled back by the owner, which run only in
    // local mode because the driver's rollback reads a local restore folder.
    for (bool server : {false, true})
        for (Row const& r : rows)
            if (!server || !r.byOwner)  // the owner's rollback runs in local restore mode
                QTest::newRow(qPrintable(QString(r.name) + (server ? ", server" : ", local")))
                    << server << r.removeList << r.copyTargets << r.links << r.permissions
                    << r.changed << r.fromParent << r.byOwner << r.mounted;
}

namespace {

// Unmounts what a test mounted, also when the test fails, before its folder goes.
struct Mounted {
    // Unmounts with MNT_DETACH in the destructor, so even a failing test detaches the tmpfs;
    // declared after the Site, it is destroyed before the Site removes the folder.
    QString point;
    ~Mounted()
    {
        if (!point.isEmpty())
            ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
    }
};

} // namespace

// Whatever an update puts where something of another kind stood is taken away before
// the old entry comes back, in either restore mode.
void TestUpdateApply::rollbackGivesOldTree()
{
    QFETCH(bool, serverMode);
    QFETCH(QStringList, removeList);
    QFETCH(QStringList, copyTargets);
    QFETCH(QStringList, links);
    QFETCH(QStringList, permissions);
    QFETCH(QString, changed);
    QFETCH(bool, fromParent);
    QFETCH(bool, byOwner);
    QFETCH(bool, mounted);
    // byOwner rows need root to hand the tree to nobody and a way to run the driver as nobody.
    if (byOwner && !velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to roll back as an ordinary owner");
    Site s;
    buildOldTree(s);
    Mounted mount;
    if (mounted) {
        // The file read ahead waits on the other file system, and its folder is made anew
        // on this one: it is copied across rather than renamed.
        QVERIFY(QDir().mkpath(s.in("mnt")));
        // A 1 MiB tmpfs at "mnt"; without permission to mount, the row is skipped rather than
        // failed.
        if (::mount("tmpfs", QFile::encodeName(s.in("mnt")).constData(), "tmpfs", 0, "size=1m,mode=0755") != 0)
            QSKIP("cannot mount a tmpfs here");
        mount.point = s.in("mnt");
        QVERIFY(writeFile(s.in("mnt/there"), "on the tmpfs", 0640));
        QVERIFY(makeLink("mnt", s.in("mlink")));
    }
    // fromParent applies to the folder holding the installation, so entries such as "velx-7.1:exe"
    // name the installation folder itself, around its restore folder.
    const QString root = fromParent ? s.tmp.path() : s.inst;
    // Fixtures every row shares: dirlink to share/sub, a folder "shut" at 0600 that its owner
    // cannot enter, outlink to the outside folder, and doc/l whose target begins with ":".
    QVERIFY(makeLink("share/sub", s.in("dirlink")));
    QVERIFY(writeFile(s.in("shut/f"), "in a folder its owner cannot enter", 0644));
    // The mode is set after the file was written, since 0600 on a folder would forbid creating
    // anything in it.
    QVERIFY(::chmod(QFile::encodeName(s.in("shut")).constData(), 0600) == 0);
    QVERIFY(writeFile(s.outside + "/keep", "outside", 0600));
    QVERIFY(makeLink("../outside", s.in("outlink")));
    QVERIFY(makeLink(":cfg/app.conf", s.in("doc/l")));
    BundleSpec spec;
    spec.removeList = removeList;
    spec.copyTargets = copyTargets;
    // Every copy takes the same source; the rows only care about the kind of entry that results.
    for (int i = 0; i < copyTargets.size(); ++i)
        spec.copySources << s.src + "/new.txt";
    // i + 1 < size stops at the last full pair, so an odd trailing name is ignored.
    for (int i = 0; i + 1 < links.size(); i += 2) {
        spec.linkNames << links.at(i);
        spec.linkTargets << QString(links.at(i + 1)).replace("@", s.outside);
    }
    spec.permissionList = permissions;
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());

    // Everything but the restore data, the bundles and the sources.
    auto tree = [&s]() {
        Tree t = snapshot(s.tmp.path());
        for (QString const& key : t.keys())
            if (key.startsWith("velx-7.1/restore") || key.startsWith("server") || key.startsWith("src"))
                t.remove(key);
        return t;
    };
    const Tree old = tree();
    const QStringList want = changed.split(' ');
    // want[0] is the path, want[1] the kind; with a third word the kind and mode or target must
    // match exactly. For "share/sub d 555" a snapshot value "d 555" matches; for "old f" any file
    // does.
    auto checkApplied = [&]() {
        const QString got = snapshot(s.inst).value(want.first());
        return got.startsWith(want.at(1) + " ")
               && (want.size() < 3 || got.section(' ', 0, 1) == want.at(1) + " " + want.at(2));
    };

    CUpdateData restores;
    restores.listFileName = "restores.xml";
    restores.bundleExt = ".rst";
    QString rollbackDir = s.restore, md5;
    // Server rows: the maintainer applies once with restore data written into the server folder,
    // rolls back with that bundle to check it, then applies again without restore data, as a
    // client would.
    if (serverMode) {
        // The server's restore bundle, made by the maintainer on the same tree.
        QCOMPARE(server.applyUpdate("001", QString(), s.server, root, &restores, s.server, false,
                                    false),
                 QString());
        md5 = restores.items.first()->checksum;
        rollbackDir = s.server;
        CUpdateData first;
        first.bundleExt = ".rst";
        QCOMPARE(first.applyUpdate("001", md5, s.server, root, nullptr, QString(), false, true),
                 QString());
        // The maintainer's own rollback must already give the old tree before the real test
        // begins.
        QVERIFY2(withoutExtraEmptyDirs(old, tree()) == old, qPrintable(diff(old, tree())));
        QCOMPARE(server.applyUpdate("001", server.items.first()->checksum, s.server, root,
                                    nullptr, QString(), false, false),
                 QString());
    } else {
        QCOMPARE(server.applyUpdate("001", server.items.first()->checksum, s.server, root,
                                    &restores, s.restore, false, false),
                 QString());
    }
    // On failure the message shows what actually stands at the path.
    QVERIFY2(checkApplied(), qPrintable(snapshot(s.inst).value(want.first())));

    // The whole test folder goes to nobody, then the driver rolls back as that user, so the
    // rollback runs with an ordinary owner's permissions.
    if (byOwner) {
        QVERIFY(giveToNobody(s.tmp.path()));
        const auto r = velxtest::Unprivileged::run(VELX_KILL_DRIVER,
                                                   {"rollback", root, s.restore, "001"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.output));
    } else {
        CUpdateData rollback;
        rollback.bundleExt = ".rst";
        QCOMPARE(rollback.applyUpdate("001", md5, rollbackDir, root, nullptr, QString(), false, true),
                 QString());
    }
    // Extra empty folders are allowed because the rollback leaves folders the update made, e.g.
    // "dirlink" made as a folder where a link stood.
    const Tree back = withoutExtraEmptyDirs(old, tree());
    QVERIFY2(back == old, qPrintable(diff(old, back)));
}

void TestUpdateApply::damagedBundleChangesNothing_data()
{
    // A non-negative cut keeps that many bytes; -2 drops the last 10 bytes, -3 the last byte, and
    // -1 keeps the file whole.
    QTest::addColumn<int>("cut");    // bytes kept, or -1
    // The byte at size minus flip is changed by one bit; -1 leaves all bytes as they are.
    QTest::addColumn<int>("flip");   // offset from the end to flip, or -1
    QTest::newRow("truncated in header") << 30 << -1;
    QTest::newRow("truncated in names") << 200 << -1;
    QTest::newRow("truncated in contents") << -2 << -1;
    QTest::newRow("one byte short") << -3 << -1;
    QTest::newRow("flip in last contents") << -1 << 3;
    QTest::newRow("flip in stated length") << -1 << 8;
}

void TestUpdateApply::damagedBundleChangesNothing()
{
    QFETCH(int, cut);
    QFETCH(int, flip);
    Site s;
    buildOldTree(s);
    // One more copy with highly compressible contents, making the bundle longer than any of the
    // cuts.
    QVERIFY(writeFile(s.src + "/big", QByteArray(20000, 'z')));
    BundleSpec spec = fullSpec(s);
    spec.copyTargets << "share/big";
    spec.copySources << s.src + "/big";
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    const QString bundle = s.server + "/001.pck";
    QByteArray bytes = readAll(bundle);
    if (cut == -2)
        bytes.chop(10);
    else if (cut == -3)
        bytes.chop(1);
    else if (cut >= 0)
        bytes.truncate(cut);
    if (flip >= 0)
        bytes[bytes.size() - flip] = char(bytes.at(bytes.size() - flip) ^ 0x40);
    QVERIFY(writeFile(bundle, bytes));
    const Tree old = snapshot(s.inst);
    CUpdateData restores;
    restores.bundleExt = ".rst";
    restores.listFileName = "restores.xml";
    const QString error =
        server.applyUpdate("001", QString(), s.server, s.inst, &restores, s.restore, false, false);
    // Every damage must be found before the first change: the error names a damaged package, the
    // tree is unchanged and no restore record was added.
    QVERIFY(error.startsWith("Damaged package"));
    QVERIFY2(snapshot(s.inst) == old, qPrintable(diff(old, snapshot(s.inst))));
    QCOMPARE(restores.n_updates(), 0);
}

void TestUpdateApply::pathsStayInside_data()
{
    // "@" stands for the outside folder's path and "%" for the installation's path; the rows with
    // "velx-7.1-old" name a sibling folder whose name starts with the installation's name, which
    // must still count as outside.
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("entry");
    QTest::newRow("copy ..") << "copy" << "../outside/x";
    QTest::newRow("copy inner ..") << "copy" << "bin/../../outside/x:exe";
    QTest::newRow("copy absolute") << "copy" << "@/x";
    QTest::newRow("remove ..") << "remove" << "../outside";
    QTest::newRow("remove absolute") << "remove" << "@";
    QTest::newRow("permission absolute") << "perm" << "@/keep:exe";
    QTest::newRow("link name outside") << "link" << "../outside/l";
    QTest::newRow("backup outside") << "backup" << "@/keep";
    QTest::newRow("replace ..") << "replace" << "../outside/keep";
    // a sibling folder whose name begins with the installation's name ("%")
    QTest::newRow("copy sibling prefix relative") << "copy" << "../velx-7.1-old/x";
    QTest::newRow("copy sibling prefix absolute") << "copy" << "%-old/x";
    QTest::newRow("replace sibling prefix relative") << "replace" << "../velx-7.1-old/keep";
    QTest::newRow("remove sibling prefix relative") << "remove" << "../velx-7.1-old";
    QTest::newRow("remove sibling prefix absolute") << "remove" << "%-old/keep";
    QTest::newRow("permission sibling prefix absolute") << "perm" << "%-old/keep:exe";
    QTest::newRow("link name sibling prefix relative") << "link" << "../velx-7.1-old/l";
}

void TestUpdateApply::pathsStayInside()
{
    QFETCH(QString, list);
    QFETCH(QString, entry);
    Site s;
    buildOldTree(s);
    // Targets for the entries that point outside: one in the outside folder and one in the sibling
    // folder.
    QVERIFY(writeFile(s.outside + "/keep", "outside", 0600));
    QVERIFY(writeFile(s.inst + "-old/keep", "sibling", 0600));
    entry.replace("@", s.outside).replace("%", s.inst);
    BundleSpec spec;
    // A valid copy comes first, so a refusal has to happen before that copy is written for the
    // tree to stay unchanged.
    spec.copyTargets = QStringList{"bin/tool"};
    spec.copySources = QStringList{s.src + "/tool"};
    if (list == "copy") {
        spec.copyTargets << entry;
        spec.copySources << s.src + "/new.txt";
    } else if (list == "replace") {
        spec.replaceTargets << entry;
        spec.replaceSources << s.src + "/new.txt";
    } else if (list == "remove") {
        spec.removeList << entry;
    } else if (list == "perm") {
        spec.permissionList << entry;
    } else if (list == "backup") {
        spec.backupList << entry;
    } else {
        spec.linkNames << entry;
        // The link target does not matter, since the link name itself must be refused.
        spec.linkTargets << "/etc";
    }
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    const Tree old = snapshot(s.tmp.path());
    CUpdateData restores;
    restores.bundleExt = ".rst";
    const QString error =
        server.applyUpdate("001", QString(), s.server, s.inst, &restores, s.restore, false, false);
    // The whole test folder, outside and sibling included, must be unchanged, and no restore
    // bundle may have been written below the installation.
    QVERIFY2(error.contains("outside the installation"), qPrintable(error));
    QVERIFY2(snapshot(s.tmp.path()) == old, qPrintable(diff(old, snapshot(s.tmp.path()))));
}

void TestUpdateApply::installationSpeltWithDoubledSlash_data()
{
    QTest::addColumn<QString>("list");
    // Each list gets four spellings that stay inside and one that climbs out through "..".
    QTest::addColumn<QString>("entry");   // "%" is the installation
    QTest::addColumn<bool>("inside");
    for (QString const list : {"copy", "replace", "link", "perm", "remove"}) {
        // Only permission entries need a code; ":exe" is appended to every perm spelling.
        const QString code = list == "perm" ? ":exe" : QString();
        for (QString const spelling : {"%//share/a.txt", "%///share/a.txt", "%//./share/a.txt",
                                       "%/share//a.txt"})
            QTest::newRow(qPrintable(list + " " + spelling)) << list << spelling + code << true;
        QTest::newRow(qPrintable(list + " %//../outside/a.txt"))
            << list << "%//../outside/a.txt" + code << false;
    }
}

// However many "/" follow the installation's own path, every field takes the name as
// the same path below it, and a name outside is refused as the bundle spells it.
void TestUpdateApply::installationSpeltWithDoubledSlash()
{
    QFETCH(QString, list);
    QFETCH(QString, entry);
    QFETCH(bool, inside);
    Site s;
    buildOldTree(s);
    QVERIFY(writeFile(s.outside + "/a.txt", "outside", 0600));
    entry.replace("%", s.inst);
    BundleSpec spec;
    if (list == "copy" || list == "replace") {
        (list == "copy" ? spec.copyTargets : spec.replaceTargets) << entry;
        (list == "copy" ? spec.copySources : spec.replaceSources) << s.src + "/new.txt";
    } else if (list == "remove") {
        spec.removeList << entry;
    } else if (list == "perm") {
        spec.permissionList << entry;
    } else {
        spec.linkNames << entry;
        spec.linkTargets << s.in("bin/tool");
    }
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    const Tree old = snapshot(s.tmp.path());
    const Tree oldInst = installedTree(s.inst);
    CUpdateData restores;
    useRestoreList(restores);
    const QString error =
        server.applyUpdate("001", QString(), s.server, s.inst, &restores, s.restore, false, false);
    if (!inside) {
        // The error quotes the entry exactly as the bundle spells it, doubled slashes and "..".
        QCOMPARE(error, "Package '" + s.server + "/001.pck' names a path outside the installation: '"
                            + entry + "'");
        QVERIFY2(snapshot(s.tmp.path()) == old, qPrintable(diff(old, snapshot(s.tmp.path()))));
        return;
    }
    QCOMPARE(error, QString());
    const QString a = s.in("share/a.txt");
    // Each list's effect on share/a.txt: new contents, removal, mode 0775 from ":exe" (it was
    // 0640), or a link whose target is stored relative.
    if (list == "copy" || list == "replace")
        QCOMPARE(readAll(a), QByteArray("brand new"));
    else if (list == "remove")
        QVERIFY(!QFileInfo::exists(a));
    else if (list == "perm")
        QCOMPARE(modeOf(a), 0775);
    else
        QCOMPARE(linkText(a), QString("../bin/tool"));
    // The restore bundle took the same path, so the rollback brings it back.
    QCOMPARE(restores.applyUpdate("001", QString(), s.restore, s.inst, nullptr, QString(), false, true),
             QString());
    QVERIFY2(installedTree(s.inst) == oldInst, qPrintable(diff(oldInst, installedTree(s.inst))));
}

void TestUpdateApply::replaceSkipsAbsentFiles_data()
{
    QTest::addColumn<QStringList>("copies");
    QTest::addColumn<QStringList>("replaces");
    // One replace target that does not exist, and one that does.
    const QStringList absentFirst = {"doc/not-there", "doc/replace-me"};
    QTest::newRow("absent first") << QStringList() << absentFirst;
    QTest::newRow("absent first after a copy") << QStringList{"bin/tool"} << absentFirst;
    QTest::newRow("absent in a new folder first")
        << QStringList() << QStringList{"newdir/absent", "doc/replace-me"};
    QTest::newRow("only absent, after a copy") << QStringList{"bin/tool"} << QStringList{"doc/not-there"};
    QTest::newRow("absent between")
        << QStringList{"bin/tool"} << QStringList{"share/a.txt", "doc/not-there", "doc/replace-me"};
}

void TestUpdateApply::replaceSkipsAbsentFiles()
{
    QFETCH(QStringList, copies);
    QFETCH(QStringList, replaces);
    Site s;
    buildOldTree(s);
    BundleSpec spec;
    spec.copyTargets = copies;
    for (int i = 0; i < copies.size(); ++i)
        spec.copySources << s.src + "/tool";
    spec.replaceTargets = replaces;
    for (int i = 0; i < replaces.size(); ++i)
        spec.replaceSources << s.src + "/replaced";
    // Which targets exist is noted before the apply, since the apply changes the tree.
    QStringList present;
    for (QString const& name : replaces)
        if (QFileInfo::exists(s.in(name)))
            present << name;
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    // No restore data: only the skipping of absent replace targets is tested here.
    QCOMPARE(server.applyUpdate("001", QString(), s.server, s.inst, nullptr, QString(), false, false),
             QString());
    for (QString const& name : replaces) {
        if (present.contains(name)) {
            QCOMPARE(readAll(s.in(name)), QByteArray("new replace"));
        } else {
            // An absent replace target is neither created nor given a folder of its own.
            QVERIFY2(!QFileInfo::exists(s.in(name)), qPrintable(name));
            QVERIFY(!QFileInfo::exists(s.in("newdir")));  // no folder made for it either
        }
    }
    for (QString const& name : copies)
        QCOMPARE(readAll(s.in(name)), QByteArray("new tool"));
}

void TestUpdateApply::contentsFollowBundleOrder_data()
{
    // copies and replaces as "target=source name"; then a path, what it holds afterwards
    // ("-" for nothing) and its mode (0 to leave unchecked)
    QTest::addColumn<QStringList>("copies");
    QTest::addColumn<QStringList>("replaces");
    QTest::addColumn<QStringList>("removes");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("mode");
    // Two copies of one path: the second's contents win, while the mode stays the one the first's
    // ":exe" set.
    QTest::newRow("same path twice: the last, with the mode the first left")
        << QStringList{"share/twice:exe=tool", "share/twice=new.txt"} << QStringList() << QStringList()
        << "share/twice" << "new.txt" << 0775;
    QTest::newRow("replace of a file a copy makes")
        << QStringList{"newdir/made=tool"} << QStringList{"newdir/made=replaced"} << QStringList()
        << "newdir/made" << "replaced" << 0664;
    QTest::newRow("into a removed directory, made again")
        << QStringList{"old/deep/y.dat=new.txt"} << QStringList() << QStringList{"old"}
        << "old/deep/y.dat" << "new.txt" << 0664;
    QTest::newRow("a file where a removed directory was")
        << QStringList{"old=tool"} << QStringList() << QStringList{"old"} << "old" << "tool" << 0664;
    QTest::newRow("replace of a removed file")
        << QStringList() << QStringList{"share/a.txt=replaced"} << QStringList{"share/a.txt"}
        << "share/a.txt" << "-" << 0;
    QTest::newRow("several buffers long, deep in new directories")
        << QStringList{"n1/n2/n3/large=large"} << QStringList() << QStringList() << "n1/n2/n3/large"
        << "large" << 0664;
}

// Each file is read ahead once, but written as if the entries were taken one by one
// in bundle order after the removals.
void TestUpdateApply::contentsFollowBundleOrder()
{
    QFETCH(QStringList, copies);
    QFETCH(QStringList, replaces);
    QFETCH(QStringList, removes);
    QFETCH(QString, path);
    QFETCH(QString, source);
    QFETCH(int, mode);
    Site s;
    buildOldTree(s);
    QByteArray large;
    // Alternates 64-byte SHA-512 digests, which barely compress, with 144 bytes of repeated text,
    // until at least 3 MiB (3 << 20 = 3145728 bytes): the compressed contents stay several buffers
    // long.
    for (int i = 0; large.size() < (3 << 20); ++i)
        large += i % 2 ? QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha512)
                       : QByteArray("compressible text ").repeated(8);
    QVERIFY(writeFile(s.src + "/large", large));
    BundleSpec spec;
    for (QString const& c : copies) {
        // The part before "=" is the target, code included, e.g. "share/twice:exe"; the part after
        // is the source name below src, e.g. "tool".
        spec.copyTargets << c.section('=', 0, 0);
        spec.copySources << s.src + "/" + c.section('=', 1);
    }
    for (QString const& r : replaces) {
        spec.replaceTargets << r.section('=', 0, 0);
        spec.replaceSources << s.src + "/" + r.section('=', 1);
    }
    spec.removeList = removes;
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    bool changed = false;
    // changed reports whether the apply touched the tree.
    QCOMPARE(server.applyUpdate("001", server.items.last()->checksum, s.server, s.inst, nullptr, QString(),
                                false, false, &changed),
             QString());
    QVERIFY(changed);
    if (source == "-") {
        QVERIFY(!QFileInfo::exists(s.in(path)));
    } else {
        QCOMPARE(readAll(s.in(path)), readAll(s.src + "/" + source));
        if (mode)
            QCOMPARE(modeOf(s.in(path)), mode);
    }
    QStringList leftovers;
    // Temporaries are named "*.velxtmp" (see leftoverTemporaryIsCleared); none may be left once
    // the apply succeeded.
    QDirIterator it(s.inst, {"*.velxtmp"}, QDir::AllEntries | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        leftovers << it.next();
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(", ")));
}

void TestUpdateApply::filesBeyondTheDescriptorLimitAreReadAgain_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("limit");        // soft and hard
    QTest::addColumn<bool>("localRestore"); // every file there already, so it is captured too
    // 120 files under a limit of 320; the local restore row has 300 files under a limit of 312,
    // leaving few spare descriptors while the restore bundle is written.
    QTest::newRow("more files than may wait") << 120 << 320 << false;
    QTest::newRow("local restore mode, limits a little above the file count") << 300 << 312 << true;
}

// Each file read ahead holds a descriptor; past the limit the rest are read from the
// bundle again when they are written, and the result is the same. The files read ahead
// stay open while the restore bundle is written, which needs descriptors of its own.
void TestUpdateApply::filesBeyondTheDescriptorLimitAreReadAgain()
{
    QFETCH(int, files);
    QFETCH(int, limit);
    QFETCH(bool, localRestore);
    // Lowering the hard limit is possible for anyone, but giving it back afterwards needs root.
    if (::geteuid() != 0)
        QSKIP("needs root to give back the descriptor limit");
    Site s;
    buildOldTree(s);
    BundleSpec spec;
    for (int i = 0; i < files; ++i) {
        // Files spread over seven folders: i = 10 gives "many/d3/f10". Its contents are the number
        // repeated 100 + i times, e.g. "2" 102 times, so each file differs in size as well.
        const QString name = QString("many/d%1/f%2").arg(i % 7).arg(i);
        QVERIFY(writeFile(s.src + "/" + name, QByteArray::number(i).repeated(100 + i)));
        if (localRestore)
            QVERIFY(writeFile(s.in(name), "old " + QByteArray::number(i), 0600 + (i % 2) * 040));
        spec.copyTargets << name;
        spec.copySources << s.src + "/" + name;
    }
    // One more copy onto many/d0/f0 from f1's source: a target written twice, where the later
    // contents must win.
    spec.copyTargets << "many/d0/f0";
    spec.copySources << s.src + "/many/d1/f1";
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    const Tree old = installedTree(s.inst);
    QString error;
    if (localRestore) {
        // The driver lowers both limits only after reading its inputs, so the test process keeps
        // its own limit.
        error = applyInDriver(s, "001", limit);
    } else {
        struct rlimit saved;
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit low = {rlim_t(limit), rlim_t(limit)};
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        error = server.applyUpdate("001", server.items.last()->checksum, s.server, s.inst, nullptr,
                                   QString(), false, false);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    QCOMPARE(error, QString());
    // Starts at 1 because f0 was overwritten by the last copy, checked separately below.
    for (int i = 1; i < files; ++i) {
        const QString name = QString("many/d%1/f%2").arg(i % 7).arg(i);
        QCOMPARE(readAll(s.in(name)), readAll(s.src + "/" + name));
    }
    QCOMPARE(readAll(s.in("many/d0/f0")), readAll(s.src + "/many/d1/f1"));
    if (!localRestore)
        return;
    CUpdateData restores;
    useRestoreList(restores);
    // The restore list is read back from disk, as written by the driver process.
    QCOMPARE(restores.readUpdates(s.restore + "/restores.xml", false), QString());
    QCOMPARE(restores.applyUpdate("001", QString(), s.restore, s.inst, nullptr, QString(), false, true),
             QString());
    const Tree back = installedTree(s.inst);
    QVERIFY2(back == old, qPrintable(diff(old, back)));
}

void TestUpdateApply::entriesSkipped_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("fromParent");  // applied to the folder that holds the installation
    QTest::addColumn<QString>("line");
    // The text the engine prints for an entry that would touch the restore folder.
    const QString guarded = "would change the restore directory, skipped";
    // a name that begins with ":" has an empty path part
    QTest::newRow("copy :bin/tool") << "copy" << ":bin/tool" << false << "";
    QTest::newRow("copy :dat") << "copy" << ":dat" << false << "";
    QTest::newRow("replace :bin/tool") << "replace" << ":bin/tool:exe" << false << "";
    QTest::newRow("link :bin/tool") << "link" << ":bin/tool" << false << "";
    QTest::newRow("permission ::bin/tool:0") << "perm" << "::bin/tool:0" << false
                                             << "permissions format error: '::bin/tool:0'";
    // the restore directory, by name, inside, through a link, and from the parent
    QTest::newRow("remove restore") << "remove" << "restore" << false << guarded;
    QTest::newRow("remove in restore") << "remove" << "restore/restores.xml" << false << guarded;
    QTest::newRow("copy in restore") << "copy" << "restore/restores.xml" << false << guarded;
    QTest::newRow("copy new file in restore") << "copy" << "restore/new" << false << guarded;
    QTest::newRow("replace in restore") << "replace" << "restore/000.rst" << false << guarded;
    QTest::newRow("link restore") << "link" << "restore" << false << guarded;
    QTest::newRow("link in restore") << "link" << "restore/l" << false << guarded;
    QTest::newRow("permission restore") << "perm" << "restore:777" << false << guarded;
    QTest::newRow("permission in restore") << "perm" << "restore/000.rst:777" << false << guarded;
    QTest::newRow("copy through a link to restore") << "copy" << "rlink/new" << false << guarded;
    QTest::newRow("permission on a link to restore") << "perm" << "rlink:777" << false << guarded;
    QTest::newRow("remove installation from parent") << "remove" << "velx-7.1" << true << guarded;
    QTest::newRow("copy in restore from parent") << "copy" << "velx-7.1/restore/x" << true << guarded;
    QTest::newRow("permission around restore from parent")
        << "perm" << "velx-7.1:777" << true << "'@/velx-7.1/restore' " + guarded;
}

// Entries that name nothing, or the installation's way back, are skipped.
void TestUpdateApply::entriesSkipped()
{
    QFETCH(QString, list);
    QFETCH(QString, entry);
    QFETCH(bool, fromParent);
    QFETCH(QString, line);
    Site s;
    buildOldTree(s);
    // The restore folder holds a list and a bundle, so entries aimed at them have something to
    // change.
    QVERIFY(writeFile(s.restore + "/restores.xml", "<updates/>", 0600));
    QVERIFY(writeFile(s.restore + "/000.rst", "bundle", 0600));
    // rlink points at the restore folder, so entries through the link must be caught too.
    QVERIFY(makeLink("restore", s.in("rlink")));
    BundleSpec spec;
    if (list == "copy" || list == "replace") {
        (list == "copy" ? spec.copyTargets : spec.replaceTargets) << entry;
        (list == "copy" ? spec.copySources : spec.replaceSources) << s.src + "/new.txt";
    } else if (list == "remove") {
        spec.removeList << entry;
    } else if (list == "perm") {
        spec.permissionList << entry;
    } else {
        spec.linkNames << entry;
        spec.linkTargets << "share";
    }
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    // Everything but the server folder is compared, so the restore folder and the outside folder
    // count.
    auto tree = [&s]() {
        Tree t = snapshot(s.tmp.path());
        for (QString const& key : t.keys())
            if (key.startsWith("server"))
                t.remove(key);
        return t;
    };
    const Tree old = tree();
    const Tree oldRestore = snapshot(s.restore);
    // Captures standard output while the engine prints with console output on (the seventh
    // argument true).
    StdoutCapture out;
    QCOMPARE(server.applyUpdate("001", QString(), s.server, fromParent ? s.tmp.path() : s.inst,
                                nullptr, QString(), true, false),
             QString());
    const QString printed = QString::fromLatin1(out.finish());
    // "@" in the expected line is replaced with the test folder's path before searching.
    QVERIFY2(printed.contains(line.replace("@", s.tmp.path())), qPrintable(printed));
    QVERIFY2(snapshot(s.restore) == oldRestore, qPrintable(diff(oldRestore, snapshot(s.restore))));
    // A permission entry given from the parent may still change the installation folder's own
    // mode, so only the restore folder is held unchanged in that case.
    if (list != "perm" || !fromParent)
        QVERIFY2(tree() == old, qPrintable(diff(old, tree())));
}

void TestUpdateApply::plantedLinkIsNotFollowed()
{
    Site s;
    buildOldTree(s);
    QVERIFY(writeFile(s.outside + "/keep", "outside", 0600));
    // An absolute link inside the installation pointing at the outside folder, as if planted by
    // someone else.
    QVERIFY(makeLink(s.outside, s.in("evil")));
    // Links may point anywhere, but nothing is written, removed or changed through them.
    for (QString const& kind : {QString("copy"), QString("remove"), QString("perm")}) {
        BundleSpec spec;
        if (kind == "copy") {
            spec.copyTargets = QStringList{"evil/keep"};
            spec.copySources = QStringList{s.src + "/new.txt"};
        } else if (kind == "remove") {
            spec.removeList = QStringList{"evil/keep"};
        } else {
            spec.permissionList = QStringList{"evil/keep:exe"};
        }
        CUpdateData server;
        QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
        const Tree old = snapshot(s.tmp.path());
        const QString error =
            server.applyUpdate("001", QString(), s.server, s.inst, nullptr, QString(), false, false);
        QVERIFY2(error.contains("outside the installation"), qPrintable(kind + ": " + error));
        QVERIFY2(snapshot(s.tmp.path()) == old, qPrintable(kind));
    }
    // A link made by the bundle itself does not open the way for its permission entries.
    BundleSpec spec;
    // A link the bundle makes to the outside folder, followed by permission entries through it and
    // on it: the apply succeeds, but the outside file keeps 0600.
    spec.linkNames = QStringList{"made"};
    spec.linkTargets = QStringList{s.outside};
    spec.permissionList = QStringList{"made/keep:exe", "made:exe"};
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "002", spec), QString());
    QCOMPARE(server.applyUpdate("002", QString(), s.server, s.inst, nullptr, QString(), false, false),
             QString());
    // The absolute target was stored relative to the installation.
    QCOMPARE(linkText(s.in("made")), QDir(s.inst).relativeFilePath(s.outside));
    QCOMPARE(modeOf(s.outside + "/keep"), 0600);
}

void TestUpdateApply::permissionEntryOnLink_data()
{
    QTest::addColumn<QString>("entry");
    // The path whose mode is checked afterwards; "@" is replaced with the test folder's path.
    QTest::addColumn<QString>("checked");   // "@" stands for the test directory
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("line");
    // ":exe" through the link lnk changes its target file, and the printed line names the target
    // with code 7775.
    QTest::newRow("link to a file inside") << "lnk:exe" << "@/velx-7.1/target" << 0775
                                           << "permissions set: '@/velx-7.1/target:7775'";
    QTest::newRow("link to a directory inside")
        << "dlnk:dat" << "@/velx-7.1/share/sub/b.txt" << 0664 << "permissions set";
    QTest::newRow("link inside the linked directory stays")
        << "dlnk:dat" << "@/velx-7.1/share/a.txt" << 0640 << "";
    QTest::newRow("link to a file outside") << "olnk:exe" << "@/outside/keep" << 0600
                                            << "'@/velx-7.1/olnk' links to a path outside the installation, skipped";
    QTest::newRow("link to a file outside through a link") << "olnk2:exe" << "@/outside/keep" << 0600
                                                           << "links to a path outside";
    QTest::newRow("link below a directory entry") << "share/sub:exe" << "@/velx-7.1/share/a.txt"
                                                  << 0640 << "";
    QTest::newRow("directory entry holding a link") << "share/sub:exe" << "@/velx-7.1/share/sub/b.txt"
                                                    << 0775 << "";
}

// Permissions are applied to linked objects rather than to links, and only inside.
void TestUpdateApply::permissionEntryOnLink()
{
    QFETCH(QString, entry);
    QFETCH(QString, checked);
    QFETCH(int, mode);
    QFETCH(QString, line);
    Site s;
    buildOldTree(s);
    // Fixtures: lnk to a file inside, dlnk to a folder inside, olnk to a file outside, olnk2 to
    // lnk2 to olnk (a chain that ends outside), and a dangling link.
    QVERIFY(writeFile(s.in("target"), "t", 0600));
    QVERIFY(writeFile(s.outside + "/keep", "k", 0600));
    QVERIFY(makeLink("target", s.in("lnk")));
    QVERIFY(makeLink("share/sub", s.in("dlnk")));
    QVERIFY(makeLink(s.outside + "/keep", s.in("olnk")));
    QVERIFY(makeLink("lnk2", s.in("olnk2")));
    QVERIFY(makeLink("olnk", s.in("lnk2")));
    QVERIFY(makeLink("nowhere", s.in("dangling")));
    BundleSpec spec;
    // Every bundle also names the dangling link; the test expects it to be skipped without any
    // output line.
    spec.permissionList = QStringList{entry, "dangling:exe"};
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    StdoutCapture out;
    QCOMPARE(server.applyUpdate("001", QString(), s.server, s.inst, nullptr, QString(), true, false),
             QString());
    const QString printed = QString::fromLatin1(out.finish());
    QCOMPARE(modeOf(checked.replace("@", s.tmp.path())), mode);
    QVERIFY2(printed.contains(line.replace("@", s.tmp.path())), qPrintable(printed));
    QVERIFY(!printed.contains("dangling"));
    // Whatever the entry, the links themselves stay links.
    for (char const* link : {"lnk", "dlnk", "olnk"})
        QVERIFY(QFileInfo(s.in(link)).isSymLink());
}

void TestUpdateApply::permissionCodesAndRecursion()
{
    Site s;
    QVERIFY(writeFile(s.in("d/f"), "f", 0600));
    QVERIFY(writeFile(s.in("d/e/g"), "g", 0600));
    QVERIFY(writeFile(s.in("h"), "h", 0600));
    QVERIFY(writeFile(s.in("k"), "k", 0600));
    BundleSpec spec;
    // Expected results: "d:6640" gives files below d 0640 and folders 0750 down through d/e;
    // "h:0x7" is malformed and leaves h at 0600; "k:Dat" gives 0664; "h", ":exe", "missing:exe"
    // and "k:" are expected not to fail the apply.
    spec.permissionList = QStringList{"d:6640", "h:0x7", "k:Dat", "h", ":exe", "missing:exe", "k:"};
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    QCOMPARE(server.applyUpdate("001", QString(), s.server, s.inst, nullptr, QString(), false, false),
             QString());
    QCOMPARE(modeOf(s.in("d/f")), 0640);
    QCOMPARE(modeOf(s.in("d/e/g")), 0640);
    QCOMPARE(modeOf(s.in("d/e")), 0750);
    QCOMPARE(modeOf(s.in("d")), 0750);
    QCOMPARE(modeOf(s.in("h")), 0600);   // malformed code: skipped
    QCOMPARE(modeOf(s.in("k")), 0664);
}

void TestUpdateApply::exclusionGroups()
{
    Site s;
    QVERIFY(writeFile(s.src + "/f", "new"));
    BundleSpec spec;
    // Groups separated by ":" entries. With libexec/toolA absent, the apply is expected to leave
    // excluded as {"libexec/toolA", "bin/toolA"}.
    spec.backupList = QStringList{"libexec/toolA", ":", "libexec/toolA/", "bin/toolA", ":"};
    spec.copyTargets = QStringList{"bin/toolA", "libexec/toolAB/x", "other"};
    spec.copySources = QStringList{s.src + "/f", s.src + "/f", s.src + "/f"};
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    QCOMPARE(server.applyUpdate("001", QString(), s.server, s.inst, nullptr, QString(), false, false),
             QString());
    QCOMPARE(server.excluded, QStringList({"libexec/toolA", "bin/toolA"}));
    QVERIFY(!QFile::exists(s.in("bin/toolA")));
    // Exclusion by prefix: "libexec/toolA" also excludes "libexec/toolAB/x", since the string
    // comparison does not stop at "/".
    QVERIFY(!QFile::exists(s.in("libexec/toolAB/x")));
    QVERIFY(QFile::exists(s.in("other")));

    // With the condition met nothing more is excluded; the earlier prefixes accumulate.
    QVERIFY(QDir().mkpath(s.in("libexec/toolA")));
    CUpdateData second;
    QCOMPARE(makeBundle(second, s.server, "002", spec), QString());
    // The same CUpdateData is reused: its exclusions from the first apply stay, while a fresh
    // object sees the condition met and excludes nothing.
    QCOMPARE(server.applyUpdate("002", QString(), s.server, s.inst, nullptr, QString(), false, false),
             QString());
    QCOMPARE(server.excluded, QStringList({"libexec/toolA", "bin/toolA"}));
    CUpdateData fresh;
    QCOMPARE(fresh.applyUpdate("002", QString(), s.server, s.inst, nullptr, QString(), false, false),
             QString());
    QVERIFY(fresh.excluded.isEmpty());
    QVERIFY(QFile::exists(s.in("bin/toolA")));

    // A list that ends in a path group empties the exclusions.
    spec.backupList.removeLast();
    CUpdateData third;
    QCOMPARE(makeBundle(third, s.server, "003", spec), QString());
    QCOMPARE(server.applyUpdate("003", QString(), s.server, s.inst, nullptr, QString(), false, false),
             QString());
    QVERIFY(server.excluded.isEmpty());

    // A condition naming a link whose target is gone does not hold.
    QVERIFY(QDir(s.in("libexec/toolA")).removeRecursively());
    // A link whose target does not exist stands where the condition's folder was.
    QVERIFY(makeLink("gone", s.in("libexec/toolA")));
    spec.backupList.append(":");
    CUpdateData fourth;
    QCOMPARE(makeBundle(fourth, s.server, "004", spec), QString());
    CUpdateData dangling;
    QCOMPARE(dangling.applyUpdate("004", QString(), s.server, s.inst, nullptr, QString(), false,
                                  false),
             QString());
    QCOMPARE(dangling.excluded, QStringList({"libexec/toolA", "bin/toolA"}));

    CUpdateData data;
    // An empty prefix and "a/b": "a/bc" is refused through the prefix "a/b", while "x" passes
    // since the empty prefix is expected to exclude nothing.
    data.excluded = QStringList{QString(), "a/b"};
    QString path = "a/bc";
    // isAllowed takes the path through a named variable, so each case is assigned to path first.
    QVERIFY(!data.isAllowed(path));
    path = "x";
    QVERIFY(data.isAllowed(path));  // an empty prefix excludes nothing
}

void TestUpdateApply::md5Check()
{
    Site s;
    buildOldTree(s);
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", fullSpec(s)), QString());
    const Tree old = snapshot(s.inst);
    const QString file = s.server + "/001.pck";
    // 32 'A' characters have the length of an MD5 hex digest but do not match the bundle, so the
    // apply stops with the mismatch error naming the package file.
    QCOMPARE(server.applyUpdate("001", QString(32, 'A'), s.server, s.inst, nullptr, QString(),
                                false, false),
             "MD5 sum mismatch for updatepackage '" + file);
    // Restore mode with an id that has no bundle: the error names the ".pck" path it tried, the
    // server list's default extension.
    QCOMPARE(server.applyUpdate("002", QString(), s.server, s.inst, nullptr, QString(), false, true),
             "Cannot open restorepackage '" + s.server + "/002.pck' for reading (wrong update id?)");
    QVERIFY(snapshot(s.inst) == old);
}

void TestUpdateApply::copyFailureSkipsLinksKeepsPermissions()
{
    Site s;
    QVERIFY(writeFile(s.src + "/f", "new"));
    QVERIFY(writeFile(s.in("p"), "p", 0600));
    QVERIFY(QDir().mkpath(s.in("blocker")));
    BundleSpec spec;
    // The middle target is an existing folder, so writing it fails after "first" is written and
    // before "never".
    spec.copyTargets = QStringList{"first", "blocker", "never"};
    spec.copySources = QStringList{s.src + "/f", s.src + "/f", s.src + "/f"};
    spec.linkNames = QStringList{"lnk"};
    spec.linkTargets = QStringList{"first"};
    spec.permissionList = QStringList{"p:exe"};
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    const QString error =
        server.applyUpdate("001", QString(), s.server, s.inst, nullptr, QString(), false, false);
    // The error is exactly "Cannot open file '<path>' for writing: " followed by the system's
    // reason.
    QCOMPARE(error, "Cannot open file '" + s.in("blocker") + "' for writing: Is a directory");
    QVERIFY(QFile::exists(s.in("first")));
    QVERIFY(!QFile::exists(s.in("never")));
    // After the failed copy the link is not made, but the permission entry is still applied,
    // giving p 0775.
    QVERIFY(!QFileInfo(s.in("lnk")).isSymLink());
    QCOMPARE(modeOf(s.in("p")), 0775);
}

void TestUpdateApply::longStepsKeepTheEventLoop_data()
{
    QTest::addColumn<int>("fileMb");
    // How long the syncfs replacement sleeps on each call during the apply.
    QTest::addColumn<int>("syncMs");   // how long the sync at the step's end takes
    QTest::newRow("a sync that takes its time") << 0 << 600;
    QTest::newRow("a large file to uncompress") << 128 << 0;
}

// A step that takes its time, in its sync or with a large file, lets the event loop run
// all the while: at least once in 200 ms on average (it runs every 50 ms or so), and
// while the large file is still being written in its unnamed file.
void TestUpdateApply::longStepsKeepTheEventLoop()
{
    QFETCH(int, fileMb);
    QFETCH(int, syncMs);
    Site s;
    // fileMb MiB of zeros plus "end": the zeros compress to a small bundle that takes a long time
    // to uncompress. 128 << 20 is 134217728 bytes, so the file ends at 134217731 bytes.
    QVERIFY(writeFile(s.src + "/f", QByteArray(fileMb << 20, '\0') + "end"));
    BundleSpec spec;
    spec.copyTargets = QStringList{"f"};
    spec.copySources = QStringList{s.src + "/f"};
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    int ticks = 0;
    int ticksWhileStaging = 0;
    QTimer timer;
    // A 20 ms timer; the check below asks for at least one tick per 200 ms of apply time, e.g. 5
    // ticks in 1000 ms.
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        // Counts ticks that fire while the installation holds an unnamed file open, i.e. while the
        // large file is still being written before it gets its name.
        if (holdsUnnamedFileIn(s.inst))
            ++ticksWhileStaging;
    });
    timer.start();
    // Set only around this apply, since the replacement syncfs serves every caller in the process.
    syncDelayMs = syncMs;
    QElapsedTimer clock;
    clock.start();
    const QString error =
        server.applyUpdate("001", QString(), s.server, s.inst, nullptr, QString(), false, false);
    const qint64 elapsed = clock.elapsed();
    syncDelayMs = 0;
    QCOMPARE(error, QString());
    QCOMPARE(QFileInfo(s.in("f")).size(), qint64(fileMb << 20) + 3);
    QVERIFY2(ticks >= elapsed / 200, qPrintable(QString("%1 ticks in %2 ms").arg(ticks).arg(elapsed)));
    if (fileMb > 0)
        QVERIFY(ticksWhileStaging > 0);
}

void TestUpdateApply::leftoverTemporaryIsCleared_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("file") << "file";
    QTest::newRow("empty directory") << "dir";
    QTest::newRow("directory with contents") << "tree";
    QTest::newRow("link to a directory outside") << "link";
}

// What a killed write leaves under the temporary's name, of any kind, does not stop the
// next write of that name, nor the rollback.
void TestUpdateApply::leftoverTemporaryIsCleared()
{
    QFETCH(QString, kind);
    Site s;
    buildOldTree(s);
    QVERIFY(writeFile(s.outside + "/keep", "outside", 0600));
    const QStringList targets = {"bin/tool", "doc/wasfile", "newdir/sub/new.txt"};
    // The temporary for a target is "<folder>/.<name>.velxtmp", e.g. bin/tool gives
    // bin/.tool.velxtmp; newdir/sub is created even though only the update would make it.
    auto plant = [&]() {
        for (QString const& target : targets) {
            const QString temp = QFileInfo(s.in(target)).path() + "/." + QFileInfo(target).fileName()
                                 + ".velxtmp";
            QDir().mkpath(QFileInfo(temp).path());
            if (kind == "file")
                QVERIFY(writeFile(temp, "half written"));
            else if (kind == "dir")
                QVERIFY(QDir().mkpath(temp));
            else if (kind == "tree")
                QVERIFY(writeFile(temp + "/deeper/x", "x", 0400));
            else
                QVERIFY(makeLink(s.outside, temp));
        }
    };
    // Planted before the old snapshot, so both trees hold leftovers; keys containing ".velxtmp"
    // are dropped from both before comparing.
    plant();
    const Tree old = snapshot(s.inst);
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", fullSpec(s)), QString());
    CUpdateData restores;
    restores.listFileName = "restores.xml";
    restores.bundleExt = ".rst";
    QCOMPARE(server.applyUpdate("001", QString(), s.server, s.inst, &restores, s.restore, false, false),
             QString());
    QCOMPARE(readAll(s.in("bin/tool")), QByteArray("new tool"));
    QCOMPARE(linkText(s.in("doc/wasfile")), QString("../share/a.txt"));
    // Planted again after the apply, so the rollback meets the same leftovers.
    plant();
    QCOMPARE(restores.applyUpdate("001", QString(), s.restore, s.inst, nullptr, QString(), false, true),
             QString());
    Tree back = withoutExtraEmptyDirs(old, snapshot(s.inst));
    Tree expected = old;
    for (Tree* t : {&back, &expected})
        for (QString const& key : t->keys())
            if (key.startsWith("restore") || key.contains(".velxtmp"))
                t->remove(key);
    QVERIFY2(back == expected, qPrintable(diff(expected, back)));
    // The outside folder's file is unchanged, so nothing was written through the planted link.
    QCOMPARE(readAll(s.outside + "/keep"), QByteArray("outside"));
}

void TestUpdateApply::nonSequentialLocalUpdateChangesNothing()
{
    Site s;
    buildOldTree(s);
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", fullSpec(s)), QString());
    CUpdateData restores;
    restores.listFileName = "restores.xml";
    restores.bundleExt = ".rst";
    // A record for "002" in the restore list, newer than the update being applied: applying "001"
    // in local mode must be refused with the exact message and no change.
    auto* newer = new CUpdateItem;
    newer->id = "002";
    restores.items.append(newer);
    const Tree old = snapshot(s.inst);
    QCOMPARE(server.applyUpdate("001", QString(), s.server, s.inst, &restores, s.restore, false, false),
             QString("Non-sequential update id (found in existing range)"));
    QVERIFY(snapshot(s.inst) == old);
}

void TestUpdateApply::removeFileAndDir()
{
    Site s;
    QVERIFY(writeFile(s.in("t"), "t", 0640));
    // Fixtures for removal: a link to a file, a read-only file, and a folder holding a 0000 file,
    // a link inside and a link to the outside folder.
    QVERIFY(makeLink("t", s.in("l")));
    QVERIFY(writeFile(s.in("ro"), "r", 0400));
    QVERIFY(writeFile(s.in("d/x"), "x", 0000));
    QVERIFY(makeLink("../t", s.in("d/l")));
    QVERIFY(makeLink(s.outside, s.in("d/out")));
    QVERIFY(writeFile(s.outside + "/keep", "k"));
    CUpdateData data;
    // Removing a link removes the link only; its target keeps its mode 0640.
    data.removeFile(s.in("l"), false);
    QVERIFY(!QFileInfo(s.in("l")).isSymLink());
    QCOMPARE(modeOf(s.in("t")), 0640);
    data.removeFile(s.in("ro"), false);
    QVERIFY(!QFile::exists(s.in("ro")));
    // The folder goes with its contents, but neither the outside folder's file nor t, reached
    // through links inside it, are removed.
    data.removeDir(s.in("d"), false);
    QVERIFY(!QFileInfo(s.in("d")).exists());
    QVERIFY(QFile::exists(s.outside + "/keep"));
    QVERIFY(QFile::exists(s.in("t")));
}


void TestUpdateApply::rollbackChangesOnlyWhatTheUpdateChanged_data()
{
    QTest::addColumn<QStringList>("backupList");
    QTest::addColumn<QStringList>("permissions");
    QTest::addColumn<QStringList>("copies");
    QTest::addColumn<QString>("later");   // a private file made once the update is in, or
                                          // "path->target": a link put in a file's place
    QTest::newRow("backup folder, a file made later in it")
        << QStringList{"bk"} << QStringList() << QStringList{"bk/conf"} << "bk/private";
    QTest::newRow("backup folder, a file made later in a folder below")
        << QStringList{"bk"} << QStringList() << QStringList() << "bk/inner/private";
    QTest::newRow("permission entry on a folder, a file made later in it")
        << QStringList() << QStringList{"share:exe"} << QStringList() << "share/private";
    QTest::newRow("permission entry on a folder, a file made later below")
        << QStringList() << QStringList{"share:dat"} << QStringList{"share/a.txt"} << "share/sub/private";
    QTest::newRow("permission entry on a backup folder")
        << QStringList{"bk"} << QStringList{"bk:exe"} << QStringList() << "bk/private";
    QTest::newRow("permission entry on a folder, a file below made a link later")
        << QStringList() << QStringList{"share:exe"} << QStringList() << "share/a.txt->../bin/tool";
}

// Each path the update changed gets its mode from before the update back, the files
// below a folder its permission list named included; nothing else changes mode.
void TestUpdateApply::rollbackChangesOnlyWhatTheUpdateChanged()
{
    QFETCH(QStringList, backupList);
    QFETCH(QStringList, permissions);
    QFETCH(QStringList, copies);
    QFETCH(QString, later);
    Site s;
    buildOldTree(s);
    // bk holds files and a subfolder with distinct modes (0640, 0604, 0600, 0700, 0750), so each
    // restored mode is visible.
    QVERIFY(writeFile(s.in("bk/conf"), "conf", 0640));
    QVERIFY(writeFile(s.in("bk/keep"), "keep", 0604));
    QVERIFY(writeFile(s.in("bk/inner/x"), "x", 0600));
    QVERIFY(::chmod(QFile::encodeName(s.in("bk/inner")).constData(), 0700) == 0);
    QVERIFY(::chmod(QFile::encodeName(s.in("bk")).constData(), 0750) == 0);
    BundleSpec spec;
    spec.backupList = backupList;
    spec.permissionList = permissions;
    spec.copyTargets = copies;
    for (int i = 0; i < copies.size(); ++i)
        spec.copySources << s.src + "/new.txt";
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    // The expected tree is taken before the apply, then gains the user's later change.
    Tree expected = installedTree(s.inst);
    CUpdateData restores;
    useRestoreList(restores);
    QCOMPARE(server.applyUpdate("001", QString(), s.server, s.inst, &restores, s.restore, false, false),
             QString());
    // "path->target": the user's file is replaced by a link after the update; the expected tree
    // records the link, so the rollback must not turn it back into the file.
    if (later.contains("->")) {
        const QString path = later.section("->", 0, 0);
        QVERIFY(QFile::remove(s.in(path)));
        QVERIFY(makeLink(later.section("->", 1), s.in(path)));
        expected.insert(path, "l " + later.section("->", 1));
    } else {
        QVERIFY(writeFile(s.in(later), "private", 0600));
        expected.insert(later, snapshot(s.inst).value(later));
        // Confirms the private file really is 0600, so a rollback that spread a folder's mode onto
        // it would show.
        QCOMPARE(expected.value(later).section(' ', 0, 1), QString("f 600"));
    }

    QCOMPARE(restores.applyUpdate("001", QString(), s.restore, s.inst, nullptr, QString(), false, true),
             QString());
    // Folders the update made may remain; everything else must equal the tree of before plus the
    // user's change.
    const Tree back = withoutExtraEmptyDirs(expected, installedTree(s.inst));
    QVERIFY2(back == expected, qPrintable(diff(expected, back)));
}

void TestUpdateApply::rollbackUnderAnyInstallationPath_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain path") << "proj";
    // Colons in the installation's own path, where permission entries also use ":" before their
    // code; "p:exe/q:" even holds ":exe".
    QTest::newRow("path holding a colon") << "proj:a";
    QTest::newRow("path holding colons and a code") << "p:exe/q:";
}

// Local restore mode: the update replaces a file, sets permission entries and replaces
// links; its rollback gives the old tree whatever the installation's path holds.
void TestUpdateApply::rollbackUnderAnyInstallationPath()
{
    QFETCH(QString, folder);
    Site s(folder);
    buildOldTree(s);
    BundleSpec spec;
    spec.copyTargets = QStringList{"bin/tool", "newdir/new.txt"};
    spec.copySources = QStringList{s.src + "/tool", s.src + "/new.txt"};
    // The last entry is absolute, under a path that may contain colons.
    spec.permissionList = QStringList{"share/sub:exe", "bin/tool:7700", s.in("share/a.txt") + ":dat"};
    spec.linkNames = QStringList{"doc/waslink", "doc/wasfile", s.in("lib/abs")};
    // An absolute link target inside the installation; the assertion below expects it stored as
    // "../bin/tool".
    spec.linkTargets = QStringList{"../share/a.txt", s.in("bin/tool"), "../share"};
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    const Tree old = installedTree(s.inst);
    CUpdateData restores;
    useRestoreList(restores);
    QCOMPARE(server.applyUpdate("001", server.items.first()->checksum, s.server, s.inst + "/", &restores,
                                s.restore, false, false),
             QString());
    // Codes traced: "bin/tool:7700" gives 0700; "share/sub:exe" gives b.txt below it 0775; the
    // absolute ":dat" entry gives share/a.txt 0664.
    QCOMPARE(modeOf(s.in("bin/tool")), 0700);
    QCOMPARE(modeOf(s.in("share/sub/b.txt")), 0775);
    QCOMPARE(modeOf(s.in("share/a.txt")), 0664);
    QCOMPARE(linkText(s.in("doc/waslink")), QString("../share/a.txt"));
    QCOMPARE(linkText(s.in("doc/wasfile")), QString("../bin/tool"));
    QCOMPARE(linkText(s.in("lib/abs")), QString("../share"));

    CUpdateData recorded;
    useRestoreList(recorded);
    // The list is read back from disk, so the record the apply wrote is what the rollback uses.
    QCOMPARE(recorded.readUpdates(s.restore + "/restores.xml", false), QString());
    QCOMPARE(recorded.applyUpdate("001", QString(), s.restore, s.inst + "/", nullptr, QString(), false, true),
             QString());
    const Tree back = withoutExtraEmptyDirs(old, installedTree(s.inst));
    QVERIFY2(back == old, qPrintable(diff(old, back)));
}

void TestUpdateApply::earlierRestoreBundleStillApplies_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("writtenHere");
    // writtenHere marks whether the restore bundle was made by this installation or came from a
    // server.
    QTest::newRow("plain path") << "proj" << true;
    QTest::newRow("path holding a colon") << "proj:a" << true;
    QTest::newRow("plain path, from a server") << "proj" << false;
}

// Restore bundles that earlier versions wrote name permission entries and links by
// their absolute paths, each captured path with an entry of its own: a rollback sets
// each path's mode, and a file made after the update keeps its own. Only a restore
// bundle from a server spreads a folder's entry over what lies below it.
void TestUpdateApply::earlierRestoreBundleStillApplies()
{
    QFETCH(QString, folder);
    QFETCH(bool, writtenHere);
    Site s(folder);
    buildOldTree(s);
    const Tree old = installedTree(s.inst);
    // What the update made of the tree.
    QVERIFY(writeFile(s.in("share/a.txt"), "new a", 0775));
    QVERIFY(::chmod(QFile::encodeName(s.in("share/sub")).constData(), 0775) == 0);
    QVERIFY(::chmod(QFile::encodeName(s.in("share/sub/b.txt")).constData(), 0775) == 0);
    QVERIFY(QFile::remove(s.in("doc/waslink")));
    QVERIFY(writeFile(s.in("doc/waslink"), "file over a link", 0644));
    QVERIFY(writeFile(s.in("newfile"), "made by the update", 0644));
    QVERIFY(writeFile(s.in("share/later"), "made later", 0600));

    // Builds the bundle field by field in format 2, naming each permission entry and link by its
    // absolute path.
    treesnap::RawBundle b;
    b.version = 2;
    b.id = "001";
    b.date = "16.12.26";
    b.description = "update 001";
    // Brings back share/a.txt with its contents "a" and code 6640, which ends at the old mode
    // 0640.
    b.copyNames = QStringList{"share/a.txt:6640"};
    b.copyData = QList<QByteArray>{"a"};
    // The file the update added is removed by the rollback.
    b.removeList = QStringList{"newfile"};
    b.permList = QStringList{s.in("share:7755"), s.in("share/a.txt:6640"), s.in("share/sub:7750"),
                             s.in("share/sub/b.txt:6604")};
    b.linkNames = QStringList{s.in("doc/waslink")};
    b.linkTargets = QStringList{"../bin/tool"};
    const QByteArray bytes = b.toBytes();
    QFile f(s.restore + "/001.rst");
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    f.close();

    CUpdateData restores;
    useRestoreList(restores);
    // Selects how the permission entries are read: the expected tree keeps share/later at 0600
    // when true and gives it 0755 from "share:7755" when false.
    restores.restoreBundlesWrittenHere = writtenHere;
    // treesnap::md5Hex gives uppercase hex, the same form the records hold.
    QCOMPARE(restores.applyUpdate("001", treesnap::md5Hex(bytes), s.restore, s.inst + "/", nullptr, QString(),
                                  false, true),
             QString());
    Tree expected = old;
    expected.insert("share/later", QString(writtenHere ? "f 600 " : "f 755 ")
                                       + QCryptographicHash::hash("made later", QCryptographicHash::Md5).toHex());
    const Tree back = installedTree(s.inst);
    QVERIFY2(back == expected, qPrintable(diff(expected, back)));
}

void TestUpdateApply::updateBundleSpreadsWhateverItsFormat_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("format 2") << 2;
    QTest::newRow("format of the restore bundles") << 3;
}

// Only restore bundles name single paths: a server's update bundle that states the
// restore bundles' format still gives a folder's set to everything below it.
void TestUpdateApply::updateBundleSpreadsWhateverItsFormat()
{
    QFETCH(int, format);
    Site s("proj");
    buildOldTree(s);
    treesnap::RawBundle b;
    // Format 3 is what restoreBundleHeader expects a restore bundle to state.
    b.version = format;
    b.id = "001";
    b.date = "17.12.26";
    b.description = "update 001";
    b.permList = QStringList{"share/sub:7755"};
    const QByteArray bytes = b.toBytes();
    QVERIFY(QDir().mkpath(s.server));
    QFile f(s.server + "/001.pck");
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    f.close();

    CUpdateData server;
    QCOMPARE(server.applyUpdate("001", treesnap::md5Hex(bytes), s.server, s.inst + "/", nullptr,
                                QString(), false, false),
             QString());
    // The folder entry "share/sub:7755" reaches the file below it in both formats.
    QCOMPARE(modeOf(s.in("share/sub")), 0755);
    QCOMPARE(modeOf(s.in("share/sub/b.txt")), 0755);
}

void TestUpdateApply::namesABundleCannotCarry_data()
{
    // making: a bundle from a source folder "d"; applying: an update whose list names
    // the installation's folder "d", so that its restore bundle would capture the name
    QTest::addColumn<bool>("making");
    QTest::addColumn<QString>("list");
    // Raw bytes, so names the locale cannot decode can be made.
    QTest::addColumn<QByteArray>("name");     // below "d", as bytes
    QTest::addColumn<QByteArray>("linkTarget"); // a link to this, or a file when empty
    // How the expected error spells the name: an undecodable byte is written as a backslash and
    // three octal digits, e.g. byte 0377 as "\377".
    QTest::addColumn<QString>("shown");       // how the error spells the name
    QTest::newRow("making, not in the file-name encoding")
        << true << "copy" << QByteArray("bad\377.txt") << QByteArray() << "bad\\377.txt";
    QTest::newRow("making, a colon") << true << "copy" << QByteArray("x:y.txt") << QByteArray() << "x:y.txt";
    QTest::newRow("making, a colon and a code") << true << "copy" << QByteArray("x:exe") << QByteArray() << "x:exe";
    QTest::newRow("making, a folder not in the encoding")
        << true << "copy" << QByteArray("sub\351/f.txt") << QByteArray() << "sub\\351";
    QTest::newRow("making, a folder with a colon")
        << true << "copy" << QByteArray("s:t/f.txt") << QByteArray() << "s:t/f.txt";
    QTest::newRow("removing a folder holding a colon")
        << false << "remove" << QByteArray("a:b.txt") << QByteArray() << "a:b.txt";
    QTest::newRow("removing a folder holding a name that begins with a colon")
        << false << "remove" << QByteArray(":lead.txt") << QByteArray() << ":lead.txt";
    QTest::newRow("removing a folder holding a name not in the encoding")
        << false << "remove" << QByteArray("bad\377.txt") << QByteArray() << "bad\\377.txt";
    QTest::newRow("removing a folder holding a link with a colon")
        << false << "remove" << QByteArray("l:k") << QByteArray("good.txt") << "l:k";
    QTest::newRow("removing a folder holding a link to a name not in the encoding")
        << false << "remove" << QByteArray("l") << QByteArray("bad\377") << "l' points to 'bad\\377";
    QTest::newRow("backing up a folder holding a colon below")
        << false << "backup" << QByteArray("in/a:b.txt") << QByteArray() << "in/a:b.txt";
    QTest::newRow("permission entry on a folder holding a colon")
        << false << "perm" << QByteArray("a:b.txt") << QByteArray() << "a:b.txt";
    QTest::newRow("permission entry on a folder holding a name not in the encoding")
        << false << "perm" << QByteArray("in\377/f") << QByteArray() << "in\\377";
}

// A name that a bundle cannot carry exactly is refused with its name, and so is an
// update whose restore bundle would have to carry one, before anything changes.
void TestUpdateApply::namesABundleCannotCarry()
{
    QFETCH(bool, making);
    QFETCH(QString, list);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, linkTarget);
    QFETCH(QString, shown);
    Site s;
    buildOldTree(s);
    const QString base = making ? s.src + "/d" : s.in("d");
    QVERIFY(writeFile(base + "/good.txt", "good"));
    // The path is built from raw bytes, so the name reaches the file system unchanged.
    const QByteArray raw = QFile::encodeName(base) + "/" + name;
    // A name with "/" gets its parent folder made first, also from raw bytes.
    if (name.contains('/'))
        QVERIFY(::mkdir(raw.left(raw.lastIndexOf('/')).constData(), 0755) == 0);
    // An empty linkTarget makes a file; otherwise a link whose own name or target holds the odd
    // bytes.
    QVERIFY(linkTarget.isEmpty() ? makeRawFile(raw, "odd") : ::symlink(linkTarget.constData(), raw.constData()) == 0);

    CUpdateData server;
    BundleSpec spec;
    // Making a bundle from a source folder holding the name must fail and leave no bundle, no list
    // and no item behind.
    if (making) {
        spec.copyTargets = QStringList{"share"};
        spec.copySources = QStringList{base};
        const QString error = makeBundle(server, s.server, "001", spec);
        QVERIFY2(error.contains("'" + base + "/" + shown) && error.contains("cannot be carried"), qPrintable(error));
        QVERIFY(!QFile::exists(s.server + "/001.pck"));
        QVERIFY(!QFile::exists(s.server + "/updates.xml"));
        QCOMPARE(server.n_updates(), 0);
        return;
    }
    // Applying: a valid copy plus one entry naming the folder d, so the restore bundle would have
    // to capture the odd name inside it.
    spec.copyTargets = QStringList{"bin/tool"};
    spec.copySources = QStringList{s.src + "/tool"};
    if (list == "remove")
        spec.removeList << "d";
    else if (list == "backup")
        spec.backupList << "d";
    else
        spec.permissionList << "d:exe";
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    const Tree old = snapshot(s.tmp.path());
    CUpdateData restores;
    useRestoreList(restores);
    // Set to true first, so the assertion below shows that the refused apply cleared it.
    bool changed = true;
    const QString error = server.applyUpdate("001", QString(), s.server, s.inst, &restores, s.restore, false,
                                             false, &changed);
    QVERIFY2(error.contains("'" + base + "/" + shown) && error.contains("cannot be carried"), qPrintable(error));
    QVERIFY(!changed);
    QVERIFY2(snapshot(s.tmp.path()) == old, qPrintable(diff(old, snapshot(s.tmp.path()))));
    // Nothing recorded and no restore bundle written: the refusal came before any write.
    QCOMPARE(restores.n_updates(), 0);
    QVERIFY(!QFile::exists(s.restore + "/001.rst"));
}

// A restore bundle says by its format that each permission entry sets one path, names
// every path relative to the installation, and reads back in the header printer; an
// update bundle keeps its format.
void TestUpdateApply::restoreBundleHeader()
{
    Site s("proj:a");
    buildOldTree(s);
    CUpdateData restores;
    useRestoreList(restores);
    // Lists follow the order the other makeRestoreBundle calls in this suite use: copies, then
    // removals, permission entries and link names, the others left empty.
    QCOMPARE(restores.makeRestoreBundle("001", s.restore, s.inst + "/", "16.12.26", "update 001",
                                        {"bin/tool"}, {}, {"old"}, {}, {"share/sub:exe"}, {"doc/waslink"},
                                        {}, QString(), false, false),
             QString());
    const QString file = s.restore + "/001.rst";
    CBundleReader reader(file);
    CBundleReader::Header h;
    QVERIFY(reader.open() && reader.readHeader(h));
    // Format 3 marks a restore bundle. Each captured path gets its own entry with its mode of
    // before, e.g. share/sub at 0750 is recorded as "share/sub:7750" and old/deep at 0711 as
    // "old/deep:7711".
    QCOMPARE(h.format, 3);
    QCOMPARE(h.permissionList, QStringList({"share/sub:7750", "share/sub/b.txt:6604", "old:7755",
                                            "old/deep:7711", "old/deep/y.dat:dat", "old/x.dat:6600"}));
    // The removed folder's link old/l is captured as a link with its target, alongside the link
    // the update replaces.
    QCOMPARE(h.linkNames, QStringList({"old/l", "doc/waslink"}));
    QCOMPARE(h.linkTargets, QStringList({"x.dat", "../bin/tool"}));
    QCOMPARE(h.copyNames, QStringList({"old/deep/y.dat:dat", "old/x.dat:6600", "bin/tool:7755"}));
    StdoutCapture out;
    // Inspect prints the header, including the format line matched below.
    restores.Inspect(file);
    QVERIFY(out.finish().contains(" Bundle format version:  3\n"));

    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", fullSpec(s)), QString());
    CBundleReader update(s.server + "/001.pck");
    QVERIFY(update.open() && update.readHeader(h));
    // An update bundle made by makeBundle still states format 2.
    QCOMPARE(h.format, 2);
}

void TestUpdateApply::copyThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("readAgain");   // no file is read ahead: each is read when written
    // The errno whose strerror text must end the error.
    QTest::addColumn<int>("reason");       // the errno whose words end the error
    for (bool again : {false, true}) {
        // Each case runs twice: once in process with files read ahead, once in the driver under a
        // 200-descriptor limit where each file is read when written.
        const QString how = again ? ", read again" : "";
        QTest::newRow(qPrintable("its folder is a file" + how)) << "share/a.txt/x" << again << ENOTDIR;
        QTest::newRow(qPrintable("a folder further up is a file" + how))
            << "share/a.txt/y/z" << again << ENOTDIR;
        QTest::newRow(qPrintable("it is a folder" + how)) << "share/sub" << again << EISDIR;
        QTest::newRow(qPrintable("its folder is not writable, as its owner" + how))
            << "share/ro/x" << again << EACCES;
        QTest::newRow(qPrintable("its folder cannot be made, as its owner" + how))
            << "share/ro/new/x" << again << EACCES;
    }
}

// Every way a copy can fail to be written says so in the same words, the system's
// reason after them.
void TestUpdateApply::copyThatCannotBeWritten()
{
    QFETCH(QString, target);
    QFETCH(bool, readAgain);
    QFETCH(int, reason);
    // As root the EACCES cases would succeed, so those rows run as nobody.
    const bool asOwner = reason == EACCES;  // root could write anyway
    if (asOwner && !velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to apply as an ordinary owner");
    Site s;
    buildOldTree(s);
    BundleSpec spec;
    spec.copyTargets = QStringList{"bin/tool", target, "never"};
    spec.copySources = QStringList{s.src + "/tool", s.src + "/new.txt", s.src + "/new.txt"};
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    QString error;
    if (asOwner) {
        QVERIFY(QDir().mkpath(s.in("share/ro")));
        QVERIFY(giveToNobody(s.tmp.path()));
        // share/ro is made read-only after the handover, so its owner cannot write in it or make a
        // folder below it.
        QVERIFY(::chmod(QFile::encodeName(s.in("share/ro")).constData(), 0555) == 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The driver applies this limit after reading its inputs, which makes it read each file
        // again when it is written.
        if (readAgain)
            env.insert("VELX_NOFILE_LIMIT", "200");
        const auto r = velxtest::Unprivileged::run(VELX_KILL_DRIVER,
                                                   {"apply", s.server, s.inst, s.restore, "001"},
                                                   QString(), 30000, env);
        QCOMPARE(r.exitCode, 1);
        // The driver prints READY first; the error text is the last line of its output.
        error = r.output.trimmed().section('\n', -1);
    } else {
        // Below 256 descriptors no file waits read ahead.
        error = readAgain ? applyInDriver(s, "001", 200)
                          : server.applyUpdate("001", QString(), s.server, s.inst, nullptr,
                                               QString(), false, false);
    }
    // Every way of failing gives the same wording: "Cannot open file '<target>' for writing: "
    // plus the system's reason.
    QCOMPARE(error, "Cannot open file '" + s.in(target) + "' for writing: "
                        + QString::fromLocal8Bit(strerror(reason)));
    // The copy listed before the failing one is written; the one after is not.
    QCOMPARE(readAll(s.in("bin/tool")), QByteArray("new tool"));
    QVERIFY(!QFile::exists(s.in("never")));
    QStringList leftovers;
    QDirIterator it(s.inst, {"*.velxtmp"}, QDir::AllEntries | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        leftovers << it.next();
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(", ")));
}

void TestUpdateApply::pathBelowFolderOwnerCannotSearch_data()
{
    QTest::addColumn<bool>("serverMode");
    QTest::addColumn<int>("folderMode");  // of share/sub, which holds b.txt
    QTest::addColumn<QString>("list");    // that names share/sub/b.txt
    // Two modes, three folder modes and five lists give 30 rows; none of the folder modes lets the
    // owner search the folder, e.g. "local, copy, folder 0644".
    for (bool server : {false, true})
        for (int mode : {0644, 0600, 0})
            for (char const* list : {"replace", "copy", "remove", "perm", "condition"})
                QTest::newRow(qPrintable(QString("%1, %2, folder %3")
                                             .arg(server ? "server" : "local", list)
                                             .arg(mode, 4, 8, QLatin1Char('0'))))
                    << server << mode << QString(list);
}

// A file below a folder that its owner may not search is neither there nor missing: an
// update that names it is refused before its first change, in either restore mode, and
// no restore bundle takes it for a file to delete.
void TestUpdateApply::pathBelowFolderOwnerCannotSearch()
{
    QFETCH(bool, serverMode);
    QFETCH(int, folderMode);
    QFETCH(QString, list);
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to apply as an ordinary owner");
    Site s;
    buildOldTree(s);
    const QString name = "share/sub/b.txt";
    BundleSpec spec;
    spec.copyTargets = QStringList{"bin/tool"};
    spec.copySources = QStringList{s.src + "/tool"};
    if (list == "replace") {
        spec.replaceTargets << name;
        spec.replaceSources << s.src + "/replaced";
    } else if (list == "copy") {
        spec.copyTargets << name;
        spec.copySources << s.src + "/new.txt";
    } else if (list == "remove") {
        spec.removeList << name;
    } else if (list == "condition") {
        // Where the condition cannot be looked at, bin/ is neither skipped nor written.
        spec.backupList << name << ":" << "bin/" << ":";
    } else {
        spec.permissionList << name + ":dat";
    }
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    QVERIFY(giveToNobody(s.tmp.path()));
    // The folder mode is set after the handover to nobody.
    QVERIFY(::chmod(QFile::encodeName(s.in("share/sub")).constData(), mode_t(folderMode)) == 0);
    const Tree before = snapshot(s.tmp.path());

    const QStringList args = serverMode ? QStringList{"apply-server", s.server, s.inst, "001"}
                                        : QStringList{"apply", s.server, s.inst, s.restore, "001"};
    const auto r = velxtest::Unprivileged::run(VELX_KILL_DRIVER, args);
    QCOMPARE(r.exitCode, 1);
    // The exact output: READY, then the error, with no engine line in between, so no step ran
    // before the refusal.
    QCOMPARE(r.output, "READY\nCannot look at '" + s.in(name) + "': Permission denied\n");
    const Tree after = snapshot(s.tmp.path());
    QVERIFY2(after == before, qPrintable(diff(before, after)));
}

void TestUpdateApply::ownerUpdatesAndRollsBack_data()
{
    QTest::addColumn<bool>("serverMode");
    // Folder and mode in octal, e.g. "data/sub:311": the owner may enter but not list.
    QTest::addColumn<QStringList>("shut");         // "folder:mode" the owner gives before the update
    QTest::addColumn<QStringList>("removeList");
    QTest::addColumn<QStringList>("copyTargets");
    QTest::addColumn<QStringList>("permissions");
    // Empty when the apply is expected to succeed directly; otherwise its error, with "%1"
    // replaced by the installation path.
    QTest::addColumn<QString>("refusal");          // the error while shut ("%1" the installation), or empty
    for (bool server : {false, true}) {
        const QString mode = server ? ", server" : ", local";
        QTest::newRow(qPrintable("removal refused in a folder its owner shut" + mode))
            << server << QStringList{"share/ro:555"} << QStringList{"share/ro/old.txt"}
            << QStringList{"share/ro/new.txt"} << QStringList()
            << "Cannot open file '%1/share/ro/new.txt' for writing: Permission denied";
    }
    // The capture of the restore bundle runs as the owner in local restore mode only.
    QTest::newRow("own mode of a folder its owner may enter but not list, local")
        << false << QStringList{"data/sub:311"} << QStringList() << QStringList{"bin/tool"}
        << QStringList{"data/sub:755"} << QString();
    QTest::newRow("a file written into a folder its owner may enter but not list, local")
        << false << QStringList{"data/sub:311"} << QStringList() << QStringList{"data/sub/new.txt"}
        << QStringList{"data/sub:755"} << QString();
    // The first entry opens the folder, so the second reaches below it.
    QTest::newRow("a folder its owner may enter but not list, named twice, local")
        << false << QStringList{"data/sub:311"} << QStringList() << QStringList{"bin/tool"}
        << QStringList{"data/sub:700", "data/sub:755"}
        << "Cannot list the folder '%1/data/sub': Permission denied";
}

// The owner updates the installation and rolls the update back. An update refused while
// a folder is shut leaves the tree as it was; once the owner opens the folder (0755) it
// installs, and its rollback gives the tree of before, every mode included.
void TestUpdateApply::ownerUpdatesAndRollsBack()
{
    QFETCH(bool, serverMode);
    QFETCH(QStringList, shut);
    QFETCH(QStringList, removeList);
    QFETCH(QStringList, copyTargets);
    QFETCH(QStringList, permissions);
    QFETCH(QString, refusal);
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to apply as an ordinary owner");
    Site s;
    buildOldTree(s);
    QVERIFY(writeFile(s.in("share/ro/old.txt"), "executable", 0755));
    QVERIFY(writeFile(s.in("data/sub/f.txt"), "unlisted", 0640));
    BundleSpec spec;
    spec.removeList = removeList;
    spec.copyTargets = copyTargets;
    for (int i = 0; i < copyTargets.size(); ++i)
        spec.copySources << s.src + "/new.txt";
    spec.permissionList = permissions;
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    QVERIFY(giveToNobody(s.tmp.path()));
    // open true gives every listed folder 0755; false gives the mode listed after ":". Returns
    // false at the first chmod that fails.
    auto setModes = [&shut, &s](bool open) {
        for (QString const& entry : shut) {
            const mode_t mode = open ? 0755 : mode_t(entry.section(':', 1).toInt(nullptr, 8));
            if (::chmod(QFile::encodeName(s.in(entry.section(':', 0, 0))).constData(), mode) != 0)
                return false;
        }
        return true;
    };
    // Rows with a refusal start with the folders open, so the old tree is captured open; rows
    // without one start shut and stay so for the whole run.
    QVERIFY(setModes(!refusal.isEmpty()));
    const Tree old = installedTree(s.inst);
    QString md5;
    if (serverMode) {
        // The server's restore bundle, made by the maintainer from the tree of before.
        CUpdateData maintainer;
        useRestoreList(maintainer);
        // The maintainer makes the restore bundle as root from the tree of before, into the server
        // folder.
        QCOMPARE(maintainer.makeRestoreBundle("001", s.server, s.inst + "/", "16.12.26", "undo", copyTargets,
                                              QStringList(), removeList, QStringList(), permissions,
                                              QStringList(), QStringList(), QString(), true, false),
                 QString());
        md5 = maintainer.items.first()->checksum;
    }
    const QStringList apply = serverMode ? QStringList{"apply-server", s.server, s.inst, "001"}
                                         : QStringList{"apply", s.server, s.inst, s.restore, "001"};
    // Shut, the apply must fail with exactly the refusal and change nothing; then the folders are
    // opened for the real apply.
    if (!refusal.isEmpty()) {
        QVERIFY(setModes(false));
        const Tree before = installedTree(s.inst);
        const auto r = velxtest::Unprivileged::run(VELX_KILL_DRIVER, apply);
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.output, "READY\n" + refusal.arg(s.inst) + "\n");
        const Tree after = installedTree(s.inst);
        QVERIFY2(after == before, qPrintable(diff(before, after)));
        QVERIFY(setModes(true));
    }
    // Applied as nobody in the chosen mode; removed files must be gone and copies hold the new
    // contents.
    const auto installed = velxtest::Unprivileged::run(VELX_KILL_DRIVER, apply);
    QVERIFY2(installed.exitCode == 0, qPrintable(installed.output));
    for (QString const& name : removeList)
        QVERIFY(!QFileInfo::exists(s.in(name)));
    for (QString const& name : copyTargets)
        QCOMPARE(readAll(s.in(name)), QByteArray("brand new"));

    // Server mode rolls back in this process with the maintainer's bundle; local mode rolls back
    // as nobody through the driver.
    if (serverMode) {
        CUpdateData rollback;
        rollback.bundleExt = ".rst";
        QCOMPARE(rollback.applyUpdate("001", md5, s.server, s.inst, nullptr, QString(), false, true),
                 QString());
    } else {
        const auto r = velxtest::Unprivileged::run(VELX_KILL_DRIVER, {"rollback", s.inst, s.restore, "001"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.output));
    }
    const Tree back = withoutExtraEmptyDirs(old, installedTree(s.inst));
    QVERIFY2(back == old, qPrintable(diff(old, back)));
}

void TestUpdateApply::rollbackOfARefusedRemoval_data()
{
    QTest::addColumn<bool>("serverMode");
    // One of: nothing, mode, contents, grown, same size.
    QTest::addColumn<QString>("meanwhile");  // what the owner does to the kept files before the rollback
    for (bool server : {false, true}) {
        const QString mode = server ? ", server" : ", local";
        QTest::newRow(qPrintable("kept files untouched" + mode)) << server << "nothing";
        QTest::newRow(qPrintable("a kept file's mode changed" + mode)) << server << "mode";
        QTest::newRow(qPrintable("a kept file's contents changed" + mode)) << server << "contents";
        QTest::newRow(qPrintable("a kept file grew" + mode)) << server << "grown";
        QTest::newRow(qPrintable("a kept file's bytes changed, its size kept" + mode)) << server << "same size";
    }
}

// An update whose removals its owner's shut folder refuses makes its other changes and
// fails; its rollback finds there the very files it carries and leaves them, giving back a changed mode. A
// kept file that differs cannot be written there: the rollback fails before its first
// change and loses nothing.
void TestUpdateApply::rollbackOfARefusedRemoval()
{
    QFETCH(bool, serverMode);
    QFETCH(QString, meanwhile);
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to apply as an ordinary owner");
    Site s;
    buildOldTree(s);
    const QString old = s.in("share/ro/old.txt");
    const QString other = s.in("share/ro/other.txt");
    QVERIFY(writeFile(old, "executable", 0755));
    QVERIFY(writeFile(other, "data", 0640));
    BundleSpec spec;
    spec.removeList = QStringList{"share/ro/old.txt", "share/ro/other.txt"};
    spec.copyTargets = QStringList{"bin/tool"};
    spec.copySources = QStringList{s.src + "/tool"};
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    QVERIFY(giveToNobody(s.tmp.path()));
    // share/ro at 0555 makes both removals fail for its owner.
    QVERIFY(::chmod(QFile::encodeName(s.in("share/ro")).constData(), 0555) == 0);
    const Tree before = installedTree(s.inst);
    QString restoreDir = s.restore;
    if (serverMode) {
        // The server's restore bundle, made by the maintainer from the tree of before.
        CUpdateData maintainer;
        useRestoreList(maintainer);
        QCOMPARE(maintainer.makeRestoreBundle("001", s.server, s.inst + "/", "16.12.26", "undo",
                                              spec.copyTargets, QStringList(), spec.removeList,
                                              QStringList(), QStringList(), QStringList(),
                                              QStringList(), QString(), true, false),
                 QString());
        restoreDir = s.server;
        // The restore bundle is handed to nobody too, since the driver's rollback runs as that
        // user and must read it.
        QVERIFY(giveToNobody(s.server));
    }
    const QStringList apply = serverMode ? QStringList{"apply-server", s.server, s.inst, "001"}
                                         : QStringList{"apply", s.server, s.inst, s.restore, "001"};
    // The refused removals leave the update undone: it goes on with its other changes,
    // then fails, so that its rollback (or its redoing) follows.
    const auto installed = velxtest::Unprivileged::run(VELX_KILL_DRIVER, apply);
    // Exit code 1 and a count of 2 failed changes: the removals failed, while the copy of bin/tool
    // was made.
    QVERIFY2(installed.exitCode == 1, qPrintable(installed.output));
    QVERIFY2(installed.output.contains("Update 001 could not make 2 of its changes"),
             qPrintable(installed.output));
    QCOMPARE(readAll(s.in("bin/tool")), QByteArray("new tool"));
    QCOMPARE(readAll(old), QByteArray("executable"));
    // The file the update meant to remove is still there, contents and mode 0755 intact.
    QCOMPARE(modeOf(old), 0755);

    if (meanwhile == "mode")
        QVERIFY(::chmod(QFile::encodeName(old).constData(), 0644) == 0);
    // "grown" appends "edited", "same size" writes "DATA" over the four bytes "data", and
    // "contents" truncates and writes "edited".
    const bool differs = meanwhile == "contents" || meanwhile == "grown" || meanwhile == "same size";
    if (differs) {
        QFile edit(other);
        QVERIFY(edit.open(meanwhile == "grown" ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray text = meanwhile == "same size" ? "DATA" : "edited";
        QCOMPARE(edit.write(text), qint64(text.size()));
        edit.close();
    }
    // The tree after the owner's edits, which a refused rollback must leave as it is.
    const Tree kept = installedTree(s.inst);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Console output on, so the driver prints the engine's lines and the closing TREE CHANGED or
    // TREE UNCHANGED.
    env.insert("VELX_CONSOLE", "1");
    const auto r = velxtest::Unprivileged::run(VELX_KILL_DRIVER, {"rollback", s.inst, restoreDir, "001"},
                                               QString(), 30000, env);
    // The rollback reports old.txt, which matches what it carries, as written with its captured
    // code 7755; both branches expect this line.
    const QString left = "   ... file '" + old + ":7755' written\n";
    // A kept file that differs cannot be rewritten in the shut folder: the rollback fails, says
    // TREE UNCHANGED, leaves the tree and keeps the restore bundle for another try.
    if (differs) {
        QVERIFY2(r.exitCode == 1, qPrintable(r.output));
        QVERIFY2(r.output.contains(left), qPrintable(r.output));
        QVERIFY2(r.output.contains("Cannot open file '" + other + "' for writing: Permission denied\n"),
                 qPrintable(r.output));
        QVERIFY2(r.output.contains("TREE UNCHANGED\n"), qPrintable(r.output));
        const Tree after = installedTree(s.inst);
        QVERIFY2(after == kept, qPrintable(diff(kept, after)));
        QVERIFY(QFile::exists(restoreDir + "/001.rst"));
    } else {
        // Matching files are left in place, a changed mode is given back, and the tree equals the
        // one from before the update.
        QVERIFY2(r.exitCode == 0, qPrintable(r.output));
        QVERIFY2(r.output.contains(left), qPrintable(r.output));
        const Tree back = installedTree(s.inst);
        QVERIFY2(back == before, qPrintable(diff(before, back)));
    }
}

void TestUpdateApply::specialFileCannotBeCarried_data()
{
    QTest::addColumn<QString>("kind");   // what stands at d/special
    QTest::addColumn<QString>("list");   // how the update names it
    QTest::addColumn<QString>("shown");  // what the error calls it
    // Five lists times FIFO and socket, plus one device row: 11 rows.
    for (char const* list : {"remove", "backup", "copy", "link", "replace"}) {
        QTest::newRow(qPrintable(QString("FIFO, ") + list)) << "fifo" << list << "a FIFO";
        QTest::newRow(qPrintable(QString("socket, ") + list)) << "socket" << list << "a socket";
    }
    QTest::newRow("device, remove") << "device" << "remove" << "a device";
}

// A bundle carries files, folders and links: a local-mode update whose rollback would
// have to bring back a FIFO, a socket or a device is refused before its first change,
// naming the file.
void TestUpdateApply::specialFileCannotBeCarried()
{
    QFETCH(QString, kind);
    QFETCH(QString, list);
    QFETCH(QString, shown);
    Site s;
    buildOldTree(s);
    QVERIFY(writeFile(s.in("d/keep.txt"), "kept"));
    const QString special = s.in("d/special");
    const QByteArray native = QFile::encodeName(special);
    if (kind == "fifo") {
        QVERIFY(::mkfifo(native.constData(), 0640) == 0);
    } else if (kind == "socket") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        // The address is zero-filled, so the path copied after it is followed by a NUL; the size
        // check leaves room for it.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(native.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        QVERIFY(bound);
    } else if (::mknod(native.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        QSKIP("cannot make a device here");
    }
    BundleSpec spec;
    spec.copyTargets = QStringList{"bin/tool"};
    spec.copySources = QStringList{s.src + "/tool"};
    if (list == "remove") {
        spec.removeList << "d";
    } else if (list == "backup") {
        spec.backupList << "d";
    } else if (list == "copy") {
        spec.copyTargets << "d/special";
        spec.copySources << s.src + "/new.txt";
    } else if (list == "replace") {
        spec.replaceTargets << "d/special";
        spec.replaceSources << s.src + "/replaced";
    } else {
        spec.linkNames << "d/special";
        spec.linkTargets << "keep.txt";
    }
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    // treesnap's snapshot records a FIFO, socket or device as "o <mode>" without opening it.
    const treesnap::Tree before = treesnap::snapshot(s.tmp.path());
    CUpdateData restores;
    useRestoreList(restores);
    bool changed = true;
    const QString error = server.applyUpdate("001", QString(), s.server, s.inst, &restores, s.restore, false,
                                             false, &changed);
    // The error names the special file and its kind, and changed stays false.
    QCOMPARE(error, "The file '" + special + "' cannot be carried in a package: it is " + shown);
    QVERIFY(!changed);
    const QStringList d = treesnap::diff(before, treesnap::snapshot(s.tmp.path()));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    QCOMPARE(restores.n_updates(), 0);
}

void TestUpdateApply::restoreBundleGoesWithItsRecord_data()
{
    // With again, the update was applied once already, so its record is the newest in the list.
    QTest::addColumn<bool>("again");  // the update's record is the newest one already
    QTest::newRow("a new record") << false;
    QTest::newRow("the newest record made again") << true;
}

// The restore list cannot be written once the restore bundle is: neither stays, on disk
// or in memory, and an earlier bundle of the same id comes back with its record.
void TestUpdateApply::restoreBundleGoesWithItsRecord()
{
    QFETCH(bool, again);
    Site s;
    buildOldTree(s);
    BundleSpec spec;
    spec.copyTargets = QStringList{"bin/tool", "share/new.txt"};
    spec.copySources = QStringList{s.src + "/tool", s.src + "/new.txt"};
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    CUpdateData restores;
    useRestoreList(restores);
    if (again)
        QCOMPARE(server.applyUpdate("001", QString(), s.server, s.inst, &restores, s.restore, false, false),
                 QString());
    CUpdateItem record;
    // Keeps a copy of the existing record to compare with after the failed apply.
    if (again)
        record.Copy(restores.items.last());
    // The list cannot be replaced while a folder stands at its name.
    const QString list = s.restore + "/restores.xml";
    // The existing list is moved aside so a folder can take its name.
    if (again)
        QVERIFY(QFile::rename(list, list + ".kept"));
    QVERIFY(QDir().mkdir(list));
    const treesnap::Tree before = treesnap::snapshot(s.tmp.path());

    bool changed = true;
    const QString error = server.applyUpdate("001", QString(), s.server, s.inst, &restores, s.restore, false,
                                             false, &changed);
    // Writing the list fails after the restore bundle was written; the tree must still be as
    // before.
    QCOMPARE(error, "Cannot write file '" + list + "': Is a directory");
    QVERIFY(!changed);
    const QStringList d = treesnap::diff(before, treesnap::snapshot(s.tmp.path()));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    // With again the old record stays in memory, and the bundle on disk is the old one, matched by
    // its checksum.
    QCOMPARE(restores.n_updates(), again ? 1 : 0);
    if (again) {
        QCOMPARE(restores.items.last()->checksum, record.checksum);
        QCOMPARE(restores.items.last()->size, record.size);
        QCOMPARE(treesnap::md5Hex(readAll(s.restore + "/001.rst")), record.checksum);
    }
}

// Defines main with a QCoreApplication and runs every private slot; the two slots defined after it
// are members of the same class and run too.
QTEST_GUILESS_MAIN(TestUpdateApply)
void TestUpdateApply::changesThatKeepFailing_data()
{
    QTest::addColumn<bool>("serverMode");
    QTest::addColumn<bool>("inRollback");
    // Path made immutable with chattr, so the step's change to it fails: a removal, a link in that
    // folder, or a mode.
    QTest::addColumn<QString>("obstacle");  // made immutable: the step cannot change it
    QTest::addColumn<QString>("line");      // what the step says of it
    for (bool server : {false, true}) {
        for (bool rollback : {false, true}) {
            // Two modes times update or rollback times three obstacles: 12 rows.
            const QString row = QString(rollback ? "rollback" : "update") + (server ? ", server" : ", local");
            QTest::newRow(qPrintable("a file to remove, " + row))
                << server << rollback << (rollback ? "bin/added" : "data/gone.dat") << "!!! cannot remove file";
            QTest::newRow(qPrintable("a folder that refuses a link, " + row))
                << server << rollback << "links" << " Cannot create link";
            QTest::newRow(qPrintable("a mode that cannot be set, " + row))
                << server << rollback << "etc/conf" << "!!! cannot set permissions";
        }
    }
}

// A removal, a link or a mode that cannot be made does not stop the step, which makes
// its other changes and reports the line, but the step is not done: it fails, so that
// the run keeps its mark and redoes it. Once the cause is gone, the rollback and the
// update go through exactly.
void TestUpdateApply::changesThatKeepFailing()
{
    QFETCH(bool, serverMode);
    QFETCH(bool, inRollback);
    QFETCH(QString, obstacle);
    QFETCH(QString, line);
    if (::geteuid() != 0)
        QSKIP("needs root for chattr");
    Site s;
    QVERIFY(writeFile(s.in("bin/tool"), "old tool", 0755));
    QVERIFY(writeFile(s.in("bin/old"), "old", 0755));
    QVERIFY(writeFile(s.in("data/gone.dat"), "gone", 0644));
    QVERIFY(writeFile(s.in("etc/conf"), "conf", 0644));
    QVERIFY(makeLink("../bin/old", s.in("links/cur")));
    QVERIFY(writeFile(s.src + "/tool", "new tool"));
    QVERIFY(writeFile(s.src + "/added", "added"));
    BundleSpec spec;
    spec.removeList = QStringList{"data/gone.dat"};
    spec.copyTargets = QStringList{"bin/tool", "bin/added"};
    spec.copySources = QStringList{s.src + "/tool", s.src + "/added"};
    spec.linkNames = QStringList{"links/cur"};
    spec.linkTargets = QStringList{"../bin/tool"};
    spec.permissionList = QStringList{"etc/conf:6640"};
    CUpdateData server;
    QCOMPARE(makeBundle(server, s.server, "001", spec), QString());
    const QString md5 = server.items.first()->checksum;
    const Tree before = installedTree(s.inst);
    CUpdateData records;
    useRestoreList(records);
    QString restoreDir = s.restore;
    // In server mode the restore bundle is made beforehand into the server folder and recorded in
    // records.
    if (serverMode) {
        QCOMPARE(records.makeRestoreBundle("001", s.server, s.inst + "/", "16.12.26", "undo",
                                           spec.copyTargets, QStringList(), spec.removeList,
                                           QStringList(), spec.permissionList, spec.linkNames,
                                           QStringList(), QString(), true, false),
                 QString());
        restoreDir = s.server;
    }
    // Console output on in both calls, so StdoutCapture sees the lines the step prints for each
    // failed change.
    const auto apply = [&](bool* changed) {
        return server.applyUpdate("001", md5, s.server, s.inst + "/", serverMode ? nullptr : &records,
                                  serverMode ? QString() : s.restore, true, false, changed);
    };
    const auto rollBack = [&](bool* changed) {
        return records.applyUpdate("001", QString(), restoreDir, s.inst + "/", nullptr, QString(),
                                   true, true, changed);
    };
    const QString blocked = s.in(obstacle);
    // Clears the immutable flag in its destructor, so a failing row does not leave a file
    // QTemporaryDir cannot remove; declared after the Site, it runs first.
    struct Release {
        QString path;
        ~Release() { if (!path.isEmpty()) chattr("-i", path); }
    } release;

    bool changed = false;
    QString error;
    Tree after;
    // Rollback rows apply cleanly first, then block the path and roll back.
    if (inRollback) {
        QCOMPARE(apply(&changed), QString());
        after = installedTree(s.inst);
        QVERIFY(chattr("+i", blocked));
        release.path = blocked;
        StdoutCapture out;
        error = rollBack(&changed);
        const QByteArray said = out.finish();
        QVERIFY2(said.contains(line.toLatin1()), said.constData());
        // Exact text: one change could not be made, the lines to look for, and what to do next.
        QCOMPARE(error, QString("The rollback of update 001 could not make 1 of its changes (the lines "
                                "above that begin with \"!!!\" or \"Cannot\" say which); remove the "
                                "cause and start the update again"));
    } else {
        QVERIFY(chattr("+i", blocked));
        release.path = blocked;
        StdoutCapture out;
        error = apply(&changed);
        const QByteArray said = out.finish();
        QVERIFY2(said.contains(line.toLatin1()), said.constData());
        QVERIFY2(error.startsWith("Update 001 could not make 1 of its changes"), qPrintable(error));
    }
    // The other changes were made: the step changed the tree and must be finished.
    QVERIFY(changed);
    // The rest of the step ran: bin/tool holds the state the step was moving to.
    QCOMPARE(readAll(s.in("bin/tool")), QByteArray(inRollback ? "old tool" : "new tool"));

    // Unblocked, the same step is run again and must now finish exactly.
    QVERIFY(chattr("-i", blocked));
    release.path.clear();
    if (inRollback) {
        QCOMPARE(rollBack(&changed), QString());
        QVERIFY2(installedTree(s.inst) == before, qPrintable(diff(before, installedTree(s.inst))));
        return;
    }
    // Redone as the next run does: a local install is undone with its restore bundle and
    // installed again, a server install is installed whole again.
    if (!serverMode) {
        QCOMPARE(rollBack(&changed), QString());
        QVERIFY2(installedTree(s.inst) == before, qPrintable(diff(before, installedTree(s.inst))));
    }
    // The apply must now make every change: the added file, the removal, the link and mode 0640
    // from "etc/conf:6640".
    QCOMPARE(apply(&changed), QString());
    QCOMPARE(readAll(s.in("bin/added")), QByteArray("added"));
    QVERIFY(!QFile::exists(s.in("data/gone.dat")));
    QCOMPARE(linkText(s.in("links/cur")), QString("../bin/tool"));
    QCOMPARE(modeOf(s.in("etc/conf")), 0640);
}

// A rollback cannot look below another user's folder that its owner may not search: it says so for the
// removal and for the permission entry there, goes on with the rest, and fails.
void TestUpdateApply::rollbackBelowAFolderItsOwnerCannotSearch()
{
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to roll back as an ordinary owner");
    Site s;
    buildOldTree(s);
    const QString hidden = s.in("share/sub/b.txt");
    CUpdateData restores;
    useRestoreList(restores);
    BundleSpec spec;
    spec.copyTargets = QStringList{"bin/tool"};
    spec.copySources = QStringList{s.src + "/tool"};
    spec.removeList = QStringList{"share/sub/b.txt"};
    spec.permissionList = QStringList{"share/sub/b.txt:dat"};
    // The bundle is made as a restore bundle: restores writes "001.rst" and its record into the
    // restore folder, carrying the new bin/tool.
    QCOMPARE(makeBundle(restores, s.restore, "001", spec), QString());
    QVERIFY(giveToNobody(s.tmp.path()));
    // Another user's folder: the rollback cannot open it for its owner either.
    QVERIFY(::chown(QFile::encodeName(s.in("share/sub")).constData(), 0, 0) == 0);
    QVERIFY(::chmod(QFile::encodeName(s.in("share/sub")).constData(), 0700) == 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELX_CONSOLE", "1");
    const auto r = velxtest::Unprivileged::run(VELX_KILL_DRIVER, {"rollback", s.inst, s.restore, "001"},
                                               QString(), 30000, env);
    QVERIFY2(r.exitCode == 1, qPrintable(r.output));
    const QString line = "   !!! Cannot look at '" + hidden + "': Permission denied\n";
    // The line appears twice, once for the removal and once for the permission entry of the same
    // file.
    QVERIFY2(r.output.count(line) == 2, qPrintable(r.output));
    QVERIFY2(r.output.contains("The rollback of update 001 could not make 2 of its changes"), qPrintable(r.output));
    // The other changes went through: bin/tool holds the contents the bundle carries.
    QCOMPARE(readAll(s.in("bin/tool")), QByteArray("new tool"));
}

#include "tst_update_apply.moc"
