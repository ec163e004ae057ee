/*
 * Shows the task's components as a checkable two-column tree of name and size, and keeps each
 * component's select field in step with its row. readSetupTask2 reads the server and the
 * components, then builds one row per component with the list index in UserRole. Only then does it
 * connect currentItemChanged, which hover drives and which shows a description, and itemChanged,
 * which runs the selection rules. setInstMode marks components already found under an existing
 * core folder as fixed, and analyseSelections picks a package for each selected component. The
 * page owns the components and deletes them on the next read and on destruction.
 */
#include "pages/setup_selpage.h"

#include "pages/setup_compdata.h"
#include "pages/setup_complist.h"
#include "pages/setup_package.h"
#include "shell/setup_base.h"
#include "shell/setup_functions.h"
#include "toolkit/qtx_textfit.h"
#include "toolkit/qtx_xmlutils.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QTreeWidgetItem>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Descriptions come from the server: only web addresses are handed to the desktop.
void openWebLink(QString const& link)
{
    QUrl const url(link);
    QString const scheme = url.scheme().toLower();
    // The scheme is compared lowercased, so "HTTPS:" passes; any other scheme is ignored without a
    // message.
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        QDesktopServices::openUrl(url);
}

} // namespace

ComponentListWidget::ComponentListWidget(QWidget* parent)
    : qtx::Tree(parent)
{
    // Mouse tracking makes mouseMoveEvent fire with no button held, which is what lets hovering
    // work.
    viewport()->setMouseTracking(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    header()->setSectionResizeMode(QHeaderView::Fixed);
    setIndentation(0);
}

void ComponentListWidget::resetWidth1()
{
    adjustSize();
    resizeColumnToContents(1);
    width1 = columnWidth(1);
}

// Hovering drives the description, so the current item itself never moves.
void ComponentListWidget::mouseMoveEvent(QMouseEvent* event)
{
    QTreeWidgetItem* const previous = hovered;
    hovered = itemAt(event->pos());
    // A move off every row emits nullptr as current, which the page answers with the help text.
    if (hovered != previous)
        emit currentItemChanged(hovered, previous);
}

// The base keeps the scroll bars right; the size column keeps its width.
void ComponentListWidget::resizeEvent(QResizeEvent* event)
{
    qtx::Tree::resizeEvent(event);
    // Column 0 gets what width1 leaves of the viewport: a viewport of 400 with width1 of 90 gives
    // 310. A viewport narrower than width1 gives 0.
    setColumnWidth(0, qMax(0, viewport()->width() - width1));
    setColumnWidth(1, width1);
}

CSetupSelPage::CSetupSelPage(int* mode, QObject* parent)
    : CSetupPage(mode, parent)
{
}

CSetupSelPage::~CSetupSelPage()
{
    deleteItems();
}

void CSetupSelPage::setupPage()
{
    CSetupPage::setupPage();
    if (!frame)
        return;

    QString const help = QStringLiteral("Select components you want to install.")
                         + QStringLiteral("\n\nHover the mouse over a component to see details.");
    // Index 0 is for a fresh installation and 1 for an existing core folder. helpText stays empty
    // until setInstMode picks one.
    helpTexts = QStringList{help, help + QStringLiteral("\n\nComponents that have been already installed")
                                      + QStringLiteral(" are shown selected but will not be reinstalled.")};
    helpText.clear();

    tree = new ComponentListWidget;
    infoLabel = new QLabel(QStringLiteral(" "));
    qtx::TextFit::keepWithin(infoLabel);
    connect(infoLabel, &QLabel::linkActivated, this, &openWebLink);
    totalLabel = new QLabel(QStringLiteral(" "));

    auto* grid = new QGridLayout;
    grid->addWidget(tree, 0, 0);
    grid->addWidget(infoLabel, 0, 1, Qt::AlignTop);
    grid->addWidget(totalLabel, 1, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);   // the description's column: its text never sets it
    grid->setColumnStretch(1, 1);

    titleLabel = new QLabel;
    qtx::TextFit::keepWithin(titleLabel);
    auto* box = new QVBoxLayout;
    box->addWidget(titleLabel);
    box->addLayout(grid);
    frame->setLayout(box);

    tree->resetWidth1();
}

int CSetupSelPage::pageID()
{
    return PageComposition;
}

bool CSetupSelPage::readSetupTask2(QDomElement const& page, QString listing)
{
    readTaskButtons(page);
    bool ok = true;
    server = qtx::readXMLString(page, QStringLiteral("server"), QString(), ok).trimmed();
    // An empty or blank server falls back to the base address with a slash appended.
    if (server.isEmpty())
        server = CSetupBase::setupBaseURL() + QLatin1Char('/');
    // ok is reset, so a missing server never counts as a read error.
    ok = true;

    if (graphical()) {
        QString const title = qtx::readXMLString(page, QStringLiteral("title"),
                                                 QStringLiteral("XML error"), ok);
        titleLabel->setText(qtx::TextFit::breakable(qtx::getHTMLString(title.simplified())));
        // Disconnecting first means that clearing and rebuilding the rows runs none of the
        // selection slots; both are reconnected at the end.
        tree->disconnect(this);
        tree->clear();
        // clear() deletes the items, so a kept hovered pointer would be compared against freed
        // rows in mouseMoveEvent.
        tree->hovered = nullptr;
        tree->setColumnCount(2);
        tree->setHeaderLabels({QStringLiteral("Component"), QStringLiteral("Full size")});
    }
    // Old components are deleted only after the tree is cleared, and before readComponents fills
    // the emptied list.
    deleteItems();

    // A failed read makes the result false, but the rows are still built from whatever components
    // the list holds.
    if (!CCompList::readComponents(page, listing, components, this))
        ok = false;
    if (!graphical())
        return ok;

    for (int i = 0; i < components.size(); ++i)
        addRow(components.at(i), i);
    if (!components.isEmpty()) {
        QTreeWidgetItem* const first = components.first()->selRow;
        tree->setCurrentItem(first);
        // Called directly, while the signals are still disconnected, so that refreshTotal sets the
        // total and the Next button. On an unchecked first row it also runs uncheckRow, whose row
        // changes now re-enter nothing.
        itemHasChanged(first, 0);
    }
    tree->resetWidth1();
    connect(tree, &QTreeWidget::currentItemChanged, this, &CSetupSelPage::currentItemHasChanged);
    connect(tree, &QTreeWidget::itemChanged, this, &CSetupSelPage::itemHasChanged);
    return ok;
}

void CSetupSelPage::addRow(CCompData* component, int index)
{
    auto* row = new QTreeWidgetItem(tree);
    row->setText(0, component->name);
    row->setText(1, getSizeString(component->size));
    row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    // Fixed rows show as checked and get no flags, so the user cannot toggle them.
    bool const checked = component->fixed || component->select == SelectYes
                         || component->select == SelectMust;
    row->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    // The row stores an index, not a pointer; componentOf checks its range before use.
    row->setData(0, Qt::UserRole, index);
    row->setFlags(component->fixed ? Qt::NoItemFlags
                                   : Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    component->selRow = row;
}

CCompData* CSetupSelPage::componentOf(QTreeWidgetItem* item) const
{
    if (!item)
        return nullptr;
    bool ok = false;
    int const index = item->data(0, Qt::UserRole).toInt(&ok);
    // A missing or non-numeric value, or an index outside the current list, gives nullptr.
    if (!ok || index < 0 || index >= components.size())
        return nullptr;
    return components.at(index);
}

void CSetupSelPage::setRowChecked(CCompData* component, bool checked)
{
    if (component->selRow)
        component->selRow->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

void CSetupSelPage::setRowFlags(CCompData* component, bool checkable)
{
    if (component->selRow)
        component->selRow->setFlags(checkable ? Qt::ItemIsUserCheckable | Qt::ItemIsEnabled
                                              : Qt::NoItemFlags);
}

// Row changes re-enter this slot through itemChanged: companions of a companion are
// not selected, while a deselection runs on through everything that names it.
void CSetupSelPage::itemHasChanged(QTreeWidgetItem* item, int column)
{
    Q_UNUSED(column);
    if (!graphical())
        return;
    CCompData* const component = componentOf(item);
    // Fixed rows never change selection; the total is still refreshed.
    if (component && !component->fixed) {
        if (item->checkState(0) == Qt::Checked)
            checkRow(component);
        else
            uncheckRow(component);
    }
    refreshTotal();
}

void CSetupSelPage::checkRow(CCompData* component)
{
    // Only a SelectNo component changes, and this early return also ends the re-entry. If A names
    // B and B names C, checking A sets B to SelectYes and checks B's row. The re-entered call for
    // B returns here at once, so C stays as it was.
    if (component->select != SelectNo)
        return;
    component->select = SelectYes;
    for (QString const& ref : component->checkComponent) {
        for (CCompData* companion : components) {
            if (companion->ref != ref || companion->fixed)
                continue;
            companion->select = SelectYes;
            setRowChecked(companion, true);
        }
    }
}

void CSetupSelPage::uncheckRow(CCompData* component)
{
    // A SelectMust row is checked again at once. The re-entered call sees a checked row whose
    // checkRow returns early, so nothing else changes.
    if (component->select == SelectMust) {
        setRowChecked(component, true);
        return;
    }
    // Every component whose checkComponent names this one is unchecked in turn, and each of those
    // re-enters here. If C names B and B names A, unchecking A unchecks B, which unchecks C.
    component->select = SelectNo;
    for (CCompData* dependent : components) {
        for (QString const& ref : dependent->checkComponent) {
            if (ref != component->ref || dependent->fixed)
                continue;
            dependent->select = SelectNo;
            setRowChecked(dependent, false);
        }
    }
}

QString CSetupSelPage::totalText() const
{
    int count = 0;
    qint64 size = 0;
    for (CCompData const* component : components) {
        // Fixed components are already installed, so they are neither counted nor sized.
        if (component->fixed || !component->isSelected())
            continue;
        ++count;
        size = addSizes(size, component->size);
    }
    return QStringLiteral("Total %1 component(s) selected for installation, ").arg(count)
           + getSizeString(size);
}

void CSetupSelPage::refreshTotal()
{
    int count = 0;
    for (CCompData const* component : components)
        count += !component->fixed && component->isSelected() ? 1 : 0;
    totalLabel->setText(totalText());
    // Next is enabled only while at least one non-fixed component is selected, counted the same
    // way as in totalText.
    enableNextButton(count > 0);
}

void CSetupSelPage::currentItemHasChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous)
{
    Q_UNUSED(previous);
    if (!graphical())
        return;
    if (!current) {
        // No row under the mouse shows the help text chosen by setInstMode.
        infoLabel->setText(helpText);
        return;
    }
    CCompData const* component = componentOf(current);
    infoLabel->setText(component ? qtx::TextFit::breakable(component->desc)
                                 : QStringLiteral("Wrong index!"));
}

bool CSetupSelPage::isInstalled(CCompData const* component, QString const& base)
{
    QDir dir(base);
    // An empty subdir checks the base itself, and a subdir that cannot be entered means not
    // installed. With an empty verify list, any enterable subdir counts as installed.
    if (!component->subdir.isEmpty() && !dir.cd(component->subdir))
        return false;
    for (QString const& entry : component->verify) {
        if (!QFileInfo::exists(dir.filePath(entry)))
            return false;
    }
    return true;
}

void CSetupSelPage::setInstMode(QString coreDir)
{
    bool const existing = !coreDir.isEmpty();
    helpText = helpTexts.value(existing ? 1 : 0);
    if (graphical())
        infoLabel->setText(helpText);
    // The base is the folder that holds the core folder: "/opt/velx/core/" is cleaned to
    // "/opt/velx/core", whose absolutePath is "/opt/velx".
    QString const base = existing ? QFileInfo(QDir::cleanPath(coreDir)).absolutePath() : QString();

    // Fields first: each row change below runs the selection rules for that row.
    for (CCompData* component : qAsConst(components)) {
        bool const installed = existing && isInstalled(component, base);
        component->fixed = installed;
        // With an existing core folder everything starts unselected and only installed rows show
        // checked; a fresh install takes each component's initial selection.
        component->select = existing ? SelectNo : component->initialSelect;
        if (!graphical())
            continue;
        bool const checked = existing ? installed : component->initialSelect > SelectNo;
        // The check is set before the flags, so the rules run on this row change while fixed
        // already holds its new value.
        setRowChecked(component, checked);
        setRowFlags(component, !installed);
    }
}

QStringList CSetupSelPage::getDependencies()
{
    QStringList names;
    for (CCompData const* component : qAsConst(components)) {
        // Dependency names of every selected component are appended as they are, duplicates
        // included.
        if (component->isSelected())
            names += component->checkDependency;
    }
    return names;
}

// The text names a component as the task document spells it: shown as plain text.
void CSetupSelPage::misconfigured(QString const& text)
{
    // Plain text keeps a component name from being read as mark-up.
    message(frame, MSG_CRITICAL, QStringLiteral("Setup Error"), text, QMessageBox::Ok,
            QMessageBox::NoButton, Qt::PlainText);
}

int CSetupSelPage::analyseSelections()
{
    for (CCompData* component : qAsConst(components)) {
        if (!component->isSelected())
            continue;
        if (component->packages.isEmpty()) {
            misconfigured(QStringLiteral("No download packages are found for \"%1\" (setup "
                                         "misconfiguration).")
                              .arg(component->name));
            // Returns at the first selected component without packages, with -1, or without a
            // usable package, with -2. Earlier components keep the package already set.
            return -1;
        }
        CPackage* const chosen = CCompList::choosePackage(component, os, components);
        if (!chosen) {
            misconfigured(QStringLiteral("No download packages can be identified for \"%1\" "
                                         "(setup misconfiguration).")
                              .arg(component->name));
            return -2;
        }
        component->chosen = chosen;
    }
    return 0;
}

bool CSetupSelPage::isSelected(QString ref)
{
    return CCompList::isSelected(components, ref);
}

bool CSetupSelPage::isSelected(QStringList refs)
{
    // An empty list counts as selected, so a requirement with no references always holds.
    if (refs.isEmpty())
        return true;
    for (CCompData const* component : qAsConst(components)) {
        if (component->isSelected() && refs.contains(component->ref))
            return true;
    }
    return false;
}

// True only when no selected component is outside prerelease, and so also true when nothing is
// selected.
bool CSetupSelPage::hasDevel()
{
    for (CCompData const* component : qAsConst(components)) {
        if (component->isSelected() && !component->prerelease)
            return false;
    }
    return true;
}

void CSetupSelPage::deleteItems()
{
    // The rows stay in the tree, so their selRow links must not be used after this unless the tree
    // was cleared.
    qDeleteAll(components);
    components.clear();
}
