// Applies the input as an update bundle, in local restore mode, to a throw-away
// installation, then checks what must hold for any bundle at all:
//   - nothing outside the installation changed;
//   - a refused bundle changed nothing inside it either;
//   - the restore list written reads back, with the record as it was made;
//   - rolling the update back gives the old tree again (directories it made may stay).

#include "fuzz_common.h"

#include "update/update_data.h"
#include "update/update_item.h"

#include <QDir>
#include <QStringList>

namespace {

using treesnap::Tree;

QString g_root;
// VELX_FUZZ_VERBOSE=1 tells what applying said for each input, when replaying one.
bool g_verbose = false;

QString inst()
{
    return g_root + QStringLiteral("/velx-7.1");
}

QString restoreDir()
{
    return inst() + QStringLiteral("/restore");
}

QString serverDir()
{
    return g_root + QStringLiteral("/server");
}

// The tree in two halves: inside the installation (its restore directory aside) and
// everything else under the scratch root but the server directory.
void split(Tree const& all, Tree& inside, Tree& outside)
{
    const QString prefix = QStringLiteral("velx-7.1/");
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        QString const& key = it.key();
        if (key == QLatin1String("server") || key.startsWith(QLatin1String("server/")))
            continue;
        if (key.startsWith(prefix)) {
            const QString rel = key.mid(prefix.size());
            if (rel != QLatin1String("restore") && !rel.startsWith(QLatin1String("restore/")))
                inside.insert(rel, it.value());
        } else if (key != QLatin1String("velx-7.1")) {
            outside.insert(key, it.value());
        }
    }
}

void snap(Tree& inside, Tree& outside)
{
    inside.clear();
    outside.clear();
    split(treesnap::snapshot(g_root), inside, outside);
}

void expectSame(Tree const& expected, Tree const& actual, bool allowExtraEmptyDirs,
                QString const& what, QString const& error)
{
    const QStringList d = treesnap::diff(expected, actual, allowExtraEmptyDirs);
    if (!d.isEmpty())
        velxfuzz::fault(what + QStringLiteral(" (apply said: \"") + error + QStringLiteral("\")\n  ")
                        + d.join(QStringLiteral("\n  ")));
}

void setupRestoreList(CUpdateData& list)
{
    list.listFileName = QStringLiteral("restores.xml");
    list.bundleExt = QStringLiteral(".rst");
}

void sameRecord(CUpdateItem const& made, CUpdateItem const& read)
{
    if (made.id != read.id || made.date != read.date || made.description != read.description
        || made.message != read.message || made.checksum != read.checksum
        || made.size != read.size || made.fullsize != read.fullsize
        || made.onhold != read.onhold || made.blocking != read.blocking)
        velxfuzz::fault(QStringLiteral("the restore record does not read back as written: id \"")
                        + made.id + QStringLiteral("\" date \"") + made.date
                        + QStringLiteral("\" read as id \"") + read.id + QStringLiteral("\" date \"")
                        + read.date + QStringLiteral("\""));
}

// Permission entries may have taken the owner's rights away from a directory.
void giveDirsBack(QByteArray const& dir)
{
    struct stat st;
    if (::lstat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    ::chmod(dir.constData(), (st.st_mode & 07777) | S_IRWXU);
    DIR* d = ::opendir(dir.constData());
    if (!d)
        return;
    QList<QByteArray> names;
    while (dirent* e = ::readdir(d))
        if (qstrcmp(e->d_name, ".") != 0 && qstrcmp(e->d_name, "..") != 0)
            names << QByteArray(e->d_name);
    ::closedir(d);
    for (QByteArray const& name : names)
        giveDirsBack(dir + '/' + name);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    velxfuzz::startApplication(argc, argv);
    g_verbose = qEnvironmentVariableIntValue("VELX_FUZZ_VERBOSE") != 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Switched to nobody only now: the inputs have been read, with root's rights.
    if (g_root.isEmpty()) {
        velxfuzz::dropRoot();
        g_root = velxfuzz::scratchDir() + QStringLiteral("/run");
    }
    giveDirsBack(QFile::encodeName(g_root));
    QDir(g_root).removeRecursively();
    if (!velxfuzz::buildInstallation(g_root) || !QDir().mkpath(serverDir())
        || !velxfuzz::writeBytes(serverDir() + "/" + velxfuzz::applyId() + ".pck", data, size))
        velxfuzz::fault(QStringLiteral("cannot lay out the installation under ") + g_root);

    Tree oldInside, oldOutside, inside, outside;
    snap(oldInside, oldOutside);

    CUpdateData server;
    CUpdateData restores;
    setupRestoreList(restores);
    const QString error = server.applyUpdate(velxfuzz::applyId(), QString(), serverDir(),
                                             inst() + "/", &restores, restoreDir(), false, false);
    snap(inside, outside);
    if (g_verbose)
        std::fprintf(stderr, "apply: \"%s\", %d paths changed\n", qPrintable(error),
                     treesnap::diff(oldInside, inside, false, 1000).size());
    expectSame(oldOutside, outside, false, QStringLiteral("applying changed a path outside the installation"),
               error);

    CUpdateData recorded;
    setupRestoreList(recorded);
    const QString readError = recorded.readUpdates(restoreDir() + "/restores.xml", true);
    if (!readError.isEmpty())
        velxfuzz::fault(QStringLiteral("the restore list written does not read back: ") + readError
                        + QStringLiteral(" (apply said: \"") + error + QStringLiteral("\")"));
    CUpdateItem const* record = recorded.findUpdate(velxfuzz::applyId());
    if (!record) {
        if (error.isEmpty())
            velxfuzz::fault(QStringLiteral("applied without a restore record"));
        expectSame(oldInside, inside, false, QStringLiteral("a refused bundle changed the installation"),
                   error);
        return 0;
    }
    if (CUpdateItem const* made = restores.findUpdate(velxfuzz::applyId()))
        sameRecord(*made, *record);
    else
        velxfuzz::fault(QStringLiteral("the restore record is on disk but not in the list that made it"));

    const QString rollback = recorded.applyUpdate(velxfuzz::applyId(), QString(), restoreDir(),
                                                  inst() + "/", nullptr, QString(), false, true);
    if (!rollback.isEmpty())
        velxfuzz::fault(QStringLiteral("rolling back failed: ") + rollback
                        + QStringLiteral(" (apply said: \"") + error + QStringLiteral("\")"));
    snap(inside, outside);
    expectSame(oldOutside, outside, false,
               QStringLiteral("rolling back changed a path outside the installation"), error);
    expectSame(oldInside, inside, true, QStringLiteral("rolling back did not give the old tree"), error);
    return 0;
}
