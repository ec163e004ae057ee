/*
 * Each public operation reads the update list of the given directory with readUpdates first and
 * returns an error text, or an empty string on success, stopping at the first failure.
 * makeUpdateBundle checks a description file's fields and then hands them to the overload that
 * builds the bundle. release and removeLastUpdate change the hold state of the list or drop its
 * last entry. outputSummary writes the released updates, last entry first, to a summary file
 * through a CSafeFile. Inspect prints a bundle header to standard output.
 */
#include "update/update_data.h"
#include "update/update_text.h"

#include "toolkit/qtx_xmlutils.h"
#include "update/update_bundlereader.h"
#include "update/update_description.h"
#include "update/update_safefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>

#include <cstdio>

// The maintainer's operations on an update directory: making a bundle from a
// description file, releasing updates on hold, removing the newest update,
// the summary file and the header print-out.

namespace {

using updatetext::printLatin1;
using updatetext::withSlash;

// Table mark-up becomes plain rows: cells end in a blank, rows in a line break.
QString flattenDescription(QString text)
{
    // Only these exact attribute spellings are removed; a td tag with any other attribute stays in
    // the text as written. Worked through the steps below, "{tr}{td}A{/td}{td}B{/td}{/tr}" becomes
    // "{tr}A B {/tr}" and then "A B {br}".
    static const char* const removed[] = {"{table}", "{/table}", "{td}", "{td align=\"right\"}",
                                          "{td align=\"left\"}", "{td align=\"center\"}"};
    for (const char* tag : removed)
        text.remove(QLatin1String(tag), Qt::CaseInsensitive);
    text.replace(QLatin1String("{/td}"), QLatin1String(" "), Qt::CaseInsensitive);
    text.remove(QLatin1String("{tr}"), Qt::CaseInsensitive);
    text.replace(QLatin1String("{/tr}"), QLatin1String("{br}"), Qt::CaseInsensitive);
    return text;
}

} // namespace

QString CUpdateData::makeUpdateBundle(QString const& dir, QString const& descFile, bool force,
                                      bool console)
{
    // The list path is made absolute against the working directory, so any error built from it
    // names the same file wherever the run was started.
    const QString listPath = QFileInfo(withSlash(dir) + listFileName).absoluteFilePath();
    QString error = readUpdates(listPath, force);
    if (!error.isEmpty())
        return error;
    // Progress lines are printed only for a console run; an empty list after reading is reported
    // as a new list.
    if (console) {
        if (items.isEmpty())
            printLatin1(QStringLiteral(" --- xml updates file initialised\n"));
        else
            printLatin1(QStringLiteral(" --- xml updates file read, total %1 updates\n")
                            .arg(items.size()));
    }

    // readDescFile fills all of these through references; they are only checked here and then
    // passed on unchanged.
    QStringList copyTargets, copySources, replaceTargets, replaceSources, removeList,
        backupList, permissionList, linkNames, linkTargets, commands;
    QString id, date, sourceBase, description, message;
    bool onhold = false;
    bool blocking = false;
    error = readDescFile(descFile, copyTargets, copySources, replaceTargets, replaceSources,
                         removeList, backupList, permissionList, linkNames, linkTargets,
                         commands, id, date, sourceBase, description, message, onhold,
                         blocking);
    if (!error.isEmpty())
        return error;
    // The required fields are checked in this order and the first missing one is reported. Only
    // copy and remove count as actions, so a description with nothing but replacements or links is
    // refused.
    if (id.isEmpty())
        return QStringLiteral("No update id specified");
    if (date.isEmpty())
        return QStringLiteral("No update date specified");
    if (description.isEmpty())
        return QStringLiteral("No update description given");
    if (copyTargets.isEmpty() && removeList.isEmpty())
        return QStringLiteral("No update actions (copy/remove) specified");
    if (console)
        printLatin1(QStringLiteral(" --- description file read and understood\n"));

    return makeUpdateBundle(dir, id, onhold, blocking, date, description, copyTargets,
                            copySources, replaceTargets, replaceSources, removeList,
                            backupList, permissionList, linkNames, linkTargets, commands,
                            message, force, console);
}

QString CUpdateData::release(QString const& dir, bool console)
{
    const QString listPath = withSlash(dir) + listFileName;
    const QString error = readUpdates(listPath, false);
    if (!error.isEmpty())
        return error;
    // Every held item is released, with one message each, and the list is written back even when
    // no item was on hold.
    for (CUpdateItem* item : qAsConst(items)) {
        if (!item->onhold)
            continue;
        item->onhold = false;
        printMessage(QStringLiteral(" ... update ") + item->id + QStringLiteral(" released"),
                     console);
    }
    return writeUpdates(listPath);
}

QString CUpdateData::removeLastUpdate(QString const& dir, bool force, bool console)
{
    const QString error = readUpdates(withSlash(dir) + QStringLiteral("updates.xml"), false);
    // An empty list is not an error: suggestedId is cleared and an empty string is returned, so
    // nothing is removed.
    if (!error.isEmpty() || items.isEmpty()) {
        suggestedId.clear();
        return error;
    }
    CUpdateItem* last = items.last();
    // Without force, only a last entry still on hold may be removed; a released one returns
    // "update released" as the error text instead.
    if (force || last->onhold) {
        const QString id = last->id;
        return removeUpdate(id, dir, console);
    }
    return QStringLiteral("update released");
}

QString CUpdateData::outputSummary(QString const& dir, QString const& summaryFile)
{
    const QString error = readUpdates(withSlash(dir) + QStringLiteral("updates.xml"), false);
    if (!error.isEmpty())
        return error;

    QDomDocument doc;
    QDomElement root = qtx::addXMLElement(doc, QStringLiteral("summary"));
    qtx::addXMLString(doc, root, QStringLiteral("version"), version);
    bool first = true;
    // The walk runs from the end of the list back to its start and skips held items. lastdate
    // therefore comes from the first released item met, and the summary has no lastdate element
    // when no item is released.
    for (int i = items.size() - 1; i >= 0; --i) {
        CUpdateItem const* item = items.at(i);
        if (item->onhold)
            continue;
        if (first)
            qtx::addXMLString(doc, root, QStringLiteral("lastdate"), item->date);
        first = false;
        QDomElement update = qtx::addXMLElement(doc, root, QStringLiteral("update"));
        qtx::addXMLString(doc, update, QStringLiteral("id"), item->id);
        qtx::addXMLString(doc, update, QStringLiteral("date"), item->date);
        qtx::addXMLString(doc, update, QStringLiteral("description"),
                          flattenDescription(item->description));
        qtx::addXMLInteger(doc, update, QStringLiteral("fullsize"), item->fullsize);
    }

    // The summary goes to a temporary file that commit renames over summaryFile, so a failed write
    // leaves the old summary in place; open and write failures share one message prefix.
    CSafeFile file(summaryFile);
    const QString failed = QStringLiteral("Cannot open file ") + summaryFile
                           + QStringLiteral(" for writing: ");
    if (!file.open(0666))
        return failed + file.reason();
    const QByteArray bytes = asciiOnly(doc.toString(1), updatetext::CharRefs::PerCodePoint).toLatin1();
    if (!file.write(bytes) || !file.commit())
        return failed + file.reason();
    return QString();
}

void CUpdateData::Inspect(QString const& bundleFile)
{
    // The bundle is named by the user, so a symbolic link to a plain file is followed here.
    CBundleReader reader(bundleFile, CRecordFile::LinksFollowed);
    CBundleReader::Header header;
    // A short or unreadable file leaves the unread fields at 0 and empty.
    if (reader.open())
        reader.readHeader(header);
    const QByteArray id = header.id.toLatin1();
    const QByteArray date = header.date.toLatin1();
    // The format is printed as an int, and the id and date as Latin-1 text.
    printf("\n Update Bundle Inspector\n ~~~~~~~~~~~~~~~~~~~~~~~\n\n Bundle format version:  %i\n"
           " Bundle ID:              '%s'\n Bundle Date:            '%s'\n",
           int(header.format), id.constData(), date.constData());
    fflush(stdout);
}
