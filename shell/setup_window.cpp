#include "shell/setup_window.h"

#include "pages/setup_dirpage.h"
#include "pages/setup_dnlpage.h"
#include "pages/setup_instpage.h"
#include "pages/setup_ospage.h"
#include "pages/setup_selpage.h"
#include "pages/setup_ulistpage.h"
#include "pages/setup_updatepage.h"
#include "shell/setup_startpage.h"
#include "shell/setup_taskpreproc.h"
#include "shell/setup_titlepage.h"
#include "toolkit/qtx_proxydialog.h"
#include "toolkit/qtx_textfit.h"
#include "toolkit/qtx_xmlutils.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QDomNodeList>
#include <QHBoxLayout>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

const char* const offlineUpdatesPage = "https://www.velx.example/support/offline-updates/";

QList<QDomElement> elementsOf(QDomDocument const& doc, QString const& tag)
{
    QList<QDomElement> list;
    QDomNodeList const nodes = doc.elementsByTagName(tag);
    list.reserve(nodes.count());
    for (int i = 0; i < nodes.count(); ++i)
        list.append(nodes.at(i).toElement());
    return list;
}

// The file a fetch element names: its first child as trimmed text, or empty.
QString fetchFileName(QDomElement const& fetch)
{
    QDomNode const first = fetch.firstChild();
    return first.isText() ? first.nodeValue().trimmed() : QString();
}

QString fetchKey(QDomElement const& fetch)
{
    QString const type = fetch.attribute(QStringLiteral("type")).trimmed();
    QString const ref = fetch.attribute(QStringLiteral("ref")).trimmed();
    return ref.isEmpty() ? type : type + QLatin1Char(',') + ref;
}

QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path == QLatin1String("/") ? QString() : path;
}

bool isWebAddress(QUrl const& url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// A web base as text without a trailing slash; what the task writes after it is URL
// text too, so escapes and a query in a name reach the server as written.
QString webBaseText(QUrl const& base)
{
    return QString::fromUtf8(
        base.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash)
            .toEncoded());
}

// An absolute name or a ".." step, as written or once decoded (a server decodes
// before it resolves the path).
bool climbsOut(QString const& fileName)
{
    static QRegularExpression const queryOrFragment(QStringLiteral("[?#]"));
    QString const path = fileName.left(fileName.indexOf(queryOrFragment));
    for (QString const& form : {path, QUrl::fromPercentEncoding(path.toUtf8())}) {
        if (form.startsWith(QLatin1Char('/')))
            return true;
        for (QString const& part : form.split(QLatin1Char('/'))) {
            if (part == QLatin1String(".."))
                return true;
        }
    }
    return false;
}

// setupUpdates: the server's list could not be read. Attended runs go on (the page
// offers the removal of installed updates); check and auto runs report the failure.
const int unreadableServerList = 6;
// setupUpdates: the restore directory cannot be prepared.
const int unusableRestoreDir = 4;
// Not of setupUpdates: an auto run that may not take the lock has something to do.
const int lockNotPermitted = 10;

} // namespace

const CSetupWindow::PageTemplate CSetupWindow::pageTemplates[] = {
    {"os", &CSetupWindow::makeOSPage},
    {"title", &CSetupWindow::makeTitlePage},
    {"composition", &CSetupWindow::makeSelectionPage},
    {"directories", &CSetupWindow::makeDirectoriesPage},
    {"downloads", &CSetupWindow::makeDownloadPage},
    {"install", &CSetupWindow::makeInstallPage},
    {"update_list", &CSetupWindow::makeUpdateListPage},
    {"update", &CSetupWindow::makeUpdatePage},
};

CSetupWindow::CSetupWindow(bool gui, int mode, bool downloadOnly, QString stamp,
                           QWidget* parent)
    : CSetupBase(mode, downloadOnly, stamp, parent)
{
    if (gui)
        makeWindow(parent);
    setupWindow();
}

void CSetupWindow::setupWindow()
{
    if (window)
        stack = new QStackedWidget(window);

    startPage = new CSetupStartPage(&mode);
    addPage(startPage);

    if (window)
        buildButtonRow();

    if (osName.contains(QLatin1String("32-bit"))) {
        message(window, MSG_CRITICAL, QStringLiteral("Wrong host"),
                QStringLiteral("This ") + appName
                    + QStringLiteral(" application is intended for 64-bit linux systems, while "
                                     "your system appears to be 32-bit. Please replace."),
                QMessageBox::Ok);
        quitRun();
        return;
    }
    if (mode == SetupMode || getSetupDirectory()) {
        QTimer::singleShot(0, this, &CSetupWindow::downloadTaskXML);
        return;
    }
    quitRun();
}

void CSetupWindow::buildButtonRow()
{
    stopDnlButton = new QPushButton(QStringLiteral("Stop download"), window);
    stopInstButton = new QPushButton(QStringLiteral("Stop installation"), window);
    statusLabel = new QLabel(window);
    clearTmpCheckBox = new QCheckBox(QStringLiteral("clear temporary files"), window);
    verboseCheckBox = new QCheckBox(QStringLiteral("show installed files"), window);
    backButton = new QPushButton(QStringLiteral("Back"), window);
    nextButton = new QPushButton(QStringLiteral("Next"), window);
    startDnlButton = new QPushButton(QStringLiteral("Download"), window);
    startInstButton = new QPushButton(QStringLiteral("Install"), window);
    startUpdateButton = new QPushButton(QStringLiteral("Apply"), window);
    cancelButton = new QPushButton(QStringLiteral("Cancel"), window);
    finishButton = new QPushButton(QStringLiteral("Finish"), window);

    auto* row = new QHBoxLayout;
    row->addWidget(stopDnlButton);
    row->addWidget(stopInstButton);
    // The status takes the room between the buttons and wraps within it.
    qtx::TextFit::keepWithin(statusLabel);
    row->addWidget(statusLabel, 1000);
    row->addWidget(clearTmpCheckBox);
    row->addWidget(verboseCheckBox);
    for (QPushButton* b : {backButton, nextButton, startDnlButton, startInstButton,
                           startUpdateButton, cancelButton, finishButton})
        row->addWidget(b);

    for (QWidget* w : {static_cast<QWidget*>(stopDnlButton), static_cast<QWidget*>(stopInstButton),
                       static_cast<QWidget*>(startDnlButton),
                       static_cast<QWidget*>(startInstButton),
                       static_cast<QWidget*>(startUpdateButton)})
        w->hide();
    for (QCheckBox* box : {clearTmpCheckBox, verboseCheckBox}) {
        box->setChecked(true);
        box->hide();
    }

    auto* column = new QVBoxLayout(window);
    column->addWidget(stack, 100);
    column->addLayout(row);

    displayButtons();

    connect(backButton, &QPushButton::clicked, this, &CSetupWindow::moveBack);
    connect(nextButton, &QPushButton::clicked, this, &CSetupWindow::moveForward);
    connect(cancelButton, &QPushButton::clicked, this, &CSetupWindow::cancelSetup);
    connect(finishButton, &QPushButton::clicked, this, &CSetupWindow::finishSetup);
    connect(startDnlButton, &QPushButton::clicked, this, &CSetupWindow::startContentDownload);
    connect(startInstButton, &QPushButton::clicked, this, &CSetupWindow::startInstallation);
    connect(startUpdateButton, &QPushButton::clicked, this, &CSetupWindow::startUpdate);
    connect(stopDnlButton, &QPushButton::clicked, this, &CSetupWindow::stopContentDownload);
    connect(stopInstButton, &QPushButton::clicked, this, &CSetupWindow::stopInstallation);
}

void CSetupWindow::addPage(CSetupPage* page)
{
    pages.append(page);
    if (window && stack)
        stack->addWidget(page->makePageFrame(window));
    page->setupPage();
}

void CSetupWindow::setBaseURL(QUrl const& url)
{
    baseURL = url;
    if (baseURL.scheme().size() <= 1)
        baseURL.setScheme(QStringLiteral("file"));
}

QUrl CSetupWindow::urlFromArgument(QString const& uri)
{
    QUrl const parsed(uri);
    if (parsed.scheme().size() > 1)
        return parsed;
    // A one-letter scheme is a drive letter: the directory is what follows it.
    QString path = parsed.scheme().size() == 1 ? uri.mid(2) : uri;
    if (!path.startsWith(QLatin1Char('/')))
        path = QDir::current().absoluteFilePath(path);
    return QUrl::fromLocalFile(path);
}

QUrl CSetupWindow::taskDocumentUrl(QUrl const& base, int mode, QString const& stamp)
{
    if (isWebAddress(base)) {
        QString const dir = webBaseText(base);
        return QUrl(mode == SetupMode
                        ? dir + QStringLiteral("/sm_task") + stamp + QStringLiteral(".xml")
                        : dir + QStringLiteral("/sm_task.xml?") + stamp);
    }
    QUrl url = base;
    QString const dir = withoutTrailingSlashes(base.path());
    if (mode == SetupMode) {
        url.setPath(dir + QStringLiteral("/sm_task") + stamp + QStringLiteral(".xml"),
                    QUrl::DecodedMode);
    } else {
        url.setPath(dir + QStringLiteral("/sm_task.xml"), QUrl::DecodedMode);
        // An empty stamp still leaves the bare "?".
        url.setQuery(stamp.isNull() ? QString(QLatin1String("")) : stamp, QUrl::DecodedMode);
    }
    return url;
}

QUrl CSetupWindow::fetchUrl(QUrl const& base, QString const& fileName)
{
    if (fileName.isEmpty() || climbsOut(fileName))
        return QUrl();
    if (isWebAddress(base))
        return QUrl(webBaseText(base) + QLatin1Char('/') + fileName);
    QUrl url = base;
    url.setQuery(QString());
    url.setPath(withoutTrailingSlashes(base.path()) + QLatin1Char('/') + fileName,
                QUrl::DecodedMode);
    return url;
}

void CSetupWindow::downloadTaskXML()
{
    connectDownloadManager(true);
    downloadPurpose = 0;
    manager.setDestination(qtx::DnlToMemory);

    QUrl base = baseURL;
    if (base.isEmpty())
        base = QUrl(mode == SetupMode ? setupBaseURL() : updateBaseURL());
    base.setPath(withoutTrailingSlashes(base.path()) + QLatin1Char('/'), QUrl::DecodedMode);
    baseURL = base;

    manager.download(taskDocumentUrl(baseURL, mode, stamp));
}

bool CSetupWindow::windowVisible() const
{
    return window && window->isVisible();
}

// An auto run has nobody to show a box to: what ends it goes to standard error. Check
// runs stay silent; their caller reads the check file.
void CSetupWindow::sayRunError()
{
    if (isAutoRun() && !errorText.isEmpty())
        sayOnStandardError(errorText, Qt::RichText);
}

void CSetupWindow::quitRun()
{
    busy = 0;
    // Tied to this window, so a window that is gone ends no later event loop. Console
    // runs have a QCoreApplication only; qApp would cast it to QApplication.
    QTimer::singleShot(0, this, [] { QCoreApplication::quit(); });
}

void CSetupWindow::downloadProgress(qtx::DownloadData d)
{
    if (pagesMade || d.status != qtx::DnlQueueDone)
        return;
    if (d.networkError == 0) {
        lastFetchRedirected = d.httpStatus >= 300 && d.httpStatus < 400;
        if (downloadPurpose == 1)
            QTimer::singleShot(0, this, &CSetupWindow::fetchSetupData);
        else
            taskDocumentArrived();
        return;
    }
    if (windowVisible() || isAutoRun()) {
        downloadError(d);
        return;
    }
    errorText = d.makeErrorMessage(appName);
    quitRun();
}

void CSetupWindow::taskDocumentArrived()
{
    task = QDomDocument();
    if (!qtx::parseUntrustedXml(task, manager.buffer)) {
        taskDocumentFailed(QStringLiteral("Download data is corrupt, try again."));
        return;
    }
    if (task.elementsByTagName(QStringLiteral("page")).isEmpty()) {
        taskDocumentFailed(QStringLiteral("Connection problems: apparent request redirection. "
                                          "Check your network/proxy settings."));
        return;
    }
    if (mode == SetupMode)
        taskPreProc(expert, task);
    downloadPurpose = 1;
    fetchIndex = -1;
    QTimer::singleShot(0, this, &CSetupWindow::fetchSetupData);
}

void CSetupWindow::taskDocumentFailed(QString const& text)
{
    startPage->downloadFailed();
    errorText = text;
    if (windowVisible()) {
        message(window, MSG_CRITICAL, QStringLiteral("Download error"), errorText,
                QMessageBox::Ok);
    } else {
        sayRunError();
        quitRun();
    }
    offlineHint();
}

void CSetupWindow::downloadError(qtx::DownloadData const& d)
{
    if (!d.connectionProblem || downloadPurpose == 1) {
        d.makeErrorMessage(window, appName);
        tellCurrentPage(d);
        if (!d.connectionProblem)
            offlineHint();
        return;
    }
    if (askForProxy(d))
        return;
    tellCurrentPage(d);
    offlineHint();
}

// After a connection problem on the task document: true when the user revised the
// proxy and the task document is being fetched again.
bool CSetupWindow::askForProxy(qtx::DownloadData const& d)
{
    // The error text is the network layer's: data, not mark-up.
    QMessageBox::StandardButton const answer = message(
        window, MSG_QUESTION, QStringLiteral("Connection error"),
        appName
            + QStringLiteral(" has encountered a network problem that may relate to proxy "
                             "settings:<h3><i>")
            + d.errorString.toHtmlEscaped()
            + QStringLiteral(" </i></h3>Would you like to revise your network<br>proxy "
                             "settings now?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, Qt::RichText);
    if (answer != QMessageBox::Yes || !window)
        return false;
    qtx::ProxyDialog dialog(nullptr);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    writeProxyAuthentication();
    QTimer::singleShot(0, this, &CSetupWindow::downloadTaskXML);
    return true;
}

// A visible window shows the failure on the page on display; an auto run has nobody
// to show it to, so it keeps the error and ends.
void CSetupWindow::tellCurrentPage(qtx::DownloadData const& d)
{
    if (isAutoRun()) {
        errorText = d.makeErrorMessage(appName);
        quitRun();
        return;
    }
    if (CSetupPage* page = currentPage())
        page->downloadFailed();
}

void CSetupWindow::offlineHint()
{
    if (mode <= SetupMode || !windowVisible())
        return;
    QMessageBox::information(
        window, QStringLiteral("Offline updates"),
        QStringLiteral("In order to install VELX updates without live connection to the "
                       "Internet, follow instructions found at:<p><a href=\"%1\">%1</a>"
                       "<p>Without Internet connection, you can continue to use ")
                .arg(QLatin1String(offlineUpdatesPage))
            + appName + QStringLiteral(" for updates inspection and removal."),
        QMessageBox::Ok);
}

void CSetupWindow::dataStructureError()
{
    startPage->downloadFailed();
    errorText = QStringLiteral("Error in data structure");
    if (mode > UpdateMode || isAutoRun()) {
        sayRunError();
        quitRun();
        return;
    }
    message(window, MSG_CRITICAL, QStringLiteral("Setup error"), errorText, QMessageBox::Ok);
}

void CSetupWindow::fetchSetupData()
{
    if (pagesMade)
        return;
    QList<QDomElement> const fetches = elementsOf(task, QStringLiteral("fetch"));

    if (fetchIndex >= 0) {
        if (fetchIndex >= fetches.size() || fetchFileName(fetches.at(fetchIndex)).isEmpty()) {
            dataStructureError();
            return;
        }
        QDomElement const fetch = fetches.at(fetchIndex);
        fetchedData.insert(fetchKey(fetch), manager.buffer);
        fetchedNames.insert(fetchKey(fetch), fetchFileName(fetch));
        if (lastFetchRedirected)
            redirectedFetches.insert(fetchKey(fetch));
        else
            redirectedFetches.remove(fetchKey(fetch));
    }

    for (int i = fetchIndex + 1; i < fetches.size(); ++i) {
        QString const name = fetchFileName(fetches.at(i));
        if (name.isEmpty())
            continue;
        fetchIndex = i;
        QUrl const url = fetchUrl(baseURL, name);
        if (url.isEmpty()) {
            // The name is kept as a file name later on; one leaving the base is refused.
            dataStructureError();
            return;
        }
        manager.download(url);
        return;
    }
    configure();
}

void CSetupWindow::connectPage(CSetupPage* page)
{
    connect(page, &CSetupPage::buttonsChanged, this, &CSetupWindow::displayButtons);
}

void CSetupWindow::makeTitlePage(QDomElement const& element)
{
    titlePage = new CSetupTitlePage(&mode);
    connectPage(titlePage);
    addPage(titlePage);
    titlePage->readSetupTask(element);
}

void CSetupWindow::makeOSPage(QDomElement const& element)
{
    osPage = new CSetupOSPage(&mode);
    connectPage(osPage);
    addPage(osPage);
    osPage->readSetupTask(element);
}

void CSetupWindow::makeSelectionPage(QDomElement const& element)
{
    selPage = new CSetupSelPage(&mode);
    connectPage(selPage);
    addPage(selPage);
    selPage->readSetupTask2(element, fetchedText(QStringLiteral("directory")));
    if (baseURL.isLocalFile())
        selPage->server = baseURL.toString();
}

void CSetupWindow::makeDirectoriesPage(QDomElement const& element)
{
    dirPage = new CSetupDirPage(&mode);
    connectPage(dirPage);
    dirPage->setPrereleaseMode(prerelease);
    addPage(dirPage);
    dirPage->readSetupTask(element);
    dirPage->setVisibleDest();
}

void CSetupWindow::makeInstallPage(QDomElement const& element)
{
    instPage = new CSetupInstPage(&mode);
    connectPage(instPage);
    addPage(instPage);
    instPage->readSetupTask(element);
    connect(instPage, &CSetupInstPage::activateVbCheckBox, this,
            &CSetupWindow::activateVerboseCheckBox);
    // Once the software is installed, closing aborts nothing: no question.
    // The question asked about the run goes with it: its "will not be installed" no
    // longer holds.
    connect(instPage, &CSetupInstPage::installationHasFinished, this, [this] {
        busy = 0;
        dismissCloseQuestion();
    });
}

void CSetupWindow::makeDownloadPage(QDomElement const& element)
{
    dnlPage = new CSetupDnlPage(&mode);
    connectPage(dnlPage);
    addPage(dnlPage);
    dnlPage->readSetupTask(element);
    // The request comes a second after the download; it counts only while the page
    // that sent it is still on display.
    CSetupDnlPage* const page = dnlPage;
    connect(page, &CSetupPage::moveForward, this, [this, page] {
        if (currentPage() == page)
            moveForward();
    });
}

void CSetupWindow::makeUpdateListPage(QDomElement const& element)
{
    ulistPage = new CSetupUListPage(&mode);
    connectPage(ulistPage);
    ulistPage->expert = expert;
    addPage(ulistPage);
    ulistPage->setClientDirs(setupDir, restoreDir);
    ulistPage->readSetupTask(element);
    ulistPage->server = baseURL;
    // A web server or a hotel network that redirects the list sends no list at all.
    if (redirectedFetches.contains(QStringLiteral("updates_list")))
        ulistPage->listRefusal = QStringLiteral("The server answered the request for the update "
                                                "list with a redirection, not with the list");
    // Check runs change nothing, and in a download-only window run another process
    // applies; every run that applies updates finishes a marked step first.
    ulistPage->leaveInterruptedStep =
        mode == CheckSilentMode || mode == CheckActiveMode || (downloadOnly && !isAutoRun());
    // An auto run may change the installation from its first step on; an active check
    // takes the lock only once it turns into a window run.
    ulistPage->lockInstallation = isAutoRun();
    updatesResult = ulistPage->setupUpdates(fetchedText(QStringLiteral("updates_list")),
                                            mode > UpdateMode);
    if (!updateListFailed()) {
        // Without the lock the run may go on only to say that there is nothing to do.
        if (isAutoRun() && !ulistPage->lockRefusal.isEmpty()
            && ulistPage->getNofNewUpdates() != 0) {
            updatesResult = lockNotPermitted;
            errorText = ulistPage->lockRefusal;
            sayRunError();
            quitRun();
        }
        return;
    }
    errorText = ulistPage->errorText;
    if (errorText.isEmpty())
        errorText = QStringLiteral("Update data on server cannot be read.");
    sayRunError();
    quitRun();
}

void CSetupWindow::makeUpdatePage(QDomElement const& element)
{
    updatePage = new CSetupUpdatePage(&mode);
    connectPage(updatePage);
    addPage(updatePage);
    updatePage->readSetupTask(element);
    updatePage->setRestoreDirectory(restoreDir);
    updatePage->setSetupDirectory(setupDir);
    updatePage->downloadOnly = downloadOnly;
    updatePage->runHeld = [this] { return questionsOpen > 0; };
    if (ulistPage)
        updatePage->setAllowedDirs(ulistPage->getAllowedDirs());
    // A run that has ended is no longer busy, unless a stop left chosen changes to apply:
    // closing the window then loses them, and the next Apply runs busy too.
    connect(updatePage, &CSetupUpdatePage::updateHasFinished, this, [this] {
        if (window)
            busy = updatePage->interrupted() ? 1 : 0;
    });
}

// An active check counted without the lock and changed nothing. The window it opens is
// an update run: it takes the installation's lock and reads the lists again, since
// another run may have changed them meanwhile, finishing what an earlier run left
// marked. The window opens only when there is still something new. In a download-only
// run another process applies, so this one takes nothing.
bool CSetupWindow::becomeUpdateRun()
{
    if (downloadOnly)
        return true;
    ulistPage->leaveInterruptedStep = false;
    ulistPage->lockInstallation = true;
    updatesResult = ulistPage->setupUpdates(fetchedText(QStringLiteral("updates_list")), true);
    if (updateListFailed()) {
        errorText = ulistPage->errorText;
        quitRun();
        return false;
    }
    if (!ulistPage->lockRefusal.isEmpty()) {
        errorText = ulistPage->lockRefusal;
        message(window, MSG_CRITICAL, QStringLiteral("Cannot lock the installation"), errorText,
                QMessageBox::Ok, QMessageBox::NoButton, Qt::RichText);
        quitRun();
        return false;
    }
    if (ulistPage->getNofNewUpdates() < 1) {
        quitRun();
        return false;
    }
    return true;
}

// Whether the update list page's set-up ends the run: a failure always does; a server
// list that cannot be read only in check and auto runs.
bool CSetupWindow::updateListFailed() const
{
    return updatesResult != 0 && !(updatesResult == unreadableServerList && mode <= UpdateMode);
}

// A fetched file as 8-bit text up to its first zero byte; empty when never fetched.
QString CSetupWindow::fetchedText(QString const& key) const
{
    return QString::fromLatin1(fetchedData.value(key).constData());
}

void CSetupWindow::configure()
{
    timeout = -1;
    pagesMade = true;
    updatesResult = 0;

    QDomElement firstTaskPage;
    for (QDomElement const& element : elementsOf(task, QStringLiteral("page"))) {
        if (element.attribute(QStringLiteral("ignore"), QStringLiteral("no"))
            != QLatin1String("no"))
            continue;
        QString const name = element.attribute(QStringLiteral("template"));
        for (PageTemplate const& t : pageTemplates) {
            if (name == QLatin1String(t.name)) {
                int const before = pages.size();
                (this->*t.make)(element);
                if (before == 1 && pages.size() > 1)
                    firstTaskPage = element;
                break;
            }
        }
    }
    bool const updatesFailed = updateListFailed();

    // The update list page's server wins over the selection page's.
    if (dnlPage && selPage)
        dnlPage->setServer(QUrl(selPage->server));
    if (dnlPage && ulistPage)
        dnlPage->setServer(ulistPage->getServer());

    if (window && stack) {
        if (pages.size() > 1)
            stack->setCurrentIndex(1);
        displayButtons();
    }
    readDataSettings();

    if (mode == CheckSilentMode) {
        // A restore directory that cannot be prepared still lets the counts be reported;
        // lists that cannot be read or do not agree do not.
        if (updatesFailed && updatesResult == unusableRestoreDir)
            errorText.clear();
        quitRun();
        return;
    }
    if (mode == CheckActiveMode) {
        if (!ulistPage || ulistPage->getNofNewUpdates() < 1) {
            quitRun();
            return;
        }
        if (updatesResult == 0 && !becomeUpdateRun())
            return;
        if (updatesResult == 0)
            show();
    }
    if (updatesFailed)
        return;
    if (isAutoRun()) {
        QTimer::singleShot(0, this, &CSetupBase::startAutoDownload);
        return;
    }
    if (window && nextButton && nextButton->isHidden() && !firstTaskPage.isNull()
        && !taskShowsNext(firstTaskPage))
        moveOnFromFirstPage();
}

// A first page that the task gives no Next is left by itself. A page that hides Next
// only until the user chooses (the update list with nothing ticked) waits for the user.
bool CSetupWindow::taskShowsNext(QDomElement const& page)
{
    bool ok = true;
    return qtx::readXMLInteger(page, QStringLiteral("next"), 0, ok) > 0;
}

// Only from the page on display now, and only while the user has not moved: by the time
// the step is due the window may be elsewhere, or back on this page, or a box of a later
// page may hold its own event loop.
void CSetupWindow::moveOnFromFirstPage()
{
    QPointer<CSetupPage> const first = currentPage();
    int const movesSoFar = pageMoves;
    QTimer::singleShot(1500, this, [this, first, movesSoFar] {
        if (first && currentPage() == first && pageMoves == movesSoFar)
            moveForward();
    });
}

bool CSetupWindow::isExpired() const
{
    return titlePage && titlePage->expired;
}

int CSetupWindow::getNofNewUpdates() const
{
    return ulistPage ? ulistPage->getNofNewUpdates() : -1;
}

int CSetupWindow::getTotalNofUpdates() const
{
    return ulistPage ? ulistPage->getTotalNofUpdates() : -1;
}

void CSetupWindow::getUpdateStatus(int& installed, int& removed, bool& failed) const
{
    installed = updatePage ? updatePage->installedCount : -1;
    removed = updatePage ? updatePage->removedCount : -1;
    failed = updatePage && updatePage->errors;
}

void CSetupWindow::displayButton(QPushButton* button, int state)
{
    if (!window || !button)
        return;
    if (state == ButtonHidden) {
        button->hide();
        return;
    }
    button->show();
    button->setEnabled(state == ButtonEnabled);
}

void CSetupWindow::displayButtons()
{
    if (!window || !nextButton)
        return;
    CSetupPage* const page = currentPage();
    if (!page) {
        for (QWidget* w : {static_cast<QWidget*>(backButton), static_cast<QWidget*>(nextButton),
                           static_cast<QWidget*>(finishButton),
                           static_cast<QWidget*>(stopDnlButton),
                           static_cast<QWidget*>(startDnlButton),
                           static_cast<QWidget*>(stopInstButton),
                           static_cast<QWidget*>(startInstButton),
                           static_cast<QWidget*>(startUpdateButton),
                           static_cast<QWidget*>(clearTmpCheckBox),
                           static_cast<QWidget*>(verboseCheckBox)})
            w->hide();
        cancelButton->show();
        return;
    }
    nextButton->setText(page->nextBtnName());
    displayButton(backButton, page->showBackButton());
    displayButton(nextButton, page->showNextButton());
    displayButton(cancelButton, page->showCancelButton());
    displayButton(finishButton, page->showFinishButton());
    displayButton(stopDnlButton, page->showStopDnlButton());
    displayButton(startDnlButton, page->showStartDnlButton());
    displayButton(stopInstButton, page->showStopInstButton());
    displayButton(startInstButton, page->showStartInstButton());
    displayButton(startUpdateButton, page->showStartUpdateButton());

    bool const finishEnabled = page->showFinishButton() == ButtonEnabled;
    clearTmpCheckBox->setVisible(instPage && finishEnabled);
    verboseCheckBox->setVisible(page->pageID() == PageInstall && !finishEnabled);

    for (QPushButton* b : {nextButton, startInstButton, finishButton}) {
        if (!b->isHidden() && b->isEnabled())
            b->setFocus();
    }
}

bool CSetupWindow::downloadPageSkipped(int index)
{
    CSetupPage* const page = pages.value(index, nullptr);
    return page && page->pageID() == PageDownloads && downloadListEmpty();
}

void CSetupWindow::moveForward()
{
    if (!window || !stack || stepHeld(&CSetupWindow::moveForward))
        return;
    ++pageMoves;
    if (CSetupPage* const leaving = currentPage()) {
        if (!leavePage(leaving))
            return;
    }
    int const last = stack->count() - 1;
    int index = qMin(stack->currentIndex() + 1, last);
    stack->setCurrentIndex(index);
    // The skip test comes first: on the update road it also builds the download list.
    while (downloadPageSkipped(index) && index < last)
        stack->setCurrentIndex(++index);
    clearStatusLine();
    if (CSetupPage* const entered = currentPage())
        enterPage(entered);
    displayButtons();
}

void CSetupWindow::moveBack()
{
    if (!window || !stack || stepHeld(&CSetupWindow::moveBack))
        return;
    ++pageMoves;
    bool const afterUpdateRun =
        updatePage && currentPage() == updatePage && updatePage->installedCount >= 0;
    int index = stack->currentIndex();
    if (index > 0)
        --index;
    while (index > 0 && pages.value(index) && pages.value(index)->pageID() == PageDownloads)
        --index;
    stack->setCurrentIndex(index);
    if (afterUpdateRun)
        updatePage->leaveAfterRun();
    if (afterUpdateRun && ulistPage && currentPage() == ulistPage)
        showUpdatesAgain();
    clearStatusLine();
    displayButtons();
}

// A stopped update run changed what is installed: the list shows it as a new run would,
// or a tick left from before would install an update again.
void CSetupWindow::showUpdatesAgain()
{
    // Rebuilding the lists deletes the records the download page shows.
    if (dnlPage)
        dnlPage->setUpdateData(nullptr);
    updatesResult = ulistPage->setupUpdates(fetchedText(QStringLiteral("updates_list")),
                                            mode > UpdateMode);
}

// The status line tells the state of a page's run; a page comes on display before any
// run of its own, so the text of the page before it goes.
void CSetupWindow::clearStatusLine()
{
    if (statusLabel)
        statusLabel->clear();
}

bool CSetupWindow::leavePage(CSetupPage* page)
{
    switch (page->pageID()) {
    case PageComposition:
        if (!checkDependencies())
            return false;
        if (auto* const sel = qobject_cast<CSetupSelPage*>(page)) {
            sel->os = osPage ? osPage->getSelectedOS() : osName;
            return sel->analyseSelections() == 0;
        }
        return true;
    case PageDirectories:
        if (auto* const dir = qobject_cast<CSetupDirPage*>(page))
            leaveDirectoriesPage(dir);
        return true;
    case PageDownloads: {
        auto* const dnl = qobject_cast<CSetupDnlPage*>(page);
        return !dnl || dnl->success();
    }
    default:
        return true;
    }
}

void CSetupWindow::enterPage(CSetupPage* page)
{
    if (auto* const dnl = qobject_cast<CSetupDnlPage*>(page))
        enterDownloadPage(dnl);
    else if (auto* const upd = qobject_cast<CSetupUpdatePage*>(page))
        enterUpdatePage(upd);
    else if (auto* const inst = qobject_cast<CSetupInstPage*>(page))
        enterInstallPage(inst);
}

void CSetupWindow::leaveDirectoriesPage(CSetupDirPage* page)
{
    QString const coreDir = page->getCoreDirectory();
    if (selPage)
        selPage->setInstMode(coreDir);
    if (instPage)
        instPage->setCoreDirectory(coreDir);
}

void CSetupWindow::enterInstallPage(CSetupInstPage* page)
{
    if (dirPage)
        page->setModGlobEnv(dirPage->modifyGlobalEnv());
    if (selPage)
        page->setComponents(selPage->components);
    if (dirPage) {
        page->setTmpDirectory(dirPage->getTmpDirectory());
        page->setDestDirectory(dirPage->getDestDirectory());
        page->setDirLists();
    }
    connectDownloadManager(true);
    // Fetched scripts run only when they came from a local directory or over HTTPS.
    page->setScriptOrigin(baseURL);
    page->setSetupData(fetchedData, fetchedNames);
}

void CSetupWindow::enterDownloadPage(CSetupDnlPage* page)
{
    if (selPage) {
        page->setComponents(selPage->components);
    } else if (ulistPage) {
        page->setUpdateData(ulistPage->getDnloadData());
        page->setTmpDirectory(ulistPage->getUpdateTmpDir());
    }
    setDirPageTmpDirectory(page);
    if (page->showStartDnlButton() == ButtonHidden)
        QTimer::singleShot(0, this, &CSetupWindow::startContentDownload);
}

void CSetupWindow::enterUpdatePage(CSetupUpdatePage* page)
{
    if (ulistPage) {
        // Without a download page nothing else gives the split records back to the
        // restore list and fixes the actions before they are applied.
        if (!dnlPage)
            ulistPage->dataMissing();
        page->updateData = ulistPage->updateData;
        page->restoreData = ulistPage->restoreData;
        page->setTmpDirectory(updateTmpDirectory());
    }
    connectDownloadManager(true);
    if (page->showStartUpdateButton() == ButtonHidden)
        QTimer::singleShot(0, this, &CSetupWindow::startUpdate);
}

bool CSetupWindow::downloadListEmpty()
{
    // Rebuilding the download list deletes the records the download page shows.
    if (ulistPage && dnlPage)
        dnlPage->setUpdateData(nullptr);
    return ulistPage && !ulistPage->dataMissing();
}

int CSetupWindow::updateBalance() const
{
    return ulistPage ? ulistPage->balance : 0;
}

void CSetupWindow::pageClosing(CSetupPage* page)
{
    // The run processes events between its lines, where a closed window cannot end
    // it: it is asked to stop after the update in hand.
    if (auto* const upd = qobject_cast<CSetupUpdatePage*>(page)) {
        if (upd->isRunning())
            upd->stopUpdate();
    }
    // The driver script would go on alone: it is stopped as Stop does.
    if (auto* const inst = qobject_cast<CSetupInstPage*>(page)) {
        if (inst->isRunning())
            inst->stopInstallation();
    }
}

QStringList CSetupWindow::dependencyNames()
{
    return selPage ? selPage->getDependencies() : QStringList();
}

QStringList CSetupWindow::missingDependencies(QStringList const& names)
{
    QStringList missing;
    for (QString const& name : names) {
        QProcess which;
        which.start(QStringLiteral("which"), QStringList{name});
        bool const done = which.waitForFinished(1000);
        if (!done) {
            which.kill();
            which.waitForFinished(1000);
        }
        if (!done || which.exitStatus() != QProcess::NormalExit || which.exitCode() != 0)
            missing << name;
    }
    return missing;
}

bool CSetupWindow::checkDependencies()
{
    QStringList const missing = missingDependencies(dependencyNames());
    if (missing.isEmpty())
        return true;
    QString text = QStringLiteral("The following component(s) are not found on your system:"
                                  "<p><b>");
    for (QString const& name : missing)
        text += name.toHtmlEscaped() + QLatin1Char(' ');
    text += QStringLiteral("</b><p>Setup cannot proceed further until these components are "
                           "not installed. Please cancel setup, install listed components and "
                           "restart setup.");
    message(window, MSG_CRITICAL, QStringLiteral("Missing dependencies"), text,
            QMessageBox::Ok, QMessageBox::NoButton, Qt::RichText);
    return false;
}

QString CSetupWindow::closeQuestion(QString* title)
{
    if (busy == 0 || isAutoRun())
        return QString();
    if (mode == SetupMode) {
        if (title)
            *title = QStringLiteral("Cancel Setup");
        return QStringLiteral("The Setup is about to be aborted. If you say yes, the software "
                              "will not be installed. Cancel Setup?");
    }
    if (title)
        *title = QStringLiteral("Cancel Update");
    QString const head = QStringLiteral("The Update is about to be aborted. If you say yes, ");
    QString const tail = QStringLiteral(" Cancel Update?");
    CSetupPage* const page = currentPage();
    switch (page ? page->pageID() : PageNone) {
    case PageUpdateList: {
        int const balance = updateBalance();
        if (balance < 0)
            return head + QStringLiteral("unselected updates will not be rolled back.") + tail;
        if (balance > 0)
            return head + QStringLiteral("selected updates will not be installed.") + tail;
        if (getNofNewUpdates() == 0)
            return QString();
        return head + QStringLiteral("no updates will be installed or removed.") + tail;
    }
    case PageDownloads:
        return head + QStringLiteral("selected updates will not be installed.") + tail;
    case PageUpdate:
        return head + QStringLiteral("requested changes will not be applied.") + tail;
    default:
        return QString();
    }
}

bool CSetupWindow::closeEvent(QEvent* event)
{
    if (!window)
        return false;
    QString title;
    QString const question = closeQuestion(&title);
    bool const accept = question.isEmpty() || askToClose(title, question);
    if (!accept) {
        event->ignore();
        runHeldSteps();
        return true;
    }
    closeAccepted = true;
    heldSteps.clear();
    if (CSetupPage* const page = currentPage())
        pageClosing(page);
    event->accept();
    return false;
}

// The question's box runs a nested event loop: a download goes on meanwhile, but what
// would follow it (the move to the update page, whose run starts by itself) waits.
// No is the answer once the run the question asked about has ended: the window stays.
void CSetupWindow::dismissCloseQuestion()
{
    if (questionsOpen == 0)
        return;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* const box = qobject_cast<QMessageBox*>(top);
        if (box && box->isVisible() && box->windowTitle() == openQuestionTitle)
            box->done(QMessageBox::No);
    }
}

bool CSetupWindow::askToClose(QString const& title, QString const& question)
{
    openQuestionTitle = title;
    ++questionsOpen;
    bool const yes = message(window, MSG_QUESTION, title, question,
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
                     == QMessageBox::Yes;
    --questionsOpen;
    return yes;
}

bool CSetupWindow::stepHeld(Step step)
{
    if (closeAccepted)
        return true;
    if (questionsOpen == 0)
        return false;
    heldSteps.append(step);
    return true;
}

// No: the window goes on where it was, with the steps that came due meanwhile, in order.
void CSetupWindow::runHeldSteps()
{
    while (questionsOpen == 0 && !closeAccepted && !heldSteps.isEmpty())
        (this->*heldSteps.takeFirst())();
}

bool CSetupWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window && event->type() == QEvent::Show)
        closeAccepted = false;
    return CSetupBase::eventFilter(watched, event);
}

void CSetupWindow::activateVerboseCheckBox(bool activate)
{
    if (verboseCheckBox)
        verboseCheckBox->setEnabled(activate);
}

void CSetupWindow::cancelSetup()
{
    if (window)
        QApplication::closeAllWindows();
    else
        QCoreApplication::quit();
}

void CSetupWindow::finishSetup()
{
    if (instPage && clearTmpCheckBox && !clearTmpCheckBox->isHidden()
        && clearTmpCheckBox->isChecked())
        instPage->clear_temporary_files(fetchedNames);
    busy = 0;
    if (window)
        QApplication::closeAllWindows();
    else
        QCoreApplication::quit();
}

void CSetupWindow::startContentDownload()
{
    if (stepHeld(&CSetupWindow::startContentDownload))
        return;
    if (auto* const page = qobject_cast<CSetupDnlPage*>(currentPage())) {
        connectDownloadManager(false);
        page->startDownload(statusLabel, &manager);
    }
    displayButtons();
}

void CSetupWindow::stopContentDownload()
{
    if (auto* const page = qobject_cast<CSetupDnlPage*>(currentPage()))
        page->stopDownload();
    displayButtons();
}

void CSetupWindow::startInstallation()
{
    if (auto* const page = qobject_cast<CSetupInstPage*>(currentPage())) {
        bool const verbose = verboseCheckBox && !verboseCheckBox->isHidden()
                             && verboseCheckBox->isChecked();
        page->startInstallation(statusLabel, expert, verbose);
    }
    displayButtons();
}

void CSetupWindow::stopInstallation()
{
    CSetupPage* const page = currentPage();
    if (auto* const inst = qobject_cast<CSetupInstPage*>(page))
        inst->stopInstallation();
    else if (auto* const upd = qobject_cast<CSetupUpdatePage*>(page))
        upd->stopUpdate();
    displayButtons();
}

void CSetupWindow::startUpdate()
{
    if (stepHeld(&CSetupWindow::startUpdate))
        return;
    if (auto* const page = qobject_cast<CSetupUpdatePage*>(currentPage()))
        page->startUpdate(statusLabel, ulistPage && ulistPage->localRestoreMode());
    displayButtons();
}
