// Writes the seed inputs of the fuzz targets with the engine itself, so that they
// follow the formats as the program writes them:
//   make_seeds <output dir> <source dir>
// gives <output dir>/<target>/ for every target: update and restore bundles (the
// update bundles name the paths of the installation the apply target lays out),
// update and restore lists, description files, task documents and shell start-up files.

#include "fuzz_common.h"
#include "fuzz_params_input.h"

#include "toolkit/qtx_xmlutils.h"
#include "update/update_data.h"
#include "update/update_item.h"

#include <QDomDocument>
#include <QFile>
#include <QStringList>

#include <cstdio>

namespace {

// Absolute root of all seeds; each target's seeds go into g_out/<target>/. main sets it and
// empties it before any writer runs.
QString g_out;
// Folder in the scratch directory that holds the files written by sources(). src() builds paths
// under it, and the bundle specs copy from those paths, so sources() must run before makeBundles.
QString g_src;
// Source tree given as the second argument; only makeTasks reads from it, for the demo task
// document.
QString g_sourceDir;

// Prints the message to stderr and ends the process with status 1. Every write error and engine
// error goes through here, so a failed run always shows in the exit status.
[[noreturn]] void fail(QString const& what)
{
    // Uses the local 8-bit encoding, the same one main uses to decode the argument paths.
    std::fprintf(stderr, "make_seeds: %s\n", what.toLocal8Bit().constData());
    std::exit(1);
}

// Writes one seed and creates the target's folder when needed. Truncate makes a second save under
// the same name replace the first, and a short write counts as a failure just like a failed open.
void save(QString const& target, QString const& name, QByteArray const& bytes)
{
    const QString dir = g_out + "/" + target;
    // mkpath also succeeds when the folder already exists, so many saves into one target are fine.
    if (!QDir().mkpath(dir))
        fail("cannot make " + dir);
    QFile f(dir + "/" + name);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        fail("cannot write " + f.fileName());
    f.close();
}

// Stops on the engine's error-string convention: an empty string means success, and anything else
// is reported after the label in what.
void check(QString const& error, QString const& what)
{
    if (!error.isEmpty())
        fail(what + ": " + error);
}

// Parallel lists passed to makeUpdateBundle and makeUpdateDescription. copyTargets pairs with
// copySources index by index, replaceTargets with replaceSources, and linkNames with linkTargets,
// so each pair must keep equal lengths. Names may carry a ":" suffix, as in "share/empty:644". A
// default Spec has every list empty.
struct Spec {
    QStringList copyTargets, copySources, replaceTargets, replaceSources;
    QStringList removeList, backupList, permissionList, linkNames, linkTargets, commands;
};

// Only joins strings; it does not check that the file exists.
QString src(QString const& name)
{
    return g_src + "/" + name;
}

// Creates every source file the specs copy from. The optional third argument of writeFile is an
// octal mode such as 0755. The && chain skips the remaining writes after the first failure, and
// then fail stops the run.
void sources()
{
    using treesnap::writeFile;
    bool ok = writeFile(src("tool"), "new tool", 0755) && writeFile(src("new.txt"), "brand new")
              && writeFile(src("empty"), "") && writeFile(src("tree/one"), "1")
              && writeFile(src("tree/two/three"), "3", 0755)
              && writeFile(src("text"), treesnap::makeData(7, 3000, true));
    // Large contents, which take several rounds of the engine's uncompressing and
    // still pack into a few kilobytes, a file that does not compress, and a folder of
    // many small files, so that fuzzing starts from bundles beyond a few kilobytes.
    const QByteArray words = treesnap::makeData(11, 4096, true);
    // large is 70 repeats of the same block, so it is big but highly repetitive.
    QByteArray large;
    for (int i = 0; i < 70; ++i)
        large += words;
    // large2 is the last 270000 bytes of large plus one more block; QByteArray::right returns the
    // whole array if it is shorter than that. So large2 shares most of its content with large but
    // is not the same.
    ok = ok && writeFile(src("large"), large) && writeFile(src("large2"), large.right(270000) + words)
         && writeFile(src("noise"), treesnap::makeData(13, 6000, false));
    // Spreads 150 small files over 7 subfolders by i % 7; for example, file 10 goes to many/3/f10.
    // Files with i % 3 == 0 get 0755 and the rest get 0644. Because ok is in the loop condition,
    // the loop stops at the first failure.
    for (int i = 0; ok && i < 150; ++i)
        ok = writeFile(src("many/%1/f%2").arg(i % 7).arg(i), QByteArray::number(i) + "\n", i % 3 ? 0644 : 0755);
    if (!ok)
        fail("cannot write the source files");
}

// Returns the named specs in a fixed order. makeBundles numbers them 7.1-001 upward in this order
// and applies 7.1-001, and makeDescriptions takes first(), so "full" must stay first. Adding new
// specs at the end keeps the existing ids.
QList<QPair<QString, Spec>> bundleSpecs()
{
    QList<QPair<QString, Spec>> specs;
    Spec full;
    // Mixes plain names, names with suffixes, and share/sub, whose source src("tree") is a folder.
    // It must stay the same length as copySources below.
    full.copyTargets = QStringList{"bin/tool", "newdir/sub/new.txt:dat", "share/sub", "bin/dangle",
                                   "share/empty:644", "doc/text"};
    full.copySources = QStringList{src("tool"), src("new.txt"), src("tree"), src("new.txt"),
                                   src("empty"), src("text")};
    full.replaceTargets = QStringList{"doc/readme", "doc/absent"};
    full.replaceSources = QStringList{src("new.txt"), src("new.txt")};
    full.removeList = QStringList{"old", "bin/gone"};
    // The ":" entries divide the backup list into groups, which the plain bundles' comment calls
    // exclusion groups. "lib/v1/" also appears with a trailing slash.
    full.backupList = QStringList{"lib/v1", ":", "lib/v1/", "bin/tool", ":"};
    full.permissionList = QStringList{"share:dat", "bin/tool:7755", "lib/current:755"};
    full.linkNames = QStringList{"lib/current", "bin/run:exe"};
    full.linkTargets = QStringList{"v2", "../lib/current/x.so"};
    full.commands = QStringList{"echo never run"};
    specs << qMakePair(QStringLiteral("full"), full);

    Spec types;  // a path that changes its type: directory to link, link or file to directory
    types.removeList = QStringList{"old", "dirlink", "bin/gone"};
    types.linkNames = QStringList{"old"};
    types.linkTargets = QStringList{"share"};
    types.copyTargets = QStringList{"dirlink/new", "bin/gone/new"};
    types.copySources = QStringList{src("new.txt"), src("new.txt")};
    specs << qMakePair(QStringLiteral("typechange"), types);

    // A bundle with no actions at all.
    specs << qMakePair(QStringLiteral("empty"), Spec());

    // Names that leave the installation, go through a link that does, touch the
    // restore directory, or are only a suffix: one kind per bundle, so that a refusal
    // of one does not hide the others.
    auto copies = [](QStringList const& names) {
        // Copies new.txt to every given name. copySources grows one entry per name, so the pairing
        // with copyTargets always holds.
        Spec h;
        h.copyTargets = names;
        for (int i = 0; i < names.size(); ++i)
            h.copySources << src("new.txt");
        return h;
    };
    // Names that are only a suffix, or written non-canonically: a leading "./", a doubled slash,
    // and ".." passing through share.
    specs << qMakePair(QStringLiteral("suffixonly"),
                       copies({":bin/tool", ":dat", "./bin/tool", "bin//tool", "share/../bin/tool:exe"}));
    Spec suffixPerms;
    // Permission entries with a bare or empty suffix, and one that is nothing but ":".
    suffixPerms.permissionList = QStringList{"::bin/tool:0", ":share:0", "bin/tool:", ":"};
    specs << qMakePair(QStringLiteral("suffixperms"), suffixPerms);
    // The installation folder is velx-7.1 (see inst below), so this name goes through ".." to a
    // folder beside it.
    specs << qMakePair(QStringLiteral("sibling"), copies({"../velx-7.1-old/keep.txt"}));
    // Touches the restore folder that applyUpdate later writes into (inst + "restore"), through a
    // copy, a remove, a permission entry and a link.
    Spec restore = copies({"restore/restores.xml"});
    restore.removeList = QStringList{"restore"};
    restore.permissionList = QStringList{"restore:0"};
    restore.linkNames = QStringList{"restore/7.1-001.rst"};
    restore.linkTargets = QStringList{"../share/a.txt"};
    specs << qMakePair(QStringLiteral("restoredir"), restore);
    // Copies below doc/out, which also gets a link and a mode entry.
    Spec throughLink = copies({"doc/out/o.txt"});
    throughLink.linkNames = QStringList{"doc/out/l"};
    throughLink.linkTargets = QStringList{"x"};
    throughLink.permissionList = QStringList{"doc/out:777"};
    specs << qMakePair(QStringLiteral("throughlink"), throughLink);
    Spec outsideLinks;
    // Names that start with "..", so each one points outside the installation.
    outsideLinks.removeList = QStringList{"../outside", "doc/out/o.txt"};
    outsideLinks.linkNames = QStringList{"../outside/l"};
    outsideLinks.linkTargets = QStringList{"x"};
    specs << qMakePair(QStringLiteral("outsidenames"), outsideLinks);

    Spec links;
    links.permissionList = QStringList{"old:700", "share/sub/link:600", "lib:exe"};
    links.linkNames = QStringList{"share/l2", "lib/current", "doc/abs"};
    // Mixes relative link targets with the absolute "/usr".
    links.linkTargets = QStringList{"sub/b.txt", "v1/x.so", "/usr"};
    specs << qMakePair(QStringLiteral("links"), links);

    // Bundles whose every name is plain, so that what they do can be foreseen, meant
    // to be applied one after the other: files of every kind of name and code, a
    // removed directory, exclusion groups, links made and retargeted, permission
    // entries on files and on directories, one that shuts the owner out.
    Spec plainA = copies({"bin/tool", "newdir/sub/new.txt:dat", "share/empty:644", "doc/text",
                          "tools/bin/run", "share/a.txt", "lib/v9/x.so:EXE"});
    // Both replace entries take the same source; "doc/absent" is a name the installation is not
    // expected to hold.
    plainA.replaceTargets = QStringList{"doc/readme", "doc/absent"};
    plainA.replaceSources = QStringList{src("text"), src("text")};
    plainA.removeList = QStringList{"old", "bin/gone", "nothing/here"};
    plainA.backupList = QStringList{"lib/v9", ":", "lib/v9/", "share/a.txt", ":", "bin/tool", ":", "bin/", ":"};
    plainA.permissionList = QStringList{"share:dat", "bin/tool:7755", "doc/readme:600", "absent:exe"};
    plainA.linkNames = QStringList{"lib/current", "bin/run:exe", "doc/abs", "links/new/l"};
    plainA.linkTargets = QStringList{"v2", "../lib/v1/x.so", "/usr/share", "../../share/a.txt"};
    specs << qMakePair(QStringLiteral("plainA"), plainA);
    // Removes doc/abs and lib/current, which plainA creates, and turns doc into a link to share.
    // The sequences apply it right after plainA.
    Spec plainB = copies({"newdir/sub/new.txt", "share/sub/b.txt:7", "old/again", "lib/v9/y"});
    plainB.removeList = QStringList{"doc/abs", "newdir/sub", "lib/current"};
    plainB.linkNames = QStringList{"old/l", "doc"};
    plainB.linkTargets = QStringList{"again", "share"};
    plainB.permissionList = QStringList{"lib:700", "doc/readme:exe", "share/sub:555"};
    specs << qMakePair(QStringLiteral("plainB"), plainB);
    // Removes lib and links entirely, after plainA and plainB have filled them.
    Spec plainC = copies({"lib/v3/x.so:exe", "doc/readme"});
    plainC.removeList = QStringList{"lib", "links"};
    plainC.backupList = QStringList{"nothing", ":", "doc/"};  // ends in a path group
    plainC.permissionList = QStringList{"share:0", "doc:dat", "old/again:Data"};
    specs << qMakePair(QStringLiteral("plainC"), plainC);

    // Plain bundles of large contents, many files and new paths shut to the owner.
    Spec large;
    // Copies the whole many folder and replaces share/a.txt with large2, which overlaps large.
    large.copyTargets = QStringList{"share/large.dat", "bin/noise", "many", "share/a.txt"};
    large.copySources = QStringList{src("large"), src("noise"), src("many"), src("large2")};
    large.replaceTargets = QStringList{"doc/readme"};
    large.replaceSources = QStringList{src("large")};
    large.removeList = QStringList{"old/deep"};
    large.permissionList = QStringList{"many/3:dat", "bin/noise:700"};
    specs << qMakePair(QStringLiteral("large"), large);
    // copies() fills in three new.txt sources, and then copySources is replaced as a whole. Both
    // lists keep three entries, so they stay paired.
    Spec larger = copies({"share/large.dat:644", "many/2/f2", "doc/readme"});
    larger.copySources = QStringList{src("large2"), src("text"), src("large2")};
    larger.removeList = QStringList{"many/5", "bin/noise"};
    larger.permissionList = QStringList{"many:exe"};
    specs << qMakePair(QStringLiteral("larger"), larger);
    Spec shut = copies({"shut/x", "shut/sub/y:exe", "unread", "share/a.txt"});
    // None of these three modes gives the owner read access, and the first one shuts a folder that
    // has just received new files.
    shut.permissionList = QStringList{"shut:200", "unread:300", "share/a.txt:0"};
    specs << qMakePair(QStringLiteral("shut"), shut);
    // A folder the owner may enter and write but not list, and an update that works in
    // it by name.
    Spec listless;
    // b.txt keeps 644, so it can still be read by name inside a folder that cannot be listed.
    listless.permissionList = QStringList{"share/sub:311", "share/sub/b.txt:644"};
    specs << qMakePair(QStringLiteral("listless"), listless);
    // Works on entries inside share/sub by exact name only. It only makes sense after listless,
    // which is why the sequences put listless first.
    Spec byName = copies({"share/sub/c.txt", "share/sub/new/d.txt"});
    byName.replaceTargets = QStringList{"share/sub/b.txt"};
    byName.replaceSources = QStringList{src("text")};
    byName.removeList = QStringList{"share/sub/link"};
    byName.linkNames = QStringList{"share/sub/l2"};
    byName.linkTargets = QStringList{"b.txt"};
    specs << qMakePair(QStringLiteral("byname"), byName);
    return specs;
}

// The flags of the apply target's input beyond server restore mode.
constexpr int earlierRestoreFormat = 2;
// These flag values sit beside bit 0 (server mode) in the flag byte written by sequence, so they
// can be ORed together.
constexpr int damagedRestoreFirst = 4;

// The input of the apply target for a sequence of bundles.
QByteArray sequence(bool serverMode, QList<QByteArray> const& bundles, int moreFlags = 0)
{
    // Layout: the four bytes "VXSQ", one flag byte, then for each bundle a 4-byte big-endian
    // length followed by its bytes. For example, a 300-byte bundle is preceded by 00 00 01 2C.
    QByteArray out("VXSQ");
    // Bit 0 marks server mode, and moreFlags adds the other bits. For example, server mode with
    // damagedRestoreFirst gives 1 | 4 = 5.
    out.append(char((serverMode ? 1 : 0) | moreFlags));
    for (QByteArray const& b : bundles) {
        const quint32 n = quint32(b.size());
        // Each char() keeps only the low 8 bits of the shifted value, so the four appends write
        // the bytes from highest to lowest.
        out.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
        out.append(b);
    }
    return out;
}

// Makes each spec into a bundle on a scratch server folder and saves it for the apply and bundle
// targets. It then packs chosen bundles into sequences for the apply target, and applies 7.1-001
// to a laid-out installation to get a restore bundle and restore list. Finally it writes update
// lists: one with every item member set and four boundary variants.
void makeBundles(QString const& work)
{
    const QString serverDir = work + "/server";
    QDir().mkpath(serverDir);
    CUpdateData server;
    int n = 0;
    const auto specs = bundleSpecs();
    for (auto const& named : specs) {
        Spec const& s = named.second;
        // The counter is incremented before use and padded to three digits, so ids start at
        // 7.1-001; the third spec gets 7.1-003.
        const QString id = QStringLiteral("7.1-%1").arg(++n, 3, 10, QLatin1Char('0'));
        // The two booleans follow the counter. n % 4 == 0 holds for the 4th, 8th, 12th and 16th
        // specs, and n % 3 == 0 for every third one. Spec 1 has both false and spec 12 has both
        // true, so the 18 bundles cover all four combinations.
        check(server.makeUpdateBundle(serverDir, id, n % 4 == 0, n % 3 == 0, "16.12.26",
                                      "update " + named.first, s.copyTargets, s.copySources,
                                      s.replaceTargets, s.replaceSources, s.removeList,
                                      s.backupList, s.permissionList, s.linkNames,
                                      s.linkTargets, s.commands, "notice of " + named.first,
                                      false, false),
              "bundle " + named.first);
        // Reads back the packed file that makeUpdateBundle left in serverDir as <id>.pck.
        const QByteArray bytes = treesnap::readFile(serverDir + "/" + id + ".pck");
        save("fuzz_apply", named.first + ".pck", bytes);
        save("fuzz_bundle", named.first + ".pck", bytes);
    }
    // Read only after the loop, when every bundle has been made.
    save("fuzz_updatelist", "updates.xml", treesnap::readFile(serverDir + "/updates.xml"));
    // Rebuilds each id from i + 1 with the same padding as the first loop. That gives a
    // name-to-bytes map that stays correct only while both loops number the specs the same way.
    QMap<QString, QByteArray> made;
    for (int i = 0; i < specs.size(); ++i)
        made.insert(specs.at(i).first, treesnap::readFile(serverDir + QStringLiteral("/7.1-%1.pck").arg(i + 1, 3, 10, QLatin1Char('0'))));
    // Each of these sequences is saved once in local mode and once in server mode.
    for (bool serverMode : {false, true}) {
        const QString mode = serverMode ? "server" : "local";
        save("fuzz_apply", "seq-" + mode + "-abc.bin",
             sequence(serverMode, {made["plainA"], made["plainB"], made["plainC"]}));
        save("fuzz_apply", "seq-" + mode + "-full.bin",
             sequence(serverMode, {made["full"], made["links"], made["typechange"]}));
    }
    for (bool serverMode : {false, true})
        save("fuzz_apply", QStringLiteral("seq-%1-large.bin").arg(serverMode ? "server" : "local"),
             sequence(serverMode, {made["large"], made["larger"], made["shut"]}));
    // Local mode only: the shut bundle sits between two plain bundles.
    save("fuzz_apply", "seq-local-shut.bin", sequence(false, {made["plainA"], made["shut"], made["plainC"]}));
    // Restore bundles as an earlier version wrote them, over folders whose sets spread.
    save("fuzz_apply", "seq-local-abc-earlier-format.bin",
         sequence(false, {made["plainA"], made["plainB"], made["plainC"]}, earlierRestoreFormat));
    // Each rollback meets a damaged restore bundle first.
    for (bool serverMode : {false, true})
        save("fuzz_apply", QStringLiteral("seq-%1-full-damaged-first.bin").arg(serverMode ? "server" : "local"),
             sequence(serverMode, {made["full"], made["links"], made["typechange"]}, damagedRestoreFirst));
    for (bool serverMode : {false, true})
        save("fuzz_apply", QStringLiteral("seq-%1-listless.bin").arg(serverMode ? "server" : "local"),
             sequence(serverMode, {made["listless"], made["byname"], made["plainB"]}));
    // A folder's entry over the one it cannot list, rolled back by a reader of the earlier
    // format, which would spread it over what lies below.
    save("fuzz_apply", "seq-local-listless-earlier-format.bin",
         sequence(false, {made["listless"], made["byname"], made["plainB"]}, earlierRestoreFormat));
    // Plain bundles after one whose names go through links: they are foreseen again.
    save("fuzz_apply", "seq-local-unforeseen-first.bin",
         sequence(false, {made["full"], made["plainA"], made["plainB"]}));
    // The sibling bundle's name leaves the installation, and it sits between plainA and plainB so
    // that the sequence goes on after it.
    save("fuzz_apply", "seq-local-refused.bin", sequence(false, {made["plainA"], made["sibling"], made["plainB"]}));

    // Restore bundles and the restore list, from applying the first update.
    const QString root = work + "/site";
    // Lays out the installation whose paths the bundle names refer to.
    if (!velxfuzz::buildInstallation(root))
        fail("cannot lay out the installation");
    const QString inst = root + "/velx-7.1/";
    // A separate CUpdateData collects the restores. With listFileName and bundleExt set, the
    // restore of 7.1-001 is read back as restore/restores.xml and restore/7.1-001.rst.
    CUpdateData restores;
    restores.listFileName = "restores.xml";
    restores.bundleExt = ".rst";
    // Applies only 7.1-001, the "full" spec, into inst and writes its restore data into inst +
    // "restore".
    check(server.applyUpdate("7.1-001", QString(), serverDir, inst, &restores, inst + "restore",
                             false, false),
          "applying the first bundle");
    const QByteArray rst = treesnap::readFile(inst + "restore/7.1-001.rst");
    save("fuzz_bundle", "full.rst", rst);
    save("fuzz_apply", "full.rst", rst);
    save("fuzz_updatelist", "restores.xml", treesnap::readFile(inst + "restore/restores.xml"));

    // A list with every member set.
    CUpdateData list;
    // Sets every member to a value other than its default. The description holds a non-ASCII
    // letter and XML-special characters and the message has two lines, so the seed records how the
    // writer escapes them.
    auto* item = new CUpdateItem;
    item->id = "7.2-010";
    item->onhold = true;
    item->blocking = true;
    item->date = "01.02.27";
    item->description = "Caf\u00e9 & <tags> \"quoted\"";
    item->message = "line one\nline two";
    // Checksums are 32 characters long, upper case here and lower case for rchecksum.
    item->checksum = QString(32, QLatin1Char('A'));
    item->size = 123;
    item->fullsize = 456;
    item->rchecksum = QString(32, QLatin1Char('b'));
    item->rsize = 78;
    item->rfullsize = 90;
    list.items << item;
    check(list.writeUpdates(work + "/full.xml"), "writing the full list");
    save("fuzz_updatelist", "full.xml", treesnap::readFile(work + "/full.xml"));

    // Lists in which one update alone names no restore bundle, each for another reason
    // (or none does), with updates that block or are on hold.
    for (int variant = 0; variant < 4; ++variant) {
        CUpdateData bounds;
        for (int i = 0; i < 5; ++i) {
            auto* entry = new CUpdateItem;
            // With five entries the ids run from 7.1-001 to 7.1-005; the fixed "00" prefix only
            // holds up to nine entries.
            entry->id = QStringLiteral("7.1-00%1").arg(i + 1);
            entry->date = "02.02.27";
            entry->description = "bounds";
            entry->size = 10;
            entry->fullsize = 20;
            const bool odd = i == 2;
            entry->rchecksum = odd && variant == 1 ? QString() : QString(32, QLatin1Char('C'));
            entry->rsize = odd && variant == 2 ? 0 : 78;
            entry->rfullsize = odd && variant == 3 ? 0 : 90;
            entry->blocking = i == 1 || i == 3;
            entry->onhold = i == 2;
            bounds.items << entry;
        }
        const QString name = QStringLiteral("bounds%1.xml").arg(variant);
        check(bounds.writeUpdates(work + "/" + name), "writing a bounds list");
        save("fuzz_updatelist", name, treesnap::readFile(work + "/" + name));
    }
}

// Writes two description files: one from the "full" spec with every list set, and one with every
// argument empty.
void makeDescriptions()
{
    CUpdateData data;
    const Spec s = bundleSpecs().first().second;
    QStringList copySources, replaceSources;
    // Copy sources are cut down to bare file names (src("tree") becomes "tree"), while replace
    // sources get an absolute "/abs/" prefix, so both forms appear. "$VELX_SRC" is passed as
    // literal text.
    for (QString const& source : s.copySources)
        copySources << QFileInfo(source).fileName();
    for (QString const& source : s.replaceSources)
        replaceSources << "/abs/" + QFileInfo(source).fileName();
    const QString full = data.makeUpdateDescription(
        "7.1-001", "no", "Yes", "An update\nover two lines", "$VELX_SRC", s.copyTargets,
        copySources, s.replaceTargets, replaceSources, s.linkNames, s.linkTargets, s.removeList,
        s.backupList, s.permissionList, s.commands, "A notice");
    // toLatin1 is enough because every text given here is ASCII.
    save("fuzz_description", "full.dsc", full.toLatin1());
    const QString bare = data.makeUpdateDescription("7.1-002", QString(), QString(), QString(),
                                                    QString(), {}, {}, {}, {}, {}, {}, {}, {},
                                                    {}, {}, QString());
    save("fuzz_description", "bare.dsc", bare.toLatin1());
}

QByteArray taskSeed(bool expert, QDomDocument const& doc)
{
    // Task seed layout: one leading byte (1 for expert, 0 otherwise) followed by the document
    // serialised with an indent of 1.
    return QByteArray(1, expert ? '\1' : '\0') + doc.toByteArray(1);
}

void makeTasks()
{
    QDomDocument doc;
    // If the demo file is missing or does not parse, these two seeds are skipped, and the other
    // task seeds are still written.
    const QByteArray demoBytes = treesnap::readFile(g_sourceDir + "/demo/server/sm_task.xml");
    if (!demoBytes.isEmpty() && qtx::parseUntrustedXml(doc, demoBytes)) {
        save("fuzz_task", "demo-expert.xml", taskSeed(true, doc));
        save("fuzz_task", "demo.xml", taskSeed(false, doc));
    }

    QDomDocument task;
    // Builds a task by hand with conditions in ifset and skip that have odd spacing and negation,
    // brace markup in text, and integer, boolean and numeric-string values.
    QDomElement root = qtx::addXMLElement(task, "setup_task");
    QDomElement title = qtx::addXMLElement(task, root, "page");
    title.setAttribute("template", "title");
    title.setAttribute("ifset", "?expert|addition:lin64");
    qtx::addXMLString(task, title, "lhs", "{h1}VELX{/h1}{p}{i}7.1{/i}{/p}");
    qtx::addXMLInteger(task, title, "next", 1);
    qtx::addXMLBoolean(task, title, "expired", false);
    qtx::addXMLString(task, title, "ratio", "0.75");
    QDomElement dirs = qtx::addXMLElement(task, root, "page");
    dirs.setAttribute("template", "directories");
    dirs.setAttribute("skip", "? !addition : expert ");
    // Three directory elements: one with a home-relative default, one with a tilde inside the
    // path, and one with no default element. Each also gets an "other" child.
    for (QString const& def : {QStringLiteral("~/soft"), QStringLiteral("/opt/x~y"), QString()}) {
        QDomElement dir = qtx::addXMLElement(task, dirs, "directory");
        dir.setAttribute("name", "d");
        qtx::addXMLString(task, dir, "text", "Install to");
        if (!def.isEmpty())
            qtx::addXMLString(task, dir, "default", def);
        qtx::addXMLString(task, dir, "other", "dropped");
    }
    // An element with another name, plus a page that has nothing but an ifset, so the spellings
    // "yes" and "Yes" both appear.
    QDomElement legacy = qtx::addXMLElement(task, root, "legacy");
    legacy.setAttribute("ifset", "yes");
    QDomElement gone = qtx::addXMLElement(task, root, "page");
    gone.setAttribute("ifset", "Yes");
    QDomElement comp = qtx::addXMLElement(task, root, "components");
    comp.setAttribute("template", "composition");
    QDomElement item = qtx::addXMLElement(task, comp, "item");
    qtx::addXMLString(task, item, "subdir", "lib/py2.7");
    qtx::addXMLString(task, item, "verify", "bin");
    qtx::addXMLString(task, item, "erase", ".*\\.pyc");
    // The installation pages with a listing that offers their packages.
    auto row = [](QString const& ref, QString const& attrs, QString const& inner) {
        // The multi-argument arg() fills %1 with attrs inside the tag, every %2 with ref, and %3
        // with inner. For example, row("a", ...) gives a-name, lib/a and pkg-a, followed by its
        // erase element.
        return QStringLiteral("<item %1><name>%2-name</name><ref>%2</ref><desc>About {b}%2{/b}</desc>"
                              "<size>3</size><subdir>lib/%2</subdir><name_pattern>pkg-%2</name_pattern>%3</item>")
            .arg(attrs, ref, inner);
    };
    // Written as raw text rather than through QDomDocument, so forms such as a default attribute
    // with text content appear exactly as written.
    const QString pages =
        QStringLiteral("<setup_task><page template=\"os\"><title>System</title>"
                       "<os>Debian 12 x86_64</os><os>Ubuntu * *</os><os>Other</os></page>"
                       "<page template=\"directories\"><title>Where</title><next>1</next>"
                       "<directory name=\"destination\"><text>Install {b}into{/b}</text><default>~/soft</default></directory>"
                       "<directory name=\"tmp\"><text>Temporary</text></directory>"
                       "<directory name=\"other\" default=\"/opt/x~y\">Other</directory></page>"
                       "<page template=\"composition\"><title>Pick</title><next>1</next><back>1</back>")
        + row("core", "select=\"must\"", QString()) + row("a", "select=\"yes\"", "<erase>a-.*</erase>")
        + row("b", QString(), "<check_dependency>a</check_dependency>") + row("c", "fixed=\"yes\"", QString())
        + row("d", "ifset=\"?expert\"", "<check_component>b</check_component>")
        + QStringLiteral("</page><page template=\"install\"><title>Install</title><message>Done</message>"
                         "<back>1</back><cancel>1</cancel></page></setup_task>");
    // Text added after the XML. Each line has a 32-character field, the size 1000, and
    // pkg-<ref>.tgz, which matches the name_pattern of each row.
    QByteArray listing = "\n#listing\ntotal 12\n";
    for (QString const& p : {"core", "a", "b", "c", "d"})
        listing += "0123456789abcdef0123456789abcdef 1000 pkg-" + p.toLatin1() + ".tgz\n";
    // Adds the leading expert byte by hand, as taskSeed does, because pages is raw text.
    save("fuzz_task", "pages.xml", QByteArray(1, '\0') + pages.toUtf8() + listing);
    save("fuzz_task", "pages-expert.xml", QByteArray(1, '\1') + pages.toUtf8() + listing);
    // A small document with a prolog, where a declaration would go.
    save("fuzz_task", "prolog.xml",
         QByteArray("\0<?xml version=\"1.0\"?>\n<!-- task -->\n<setup_task><page/></setup_task>\n", 70));
    // Elements nested exactly as deep as a document may go, and one level deeper.
    for (int levels : {256, 257}) {
        // setup_task plus levels - 1 p elements gives a nesting depth of exactly levels: 256 ends
        // at the limit the comment describes and 257 goes one deeper.
        QByteArray deep(1, '\0');
        deep += "<setup_task>";
        for (int i = 1; i < levels; ++i)
            deep += "<p>";
        for (int i = 1; i < levels; ++i)
            deep += "</p>";
        save("fuzz_task", QStringLiteral("deep%1.xml").arg(levels), deep + "</setup_task>");
    }
    // The hand-built task is saved with both values of the expert byte.
    save("fuzz_task", "built-expert.xml", taskSeed(true, task));
    save("fuzz_task", "built.xml", taskSeed(false, task));
}

// Start-up file cases of the tests: flag byte (bit 0 csh, bit 1 older ".back", bits
// 2-4 mode index, bit 5 foreign group, bit 6 link), folder length, folder, contents.
void makeShellRcSeeds()
{
    struct Case {
        char const* name;
        int flags;
        QByteArray folder;
        QByteArray contents;
    };
    const QByteArray sh = ". '/opt/suite/velx-7.1/bin/velx.setup-sh'\n";
    const QByteArray csh = "source '/opt/suite/velx-7.1/bin/velx.setup-csh'\n";
    const QByteArray other = ". /home/u/velx-7.0/bin/velx.setup-sh\n";
    // Drops the last byte, which is assumed to be '\n', and appends "\r\n".
    auto const crlf = [](QByteArray const& line) { return line.chopped(1) + "\r\n"; };
    const int cshFile = 1, older = 2, foreign = 32, linked = 64;
    // The mode index sits in bits 2 to 4, so readOnly = 2 << 2 = 8 is index 2, groupOnly = 12 is
    // index 3, and unreadable = 20 is index 5.
    const int readOnly = 2 << 2, groupOnly = 3 << 2, unreadable = 5 << 2;
    // Most cases leave the folder empty. "quoted-folder" and "folder-line-end" put a quote and a
    // line end into the folder itself.
    const QList<Case> cases{
        {"empty", 0, "", ""},
        {"no-line-end", 0, "", "alias ll='ls -l'"},
        {"present", 0, "", "a=1\n" + sh + "b=2\n"},
        {"present-older-back", older, "", sh},
        {"other-release", older, "", "x=1\n" + other},
        {"colon-form", 0, "", "  :. '/srv/velx-6.5.2/bin/velx.setup-sh' arg\n"},
        {"second-copy", 0, "", sh + sh},
        {"commented", 0, "", "#" + other},
        {"equal-without-line-end", 0, "", sh.chopped(1)},
        {"blank-in-path", 0, "", ". /my dir/velx-7.0/bin/velx.setup-sh\n"},
        {"short-release", 0, "", ". /a/velx-7/bin/velx.setup-sh\n"},
        {"cr-and-nul", 0, "", QByteArray("a=1\r\nb\0c\n", 9)},
        {"csh", cshFile, "", "source /x/velx-7.0.1/bin/velx.setup-csh\n"},
        {"crlf-present", 0, "", "a=1\r\n" + crlf(sh) + "b=2\r\n"},
        {"crlf-copies", 0, "", crlf(sh) + crlf(sh) + sh},
        {"crlf-other", 0, "", "x=1\r\n" + crlf(other) + "\r\n"},
        {"crlf-csh", cshFile, "", crlf(csh)},
        {"bare-cr", 0, "", sh.chopped(1) + "\r"},
        {"read-only", readOnly, "", other},
        {"unreadable", unreadable, "", other},
        {"link", linked | older, "", other + sh},
        {"foreign", foreign | older, "", "alias ll='ls -l'\n. /old/velx-7.0/bin/velx.setup-sh\n"},
        {"foreign-csh", foreign | cshFile, "", "source /old/velx-7.0/bin/velx.setup-csh\n"},
        {"foreign-group-only", foreign | groupOnly, "", other},
        {"foreign-read-only", foreign | readOnly, "", crlf(sh)},
        {"quoted-folder", 0, "/tmp/it's/velx-7.1", ". '/tmp/it'\\''s/velx-7.1/bin/velx.setup-sh'\n"},
        {"folder-line-end", 0, "/tmp/a\nb/velx-7.1", other},
    };
    // Writes each case as a flag byte, a folder-length byte, the folder, and the contents, which
    // fill the rest of the file without a length.
    for (Case const& c : cases) {
        QByteArray bytes;
        bytes += char(c.flags);
        // One byte holds the length, so a folder must stay under 256 bytes; "/tmp/it's/velx-7.1"
        // takes 18.
        bytes += char(c.folder.size());
        bytes += c.folder + c.contents;
        save("fuzz_shellrc", QString::fromLatin1(c.name), bytes);
    }
}

// The parameters file target: the awkward values of the installation page's tests.
void makeParams()
{
    using velxfuzz::ParamsComponent;
    using velxfuzz::ParamsIcon;
    using velxfuzz::ParamsInput;
    // Each row gives one awkward value for the destination, the component name, the first chunk
    // and the subdir.
    struct Row {
        char const* name;
        QString dest, comp, chunk, subdir;
    };
    QList<Row> const rows{
        {"quote", "it's", "Bob's", "a'b.tgz", "sub"},
        {"blanks", "a  b", " two  blanks ", "c d.tgz", "sub"},
        {"command", "$(touch pwned)", "`touch pwned`", "$(id).tgz", "sub"},
        {"separators", "x~y^z", "a~b^c", "f.tgz", "sub"},
        {"line-end", "plain", "evil\nrm -rf /", "f.tgz", "sub"},
        {"carriage-return", "plain", "name\r", "f.tgz", "sub"},
        {"nul", "plain", "n", QString("f") + QChar(0) + "x", "sub"},
        {"absolute-subdir", "plain", "n", "f.tgz", "/opt/x/"},
        {"dotdot-subdir", "plain", "n", "f.tgz", "a/../b/"},
        {"plain-signs", "a_b.c:d+e,f@g%h-i", "n", "f.tgz", "sub"},
        {"backslash", "a\\b", "back\\slash", "\\x.tgz", "s\\d"},
        {"non-ascii", QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("\xc3\xbc" "ber"),
         QString::fromUtf8("\xe2\x82\xac.tgz"), "sub"},
        {"glob-and-tilde", "~x", "*", "a*b", "~/x"},
    };
    // The counter steps the three flags through bit patterns. Row 0 has none, row 1 expert, row 2
    // verbose, row 3 both, and row 4 elevated; from row 8 the pattern repeats because 8 & 7 == 0.
    int flags = 0;
    for (Row const& row : rows) {
        ParamsInput in;
        in.expert = flags & 1;
        in.verbose = flags & 2;
        in.elevated = flags & 4;
        ++flags;
        in.destName = row.dest;
        // One removal path contains a quote, and the other is built from the row's destination.
        in.dirDel << "/d/old'one" << row.dest + "/velx-6.0";
        // The core component puts the row's chunk first and core.tgz second. It has two icons, one
        // of which has an empty file name.
        ParamsComponent core{row.comp, "ref", row.subdir, {row.chunk, "core.tgz"}, {}};
        core.icons << ParamsIcon{"VELX", "velx.png", "Start " + row.comp}
                   << ParamsIcon{"Help", "", "Read me"};
        // A second component, with an empty subdir and a single chunk.
        in.components << core << ParamsComponent{"Docs", "docs", "", {"docs.tgz"}, {}};
        save("fuzz_params", QString(row.name), velxfuzz::encodeParams(in));
    }
    ParamsInput existing;
    // Only core and destName are set.
    existing.core = "/opt/velx-7.1";
    existing.destName = "opt";
    save("fuzz_params", "existing", velxfuzz::encodeParams(existing));
    // A default ParamsInput, with every member left at its initial value.
    save("fuzz_params", "nothing", velxfuzz::encodeParams(ParamsInput()));
}

} // namespace

// Makes all seed sets in a scratch directory. It returns 2 on wrong usage, 1 through fail, and 0
// when every seed has been written.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds <output dir> <source dir>\n");
        return 2;
    }
    // Called before any Qt object is created, since the engine's objects are used later.
    velxfuzz::startApplication(&argc, &argv);
    // QTemporaryDir removes the scratch tree when main returns normally. std::exit in fail does
    // not run the destructors of locals, so that cleanup does not happen after a failure.
    QTemporaryDir work;
    if (!work.isValid())
        fail("no scratch directory");
    g_out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    g_src = work.path() + "/src";
    g_sourceDir = QString::fromLocal8Bit(argv[2]);
    // Empties the output tree first so that every target holds only this run's seeds. The first
    // argument must therefore name a folder that can be erased.
    QDir(g_out).removeRecursively();
    // sources() must come first, because makeBundles copies the files it writes; the later writers
    // do not depend on each other.
    sources();
    makeBundles(work.path());
    makeDescriptions();
    makeTasks();
    makeShellRcSeeds();
    makeParams();
    return 0;
}
