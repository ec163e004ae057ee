/*
 * Prepares a set-up task document for this run before the pages read it. setConditions finds the
 * directory that holds the installation and appends the run's condition words. translateAttributes
 * turns every '?' expression into "yes" or "no", filterElements cuts out failing and "legacy"
 * elements, and patchDefaultDirs folds each directory's child elements into attributes. The walks
 * follow sibling and parent links, and element lists are copied before the tree is edited.
 */
#include "shell/setup_taskpreproc.h"

#include "shell/setup_functions.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomNamedNodeMap>
#include <QDomNodeList>
#include <QFileInfo>
#include <QList>

// Set by setConditions; patchDefaultDirs and patchComponentAttributes read it.
QString masterDirPath;
// Each call to setConditions appends four more words; nothing here removes them.
QStringList conditions;

namespace {

const QString installDirName = QStringLiteral("velx-7.1");
const QString checkComponentTag = QStringLiteral("check_component");

// elementsByTagName() is live; copy before the tree changes.
QList<QDomElement> elementsBelow(QDomElement const& element, QString const& tag)
{
    QList<QDomElement> list;
    QDomNodeList nodes = element.elementsByTagName(tag);
    list.reserve(nodes.count());
    for (int i = 0; i < nodes.count(); ++i)
        list.append(nodes.at(i).toElement());
    return list;
}

// The whole text is made literal, so no character of a directory name acts as
// regular-expression syntax.
QString escapePattern(QString const& text)
{
    // Each of these characters gets a backslash, so "lib.x" becomes "lib\.x".
    static const QString special = QStringLiteral("\\^$.|?*+()[]{}");
    QString out;
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        if (special.contains(c))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

// Program path from the same seam the other location helpers honour.
QString programPath()
{
    QString const name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return QFileInfo(getAppFilePath(name)).absoluteFilePath();
}

// Server documents can nest deeply: the walks below follow sibling and parent links
// instead of recursing, so depth costs no stack.

// The next element after the subtree of e in document order, staying below top.
QDomElement nextAfterSubtree(QDomElement const& e, QDomElement const& top)
{
    // Climbs from e towards top and returns the first next sibling it meets. For example, if top
    // holds A (with child A1) followed by B, the element after A1 is B. Reaching top gives a null
    // element, which ends the walk.
    for (QDomElement cur = e; !cur.isNull() && cur != top; cur = cur.parentNode().toElement()) {
        QDomElement const sibling = cur.nextSiblingElement();
        if (!sibling.isNull())
            return sibling;
    }
    return QDomElement();
}

// The next element after e in document order, staying below top.
QDomElement nextInDocumentOrder(QDomElement const& e, QDomElement const& top)
{
    QDomElement const child = e.firstChildElement();
    return child.isNull() ? nextAfterSubtree(e, top) : child;
}

void translateOwnAttributes(QDomElement element)
{
    QDomNamedNodeMap attributes = element.attributes();
    for (int i = 0; i < attributes.count(); ++i) {
        QDomAttr attr = attributes.item(i).toAttr();
        QString const value = attr.value().trimmed();
        // Only values that start with '?' after trimming are expressions. The value written back
        // has no '?', so a second pass leaves it alone.
        if (value.startsWith(QLatin1Char('?'))) {
            bool const holds = conditionHolds(value.mid(1), conditions);
            attr.setValue(holds ? QStringLiteral("yes") : QStringLiteral("no"));
        }
    }
}

// Judges one element; "ifset" is removed from every element that has it.
bool fails(QDomElement element)
{
    bool failed = false;
    if (element.hasAttribute(QStringLiteral("ifset"))) {
        // Any value other than exactly "yes", an empty one included, fails.
        failed = element.attribute(QStringLiteral("ifset")) != QLatin1String("yes");
        element.removeAttribute(QStringLiteral("ifset"));
    }
    // A "legacy" element fails whatever its "ifset" says, but its "ifset" is still removed.
    return failed || element.tagName() == QLatin1String("legacy");
}

} // namespace

bool conditionHolds(QString const& expression, QStringList const& words)
{
    // '|' separates alternatives, and ':' joins trimmed terms that must all be in words. With
    // words {addition, !expert, lin64}, "expert|addition:lin64" fails on "expert" but holds on
    // "addition:lin64".
    QStringList const alternatives = expression.split(QLatin1Char('|'));
    for (QString const& alternative : alternatives) {
        bool all = true;
        for (QString const& term : alternative.split(QLatin1Char(':'))) {
            if (!words.contains(term.trimmed())) {
                all = false;
                break;
            }
        }
        if (all)
            return true;
    }
    return false;
}

void setConditions(bool expert)
{
    QString path = QDir::cleanPath(programPath());
    QString name = QFileInfo(path).fileName();
    QString found;
    // Walks up the program path; when the component just left equals installDirName, its parent
    // becomes the result. For example, /opt/a/<installDirName>/bin/prog yields /opt/a. Reaching
    // "/" without a match leaves the result empty.
    while (path != QLatin1String("/") && !path.isEmpty()) {
        int const slash = path.lastIndexOf(QLatin1Char('/'));
        QString const up = slash <= 0 ? QStringLiteral("/") : path.left(slash);
        bool const leavingInstall = name == installDirName;
        path = up;
        if (leavingInstall) {
            found = path;
            break;
        }
        name = QFileInfo(path).fileName();
    }
    masterDirPath = found;

    // Outside an installation this adds "!addition"; the negated words let expressions test that a
    // condition is absent.
    conditions << (masterDirPath.isEmpty() ? QStringLiteral("!addition")
                                           : QStringLiteral("addition"));
    conditions << (expert ? QStringLiteral("expert") : QStringLiteral("!expert"));
    conditions << QStringLiteral("lin64") << QStringLiteral("!legacy");
}

void translateAttributes(QDomElement element)
{
    // The element itself is translated first, then every descendant in document order.
    for (QDomElement e = element; !e.isNull(); e = nextInDocumentOrder(e, element))
        translateOwnAttributes(e);
}

void filterElements(QDomElement element)
{
    // The top element itself is never judged. A removed element takes its subtree with it, so that
    // subtree is never visited.
    QDomElement child = element.firstChildElement();
    while (!child.isNull()) {
        if (!fails(child)) {
            child = nextInDocumentOrder(child, element);
            continue;
        }
        // Taken before the removal, which cuts the child's links into the tree.
        QDomElement const next = nextAfterSubtree(child, element);
        child.parentNode().removeChild(child);
        child = next;
    }
}

void patchDefaultDirs(QDomElement element)
{
    QString const defaultAttr = QStringLiteral("default");
    for (QDomElement dir : elementsBelow(element, QStringLiteral("directory"))) {
        // Each pass removes the first child element, so reading firstChildElement again moves on
        // to the next one.
        for (QDomElement child = dir.firstChildElement(); !child.isNull();
             child = dir.firstChildElement()) {
            if (child.tagName() == QLatin1String("text")) {
                // The caption node is moved out of the "text" element to the front of the
                // directory, before that element is removed.
                QDomNode caption = child.firstChild();
                if (!caption.isNull())
                    dir.insertBefore(caption, dir.firstChild());
            } else if (child.tagName() == defaultAttr) {
                dir.setAttribute(defaultAttr, child.firstChild().nodeValue());
            }
            dir.removeChild(child);
        }
        QString value = dir.attribute(defaultAttr);
        // Only a leading "~" means the home directory; one inside a path is a name.
        if (value.startsWith(QLatin1Char('~')))
            value = QString::fromLocal8Bit(qgetenv("HOME")) + value.mid(1);
        // For example, "~/tools" becomes $HOME/tools. An empty default, which includes one from an
        // empty "default" element, becomes masterDirPath, and that is itself empty outside an
        // installation.
        if (value.isEmpty())
            value = masterDirPath;
        dir.setAttribute(defaultAttr, value);
    }
}

void patchDelPaterns(QDomElement element)
{
    for (QDomElement erase : elementsBelow(element, QStringLiteral("erase"))) {
        QDomElement parent = erase.parentNode().toElement();
        QList<QDomElement> const subdirs = elementsBelow(parent, QStringLiteral("subdir"));
        if (subdirs.size() != 1)
            continue;
        for (QDomNode n = erase.firstChild(); !n.isNull(); n = n.nextSibling()) {
            if (n.isText()) {
                QDomText text = n.toText();
                // Runs only when the erase's parent holds exactly one subdir at any depth. The
                // negative lookahead stops the pattern from matching that subdir: subdir "lib.x"
                // and text "lib.*" give "(?!lib\.x)lib.*". Only the first text node is changed.
                text.setData(QStringLiteral("(?!") + escapePattern(subdirs.first().text())
                             + QLatin1Char(')') + text.data());
                break;
            }
        }
    }
}

void patchComponentAttributes(QDomElement element)
{
    QDomElement composition;
    for (QDomElement c = element.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
        if (c.attribute(QStringLiteral("template")) == QLatin1String("composition")) {
            composition = c;
            break;
        }
    }
    if (composition.isNull())
        return;

    for (QDomElement item = composition.firstChildElement(QStringLiteral("item"));
         !item.isNull(); item = item.nextSiblingElement(QStringLiteral("item"))) {
        QString subdir, verify;
        QDomElement child = item.firstChildElement();
        while (!child.isNull()) {
            // The next sibling is taken first, because verify and check_component children are
            // removed during the loop.
            QDomElement const next = child.nextSiblingElement();
            if (child.tagName() == QLatin1String("subdir")) {
                subdir = child.firstChild().nodeValue();
            } else if (child.tagName() == QLatin1String("verify")) {
                verify = child.firstChild().nodeValue();
                item.removeChild(child);
            } else if (child.tagName() == checkComponentTag) {
                item.removeChild(child);
            }
            child = next;
        }
        bool present = false;
        QDir dir(masterDirPath);
        // present needs a subdir, an installation and that subdir existing under it; a verify name
        // must then also exist inside the subdir. If there are several subdir children, the last
        // one counts.
        if (!subdir.isEmpty() && !masterDirPath.isEmpty() && dir.cd(subdir))
            present = verify.isEmpty() || dir.exists(verify);
        item.setAttribute(QStringLiteral("select"), QStringLiteral("no"));
        item.setAttribute(QStringLiteral("fixed"),
                          present ? QStringLiteral("yes") : QStringLiteral("no"));
    }
}

void taskPreProc(bool expert, QDomDocument doc)
{
    // Conditions are set even when the document has no root. The order matters: translation turns
    // "ifset" expressions into yes or no before filtering reads them. QDomDocument copies share
    // one tree, so the caller's document is the one changed.
    setConditions(expert);
    QDomElement root = doc.documentElement();
    if (root.isNull())
        return;
    translateAttributes(root);
    filterElements(root);
    patchDefaultDirs(root);
}
