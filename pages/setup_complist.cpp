/*
 * Splits the server file listing into entries, marking each as accepted or not by its file name,
 * then reads every non-prerelease item of the page into a component. Each of its packages collects
 * the accepted listing entries that the package's name pattern prefixes. Problems are gathered in
 * ReadNotes while reading and reported only once all items are read: first one warning for
 * rejected names, then one message per pattern that found nothing. A single ok flag is passed
 * through every XML read of every component, and its final value is what readComponents returns.
 * choosePackage later picks, for a component, the package whose refs are all selected and whose
 * system fits best.
 */
#include "pages/setup_complist.h"

#include "pages/setup_compdata.h"
#include "pages/setup_datachunk.h"
#include "pages/setup_icondata.h"
#include "pages/setup_package.h"
#include "shell/setup_functions.h"
#include "shell/setup_page.h"
#include "toolkit/qtx_xmlutils.h"

#include <QDomNodeList>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>

namespace {

// Matches come from any depth in document order, as elementsByTagName gives them, not only from
// direct children.
QList<QDomElement> descendants(QDomElement const& parent, QString const& tag)
{
    QList<QDomElement> result;
    QDomNodeList const nodes = parent.elementsByTagName(tag);
    for (int i = 0; i < nodes.size(); ++i)
        result.append(nodes.at(i).toElement());
    return result;
}

// The value of every descendant of that name: its first child's value, empty for an
// empty element.
QStringList listValues(QDomElement const& parent, QString const& tag, bool trim)
{
    QStringList result;
    for (QDomElement const& e : descendants(parent, tag)) {
        QString const value = e.firstChild().isNull() ? QString() : e.firstChild().nodeValue();
        // Only the erase values are read trimmed; the check_component, check_dependency and verify
        // lists keep their surrounding whitespace as written.
        result.append(trim ? value.trimmed() : value);
    }
    return result;
}

QString simplifiedText(QDomElement const& item, QString const& tag, QString const& def, bool& ok)
{
    // Every text field read this way is whitespace-simplified: runs of spaces and newlines
    // collapse to one space and the ends are trimmed, so multi-line XML text becomes one line.
    return qtx::readXMLString(item, tag, def, ok).simplified();
}

void report(CSetupPage* reporter, MSG_TYPE type, QString const& text, Qt::TextFormat format)
{
    // A null reporter silences every message. The title is "Error" whatever the message type.
    if (reporter)
        reporter->message(reporter->frame, type, QStringLiteral("Error"), text, QMessageBox::Ok,
                          QMessageBox::NoButton, format);
}

void readIcons(QDomElement const& item, CCompData* component, bool& ok)
{
    for (QDomElement const& e : descendants(item, QStringLiteral("icon"))) {
        auto* icon = new CIconData;
        icon->text = qtx::readXMLString(e, QString(), ok).simplified();
        icon->name = e.attribute(QStringLiteral("name"), QStringLiteral("Error Icon")).simplified();
        // readComponent sets component->ref before it calls this, so an icon without a ref
        // attribute takes the component's ref.
        icon->ref = e.hasAttribute(QStringLiteral("ref"))
                        ? e.attribute(QStringLiteral("ref")).simplified()
                        : component->ref;
        component->icons.append(icon);
    }
}

int selectState(QString const& value)
{
    // Any other value, including "Yes" or "MUST" in a different case, means not selected.
    if (value == QLatin1String("yes"))
        return SelectYes;
    if (value == QLatin1String("must"))
        return SelectMust;
    return SelectNo;
}

} // namespace

qint64 CCompList::readSize(QString const& field)
{
    // Only digits: a sign or letters make it no size at all.
    static QRegularExpression const digits(QStringLiteral("^[0-9]{1,18}$"));
    // The pattern caps the field at 18 digits, and 999999999999999999 is below 2^63, so the
    // conversion cannot overflow. "-5", "+5" and "12K" all read as 0.
    if (!digits.match(field).hasMatch())
        return 0;
    bool ok = false;
    qint64 const value = field.toLongLong(&ok, 10);
    return ok ? value : 0;
}

bool CCompList::parseLine(QString const& text, Line& line)
{
    // Skipping empty parts lets runs of spaces separate fields, so column alignment does not
    // matter; tabs are not separators.
    QStringList const fields = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // In a 9-field line the size is field 4 and the name is the last field. No sum is known, so
    // md5 is cleared.
    if (fields.size() == 9) {
        line.name = fields.at(8);
        line.size = readSize(fields.at(4));
        line.md5.clear();
        return true;
    }
    // A 3-field line is "<sum> 1234 pkg.tar": sum, size, name.
    if (fields.size() == 3) {
        line.name = fields.at(2);
        line.size = readSize(fields.at(1));
        line.md5 = fields.at(0);
        return true;
    }
    // Blank lines, a "total 12" header (2 fields) and a name containing a space (extra fields) all
    // give false, and parseListing drops them.
    return false;
}

bool CCompList::isPlainFileName(QString const& name)
{
    static QRegularExpression const plain(QStringLiteral("^[A-Za-z0-9._+-]+$"));
    // The pattern alone would admit "." and "..", which name the folder itself or its parent, so
    // they are excluded by hand. A slash, space or backslash never matches.
    return name != QLatin1String(".") && name != QLatin1String("..")
           && plain.match(name).hasMatch();
}

bool CCompList::isFullAddress(QString const& name)
{
    return name.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
           || name.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

bool CCompList::isAcceptedChunkName(QString const& name)
{
    if (isPlainFileName(name))
        return true;
    if (!isFullAddress(name))
        return false;
    int const slash = name.lastIndexOf(QLatin1Char('/'));
    // The host part alone ("https://host") has no file segment.
    return slash > name.indexOf(QLatin1String("://")) + 2 && isPlainFileName(name.mid(slash + 1));
}

QList<CCompList::ListingEntry> CCompList::parseListing(QString const& listing)
{
    QList<ListingEntry> result;
    // The split is on "\n" only, so a "\r" stays at the end of each name and makes it fail
    // isPlainFileName.
    for (QString const& text : listing.split(QLatin1Char('\n'))) {
        ListingEntry entry;
        if (!parseLine(text, entry.line))
            continue;
        // Rejected entries are still kept so that readPackage can record which of them a pattern
        // would have taken.
        entry.accepted = isAcceptedChunkName(entry.line.name);
        result.append(entry);
    }
    return result;
}

CPackage* CCompList::readPackage(QDomElement const& element, QList<ListingEntry> const& listing,
                                 ReadNotes& notes)
{
    QString const pattern = element.firstChild().isNull()
                                ? QString()
                                : element.firstChild().nodeValue().trimmed();
    // An empty or whitespace-only pattern gives no package at all, and nothing is reported for it.
    if (pattern.isEmpty())
        return nullptr;
    auto* package = new CPackage;
    package->pattern = pattern;
    package->refs = element.attribute(QStringLiteral("ref")).split(QLatin1Char(','),
                                                                   Qt::SkipEmptyParts);
    package->phony = element.attribute(QStringLiteral("phony"), QStringLiteral("no"))
                         .compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0;
    package->os = element.attribute(QStringLiteral("os"));
    for (int i = 0; i < listing.size(); ++i) {
        ListingEntry const& entry = listing.at(i);
        // A plain prefix test on the whole listed name: pattern "pkg-" takes both "pkg-1.tar" and
        // "pkg-2.tar", one entry can land in several packages, and a full address matches only a
        // pattern that starts with that same address.
        if (!entry.line.name.startsWith(pattern))
            continue;
        if (!entry.accepted) {
            // The notes hold a set, so an entry that several patterns would have taken is recorded
            // once.
            notes.skippedLines.insert(i);
            continue;
        }
        auto* chunk = new CDataChunk;
        chunk->name = entry.line.name;
        chunk->md5 = entry.line.md5;
        chunk->size = entry.line.size;
        package->total = addSizes(package->total, chunk->size);
        package->chunks.append(chunk);
    }
    // This covers a pattern that matched nothing, one whose only matches were rejected, and one
    // whose files were all listed with size 0. The package itself is still returned and kept.
    if (package->total < 1 && !package->phony)
        notes.missingPatterns.append(pattern);
    return package;
}

CCompData* CCompList::readComponent(QDomElement const& item, QList<ListingEntry> const& listing,
                                    bool& ok, ReadNotes& notes)
{
    // The component is always returned, whatever ok ends up as; the caller owns it.
    auto* component = new CCompData;
    QString const xmlError = QStringLiteral("XML Error");
    component->name = simplifiedText(item, QStringLiteral("name"), xmlError, ok);
    component->ref = simplifiedText(item, QStringLiteral("ref"), xmlError, ok);
    component->desc = qtx::getHTMLString(simplifiedText(item, QStringLiteral("desc"), xmlError, ok));
    // The XML gives the size in thousands, so 250 becomes 250000. The value is widened to qint64
    // before the multiplication.
    component->size = qint64(qtx::readXMLInteger(item, QStringLiteral("size"), 0, ok)) * 1000;
    // Unlike the other text fields, open_url falls back to an empty string instead of "XML Error".
    component->openUrl = simplifiedText(item, QStringLiteral("open_url"), QString(), ok);
    component->select = selectState(item.attribute(QStringLiteral("select"), QStringLiteral("no")));
    // Keeps the state as read, while select itself is a public field that others may change.
    component->initialSelect = component->select;
    component->fixed = item.attribute(QStringLiteral("fixed")) == QLatin1String("yes");
    // Through readComponents this is always false, because items with any prerelease value other
    // than "no" are skipped before they reach here.
    component->prerelease =
        item.attribute(QStringLiteral("prerelease"), QStringLiteral("no")) == QLatin1String("yes");
    component->erase = listValues(item, QStringLiteral("erase"), true);
    component->subdir = simplifiedText(item, QStringLiteral("subdir"), xmlError, ok);
    // "lib" becomes "lib/", so the folder can be prefixed straight onto a file name; an empty
    // subdir stays empty.
    if (!component->subdir.isEmpty() && !component->subdir.endsWith(QLatin1Char('/')))
        component->subdir += QLatin1Char('/');
    readIcons(item, component, ok);
    for (QDomElement const& e : descendants(item, QStringLiteral("name_pattern"))) {
        if (CPackage* package = readPackage(e, listing, notes))
            component->packages.append(package);
    }
    // The first package, in document order, is the default until choosePackage runs; it is null
    // when no pattern gave a package.
    component->chosen = component->packages.isEmpty() ? nullptr : component->packages.first();
    component->checkComponent = listValues(item, QStringLiteral("check_component"), false);
    component->checkDependency = listValues(item, QStringLiteral("check_dependency"), false);
    component->verify = listValues(item, QStringLiteral("verify"), false);
    return component;
}

QString CCompList::printableName(QString const& name)
{
    QString text;
    text.reserve(name.size());
    // Backslash is doubled so that the escapes stay unambiguous. A tab shows as "\t", 0x01 as
    // "\x01", 0x85 as "\x85", and a line feed, which has no short form, as "\x0a".
    for (QChar const c : name) {
        ushort const u = c.unicode();
        if (u == '\\')
            text += QStringLiteral("\\\\");
        else if (u == '\r')
            text += QStringLiteral("\\r");
        else if (u == '\t')
            text += QStringLiteral("\\t");
        else if (u < 0x20 || (u >= 0x7f && u < 0xa0))
            text += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            text += c;
    }
    return text;
}

// A listing with carriage returns at its line ends skips every line: one box says so,
// instead of one box per line before the page can be used.
void CCompList::reportSkipped(QList<ListingEntry> const& listing, QList<int> lines,
                              CSetupPage* reporter)
{
    // Without a reporter nothing is printed at all, not even to standard error.
    if (lines.isEmpty() || !reporter)
        return;
    // The indexes come from a QSet, whose order is undefined, so sorting is what puts them back in
    // listing order.
    std::sort(lines.begin(), lines.end());   // in listing order
    // The text is rich text (a line break before the names), so the names are escaped.
    QStringList shown;
    // With 8 skipped lines, the first 5 are named in the box, the other 3 go to standard error,
    // and the text ends with " and 3 more".
    for (int i = 0; i < lines.size(); ++i) {
        QString const name = printableName(listing.at(lines.at(i)).line.name);
        if (i < shownSkippedNames) {
            shown << QLatin1Char('"') + name.toHtmlEscaped() + QLatin1Char('"');
            continue;
        }
        QByteArray const text = QStringLiteral("Skipped line of the server listing "
                                               "(not a plain file name): \"%1\"\n")
                                    .arg(name)
                                    .toLocal8Bit();
        // Standard error gets the printable form without HTML escaping, in the local 8-bit
        // encoding.
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    }
    // Every line is written out before the warning is handed to the page.
    std::fflush(stderr);
    QString text = QStringLiteral("%1 line(s) of the server listing were skipped: a file name "
                                  "there may hold only letters, digits, \".\", \"_\", \"+\" "
                                  "and \"-\", or be an http or https address that ends in "
                                  "such a name.<br>Skipped: %2")
                       .arg(lines.size())
                       .arg(shown.join(QStringLiteral(", ")));
    if (lines.size() > shownSkippedNames)
        text += QStringLiteral(" and %1 more (listed on standard error)")
                    .arg(lines.size() - shownSkippedNames);
    text += QLatin1Char('.');
    report(reporter, MSG_WARNING, text, Qt::RichText);
}

bool CCompList::readComponents(QDomElement const& page, QString const& listing,
                               QList<CCompData*>& components, CSetupPage* reporter)
{
    bool ok = true;
    QList<ListingEntry> const lines = parseListing(listing);
    ReadNotes notes;
    for (QDomElement const& item : descendants(page, QStringLiteral("item"))) {
        if (item.attribute(QStringLiteral("prerelease"), QStringLiteral("no")) != QLatin1String("no"))
            continue;
        // Components are appended after any already in the list, and the caller owns them.
        components.append(readComponent(item, lines, ok, notes));
    }
    // The skipped lines first: they are why a pattern may have found nothing.
    reportSkipped(lines, notes.skippedLines.values(), reporter);
    // missingPatterns is a list, so a pattern that found nothing in two components is reported
    // twice.
    for (QString const& pattern : qAsConst(notes.missingPatterns))
        report(reporter, MSG_INFO,
               QStringLiteral("Error: pattern \"%1\" not found on server.").arg(pattern),
               Qt::PlainText);
    return ok;
}

bool CCompList::isSelected(QList<CCompData*> const& components, QString const& ref)
{
    if (ref.isEmpty())
        return true;
    // Searching backwards lets the last of several components with the same ref decide. A ref that
    // no component has counts as not selected, so a package that needs it is not eligible.
    for (int i = components.size() - 1; i >= 0; --i) {
        if (components.at(i)->ref == ref)
            return components.at(i)->isSelected();
    }
    return false;
}

CPackage* CCompList::choosePackage(CCompData const* component, QString const& os,
                                   QList<CCompData*> const& components)
{
    CPackage* chosen = nullptr;
    int best = -1;
    for (CPackage* package : component->packages) {
        // Only a ref-less, os-less package seen before anything has scored takes score 0 without
        // an OS comparison. A later plain package goes through the scoring below instead.
        if (package->refs.isEmpty() && package->os.isEmpty() && best < 0) {
            chosen = package;
            best = 0;
            continue;
        }
        bool eligible = true;
        for (QString const& ref : package->refs)
            eligible = eligible && isSelected(components, ref);
        if (!eligible)
            continue;
        int const osScore = compareOSNames(os, package->os);
        // Built for another system: its refs must not lift it above one for this system.
        if (!package->refs.isEmpty() && osScore < 0)
            continue;
        // Selected refs add 10. A score below 0 never beats the starting -1, so no package with a
        // negative OS score and no refs is ever chosen.
        int const score = (package->refs.isEmpty() ? 0 : 10) + osScore;
        // The comparison is strict, so on a tie the earlier package is kept.
        if (score > best) {
            chosen = package;
            best = score;
        }
    }
    return chosen;
}
