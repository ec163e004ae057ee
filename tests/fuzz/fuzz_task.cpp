// Parses the input as a task document from the server, preprocesses it as a setup
// run does (in an expert or a plain run, by the first byte), applies the offered
// rewrites, and reads every element back with the typed XML readers the pages use.
// A document the untrusted parser accepts holds no declaration and no element nested
// deeper than the limit. The installation pages (operating system, directories,
// selection, installation) are then built from the document as the window builds
// them, with the part of the input after a line "#listing" as the server's package
// listing, and every row of them is clicked. The run stays in its scratch folder: the
// default directories are moved into it, the directory dialog answers with a folder
// there, and PATH names an empty folder, so that no program can be started.

#include "fuzz_common.h"

#include "pages/setup_dirdata.h"
#include "pages/setup_dirpage.h"
#include "pages/setup_instpage.h"
#include "pages/setup_ospage.h"
#include "pages/setup_selpage.h"
#include "shell/setup_taskpreproc.h"
#include "support/modal_answerer.h"
#include "support/page_window.h"
#include "toolkit/qtx_xmlutils.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDomNamedNodeMap>
#include <QFontMetrics>
#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QTreeWidgetItemIterator>

#include <memory>

namespace {

// Bounded, so that one input cannot run for long.
constexpr int maxElementsRead = 4000;

void readBack(QDomElement const& element)
{
    bool ok = true;
    const QDomNamedNodeMap attributes = element.attributes();
    for (int i = 0; i < attributes.count(); ++i) {
        const QString name = attributes.item(i).nodeName();
        (void)qtx::readXMLIntAttr(element, name, 0, ok);
        (void)qtx::readXMLRealAttr(element, name, 0.0, ok);
        (void)qtx::readXMLIntAttr(element, name, {QStringLiteral("no"), QStringLiteral("yes")}, -1);
        (void)qtx::readXMLStrAttr(element.parentNode().toElement(), element.tagName(), name,
                                  QString(), ok);
    }
    const QString tag = element.tagName();
    const QDomNode parent = element.parentNode();
    const QString text = qtx::readXMLString(parent, tag, QString(), ok);
    (void)qtx::readXMLInteger(parent, tag, 0, ok);
    (void)qtx::readXMLBoolean(parent, tag, false, ok);
    (void)qtx::readXMLReal(parent, tag, 0.0, ok);
    (void)qtx::getReal(text, 0.0, ok);
    (void)qtx::getHTMLString(text);
}

constexpr int maxNesting = 256;
// Rows clicked per page, so that one input cannot run for long.
constexpr int maxRows = 64;

QString g_scratch;

// No declaration of any kind reaches the pages, no entity is expanded, and no element
// lies deeper than the limit (the document element is at depth 1).
void checkAccepted(QDomDocument const& doc)
{
    const QDomDocumentType type = doc.doctype();
    if (!type.name().isEmpty() || !type.internalSubset().isEmpty() || type.entities().count() > 0
        || type.notations().count() > 0)
        velxfuzz::fault(QStringLiteral("an accepted document holds a declaration: ") + type.name());
    QList<QPair<QDomNode, int>> pending;
    for (QDomNode n = doc.firstChild(); !n.isNull(); n = n.nextSibling())
        pending << qMakePair(n, 1);
    while (!pending.isEmpty()) {
        const QPair<QDomNode, int> at = pending.takeLast();
        const QDomNode::NodeType kind = at.first.nodeType();
        if (kind == QDomNode::DocumentTypeNode || kind == QDomNode::EntityNode
            || kind == QDomNode::NotationNode)
            velxfuzz::fault(QStringLiteral("an accepted document holds a declared entity or notation"));
        // The parser keeps a reference to an undeclared entity ("&e;") as an empty node;
        // with no declarations there is nothing it could expand to.
        if (kind == QDomNode::EntityReferenceNode && at.first.hasChildNodes())
            velxfuzz::fault(QStringLiteral("an accepted document expands an entity"));
        if (!at.first.isElement())
            continue;
        if (at.second > maxNesting)
            velxfuzz::fault(QStringLiteral("an accepted document nests elements %1 deep").arg(at.second));
        for (QDomNode c = at.first.firstChild(); !c.isNull(); c = c.nextSibling())
            pending << qMakePair(c, at.second + 1);
    }
}

// The first page element of each template the installation pages use.
QDomElement pageOf(QDomElement const& root, QString const& kind)
{
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (e.attribute(QStringLiteral("template")) == kind)
            return e;
    return QDomElement();
}

// Default directories of the task, wherever they point, are taken inside the scratch
// folder: showing the page makes them.
void keepDirsInside(QDomElement const& root)
{
    const QDomNodeList dirs = root.elementsByTagName(QStringLiteral("directory"));
    for (int i = 0; i < dirs.count() && i < maxRows; ++i) {
        QDomElement dir = dirs.at(i).toElement();
        const QString def = dir.attribute(QStringLiteral("default"));
        dir.setAttribute(QStringLiteral("default"),
                         g_scratch + QStringLiteral("/dirs") + QDir::cleanPath(QLatin1Char('/') + def));
    }
}

void clickOSPage(QDomElement const& element)
{
    int mode = SetupMode;
    CSetupOSPage page(&mode);
    const auto window = velxtest::pageWindow(page);
    page.setupPage();
    page.readSetupTask(element);
    (void)page.chooseDefaultOS();
    for (int i = 0; page.osCombo && i < page.osCombo->count() && i < maxRows; ++i) {
        page.osCombo->setCurrentIndex(i);
        emit page.osCombo->activated(i);
        (void)page.getSelectedOS();
    }
}

struct Dirs {
    QString dest, tmp, core;
    bool globalEnv = false;
};

Dirs clickDirPage(QDomElement const& element)
{
    int mode = SetupMode;
    CSetupDirPage page(&mode);
    const auto window = velxtest::pageWindow(page);
    page.setupPage();
    page.readSetupTask(element);
    page.setVisibleDest();
    for (int i = 0; i < page.rows.size() && i < maxRows; ++i) {
        CDirData* row = page.rows.at(i);
        if (row->browseButton)
            row->browseButton->click();
        if (i < page.rows.size() && page.rows.at(i) == row && row->edit) {
            const QString typed = g_scratch + QStringLiteral("/typed/%1").arg(i);
            row->edit->setText(typed);
            emit row->edit->textEdited(typed);
            emit row->edit->editingFinished();
        }
    }
    if (page.modeGroup)
        for (QAbstractButton* b : page.modeGroup->buttons())
            b->click();
    return Dirs{page.getDestDirectory(), page.getTmpDirectory(), page.getCoreDirectory(),
                page.modifyGlobalEnv()};
}

void clickSelPage(QDomElement const& element, QString const& listing, Dirs const& dirs,
                  QDomElement const& install)
{
    int mode = SetupMode;
    CSetupSelPage page(&mode);
    const auto window = velxtest::pageWindow(page);
    page.setupPage();
    page.readSetupTask2(element, listing);
    page.setInstMode(dirs.core);
    QList<QTreeWidgetItem*> rows;
    for (QTreeWidgetItemIterator it(page.tree); *it && rows.size() < maxRows; ++it)
        rows << *it;
    for (QTreeWidgetItem* row : qAsConst(rows)) {
        page.tree->setCurrentItem(row);
        const Qt::CheckState now = row->checkState(0);
        row->setCheckState(0, now == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        (void)page.componentOf(row);
        (void)page.totalText();
    }
    (void)page.getDependencies();
    (void)page.analyseSelections();
    (void)page.hasDevel();

    if (install.isNull())
        return;
    CSetupInstPage inst(&mode);
    const auto instWindow = velxtest::pageWindow(inst);
    inst.setupPage();
    inst.readSetupTask(install);
    inst.setCoreDirectory(dirs.core);
    inst.setModGlobEnv(dirs.globalEnv);
    inst.setComponents(page.components);
    inst.setTmpDirectory(dirs.tmp.isEmpty() ? g_scratch + QStringLiteral("/tmp") : dirs.tmp);
    inst.setDestDirectory(dirs.dest.isEmpty() ? g_scratch + QStringLiteral("/dest") : dirs.dest);
    inst.setDirLists();
    QString error;
    (void)inst.parametersText({}, false, &error);
    (void)inst.parametersText({g_scratch + QStringLiteral("/old")}, true, &error);
    if (inst.isRunning())
        velxfuzz::fault(QStringLiteral("the installation page runs something it was not asked to"));
}

void buildPages(QDomElement const& root, QString const& listing)
{
    keepDirsInside(root);
    const QDomElement os = pageOf(root, QStringLiteral("os"));
    if (!os.isNull())
        clickOSPage(os);
    Dirs dirs{g_scratch + QStringLiteral("/dest"), g_scratch + QStringLiteral("/tmp"), QString()};
    const QDomElement dirPage = pageOf(root, QStringLiteral("directories"));
    if (!dirPage.isNull())
        dirs = clickDirPage(dirPage);
    const QDomElement sel = pageOf(root, QStringLiteral("composition"));
    if (!sel.isNull())
        clickSelPage(sel, listing, dirs, pageOf(root, QStringLiteral("install")));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int count = 1;
    static char* args[] = {(*argc > 0) ? (*argv)[0] : const_cast<char*>("fuzz"), nullptr};
    qInstallMessageHandler(velxfuzz::quietMessages);
    static QApplication* app = new QApplication(count, args);
    (void)app;
    static velxtest::ModalAnswerer answerer(0);
    // The font libraries keep what they load first for the whole run: loaded here, it
    // is not taken for a leak of the first input.
    int mode = SetupMode;
    CSetupSelPage page(&mode);
    const auto window = velxtest::pageWindow(page);
    page.setupPage();
    window->adjustSize();
    (void)QFontMetrics(QApplication::font()).horizontalAdvance(QStringLiteral("warm {b}up{/b}"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Switched to nobody only now, in a folder of its own with nothing to start.
    if (g_scratch.isEmpty()) {
        velxfuzz::dropRoot();
        g_scratch = velxfuzz::scratchDir() + QStringLiteral("/task");
        QDir().mkpath(g_scratch + QStringLiteral("/nothing"));
        qputenv("PATH", QFile::encodeName(g_scratch + QStringLiteral("/nothing")));
        qputenv("HOME", QFile::encodeName(g_scratch + QStringLiteral("/home")));
        qunsetenv("VELX");
        CSetupDirPage::setDirectoryAsker([](QWidget*, QString const&, QString const&) {
            return g_scratch + QStringLiteral("/chosen");
        });
    }
    if (size == 0)
        return 0;
    const bool expert = data[0] & 1;
    QByteArray bytes(reinterpret_cast<char const*>(data) + 1, int(size - 1));
    QString listing;
    const int cut = bytes.indexOf("\n#listing\n");
    if (cut >= 0) {
        listing = QString::fromUtf8(bytes.mid(cut + 10));
        bytes.truncate(cut);
    }
    QDomDocument doc;
    if (!qtx::parseUntrustedXml(doc, bytes))
        return 0;
    checkAccepted(doc);
    conditions.clear();  // only ever appended to by each run's preprocessing
    taskPreProc(expert, doc);
    QDomElement root = doc.documentElement();
    patchDelPaterns(root);
    patchComponentAttributes(root);

    QList<QDomElement> pending{root};
    int read = 0;
    while (!pending.isEmpty() && read < maxElementsRead) {
        const QDomElement e = pending.takeLast();
        if (e.isNull())
            continue;
        readBack(e);
        ++read;
        for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
            pending << c;
    }
    (void)doc.toString(1);
    QDir(g_scratch + QStringLiteral("/dirs")).removeRecursively();
    QDir(g_scratch + QStringLiteral("/typed")).removeRecursively();
    buildPages(root, listing);
    return 0;
}
