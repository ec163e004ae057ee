// Reads the input as an update list (Latin-1, as list files are read). A list that
// is accepted must be written so that it reads back the same: the text written for
// it reads without error into a list that writes the same text again, and so does the
// list file written and read through the file functions. The questions the update
// list page asks of a list (newest identifier, restore mode, the cut at the first
// blocking update) are answered again here from the items alone and must agree, and
// removing an update takes away its record and its bundle file and nothing else.

#include "fuzz_common.h"

#include "update/update_data.h"
#include "update/update_item.h"

#include <QStringList>

namespace {

QString g_dir;

QStringList idsOf(CUpdateData const& list)
{
    QStringList ids;
    for (CUpdateItem const* item : list.items)
        ids << item->id;
    return ids;
}

bool namesNoRestore(CUpdateItem const& item)
{
    return item.rchecksum.isEmpty() || item.rsize <= 0 || item.rfullsize <= 0;
}

// Identifiers the cut keeps: up to the first update on hold (unless expert), and no
// further than the first blocking update newer than the installed one.
QStringList expectedCut(CUpdateData const& list, QString const& installed, bool expert)
{
    QStringList kept;
    for (CUpdateItem const* item : list.items) {
        if (item->onhold && !expert)
            break;
        kept << item->id;
        if (item->blocking && (installed.isEmpty() || item->id > installed))
            break;
    }
    return kept;
}

void checkQuestions(CUpdateData const& list)
{
    const QStringList ids = idsOf(list);
    if (list.getHighestID() != (ids.isEmpty() ? QString() : ids.last()))
        velxfuzz::fault(QStringLiteral("getHighestID gives \"") + list.getHighestID()
                        + QStringLiteral("\" for ") + ids.join(QLatin1Char(' ')));
    bool noRestore = false;
    for (CUpdateItem const* item : list.items)
        noRestore = noRestore || namesNoRestore(*item);
    if (list.haveNoR() != noRestore)
        velxfuzz::fault(QStringLiteral("haveNoR is wrong for ") + ids.join(QLatin1Char(' ')));
    if (!list.get_suggested_update_id().isEmpty())
        velxfuzz::fault(QStringLiteral("a list just read suggests an identifier"));
}

// The installed identifiers tried: none, every one of the list, and one beside each.
void checkCuts(CUpdateData& list)
{
    QStringList installed{QString()};
    for (QString const& id : idsOf(list))
        installed << id << id + QLatin1Char('0');
    for (bool expert : {false, true}) {
        for (QString const& last : qAsConst(installed)) {
            CUpdateData cut;
            cut.Copy(&list);
            cut.leaveToBlocking(last, expert);
            const QStringList want = expectedCut(list, last, expert);
            if (idsOf(cut) != want)
                velxfuzz::fault(QStringLiteral("leaveToBlocking(\"") + last + QStringLiteral("\", ")
                                + (expert ? QStringLiteral("expert") : QStringLiteral("plain"))
                                + QStringLiteral(") keeps ") + idsOf(cut).join(QLatin1Char(' '))
                                + QStringLiteral(", not ") + want.join(QLatin1Char(' ')));
        }
    }
}

QByteArray fileBytes(QString const& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void checkFile(CUpdateData& list, quint8 pick)
{
    QDir(g_dir).removeRecursively();
    QDir().mkpath(g_dir);
    const QString path = g_dir + QStringLiteral("/updates.xml");
    const QString written = list.getXML();
    QString error = list.writeUpdates(path);
    if (!error.isEmpty())
        velxfuzz::fault(QStringLiteral("writeUpdates: ") + error);
    if (fileBytes(path) != written.toLatin1())
        velxfuzz::fault(QStringLiteral("the list file is not the list text in Latin-1"));
    CUpdateData read;
    error = read.readUpdates(path, false);
    if (!error.isEmpty() || read.getXML() != written)
        velxfuzz::fault(QStringLiteral("the list file reads back as \"") + error
                        + QStringLiteral("\":\n") + read.getXML() + QStringLiteral("\nnot\n")
                        + written);

    // Every identifier of an accepted list is a file name in the list's directory.
    const QStringList ids = idsOf(read);
    const bool absent = pick % (ids.size() + 1) == ids.size();
    const QString id = absent ? QStringLiteral("7.9-absent") : ids.at(pick % (ids.size() + 1));
    QStringList made;  // a name too long for the file system has no file
    for (QString const& each : ids)
        if (velxfuzz::writeBytes(g_dir + QLatin1Char('/') + each + read.bundleExt,
                                 reinterpret_cast<uint8_t const*>("b"), 1))
            made << each;
    QStringList left = ids;
    left.removeOne(id);
    error = read.removeUpdate(id, g_dir, false);
    if (!error.isEmpty())
        velxfuzz::fault(QStringLiteral("removeUpdate: ") + error);
    if (idsOf(read) != left || read.get_suggested_update_id() != (absent ? QString() : id))
        velxfuzz::fault(QStringLiteral("removeUpdate(\"") + id + QStringLiteral("\") leaves ")
                        + idsOf(read).join(QLatin1Char(' ')) + QStringLiteral(" suggesting \"")
                        + read.get_suggested_update_id() + QLatin1Char('"'));
    if (!absent && !left.contains(id) && QFile::exists(g_dir + QLatin1Char('/') + id + read.bundleExt))
        velxfuzz::fault(QStringLiteral("removeUpdate left the bundle of ") + id);
    for (QString const& each : qAsConst(left))
        if (each != id && made.contains(each) && !QFile::exists(g_dir + QLatin1Char('/') + each + read.bundleExt))
            velxfuzz::fault(QStringLiteral("removeUpdate(\"") + id
                            + QStringLiteral("\") took the bundle of ") + each);
    CUpdateData again;
    error = again.readUpdates(path, false);
    if (!error.isEmpty() || again.getXML() != read.getXML())
        velxfuzz::fault(QStringLiteral("after removeUpdate the list file reads as \"") + error
                        + QStringLiteral("\":\n") + again.getXML());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    velxfuzz::startApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Switched to nobody only now: the inputs have been read, with root's rights.
    if (g_dir.isEmpty()) {
        velxfuzz::dropRoot();
        g_dir = velxfuzz::scratchDir() + QStringLiteral("/list");
    }
    CUpdateData list;
    const QString text = QString::fromLatin1(reinterpret_cast<char const*>(data), int(size));
    if (!list.getUpdates(text).isEmpty())
        return 0;
    checkQuestions(list);

    const QString written = list.getXML();
    CUpdateData again;
    const QString error = again.getUpdates(written);
    if (!error.isEmpty())
        velxfuzz::fault(QStringLiteral("an accepted list, written, reads as \"") + error
                        + QStringLiteral("\":\n") + written);
    if (again.n_updates() != list.n_updates() || again.getXML() != written)
        velxfuzz::fault(QStringLiteral("an accepted list does not read back the same:\n") + written
                        + QStringLiteral("\nreads back as\n") + again.getXML());
    checkCuts(list);
    checkFile(list, size > 0 ? data[size - 1] : 0);
    return 0;
}
