#include "shell/setup_window.h"

#include "shell/setup_startpage.h"
#include "shell/setup_taskpreproc.h"
#include "shell/setup_titlepage.h"
#include "toolkit/qtx_proxydialog.h"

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
#include <QPushButton>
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

} // namespace

const CSetupWindow::PageTemplate CSetupWindow::pageTemplates[] = {
    {"title", &CSetupWindow::makeTitlePage},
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
    row->addWidget(statusLabel);
    row->addStretch(1000);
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
    QString path = uri;
    if (!path.startsWith(QLatin1Char('/')))
        path = QDir::current().absoluteFilePath(path);
    return QUrl::fromLocalFile(path);
}

QUrl CSetupWindow::taskDocumentUrl(QUrl const& base, int mode, QString const& stamp)
{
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
    if (fileName.isEmpty() || fileName.startsWith(QLatin1Char('/')))
        return QUrl();
    for (QString const& part : fileName.split(QLatin1Char('/'))) {
        if (part == QLatin1String(".."))
            return QUrl();
    }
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

void CSetupWindow::quitRun()
{
    busy = 0;
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void CSetupWindow::downloadProgress(qtx::DownloadData d)
{
    if (pagesMade || d.status != qtx::DnlQueueDone)
        return;
    if (d.networkError == 0) {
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
    if (!task.setContent(manager.buffer, false)) {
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
    // The error text is the network layer's; a box shows it as data, not mark-up.
    QString const error = window ? d.errorString.toHtmlEscaped() : d.errorString;
    QMessageBox::StandardButton const answer = message(
        window, MSG_QUESTION, QStringLiteral("Connection error"),
        appName
            + QStringLiteral(" has encountered a network problem that may relate to proxy "
                             "settings:<h3><i>")
            + error
            + QStringLiteral(" </i></h3>Would you like to revise your network<br>proxy "
                             "settings now?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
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

void CSetupWindow::configure()
{
    timeout = -1;
    pagesMade = true;

    for (QDomElement const& element : elementsOf(task, QStringLiteral("page"))) {
        if (element.attribute(QStringLiteral("ignore"), QStringLiteral("no"))
            != QLatin1String("no"))
            continue;
        QString const name = element.attribute(QStringLiteral("template"));
        for (PageTemplate const& t : pageTemplates) {
            if (name == QLatin1String(t.name)) {
                (this->*t.make)(element);
                break;
            }
        }
    }

    if (window && stack) {
        if (pages.size() > 1)
            stack->setCurrentIndex(1);
        displayButtons();
    }
    readDataSettings();

    if (mode == CheckSilentMode) {
        quitRun();
        return;
    }
    if (mode == CheckActiveMode) {
        // Only an update list page with new updates keeps a check run going.
        quitRun();
        return;
    }
    if (isAutoRun()) {
        QTimer::singleShot(0, this, &CSetupBase::startAutoDownload);
        return;
    }
    if (window && nextButton && nextButton->isHidden())
        QTimer::singleShot(1500, this, &CSetupWindow::moveForward);
}

bool CSetupWindow::isExpired() const
{
    return titlePage && titlePage->expired;
}

int CSetupWindow::getNofNewUpdates() const
{
    return -1;
}

int CSetupWindow::getTotalNofUpdates() const
{
    return -1;
}

void CSetupWindow::getUpdateStatus(int& installed, int& removed, bool& failed) const
{
    installed = -1;
    removed = -1;
    failed = false;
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

void CSetupWindow::moveForward()
{
    if (!window || !stack)
        return;
    int const index = stack->currentIndex();
    if (index + 1 < stack->count())
        stack->setCurrentIndex(index + 1);
    displayButtons();
}

void CSetupWindow::moveBack()
{
    if (!window || !stack)
        return;
    int index = stack->currentIndex();
    if (index > 0)
        --index;
    while (index > 0 && pages.value(index) && pages.value(index)->pageID() == PageDownloads)
        --index;
    stack->setCurrentIndex(index);
    displayButtons();
}

bool CSetupWindow::closeEvent(QEvent* event)
{
    if (!window)
        return false;
    auto answer = [this](QString const& title, QString const& text) {
        return message(window, MSG_QUESTION, title, text, QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::No)
               == QMessageBox::Yes;
    };
    bool accept = true;
    if (busy != 0 && !isAutoRun()) {
        QString const head = QStringLiteral("The Update is about to be aborted. If you say yes, ");
        CSetupPage* const page = currentPage();
        int const id = page ? page->pageID() : PageNone;
        if (mode == SetupMode) {
            accept = answer(QStringLiteral("Cancel Setup"),
                            QStringLiteral("The Setup is about to be aborted. If you say yes, "
                                           "the software will not be installed. Cancel Setup?"));
        } else if (id == PageDownloads) {
            accept = answer(QStringLiteral("Cancel Update"),
                            head + QStringLiteral("selected updates will not be installed. "
                                                  "Cancel Update?"));
        } else if (id == PageUpdate) {
            accept = answer(QStringLiteral("Cancel Update"),
                            head + QStringLiteral("requested changes will not be applied. "
                                                  "Cancel Update?"));
        }
    }
    if (accept)
        event->accept();
    else
        event->ignore();
    return !accept;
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
    busy = 0;
    if (window)
        QApplication::closeAllWindows();
    else
        QCoreApplication::quit();
}

void CSetupWindow::startContentDownload()
{
    displayButtons();
}

void CSetupWindow::stopContentDownload()
{
    displayButtons();
}

void CSetupWindow::startInstallation()
{
    displayButtons();
}

void CSetupWindow::stopInstallation()
{
    displayButtons();
}

void CSetupWindow::startUpdate()
{
    displayButtons();
}
