/*
 * Downloads files into a temporary folder for one of two lists: the chosen packages' chunks of the
 * selected components (setup role) or the entries of an update list (update role). setComponents
 * or setUpdateData fills the tree with one row each and adds up totalBytes. startDownload then
 * steps through the list one file at a time: each step is queued on a zero timer by scheduleStep
 * and tied to runToken, so a stopped or restarted run never continues. The manager's progress
 * records drive showProgress, the next step, or the failure path, and downloadFinished sets the
 * buttons and emits downloadHasFinished. itemIndex, chunkIndex, itemOffset and doneBytes form the
 * run's shared cursor; without a frame the page writes to stdout instead.
 */
#include "pages/setup_dnlpage.h"

#include "pages/setup_compdata.h"
#include "pages/setup_complist.h"
#include "pages/setup_datachunk.h"
#include "pages/setup_package.h"
#include "shell/setup_functions.h"
#include "toolkit/qtx_textfit.h"
#include "toolkit/qtx_xmlutils.h"
#include "update/update_data.h"
#include "update/update_item.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// downloadFinished shows these in the status line, or in the AutoMode message.
QString const successText = QStringLiteral(" Download finished successfully");
QString const failureText = QStringLiteral(" Unsuccessful download");
QString const md5StatusText =
    QStringLiteral("<font color=\"red\">Download data is corrupt (MD5 sum mismatch); "
                   "go back/cancel and retry</font>");

// Column 2 holds either this italic text or a progress bar placed as an item widget.
void setItalicText(QTreeWidgetItem* row, QString const& text)
{
    QFont font = row->font(2);
    font.setItalic(true);
    row->setFont(2, font);
    row->setText(2, text);
}

// Bytes as a share of a whole; nothing to show when the whole is not known.
bool share(qint64 part, qint64 whole, double scale, int& value)
{
    // For example, part 300 of whole 1200 at scale 1000 gives 250. A negative part counts as 0,
    // and the result is capped at scale, so bytes beyond the whole show a full bar.
    if (whole <= 0)
        return false;
    double const v = double(qMax<qint64>(part, 0)) * scale / double(whole);
    value = int(qMin(v, scale));
    return true;
}

// A bundle name must stay inside the temporary folder.
bool usableBundleName(QString const& id)
{
    // Rejects slashes, "." and "..", and embedded NULs, so that tmpDir plus the id names a file
    // directly in tmpDir.
    return !id.isEmpty() && !id.contains(QLatin1Char('/')) && id != QLatin1String(".")
           && id != QLatin1String("..") && !id.contains(QChar(0));
}

} // namespace

// The first status line appears only once the clock passes the construction second.
CSetupDnlPage::CSetupDnlPage(int* mode, QWidget* parent)
    : CSetupPage(mode, parent), lastStatusTime(std::time(nullptr))
{
}

CSetupDnlPage::~CSetupDnlPage()
{
    // Bars placed in a cell have a parent and go with the tree; only bars never placed are deleted
    // here.
    QObject::disconnect(progressConnection);
    for (QPointer<QProgressBar> const& bar : bars) {
        if (bar && !bar->parent())
            delete bar.data();
    }
}

bool CSetupDnlPage::graphical() const
{
    return frame != nullptr;
}

bool CSetupDnlPage::consoleRun() const
{
    // AutoMode counts as a console run even with a frame.
    return (mode && *mode == AutoMode) || !frame;
}

int CSetupDnlPage::rowCount() const
{
    // The update role applies as soon as setUpdateData got a list.
    return updateData ? items.size() : components.size();
}

void CSetupDnlPage::setupPage()
{
    CSetupPage::setupPage();
    if (!frame)
        return;
    titleLabel = new QLabel;
    qtx::TextFit::keepWithin(titleLabel);
    tree = new QTreeWidget;
    tree->setColumnCount(3);
    tree->setRootIsDecorated(false);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(titleLabel, 0);
    layout->addWidget(tree, 100);
}

int CSetupDnlPage::pageID()
{
    return PageDownloads;
}

int CSetupDnlPage::readSetupTask(QDomElement const& page)
{
    readTaskButtons(page);
    if (!frame)
        return 1;
    int result = 1;
    bool ok = true;
    QString const title = qtx::readXMLString(page, QStringLiteral("title"), QString(), ok).simplified();
    if (ok) {
        titleLabel->setText(qtx::TextFit::breakable(qtx::getHTMLString(title)));
    } else {
        titleLabel->setText(QStringLiteral("XML error"));
        result = 0;
    }
    // With the Next button hidden, a successful download moves forward on its own one second later
    // (see downloadFinished).
    autoForward = showNextButton() == ButtonHidden;
    activateNextButton(false);
    return result;
}

void CSetupDnlPage::setServer(QUrl const& url)
{
    server = url;
}

// Without a folder, "tmp" under the application path is used. The folder is created if missing,
// and a trailing slash is added so tmpDir plus a name joins directly: "/var/x" becomes "/var/x/".
void CSetupDnlPage::setTmpDirectory(QString dir)
{
    // An empty setting (no folder chosen on the directory page) keeps a folder
    // already given, so an update run stays in its own temporary folder.
    if (dir.isEmpty() && !tmpDir.isEmpty())
        return;
    if (dir.isEmpty())
        dir = getAppFilePath(QStringLiteral("tmp"));
    if (!QFileInfo(dir).isDir())
        QDir().mkpath(dir);
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    tmpDir = dir;
}

QUrl CSetupDnlPage::fileUrl(QString const& name) const
{
    // Full addresses are used as given; any other name is appended to the server address with
    // exactly one slash between them.
    if (CCompList::isFullAddress(name))
        return QUrl(name);
    return QUrl(server.toString(QUrl::StripTrailingSlash) + QLatin1Char('/') + name);
}

// --- rows

void CSetupDnlPage::clearRows()
{
    // Back pointers in the components and items are cleared so that none of them keeps a widget
    // the tree is about to delete.
    for (CCompData* component : components) {
        component->progressBar = nullptr;
        component->dnlRow = nullptr;
    }
    for (CUpdateItem* item : items) {
        item->progressBar = nullptr;
        item->treeItem = nullptr;
    }
    components.clear();
    items.clear();
    currentBar = nullptr;
    if (tree) {
        // Removing a cell widget deletes its bar and nulls its QPointer in bars, so the loop below
        // deletes only bars that were never placed.
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            tree->removeItemWidget(tree->topLevelItem(i), 2);
        tree->clear();
    }
    // Bars of rows that never came up are in no cell.
    for (QPointer<QProgressBar> const& bar : bars)
        delete bar.data();
    bars.clear();
    // -1 means no run has begun; success() needs itemIndex to be at least 0.
    itemIndex = -1;
    chunkIndex = -1;
    totalBytes = 0;
    doneBytes = 0;
}

QProgressBar* CSetupDnlPage::newBar()
{
    auto* bar = new QProgressBar;
    // The range 0 to 1000 shows tenths of a percent; bars keeps the pointer for later deletion.
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(true);
    bars.append(bar);
    return bar;
}

QTreeWidgetItem* CSetupDnlPage::addRow(QString const& name, QString const& size,
                                       QString const& text)
{
    auto* row = new QTreeWidgetItem(tree);
    row->setText(0, name);
    row->setText(1, size);
    setItalicText(row, text);
    return row;
}

void CSetupDnlPage::finishRows(QStringList const& headers)
{
    if (!frame)
        return;
    tree->setHeaderLabels(headers);
    for (int i = 0; i < 3; ++i)
        tree->resizeColumnToContents(i);
    activateStopDnlButton(false);
    activateNextButton(false);
    enableBackButton(true);
    enableCancelButton(true);
    setStatusLine(QStringLiteral(" "));
}

void CSetupDnlPage::setComponents(QList<CCompData*> list)
{
    stopRun();
    clearRows();
    for (CCompData* component : list) {
        // Only components selected above SelectNo are listed. A phony package gets an "Included
        // in" row without a bar, but its total still counts toward totalBytes.
        if (component->select <= SelectNo)
            continue;
        CPackage const* package = component->chosen;
        component->progressBar = nullptr;
        component->dnlRow = nullptr;
        if (frame) {
            if (package && package->phony) {
                component->dnlRow = addRow(component->name, QStringLiteral("  "),
                                           QStringLiteral("Included in ") + includingName(component, list));
            } else {
                component->dnlRow = addRow(component->name,
                                           getSizeString(package ? package->total : 0),
                                           QStringLiteral(" "));
                component->progressBar = newBar();
            }
        }
        totalBytes = addSizes(totalBytes, package ? package->total : 0);
        components.append(component);
    }
    finishRows({QStringLiteral("Component"), QStringLiteral("Size"), QStringLiteral("Download")});
}

QString CSetupDnlPage::includingName(CCompData const* component, QList<CCompData*> const& list)
{
    // Returns the first component whose packages refer to this component's ref, otherwise a
    // generic text.
    for (CCompData const* other : list) {
        for (CPackage const* package : other->packages) {
            if (package->refs.contains(component->ref))
                return other->name;
        }
    }
    return QStringLiteral("another package");
}

void CSetupDnlPage::setUpdateData(CUpdateData* list)
{
    stopRun();
    clearRows();
    updateData = list;
    if (list) {
        for (CUpdateItem* item : list->items) {
            // Entries whose action is 0 or less are not downloaded.
            if (item->action <= 0)
                continue;
            if (frame) {
                item->treeItem = addRow(item->id, getSizeString(item->size), QStringLiteral(" "));
                item->progressBar = newBar();
            } else {
                item->treeItem = nullptr;
                item->progressBar = nullptr;
            }
            totalBytes += item->size;
            items.append(item);
        }
    }
    finishRows({QStringLiteral("Update"), QStringLiteral("Size"), QStringLiteral("Download")});
}

// --- running

void CSetupDnlPage::startDownload(QLabel* status, qtx::DownloadManager* dnlManager)
{
    // Without a manager nothing changes, not even a running download.
    if (!dnlManager)
        return;
    // Ends any earlier run and advances runToken before the new run takes the manager.
    stopRun();
    manager = dnlManager;
    // The old connection is dropped first so that progress records never arrive twice.
    QObject::disconnect(progressConnection);
    progressConnection = connect(manager, &qtx::DownloadManager::progress, this,
                                 &CSetupDnlPage::downloadProgress);
    manager->setDestination(qtx::DnlToFile);
    itemIndex = -1;
    chunkIndex = -1;
    doneBytes = 0;
    statusLabel = status;
    // Buttons are locked only in modes up to CheckActiveMode.
    if (frame && mode && *mode <= CheckActiveMode) {
        activateStartDnlButton(false);
        activateStopDnlButton(true);
        activateBackButton(false);
        activateNextButton(false);
        activateCancelButton(false);
        setStatusLine(QStringLiteral(" "));
    }
    running = true;
    ++runToken;
    scheduleStep();
}

// Ends a run in hand without a word: the manager lets go of its transfer and no step
// of the run is left to start another.
void CSetupDnlPage::stopRun()
{
    // Incremented even when idle, so a pending step or an auto-forward timer from an earlier run
    // is dropped.
    ++runToken;
    if (!running)
        return;
    running = false;
    QObject::disconnect(progressConnection);
    if (manager) {
        manager->cancelDownload();
        // A file queued but not yet started would otherwise start with whatever the
        // manager is asked for next, under its next borrower.
        manager->removeQueued(queuedUrl);
    }
    queuedUrl.clear();
}

void CSetupDnlPage::stopDownload()
{
    stopRun();
    if (!frame)
        return;
    activateStopDnlButton(false);
    activateNextButton(false);
    activateBackButton(true);
    activateCancelButton(true);
    enableStartDnlButton(true);
    enableBackButton(true);
    enableCancelButton(true);
    setStatusLine(QStringLiteral("Download interrupted."));
}

bool CSetupDnlPage::success() const
{
    // True once itemIndex has passed the last row: with 3 rows it becomes true at 3. An empty list
    // succeeds at 0 once a run begins; before a run itemIndex is -1.
    return itemIndex >= 0 && itemIndex >= rowCount();
}

void CSetupDnlPage::scheduleStep()
{
    // If stopRun or startDownload changes runToken before the zero timer fires, the step is
    // dropped; the zero delay lets the current handler return first.
    quint64 const token = runToken;
    QTimer::singleShot(0, this, [this, token] {
        if (running && token == runToken)
            startNextChunk();
    });
}

void CSetupDnlPage::startNextChunk()
{
    if (!running)
        return;
    if (updateData)
        startNextUpdateChunk();
    else
        startNextSetupChunk();
}

void CSetupDnlPage::setStatusLine(QString const& text)
{
    if (statusLabel && frame)
        statusLabel->setText(text);
}

void CSetupDnlPage::printConsole(QString const& text)
{
    // Characters outside Latin-1 come out as '?'.
    QByteArray const bytes = text.toLatin1();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void CSetupDnlPage::prepareBar(QTreeWidgetItem* row, QProgressBar* bar)
{
    if (!frame || !row)
        return;
    // A bar already in the cell is reused; otherwise the given bar is placed there.
    auto* inCell = qobject_cast<QProgressBar*>(tree->itemWidget(row, 2));
    if (!inCell && bar) {
        row->setText(2, QString());
        tree->setItemWidget(row, 2, bar);
        inCell = bar;
    }
    currentBar = inCell;
    if (!currentBar)
        return;
    // Reset and configured again because a reused bar may still hold an earlier value.
    currentBar->reset();
    currentBar->show();
    currentBar->setRange(0, 1000);
    currentBar->setTextVisible(true);
    currentBar->setFormat(QStringLiteral("%p%"));
}

// A bar outside its cell is deleted directly; currentBar is cleared so that setBarValue never
// touches a deleted bar.
void CSetupDnlPage::completeRow(QTreeWidgetItem* row, QProgressBar* bar)
{
    if (!frame || !row)
        return;
    if (bar && tree->itemWidget(row, 2) == bar)
        tree->removeItemWidget(row, 2);   // deletes the bar
    else
        delete bar;
    if (currentBar == bar)
        currentBar = nullptr;
    setItalicText(row, QStringLiteral("Completed"));
}

void CSetupDnlPage::setBarValue(qint64 bytes)
{
    int value = 0;
    // itemSize is the whole component or entry, so a skipped chunk moves the bar to its end within
    // that whole.
    if (currentBar && frame && share(bytes, itemSize, 1000.0, value))
        currentBar->setValue(value);
}

void CSetupDnlPage::fetch(QString const& name, qint64 size)
{
    manager->setOutputDir(tmpDir);
    manager->setOverwrite(true);
    // queuedUrl is kept so that stopRun can take the file out of the queue.
    queuedUrl = fileUrl(name);
    // More than the list names is an error as soon as it arrives; the lists' sizes may
    // be 3 bytes off, as the reuse of a present file allows.
    manager->expectSize(queuedUrl, size > 0 ? size + 3 : 0);
    manager->download(queuedUrl);
}

// The text names a file or component as given: shown as plain text.
void CSetupDnlPage::failRun(QString const& text)
{
    message(frame, MSG_CRITICAL, QStringLiteral("Download error"), text, QMessageBox::Ok,
            QMessageBox::NoButton, Qt::PlainText);
    // The run is ended only if it is still marked running after the message box.
    if (running)
        downloadFinished(failureText, true);
}

// The first chunk of the first component or entry, nothing of the run done yet.
void CSetupDnlPage::rewindToFirstChunk()
{
    itemIndex = 0;
    chunkIndex = 0;
    itemOffset = 0;
    doneBytes = 0;
}

// --- setup role

void CSetupDnlPage::startNextSetupChunk()
{
    // First step: rewind the cursor and start the first component; an empty list succeeds at once.
    if (itemIndex < 0) {
        rewindToFirstChunk();
        if (components.isEmpty())
            downloadFinished(successText, false);
        else
            handleSetupChunk(components.first());
        return;
    }
    CCompData* component = components.at(itemIndex);
    CPackage const* package = component->chosen;
    // chunkIndex -1 restarts at chunk 0 without counting anything. Otherwise the chunk just
    // handled is counted: with chunks of 100 and 200 bytes, the first step after chunk 0 gives
    // itemOffset 100 and chunkIndex 1.
    if (chunkIndex < 0) {
        chunkIndex = 0;
    } else {
        if (package && chunkIndex < package->chunks.size()) {
            qint64 const size = package->chunks.at(chunkIndex)->size;
            itemOffset = addSizes(itemOffset, size);
            doneBytes = addSizes(doneBytes, size);
        }
        ++chunkIndex;
    }
    if (package && chunkIndex < package->chunks.size()) {
        handleSetupChunk(component);
        return;
    }
    // Every chunk is done: the row is completed and the cursor moves to chunk 0 of the next
    // component.
    itemOffset = 0;
    completeRow(component->dnlRow, component->progressBar);
    component->progressBar = nullptr;
    ++itemIndex;
    chunkIndex = 0;
    if (itemIndex >= components.size())
        downloadFinished(successText, false);
    else
        handleSetupChunk(components.at(itemIndex));
}

void CSetupDnlPage::handleSetupChunk(CCompData* component)
{
    CPackage const* package = component->chosen;
    if (!package) {
        failRun(QStringLiteral("No download package is chosen for \"%1\".")
                    .arg(component->name));
        return;
    }
    // The bar and itemSize are set up only at a component's chunk 0.
    if (chunkIndex == 0) {
        if (package->phony) {
            // A phony package jumps to its last chunk, so the next step counts that chunk and
            // completes the component.
            chunkIndex = package->chunks.size() - 1;
            scheduleStep();
            return;
        }
        prepareBar(component->dnlRow, component->progressBar);
        itemSize = package->total;
        itemOffset = 0;
    }
    if (package->chunks.isEmpty()) {
        // Nothing to fetch: the next step completes the component.
        chunkIndex = -1;
        scheduleStep();
        return;
    }
    CDataChunk const* chunk = package->chunks.at(chunkIndex);
    if (!CCompList::isAcceptedChunkName(chunk->name)) {
        failRun(QStringLiteral("The file name \"%1\" is not a plain file name.")
                    .arg(chunk->name));
        return;
    }
    setStatusLine(QStringLiteral("<font size=\"-1\">Checking file ...</font>"));
    // When differ reports no difference, the present file is kept: no download, and the bar moves
    // to the chunk's end.
    if (!chunk->differ(tmpDir)) {
        setBarValue(addSizes(itemOffset, chunk->size));
        scheduleStep();
        return;
    }
    fetch(chunk->name, chunk->size);
}

CDataChunk const* CSetupDnlPage::currentChunk() const
{
    // Null in the update role, and whenever the cursor lies outside the lists.
    if (updateData || itemIndex < 0 || itemIndex >= components.size())
        return nullptr;
    CPackage const* package = components.at(itemIndex)->chosen;
    if (!package || chunkIndex < 0 || chunkIndex >= package->chunks.size())
        return nullptr;
    return package->chunks.at(chunkIndex);
}

void CSetupDnlPage::setupFileDone(qtx::DownloadData const& dnlData)
{
    CDataChunk const* chunk = currentChunk();
    // A missing checksum, or one that matches regardless of case, simply goes on to the next step.
    if (!chunk || chunk->md5.isEmpty()
        || dnlData.md5.compare(chunk->md5, Qt::CaseInsensitive) == 0) {
        scheduleStep();
        return;
    }
    // A damaged file would block every later run that trusts its size.
    QFile::remove(tmpDir + chunk->fileName());
    // The run ends as failed before the message is shown.
    downloadFinished(md5StatusText, true);
    if (frame)
        message(frame, MSG_CRITICAL, QStringLiteral("Download error"),
                QStringLiteral("Download data corrupt (MD5 sum mismatch)<p>Please go back or "
                               "cancel and repeat installation"));
    else
        printConsole(QStringLiteral(" +++ Download error: download data corrupt (MD5 sum "
                                    "mismatch).\nPlease repeat installation"));
}

// --- update role

void CSetupDnlPage::startNextUpdateChunk()
{
    if (itemIndex < 0) {
        rewindToFirstChunk();
        if (items.isEmpty())
            finishUpdateRun();
        else
            handleUpdateEntry(items.first());
        return;
    }
    if (consoleRun())
        printConsole(QStringLiteral("\n"));
    // Each step after the first completes the entry just handled and adds its size to doneBytes.
    CUpdateItem* item = items.at(itemIndex);
    doneBytes += item->size;
    completeRow(item->treeItem, item->progressBar);
    item->progressBar = nullptr;
    ++itemIndex;
    if (itemIndex >= items.size())
        finishUpdateRun();
    else
        handleUpdateEntry(items.at(itemIndex));
}

void CSetupDnlPage::finishUpdateRun()
{
    if (consoleRun())
        printConsole(QStringLiteral("\n"));
    downloadFinished(successText, false);
}

void CSetupDnlPage::handleUpdateEntry(CUpdateItem* item)
{
    // printedBars counts the AutoMode marks of this entry only.
    printedBars = 0;
    if (!usableBundleName(item->id)) {
        failRun(QStringLiteral("The update name \"%1\" is not a plain file name.")
                    .arg(item->id));
        return;
    }
    if (frame && !(mode && *mode == AutoMode))
        prepareBar(item->treeItem, item->progressBar);
    if (consoleRun())
        printConsole(QStringLiteral("     %1: ").arg(item->id));
    itemSize = item->size;
    itemOffset = 0;
    QFileInfo const present(tmpDir + item->id);
    // A regular file (not a link) whose size is within 3 bytes of the listed size is reused
    // without downloading.
    if (!present.isSymLink() && present.isFile() && qAbs(present.size() - qint64(item->size)) <= 3) {
        scheduleStep();
        return;
    }
    fetch(item->id, item->size);
}

// --- the manager's records

void CSetupDnlPage::downloadProgress(qtx::DownloadData dnlData)
{
    if (!running)
        return;
    switch (dnlData.status) {
    case qtx::DnlProgress:
        showProgress(dnlData);
        break;
    case qtx::DnlQueueDone:
        if (dnlData.networkError != 0) {
            // The token is taken before makeErrorMessage and checked afterwards, so a run stopped
            // or restarted meanwhile is not ended by this old record.
            quint64 const token = runToken;
            dnlData.makeErrorMessage(frame, updateData ? QStringLiteral("Update")
                                                       : QStringLiteral("Setup"));
            if (running && token == runToken)
                downloadFinished(failureText, true);
        } else if (updateData) {
            // Update entries carry no checksum here; the next step follows at once.
            scheduleStep();
        } else {
            setupFileDone(dnlData);
        }
        break;
    case qtx::DnlFileError: {
        quint64 const token = runToken;
        QString const who = updateData ? QStringLiteral("Update") : QStringLiteral("Setup");
        message(frame, MSG_CRITICAL, QStringLiteral("Write Error"),
                who + QStringLiteral(" is unable to write download data to temporary "
                                     "directory. Check that you have write permissions and "
                                     "that the disk is not full"));
        // If the run was stopped or replaced while the message showed, it is left alone.
        if (!running || token != runToken)
            break;
        manager->cancelDownload();
        downloadFinished(QStringLiteral("Check write permissions and disk space"), true);
        break;
    }
    default:
        break;
    }
}

void CSetupDnlPage::showProgress(qtx::DownloadData const& dnlData)
{
    // Bytes count from the start of the component or entry: itemOffset covers earlier chunks.
    qint64 const bytes = addSizes(itemOffset, dnlData.bytesReceived);
    // A listed size of 0 (or none) gives way to the size the server announces.
    qint64 const whole = itemSize > 0 ? itemSize
                         : dnlData.bytesTotal > 0 ? addSizes(itemOffset, dnlData.bytesTotal)
                                                  : 0;
    // AutoMode prints one '|' per 2% of the item, 50 in all; printedBars makes only new marks
    // print. For example, 30% gives n = 15.
    if (mode && *mode == AutoMode) {
        int n = 0;
        if (!share(bytes, whole, 50.0, n))
            return;
        QString bars;
        for (; printedBars < n; ++printedBars)
            bars += QLatin1Char('|');
        if (!bars.isEmpty())
            printConsole(bars);
        return;
    }
    int value = 0;
    if (currentBar && frame && share(bytes, whole, 1000.0, value))
        currentBar->setValue(value);
    time_t const now = std::time(nullptr);
    // The status line changes at most once per second.
    if (now > lastStatusTime) {
        // Both sums stop at the same ceiling, so doneBytes never passes totalBytes.
        qint64 const remaining = qMax<qint64>(0, totalBytes - doneBytes - dnlData.bytesReceived);
        if (frame)
            setStatusLine(QStringLiteral("<font size=\"-1\">")
                          + qtx::DownloadManager::getProgressString(dnlData.speed, remaining)
                          + QStringLiteral("</font>"));
        lastStatusTime = now;
    }
}

void CSetupDnlPage::downloadFinished(QString const& text, bool failed)
{
    running = false;
    QObject::disconnect(progressConnection);
    // In AutoMode only a message and the signal follow; the buttons stay as they are.
    if (mode && *mode == AutoMode) {
        message(frame, MSG_INFO, QStringLiteral("Download finished"), text);
        emit downloadHasFinished();
        return;
    }
    if (frame) {
        setStatusLine(text);
        activateStopDnlButton(false);
    }
    if (success()) {
        if (frame)
            activateStartDnlButton(failed);
        // After one second the page moves on, but only if no run was started meanwhile and the
        // result is still a success.
        if (autoForward) {
            quint64 const token = runToken;
            QTimer::singleShot(1000, this, [this, token] {
                if (token == runToken && !running && success())
                    emit moveForward();
            });
            emit downloadHasFinished();
            return;
        }
        if (!frame) {
            emit downloadHasFinished();
            return;
        }
        activateNextButton(!failed);
        enableNextButton(!failed);
    } else if (!frame) {
        emit downloadHasFinished();
        return;
    }
    // Reached after a failure, or after a graphical success without auto-forward: Back and Cancel
    // become usable.
    activateBackButton(true);
    enableBackButton(true);
    activateCancelButton(true);
    enableCancelButton(true);
    emit downloadHasFinished();
}
