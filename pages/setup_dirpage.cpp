/*
 * Builds and drives the directories page. Each "directory" element of a task becomes a row with a
 * caption, a status label, a path edit and a browse button, laid out in a grid; the mode radio
 * buttons and the environment check box are added only once. Each path is checked when it is
 * edited, browsed or the mode changes: a red message goes into the row's status label, and
 * checkAlleDirs enables Next only while no shown row has a message. readSettings fills the paths
 * from QSettings, then looks for an existing installation to choose ADD or INSTALL. setupPage must
 * run before readSetupTask, which must run before the query and settings methods; without a frame
 * they do nothing or answer empty.
 */
#include "pages/setup_dirpage.h"

#include "pages/setup_dirdata.h"
#include "shell/setup_functions.h"
#include "toolkit/qtx_textfit.h"
#include "toolkit/qtx_xmlutils.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QDomElement>
#include <QDomNodeList>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalMapper>
#include <QSpacerItem>
#include <QTextDocumentFragment>
#include <QVBoxLayout>

namespace {

// Group in which writeSettings stores, and readSettings reads, each row's path under the row's
// name.
QString const settingsGroup = QStringLiteral("directories");
// A folder counts as an installation only if it holds this file; rowMessage and isInstallation
// both test for it.
QString const markerFile = QStringLiteral("BINARY.setup");

// The static is shared by every page instance and is created on first use; setDirectoryAsker
// replaces it.
CSetupDirPage::DirectoryAsker& directoryAsker()
{
    static CSetupDirPage::DirectoryAsker asker;
    return asker;
}

// Uses the asker when one is set, otherwise a directories-only file dialog; in both cases an empty
// answer means nothing was chosen.
QString askDirectory(QWidget* parent, QString const& caption, QString const& start)
{
    if (directoryAsker())
        return directoryAsker()(parent, caption, start);
    return QFileDialog::getExistingDirectory(parent, caption, start,
                                             QFileDialog::ShowDirsOnly);
}

// Any value other than the first three gets the prerelease text.
QString modeText(int m)
{
    switch (m) {
    case INSTALL: return QStringLiteral("Standard installation including VELX core package");
    case ADD: return QStringLiteral("Installation of missing optional package(s)");
    case UNINSTALL: return QStringLiteral("Uninstallation of VELX or optional package(s)");
    default: return QStringLiteral("(Un)installation of prerelease package(s)");
    }
}

// A dangling link is no way through: nothing can be made at its name.
bool present(QFileInfo const& info)
{
    // exists() follows links, so a dangling link reports false; isSymLink still counts it, so
    // validateDstDir stops climbing there and rejects it as a non-directory.
    return info.exists() || info.isSymLink();
}

// Null widgets are skipped, so a row whose pointers were cleared can still be passed in.
void setRowVisible(CDirData* row, bool visible)
{
    for (QWidget* w : {static_cast<QWidget*>(row->spacer), static_cast<QWidget*>(row->textLabel),
                       static_cast<QWidget*>(row->statusLabel), static_cast<QWidget*>(row->edit),
                       static_cast<QWidget*>(row->browseButton)}) {
        if (w)
            w->setVisible(visible);
    }
}

} // namespace

// The mappers turn a row's button click or editingFinished into that row's index, registered in
// placeRow; subfolder is the name an installation folder must carry.
CSetupDirPage::CSetupDirPage(int* mode, QObject* parent)
    : CSetupPage(mode, parent)
    , browseMapper(new QSignalMapper(this))
    , validateMapper(new QSignalMapper(this))
    , subfolder(QStringLiteral("velx-") + QStringLiteral("7.1"))
{
    connect(browseMapper, &QSignalMapper::mappedInt, this, &CSetupDirPage::browseClicked);
    connect(validateMapper, &QSignalMapper::mappedInt, this, &CSetupDirPage::validateDir);
}

// frameGuard is a QPointer taken in setupPage, so it turns null once the frame is destroyed while
// frame keeps the old address; in that case the rows' widget pointers are cleared before the rows
// are deleted.
CSetupDirPage::~CSetupDirPage()
{
    // The rows' widgets live in the frame; when the frame went first, so did they.
    if (frame && !frameGuard) {
        for (CDirData* row : qAsConst(rows)) {
            row->spacer = row->textLabel = row->statusLabel = nullptr;
            row->edit = nullptr;
            row->browseButton = nullptr;
        }
    }
    qDeleteAll(rows);
}

// Static, so it applies to every page until replaced; an empty function makes askDirectory fall
// back to the file dialog.
void CSetupDirPage::setDirectoryAsker(DirectoryAsker asker)
{
    directoryAsker() = std::move(asker);
}

bool CSetupDirPage::graphical() const
{
    // pageLayout exists only after setupPage ran with a frame, so a console run never builds rows.
    return frame != nullptr && pageLayout != nullptr;
}

// Without a frame nothing is built and graphical() stays false; the title label opens links so a
// task title may carry hyperlinks.
void CSetupDirPage::setupPage()
{
    CSetupPage::setupPage();
    if (!frame)
        return;
    frameGuard = frame;
    titleLabel = new QLabel;
    qtx::TextFit::keepWithin(titleLabel);
    titleLabel->setOpenExternalLinks(true);
    pageLayout = new QVBoxLayout;
    pageLayout->addWidget(titleLabel);
    frame->setLayout(pageLayout);
}

int CSetupDirPage::pageID()
{
    return PageDirectories;
}

// Clears the old rows first, so a second call with another task rebuilds them. A console run only
// reads the buttons and returns true. The same ok flag is passed to each XML read, and its value
// after the last read is returned.
int CSetupDirPage::readSetupTask(QDomElement const& page)
{
    readTaskButtons(page);
    clearPage();
    if (!graphical())
        return true;

    bool ok = true;
    // clearPage deleted the previous grid, so a fresh one is made on every reading.
    if (!rowsGrid)
        rowsGrid = new QGridLayout;
    rowsGrid->setContentsMargins(0, 0, 0, 0);

    const QString title = qtx::readXMLString(page, QStringLiteral("title"), QString(), ok);
    titleLabel->setText(ok ? qtx::TextFit::breakable(qtx::getHTMLString(title.simplified()))
                           : QStringLiteral("XML error"));

    const QDomNodeList elements = page.elementsByTagName(QStringLiteral("directory"));
    for (int n = 0; n < elements.size(); ++n) {
        // n fixes the row's three grid rows and the index its mappers report.
        CDirData* row = makeRow(elements.at(n).toElement(), n);
        rows.append(row);
        placeRow(row, n);
        // Hidden rows are still placed, so setVisibleDest can show them later without rebuilding.
        if (row->hide)
            setRowVisible(row, false);
        // Rows are found by their name attribute; if two rows share a name, the later one is kept.
        if (row->name == QLatin1String("tmp"))
            tmpRow = row;
        else if (row->name == QLatin1String("destination"))
            destRow = row;
        else if (row->name == QLatin1String("prerelease"))
            prereleaseRow = row;
    }
    // The caption and path columns share the width; the browse column keeps its natural size.
    rowsGrid->setColumnStretch(0, 1);
    rowsGrid->setColumnStretch(1, 1);
    rowsGrid->setColumnStretch(2, 0);

    // The mode buttons and the check box stand once; a second reading only rebuilds
    // the rows, in their place below the modes.
    if (!modeGroup) {
        auto* modeGrid = new QGridLayout;
        modeGroup = new QButtonGroup(this);
        connect(modeGroup, &QButtonGroup::idClicked, this, &CSetupDirPage::setMode);
        setModeButtons(modeGrid);
        // Modes and rows get stretch 1 and the stretch of 1000 takes the rest, which keeps the
        // check box at the bottom.
        pageLayout->addLayout(modeGrid, 1);
        pageLayout->addLayout(rowsGrid, 1);
        pageLayout->addStretch(1000);
        envCheckBox = new QCheckBox(QStringLiteral("modify command line environment"));
        envCheckBox->setToolTip(QStringLiteral(
            "If this checkbox is checked, the installer will\ninclude VELX environment into "
            "your shell's\nstart-up settings. Upon unistallation of VELX,\nyou will have to "
            "revert these settings manually."));
        pageLayout->addWidget(envCheckBox);
    } else {
        // A new grid goes in at index 2, after the title and the mode grid and before the stretch
        // and the check box.
        pageLayout->insertLayout(2, rowsGrid, 1);
    }

    // 0 hides the box, 1 shows it ticked, and any larger value shows it unticked; a missing
    // element gives 0.
    const int env = qtx::readXMLInteger(page, QStringLiteral("modify_global_env"), 0, ok);
    envCheckBox->setChecked(env == 1);
    envCheckBox->setVisible(env > 0);
    return ok;
}

// Without a name attribute the row is called "location_1", "location_2", and so on from n; force
// and hide are set only by the exact text "yes". The caption is the text of the element's first
// child node.
CDirData* CSetupDirPage::makeRow(QDomElement const& element, int n)
{
    auto* row = new CDirData;
    row->name = element.attribute(QStringLiteral("name"),
                                  QStringLiteral("location_%1").arg(n + 1));
    row->defaultPath = element.attribute(QStringLiteral("default"));
    row->force = element.attribute(QStringLiteral("force"), QStringLiteral("no"))
                 == QLatin1String("yes");
    row->hide = element.attribute(QStringLiteral("hide"), QStringLiteral("no"))
                == QLatin1String("yes");
    const QString caption = qtx::getHTMLString(element.firstChild().nodeValue().simplified());

    // The spacer's tiny font gives a thin blank line between rows.
    row->spacer = new QLabel(QStringLiteral("<font size=\"-5\"> </font>"));
    row->textLabel = new QLabel(caption);
    row->textLabel->setMargin(0);
    row->statusLabel = new QLabel;
    qtx::TextFit::keepWithin(row->statusLabel);   // names a folder: as long as it is
    row->statusLabel->setMargin(0);
    row->edit = new QLineEdit;
    if (!row->defaultPath.isEmpty())
        row->edit->setText(row->defaultPath);
    row->browseButton = new QPushButton(QStringLiteral("browse"));
    for (QWidget* w : {static_cast<QWidget*>(row->spacer), static_cast<QWidget*>(row->textLabel),
                       static_cast<QWidget*>(row->statusLabel), static_cast<QWidget*>(row->edit),
                       static_cast<QWidget*>(row->browseButton)})
        w->setContentsMargins(0, 0, 0, 0);
    return row;
}

void CSetupDirPage::placeRow(CDirData* row, int n)
{
    // Each row takes three grid rows: r for caption and status, r+1 for the edit (columns 0 and 1)
    // and the browse button, r+2 for the spacer. For example, n = 2 uses rows 6, 7 and 8.
    const int r = 3 * n;
    // The label fills its cells and keeps its text to the right: a width of its own
    // would be the text's.
    row->statusLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    rowsGrid->addWidget(row->statusLabel, r, 1, 1, 2);
    rowsGrid->addWidget(row->textLabel, r, 0);
    rowsGrid->addWidget(row->browseButton, r + 1, 2);
    rowsGrid->addWidget(row->edit, r + 1, 0, 1, 2);
    rowsGrid->addWidget(row->spacer, r + 2, 0, 1, 3);
    rowsGrid->setRowStretch(r + 2, 1);

    browseMapper->setMapping(row->browseButton, n);
    connect(row->browseButton, &QPushButton::clicked, browseMapper,
            qOverload<>(&QSignalMapper::map));
    // Typing disables Next through dirEdited; editingFinished then validates the row by index and
    // may enable it again.
    connect(row->edit, &QLineEdit::textEdited, this, &CSetupDirPage::dirEdited);
    validateMapper->setMapping(row->edit, n);
    connect(row->edit, &QLineEdit::editingFinished, validateMapper,
            qOverload<>(&QSignalMapper::map));
}

void CSetupDirPage::setModeButtons(QGridLayout* grid)
{
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setAlignment(Qt::AlignLeft);
    grid->addItem(new QSpacerItem(0, 24), 0, 1);
    // The uninstall and prerelease buttons exist only if setPrereleaseMode(true) ran before the
    // first readSetupTask, because the buttons are built once.
    QList<int> modes{INSTALL, ADD};
    if (prereleaseMode)
        modes << UNINSTALL << PRERELEASE;
    int gridRow = 1;
    for (int m : qAsConst(modes)) {
        auto* button = new QRadioButton;
        auto* label = new QLabel(modeText(m));
        if (m == UNINSTALL) {
            grid->addWidget(button, gridRow, 0, Qt::AlignTop);
            grid->addWidget(label, gridRow, 1, Qt::AlignBottom);
        } else {
            grid->addWidget(button, gridRow, 0);
            grid->addWidget(label, gridRow, 1);
        }
        grid->addItem(new QSpacerItem(0, 7), gridRow + 1, 1);
        // The button id is the mode value, so idClicked hands it straight to setMode, and
        // clickMode can look a button up by mode.
        modeGroup->addButton(button, m);
        gridRow += 2;
    }
    grid->addItem(new QSpacerItem(0, 8), gridRow, 1);
}

void CSetupDirPage::setPrereleaseMode(bool on)
{
    prereleaseMode = on;
}

// Setting hide matters beyond visibility: checkAlleDirs and setMode skip hidden rows.
void CSetupDirPage::setVisibleDest()
{
    if (!graphical())
        return;
    if (destRow) {
        destRow->hide = false;
        setRowVisible(destRow, true);
        destRow->edit->setReadOnly(false);
    }
    if (prereleaseRow) {
        prereleaseRow->hide = !prereleaseMode;
        setRowVisible(prereleaseRow, prereleaseMode);
        prereleaseRow->edit->setReadOnly(!prereleaseMode);
    }
}

QString CSetupDirPage::rowText(CDirData const* row) const
{
    // Empty without a frame, without such a row, or when the row has no edit.
    if (!frame || !row || !row->edit)
        return QString();
    return row->edit->text();
}

QString CSetupDirPage::getTmpDirectory() const
{
    return rowText(tmpRow);
}

QString CSetupDirPage::getDestDirectory() const
{
    // In PRERELEASE mode the prerelease row supplies the destination.
    return rowText(installMode == PRERELEASE ? prereleaseRow : destRow);
}

QString CSetupDirPage::getCoreDirectory() const
{
    // Empty in INSTALL mode; otherwise the destination joined with subfolder, so "/opt" gives
    // "/opt/velx-7.1".
    if (installMode == INSTALL || !frame || !destRow || !destRow->edit)
        return QString();
    return QDir(destRow->edit->text()).filePath(subfolder);
}

bool CSetupDirPage::modifyGlobalEnv() const
{
    return frame && envCheckBox && envCheckBox->isChecked();
}

void CSetupDirPage::clearPage()
{
    qDeleteAll(rows);
    rows.clear();
    // The named row pointers are reset so none of them refers to a deleted row.
    destRow = prereleaseRow = tmpRow = nullptr;
    if (frame) {
        delete rowsGrid;
        rowsGrid = nullptr;
    }
}

// Climbs toward the root by at most depth parents until something present is found. For example,
// with depth 2 and "/a/b/c" where only "/a" exists, it goes c to b to a and accepts; if "/a" is
// missing too, it reports ">2".
QString CSetupDirPage::validateDstDir(QString path, int depth, bool checkPermission)
{
    QFileInfo dir(QDir(path).absolutePath());
    for (int up = 0; up < depth && !present(dir); ++up)
        dir = QFileInfo(dir.absolutePath());
    if (!present(dir))
        return QStringLiteral("too many sub-folders to create (>%1)").arg(depth);
    if (!dir.isDir())
        return QStringLiteral("path contains non-direcrories");
    // The nearest present folder may not be the root, so a new top-level folder is refused.
    if (QDir(dir.absoluteFilePath()).isRoot())
        return QStringLiteral("cannot create folders in root");
    if (checkPermission && !(dir.isReadable() && dir.isWritable() && dir.isExecutable()))
        return QStringLiteral("no permissions for nearest existing folder");
    return QString();
}

QString CSetupDirPage::rowMessage(int index) const
{
    CDirData const* row = rows.at(index);
    const QString text = row->edit->text();
    // Relative paths are refused before any file is checked.
    if (QDir::isRelativePath(text))
        return QStringLiteral("must be an absolute path");
    const QString path = QDir(text).absolutePath();
    // const_cast because validateDstDir is not const; it only reads file information.
    auto* self = const_cast<CSetupDirPage*>(this);
    // The temporary folder may lack two levels and also needs read, write and search permission on
    // its nearest existing folder.
    if (row == tmpRow)
        return self->validateDstDir(path, 2, true);
    // In every mode but INSTALL, the destination must already hold the subfolder with the marker
    // file in it.
    if (row == destRow && installMode != INSTALL) {
        if (QFileInfo(QDir(path).filePath(subfolder)).isDir()
            && QFileInfo::exists(QDir(path).filePath(subfolder + QLatin1Char('/') + markerFile)))
            return QString();
        return QStringLiteral("must contain subfolder %1").arg(subfolder);
    }
    // Other rows, including the destination in INSTALL mode, only need to be creatable;
    // permissions are not checked.
    return self->validateDstDir(path, 2, false);
}

void CSetupDirPage::validateDir(int index)
{
    // Also runs from setMode and the mappers, so an index outside the rows is ignored.
    if (!graphical() || index < 0 || index >= rows.size())
        return;
    const QString text = rowMessage(index);
    QLabel* status = rows.at(index)->statusLabel;
    // The status text is the only record of validity: checkAlleDirs reads these labels.
    if (text.isEmpty())
        status->clear();
    else
        status->setText(QStringLiteral("<font color=\"red\">%1</font>")
                            .arg(qtx::TextFit::breakable(text)));
    checkAlleDirs();
}

void CSetupDirPage::checkAlleDirs()
{
    // Resets edited so that the next keystroke disables Next again.
    edited = false;
    bool clean = true;
    for (CDirData const* row : qAsConst(rows)) {
        // Hidden rows never block Next; one visible row with a message does.
        if (!row->hide && row->statusLabel && !row->statusLabel->text().isEmpty())
            clean = false;
    }
    enableNextButton(clean);
}

void CSetupDirPage::dirEdited()
{
    // Only the first edit after a validation disables Next.
    if (!edited)
        enableNextButton(false);
    edited = true;
}

void CSetupDirPage::browseClicked(int n)
{
    if (!graphical() || n < 0 || n >= rows.size())
        return;
    CDirData* row = rows.at(n);
    // A window title shows no mark-up.
    const QString caption = QTextDocumentFragment::fromHtml(row->textLabel->text()).toPlainText();
    // The start folder is the row's current text.
    const QString chosen = askDirectory(frame, caption, row->edit->text());
    // The dialog runs a nested loop: the rows may have been rebuilt meanwhile.
    if (n >= rows.size() || rows.at(n) != row)
        return;
    // A cancelled dialog keeps the text, but the row is still validated.
    if (!chosen.isEmpty())
        row->edit->setText(chosen);
    validateDir(n);
}

void CSetupDirPage::setMode(int m)
{
    // Every shown row is validated again because the destination's rule depends on the mode.
    installMode = m;
    for (int i = 0; i < rows.size(); ++i) {
        if (!rows.at(i)->hide)
            validateDir(i);
    }
}

bool CSetupDirPage::isInstallation(QString const& dir) const
{
    const QFileInfo info(dir);
    // A folder counts only if its own name is subfolder, it is a directory, and it holds the
    // marker file.
    return info.fileName() == subfolder && info.isDir()
           && QFileInfo::exists(QDir(dir).filePath(markerFile));
}

// Search order: subfolder under the destination, then the application's folder and each parent up
// to the root, then the VELX environment variable; the first match wins, otherwise empty. destRow
// and its edit must exist, which readSettings checks.
QString CSetupDirPage::findInstallation() const
{
    const QString inDest = QDir(QDir(destRow->edit->text()).absolutePath()).filePath(subfolder);
    if (isInstallation(inDest))
        return inDest;
    QDir up(QDir(getAppFilePath(QString())).absolutePath());
    while (true) {
        if (isInstallation(up.absolutePath()))
            return up.absolutePath();
        // Stops at the root, or where cdUp cannot go further.
        if (up.isRoot() || !up.cdUp())
            break;
    }
    const QString velx = QString::fromLocal8Bit(qgetenv("VELX"));
    if (!velx.isEmpty()) {
        const QString dir = QDir(velx).absolutePath();
        if (isInstallation(dir))
            return dir;
    }
    return QString();
}

void CSetupDirPage::clickMode(int m)
{
    if (QAbstractButton* button = modeGroup ? modeGroup->button(m) : nullptr)
        button->click();
}

// A stored value replaces the row's text unless the row is forced; the current text is the
// fallback when nothing is stored.
void CSetupDirPage::readSettings(QSettings* settings)
{
    if (!graphical() || !settings)
        return;
    settings->beginGroup(settingsGroup);
    for (CDirData* row : qAsConst(rows)) {
        if (!row->force)
            row->edit->setText(settings->value(row->name, row->edit->text()).toString());
    }
    settings->endGroup();
    for (int i = 0; i < rows.size(); ++i)
        validateDir(i);

    // On a find, the destination becomes the installation's parent so that joining subfolder finds
    // it again. Clicking ADD emits idClicked, which runs setMode and revalidates the rows.
    const QString found = destRow ? findInstallation() : QString();
    if (!found.isEmpty()) {
        destRow->edit->setText(QFileInfo(found).absolutePath());
        clickMode(ADD);
    } else {
        clickMode(INSTALL);
    }
    checkAlleDirs();
}

void CSetupDirPage::writeSettings(QSettings* settings)
{
    if (!graphical() || !settings)
        return;
    settings->beginGroup(settingsGroup);
    // Every row is written, including hidden and forced ones.
    for (CDirData const* row : qAsConst(rows))
        settings->setValue(row->name, row->edit->text());
    settings->endGroup();
}
