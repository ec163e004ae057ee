#include "pages/setup_complist.h"

#include "pages/setup_compdata.h"
#include "pages/setup_datachunk.h"
#include "pages/setup_icondata.h"
#include "pages/setup_package.h"
#include "pages/setup_sizesum.h"
#include "shell/setup_functions.h"
#include "shell/setup_page.h"
#include "toolkit/qtx_xmlutils.h"

#include <QDomNodeList>
#include <QRegularExpression>

namespace {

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
        result.append(trim ? value.trimmed() : value);
    }
    return result;
}

QString simplifiedText(QDomElement const& item, QString const& tag, QString const& def, bool& ok)
{
    return qtx::readXMLString(item, tag, def, ok).simplified();
}

void report(CSetupPage* reporter, MSG_TYPE type, QString const& text)
{
    if (reporter)
        reporter->message(reporter->frame, type, QStringLiteral("Error"), text);
}

void readIcons(QDomElement const& item, CCompData* component, bool& ok)
{
    for (QDomElement const& e : descendants(item, QStringLiteral("icon"))) {
        auto* icon = new CIconData;
        icon->text = qtx::readXMLString(e, QString(), ok).simplified();
        icon->name = e.attribute(QStringLiteral("name"), QStringLiteral("Error Icon")).simplified();
        icon->ref = e.hasAttribute(QStringLiteral("ref"))
                        ? e.attribute(QStringLiteral("ref")).simplified()
                        : component->ref;
        component->icons.append(icon);
    }
}

int selectState(QString const& value)
{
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
    if (!digits.match(field).hasMatch())
        return 0;
    bool ok = false;
    qint64 const value = field.toLongLong(&ok, 10);
    return ok ? value : 0;
}

bool CCompList::parseLine(QString const& text, Line& line)
{
    QStringList const fields = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() == 9) {
        line.name = fields.at(8);
        line.size = readSize(fields.at(4));
        line.md5.clear();
        return true;
    }
    if (fields.size() == 3) {
        line.name = fields.at(2);
        line.size = readSize(fields.at(1));
        line.md5 = fields.at(0);
        return true;
    }
    return false;
}

bool CCompList::isPlainFileName(QString const& name)
{
    static QRegularExpression const plain(QStringLiteral("^[A-Za-z0-9._+-]+$"));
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
    for (QString const& text : listing.split(QLatin1Char('\n'))) {
        ListingEntry entry;
        if (!parseLine(text, entry.line))
            continue;
        entry.accepted = isAcceptedChunkName(entry.line.name);
        result.append(entry);
    }
    return result;
}

CPackage* CCompList::readPackage(QDomElement const& element, QList<ListingEntry> const& listing,
                                 CSetupPage* reporter, QStringList& reported)
{
    QString const pattern = element.firstChild().isNull()
                                ? QString()
                                : element.firstChild().nodeValue().trimmed();
    if (pattern.isEmpty())
        return nullptr;
    auto* package = new CPackage;
    package->pattern = pattern;
    package->refs = element.attribute(QStringLiteral("ref")).split(QLatin1Char(','),
                                                                   Qt::SkipEmptyParts);
    package->phony = element.attribute(QStringLiteral("phony"), QStringLiteral("no"))
                         .compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0;
    package->os = element.attribute(QStringLiteral("os"));
    for (ListingEntry const& entry : listing) {
        if (!entry.line.name.startsWith(pattern))
            continue;
        if (!entry.accepted) {
            if (!reported.contains(entry.line.name)) {
                reported.append(entry.line.name);
                report(reporter, MSG_WARNING,
                       QStringLiteral("Skipped file \"%1\" of the server listing: not a plain "
                                      "file name.")
                           .arg(entry.line.name.toHtmlEscaped()));
            }
            continue;
        }
        auto* chunk = new CDataChunk;
        chunk->name = entry.line.name;
        chunk->md5 = entry.line.md5;
        chunk->size = entry.line.size;
        package->total = addSizes(package->total, chunk->size);
        package->chunks.append(chunk);
    }
    if (package->total < 1 && !package->phony)
        report(reporter, MSG_INFO,
               QStringLiteral("Error: pattern \"%1\" not found on server.").arg(pattern));
    return package;
}

CCompData* CCompList::readComponent(QDomElement const& item, QList<ListingEntry> const& listing,
                                    bool& ok, CSetupPage* reporter, QStringList& reported)
{
    auto* component = new CCompData;
    QString const xmlError = QStringLiteral("XML Error");
    component->name = simplifiedText(item, QStringLiteral("name"), xmlError, ok);
    component->ref = simplifiedText(item, QStringLiteral("ref"), xmlError, ok);
    component->desc = qtx::getHTMLString(simplifiedText(item, QStringLiteral("desc"), xmlError, ok));
    component->size = qint64(qtx::readXMLInteger(item, QStringLiteral("size"), 0, ok)) * 1000;
    component->openUrl = simplifiedText(item, QStringLiteral("open_url"), QString(), ok);
    component->select = selectState(item.attribute(QStringLiteral("select"), QStringLiteral("no")));
    component->initialSelect = component->select;
    component->fixed = item.attribute(QStringLiteral("fixed")) == QLatin1String("yes");
    component->prerelease =
        item.attribute(QStringLiteral("prerelease"), QStringLiteral("no")) == QLatin1String("yes");
    component->erase = listValues(item, QStringLiteral("erase"), true);
    component->subdir = simplifiedText(item, QStringLiteral("subdir"), xmlError, ok);
    if (!component->subdir.isEmpty() && !component->subdir.endsWith(QLatin1Char('/')))
        component->subdir += QLatin1Char('/');
    readIcons(item, component, ok);
    for (QDomElement const& e : descendants(item, QStringLiteral("name_pattern"))) {
        if (CPackage* package = readPackage(e, listing, reporter, reported))
            component->packages.append(package);
    }
    component->chosen = component->packages.isEmpty() ? nullptr : component->packages.first();
    component->checkComponent = listValues(item, QStringLiteral("check_component"), false);
    component->checkDependency = listValues(item, QStringLiteral("check_dependency"), false);
    component->verify = listValues(item, QStringLiteral("verify"), false);
    return component;
}

bool CCompList::readComponents(QDomElement const& page, QString const& listing,
                               QList<CCompData*>& components, CSetupPage* reporter)
{
    bool ok = true;
    QList<ListingEntry> const lines = parseListing(listing);
    QStringList reported;
    for (QDomElement const& item : descendants(page, QStringLiteral("item"))) {
        if (item.attribute(QStringLiteral("prerelease"), QStringLiteral("no")) != QLatin1String("no"))
            continue;
        components.append(readComponent(item, lines, ok, reporter, reported));
    }
    return ok;
}

bool CCompList::isSelected(QList<CCompData*> const& components, QString const& ref)
{
    if (ref.isEmpty())
        return true;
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
        int const score = (package->refs.isEmpty() ? 0 : 10) + osScore;
        if (score > best) {
            chosen = package;
            best = score;
        }
    }
    return chosen;
}
