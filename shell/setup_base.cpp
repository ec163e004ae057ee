/*
 * Implements the window-independent core of the setup program: settings, window size and
 * placement, proxy credentials, checks on the setup directory, the saved task, and the chain of
 * steps of an automatic run. The proxy password lives in the secret store, and the user name is
 * kept scrambled in the settings, where a password from an older release may also sit until it is
 * moved into the store. An automatic run goes startAutoDownload, then the download page's
 * downloadHasFinished to startAutoUpdate, then the update page's updateHasFinished to
 * finishAutoUpdate, which calls endRun. Each failing step sets busy to 251 and ends the run at
 * once.
 */
#include "shell/setup_base.h"

#include "pages/setup_dirpage.h"
#include "pages/setup_dnlpage.h"
#include "pages/setup_ulistpage.h"
#include "pages/setup_updatepage.h"
#include "shell/setup_functions.h"
#include "shell/setup_page.h"
#include "toolkit/qtx_xmlutils.h"
#include "update/update_installowner.h"
#include "update/update_recordfile.h"
#include "update/update_safefile.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QNetworkProxy>
#include <QPoint>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScreen>
#include <QSettings>
#include <QSize>
#include <QStackedWidget>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <qt5keychain/keychain.h>

#include <cstdio>

namespace {

// Scramble constants: small positive integers, the same for reading and writing.
const int scrambleStep = 7;
const int scrambleOffset = 13;

const char* const downloadsPage = "https://www.velx.example/downloads";

// Telling NotFound apart from Failed lets the password move from the settings into the store only
// when the store has answered that no entry exists.
enum class SecretResult { Found, NotFound, Failed };

// Runs one secret-store job and waits for it, at most keychainTimeout() ms. A job that
// does not end in time is left to delete itself whenever it does end.
bool runJob(QKeychain::Job* job)
{
    // Keeps the job alive after it finishes, so the caller can still read its error and data; the
    // caller then deletes it.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    bool done = false;
    QEventLoop loop;
    // The timer below also quits the loop but leaves done false, so done is the only sign that the
    // job finished rather than timed out.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&done, &loop] {
        done = true;
        loop.quit();
    });
    QTimer::singleShot(CSetupBase::keychainTimeout(), &loop, &QEventLoop::quit);
    job->start();
    // User input is held back while waiting, so no click can act on the window in the middle of a
    // credential lookup.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // A timed-out job may still finish later; from here it deletes itself, and the caller must not
    // touch it again.
    if (!done)
        job->setAutoDelete(true);
    return done;
}

// Sets password only on Found; a timeout or any other store error gives Failed.
SecretResult readSecret(QString const& key, QString& password)
{
    auto* job = new QKeychain::ReadPasswordJob(CSetupBase::keychainService());
    job->setKey(key);
    // The job now owns its own deletion, so nothing is deleted here.
    if (!runJob(job))
        return SecretResult::Failed;
    SecretResult result = SecretResult::Failed;
    if (job->error() == QKeychain::NoError) {
        password = job->textData();
        result = SecretResult::Found;
    } else if (job->error() == QKeychain::EntryNotFound) {
        result = SecretResult::NotFound;
    }
    job->deleteLater();
    return result;
}

// answered tells whether the store replied in time at all.
bool writeSecret(QString const& key, QString const& password, bool* answered = nullptr)
{
    // answered is false only on a timeout; a store that replies with an error gives false with
    // answered true.
    auto* job = new QKeychain::WritePasswordJob(CSetupBase::keychainService());
    job->setKey(key);
    job->setTextData(password);
    const bool replied = runJob(job);
    if (answered)
        *answered = replied;
    if (!replied)
        return false;
    const bool ok = job->error() == QKeychain::NoError;
    job->deleteLater();
    return ok;
}

// Failures and timeouts are ignored; the entry is simply left in place.
void deleteSecret(QString const& key)
{
    auto* job = new QKeychain::DeletePasswordJob(CSetupBase::keychainService());
    job->setKey(key);
    if (runJob(job))
        job->deleteLater();
}

// +1 at even positions, -1 at odd ones.
int sign(int i)
{
    return i % 2 == 0 ? 1 : -1;
}

} // namespace

// Writes each character's code, shifted by an amount that depends on its position, followed by
// ';'. For "AB": 65 + (0 - 13) = 52, and 66 - (7 - 13) = 72, giving "52;72;".
QString scramble(QString const& text)
{
    QString result;
    for (int i = 0; i < text.size(); ++i) {
        // From position 2 onwards the shift changes sign: at i = 2 it is +(14 - 13) = +1, and at i
        // = 3 it is -(21 - 13) = -8.
        const int value = text.at(i).unicode() + sign(i) * (scrambleStep * i - scrambleOffset);
        result += QString::number(value) + ';';
    }
    return result;
}

// Inverse of scramble: "52;72;" gives 52 + 13 = 65 and 72 - (13 - 7) = 66, that is "AB". Empty
// text gives empty text.
QString descramble(QString const& text)
{
    // The trailing ';' would leave an empty last piece, which is skipped, so it adds no character.
    const QStringList pieces = text.split(';', Qt::SkipEmptyParts);
    QString result;
    for (int i = 0; i < pieces.size(); ++i) {
        bool ok = false;
        long long value = pieces.at(i).toLongLong(&ok);
        // A piece that is not a number counts as 0, so it still yields one character instead of
        // being dropped.
        if (!ok)
            value = 0;
        value += sign(i) * (scrambleOffset - scrambleStep * (long long)i);
        // The value is wrapped into 0 to 65535 because % keeps the sign of a negative value. For
        // example, -3 becomes 65533, so every piece fits a QChar.
        value %= 65536;
        if (value < 0)
            value += 65536;
        result += QChar(ushort(value));
    }
    return result;
}

// The settings must exist before readProxyAuthentication reads them. A negative mode means
// SetupMode, and commandMode keeps the starting mode because message() can change mode later on.
CSetupBase::CSetupBase(int mode, bool downloadOnly, QString stamp, QObject* parent)
    : QObject(parent)
{
    settings = new QSettings("VELX", "velxpm");
    timeout = -1;
    readProxyAuthentication();
    appName = "Setup";
    this->stamp = stamp;
    this->mode = mode < 0 ? SetupMode : mode;
    commandMode = this->mode;
    this->downloadOnly = downloadOnly;
    version = "7.1";
    // busy stays 1 until the run's end sets it: 0 on success or a timeout, and 251 when an
    // automatic step fails.
    busy = 1;
    osName = getOSName(true);
}

CSetupBase::~CSetupBase()
{
    // Sizes and page data are written while the window and pages still exist, and before the
    // settings object is deleted.
    writeSizeSettings();
    writeDataSettings();
    settings->sync();
    delete settings;
    settings = nullptr;
    // Pages first: their frames are children of the window widget.
    qDeleteAll(pages);
    pages.clear();
    // The filter is removed first, so the window's own destruction no longer sends its events to
    // this object.
    if (window)
        window->removeEventFilter(this);
    delete window;
}

QString CSetupBase::setupBaseURL()
{
    return QString(VELX_SETUP_BASE_URL);
}

QString CSetupBase::updateBaseURL()
{
    return QString(VELX_UPDATE_BASE_URL);
}

QString CSetupBase::keychainService()
{
    return "velxpm";
}

// For host "h" and user "u1" the key is "proxy:u1@h".
QString CSetupBase::keychainKey(QString const& host, QString const& user)
{
    return "proxy:" + user + "@" + host;
}

// The wait of each secret-store job in runJob, in milliseconds.
int CSetupBase::keychainTimeout()
{
    return 3000;
}

QWidget* CSetupBase::makeWindow(QWidget* parent)
{
    // Creates the window at most once; later calls return the same widget.
    if (window)
        return window;
    window = new QWidget(parent, Qt::WindowFlags());
    // The filter drives keepOnScreen on resize and show, and decides every close event.
    window->installEventFilter(this);
    window->setWindowTitle("VELX Setup Manager");
    window->setWindowIcon(QIcon(":/images/velxsetup.png"));
    readSizeSettings();
    return window;
}

void CSetupBase::show()
{
    if (!window)
        return;
    window->show();
    window->raise();
}

CSetupPage* CSetupBase::currentPage() const
{
    if (!window || !stack)
        return nullptr;
    return pages.value(stack->currentIndex(), nullptr);
}

QMessageBox::StandardButton CSetupBase::message(QWidget* parent, MSG_TYPE type,
                                                QString const& title, QString const& text,
                                                QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton defaultButton,
                                                Qt::TextFormat format)
{
    // In an automatic run, a question shows the window and switches the run to UpdateMode, so this
    // and later questions are answered interactively; commandMode keeps the starting mode.
    if (mode == AutoMode && type == MSG_QUESTION) {
        if (window)
            window->show();
        mode = UpdateMode;
    }
    return message1(parent, type, mode, title, text, buttons, defaultButton, format);
}

void CSetupBase::connectDownloadManager(bool connect)
{
    // Drops every connection from the manager, not only the progress one, so a repeated call never
    // doubles downloadProgress.
    QObject::disconnect(&manager, nullptr, nullptr, nullptr);
    if (connect)
        QObject::connect(&manager, &qtx::DownloadManager::progress, this,
                         &CSetupBase::downloadProgress);
}

void CSetupBase::setTimeout(int ms)
{
    timeout = ms;
    // A value of 0 or less starts no timer. Because timeIsOut checks timeout again, a later
    // setTimeout(0) also disarms a timer already running.
    if (ms > 0)
        QTimer::singleShot(ms, this, &CSetupBase::timeIsOut);
}

void CSetupBase::timeIsOut()
{
    if (timeout < 1)
        return;
    busy = 0;
    if (window)
        window->close();
    else
        QCoreApplication::exit(0);
}

void CSetupBase::endRun()
{
    // Closing the window goes through eventFilter; with no window, the event loop ends with 0.
    if (window)
        window->close();
    else
        QCoreApplication::exit(0);
}

void CSetupBase::sayOnStandardError(QString const& text, Qt::TextFormat format)
{
    // stdout is flushed first, so on a shared terminal this line follows what was printed before
    // it.
    fflush(stdout);  // after what the run printed before
    // toLatin1 turns characters outside Latin-1 into '?'.
    QByteArray const line = (QStringLiteral("\n *** ") + consoleText(text, format)).toLatin1();
    fwrite(line.constData(), 1, size_t(line.size()), stderr);
    fflush(stderr);
}

namespace {

// What the auto run prints comes from the server: no control character reaches the
// terminal. Blanks, tabs and line ends stay, since the console text turns them into blanks.
QString withoutControls(QString text)
{
    // Codes 0x09 to 0x0D are kept: tab, line feed, vertical tab, form feed and carriage return.
    text.remove(QRegularExpression(QStringLiteral("[\\x00-\\x08\\x0E-\\x1F\\x7F-\\x9F]")));
    return text;
}

} // namespace

QString CSetupBase::autoUpdateListing(int count, QStringList const& ids,
                                      QStringList const& descriptions)
{
    // For count 1 and id "U1" this gives "U1:", then a "~~~" underline one longer than the id,
    // then the description. A missing description reads as an empty string.
    QString text = QStringLiteral("%1 new update(s) detected:<br>").arg(count);
    for (int i = 0; i < ids.size(); ++i) {
        QString const id = withoutControls(ids.at(i));
        text += QStringLiteral("<br>") + id + QStringLiteral(":<br>")
                + QString(id.size() + 1, QLatin1Char('~')) + QStringLiteral("<br>")
                + withoutControls(qtx::getHTMLString(descriptions.value(i)));
    }
    return text + QStringLiteral("<br>");
}

void CSetupBase::startAutoDownload()
{
    if (!ulistPage) {
        sayOnStandardError(QStringLiteral("The update data on the server has no update list: "
                                          "nothing can be checked or installed."));
        // A run with no list page can check nothing, so it ends as a failure before anything is
        // printed to stdout.
        busy = 251;
        endRun();
        return;
    }
    fputs("\n VELX 7.1 AutoUpdate v2.01\n\n", stdout);
    fflush(stdout);
    message(window, MSG_INFO, QStringLiteral("Checking"), QStringLiteral("Checking for updates"));

    // selectAll marks every new update and returns how many there are; a result of 0 or less ends
    // the run as a success.
    int const count = ulistPage->selectAll();
    if (count <= 0) {
        message(window, MSG_INFO, QStringLiteral("No New Updates"),
                QStringLiteral("No new updates detected. Your system is up-to-date.<br>"
                               "Nothing to do."));
        busy = 0;
        endRun();
        return;
    }
    QStringList const ids = ulistPage->getNewUpdateIDs();
    QStringList descriptions;
    for (QString const& id : ids)
        descriptions << ulistPage->getUpdateDesc(id);
    message(window, MSG_INFO, QStringLiteral("New Updates"),
            autoUpdateListing(count, ids, descriptions));

    // The listing is already printed, but with no download page the run cannot go on.
    if (!dnlPage) {
        busy = 251;
        endRun();
        return;
    }
    message(window, MSG_INFO, QStringLiteral("New Updates"),
            QStringLiteral("Downloading updates<br>"));
    // The download page needs the list's download data only when it has none of its own.
    if (ulistPage->dataMissing())
        dnlPage->setUpdateData(ulistPage->getDnloadData());
    // The list page's temporary folder is set first; a non-empty folder from the directory page
    // then replaces it.
    dnlPage->setTmpDirectory(ulistPage->getUpdateTmpDir());
    setDirPageTmpDirectory(dnlPage);

    // Progress is not shown in an automatic run.
    connectDownloadManager(false);
    // UniqueConnection keeps a second start from calling startAutoUpdate twice per download.
    connect(dnlPage, &CSetupDnlPage::downloadHasFinished, this, &CSetupBase::startAutoUpdate,
            Qt::UniqueConnection);
    dnlPage->startDownload(nullptr, &manager);
}

void CSetupBase::setDirPageTmpDirectory(CSetupDnlPage* page)
{
    if (!dirPage)
        return;
    QString const dir = dirPage->getTmpDirectory();
    if (!dir.isEmpty())
        page->setTmpDirectory(dir);
}

QString CSetupBase::updateTmpDirectory() const
{
    // The folder the download actually used comes first, since the update page must find the
    // bundles there.
    if (dnlPage && !dnlPage->downloadDirectory().isEmpty())
        return dnlPage->downloadDirectory();
    return ulistPage ? ulistPage->getUpdateTmpDir() : QString();
}

void CSetupBase::startAutoUpdate()
{
    // A missing page, or a download that did not succeed, ends the run as a failure before
    // anything is installed.
    if (!ulistPage || !dnlPage || !dnlPage->success() || !updatePage) {
        busy = 251;
        endRun();
        return;
    }
    message(window, MSG_INFO, QStringLiteral("New Updates"), QStringLiteral("Installing<br>"));
    // The update page borrows the list page's data; it must be set before startUpdate reads it.
    updatePage->updateData = ulistPage->updateData;
    updatePage->restoreData = ulistPage->restoreData;
    updatePage->setTmpDirectory(updateTmpDirectory());
    connect(updatePage, &CSetupUpdatePage::updateHasFinished, this,
            &CSetupBase::finishAutoUpdate, Qt::UniqueConnection);
    updatePage->startUpdate(nullptr, ulistPage->localRestoreMode());
}

void CSetupBase::finishAutoUpdate()
{
    message(window, MSG_INFO, QStringLiteral("New Updates"), QStringLiteral("Finished"));
    endRun();
}

bool CSetupBase::closeEvent(QEvent*)
{
    return false;
}

void CSetupBase::downloadProgress(qtx::DownloadData)
{
}

bool CSetupBase::eventFilter(QObject* watched, QEvent* event)
{
    // Deferred to the event loop, so the check sees the size and place that the resize or show has
    // just set.
    if (watched == window && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        QTimer::singleShot(0, this, &CSetupBase::keepOnScreen);
    if (event->type() != QEvent::Close)
        return QObject::eventFilter(watched, event);
    // A close event starts accepted: say explicitly what happens to it.
    if (closeEvent(event)) {
        // Both ignoring the event and returning true are needed to keep the window open.
        event->ignore();
        return true;
    }
    // A close is allowed whenever closeEvent returns false.
    event->accept();
    return false;
}

void CSetupBase::readDataSettings()
{
    for (CSetupPage* page : qAsConst(pages))
        page->readSettings(settings);
}

void CSetupBase::writeDataSettings()
{
    for (CSetupPage* page : qAsConst(pages))
        page->writeSettings(settings);
}

void CSetupBase::readSizeSettings()
{
    if (!window)
        return;
    // With no saved values, the window opens at 200,200 with size 400x400; keepOnScreen then
    // brings it within the screen.
    const QPoint pos = settings->value("pos", QPoint(200, 200)).toPoint();
    const QSize size = settings->value("size", QSize(400, 400)).toSize();
    window->resize(size);
    window->move(pos);
    keepOnScreen();
}

// A stored or default size and place, and a window its pages made larger, are used only
// as far as the screen holds them: never wider or taller than it, never off its edges.
void CSetupBase::keepOnScreen()
{
    if (!window)
        return;
    // Uses the screen under the window's centre, or else the primary screen; with no screen at
    // all, nothing changes.
    QScreen* screen = QGuiApplication::screenAt(window->geometry().center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect room = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    // Worked case: available area 1920x1080 at 0,0 and a frame border of 10x40 allow at most
    // 1910x1040. A 2000x1100 window shrinks to that size, and a frame at x = 50 moves to min(50,
    // 1920 - 1920) = 0.
    const QSize decoration = frame.size() - window->size();
    // Never below the window's minimum size, even when the screen is smaller.
    const QSize most = (room.size() - decoration).expandedTo(window->minimumSize());
    if (window->width() > most.width() || window->height() > most.height())
        window->resize(window->size().boundedTo(most));
    const QSize outer = window->size() + decoration;
    const int x = qMax(room.left(), qMin(frame.x(), room.right() + 1 - outer.width()));
    const int y = qMax(room.top(), qMin(frame.y(), room.bottom() + 1 - outer.height()));
    if (x != frame.x() || y != frame.y())
        window->move(x, y);
}

void CSetupBase::writeSizeSettings()
{
    if (!window)
        return;
    settings->setValue("pos", window->pos());
    settings->setValue("size", window->size());
}

// The password is kept in the secret store (service keychainService(), key
// keychainKey(host, user)); it is asked only when a proxy host and user are stored.
void CSetupBase::readProxyAuthentication()
{
    const int type = settings->value("ptype", 3).toInt();
    const QString host = settings->value("proxy").toString();
    const int port = settings->value("port", -1).toInt();
    // The user name is stored scrambled; an empty host or user means no password is looked up.
    const QString user = descramble(settings->value("pxu").toString());
    if (host.isEmpty() || user.isEmpty())
        return;

    const QString key = keychainKey(host, user);
    QString password;
    const SecretResult found = readSecret(key, password);
    const QString pxw = settings->value("pxw").toString();
    // An old settings copy is dropped only when it matches the stored password.
    if (found == SecretResult::Found) {
        if (!pxw.isEmpty() && descramble(pxw) == password)
            settings->remove("pxw");
    } else if (!pxw.isEmpty()) {
        // An older release kept the password in the settings; move it over.
        password = descramble(pxw);
        // Only a store that answered "no entry" receives the old password; if the store failed,
        // the settings keep it, and this run still uses the descrambled value.
        if (found == SecretResult::NotFound && writeSecret(key, password))
            settings->remove("pxw");
    }
    settings->sync();

    // The password is migrated even when no proxy is applied for this run.
    if (type == QNetworkProxy::NoProxy || port <= 0)
        return;
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::ProxyType(type), host,
                                                     quint16(port), user, password));
}

void CSetupBase::writeProxyAuthentication()
{
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    // The old key must be taken before the settings below are overwritten.
    const QString oldKey = keychainKey(settings->value("proxy").toString(),
                                       descramble(settings->value("pxu").toString()));
    settings->setValue("ptype", int(proxy.type()));
    settings->setValue("proxy", proxy.hostName());
    settings->setValue("port", int(proxy.port()));
    settings->setValue("pxu", scramble(proxy.user()));

    const QString key = keychainKey(proxy.hostName(), proxy.user());
    bool answered = true;
    // An empty host or user skips the store write and leaves answered true.
    const bool stored = !proxy.hostName().isEmpty() && !proxy.user().isEmpty()
                        && writeSecret(key, proxy.password(), &answered);
    if (stored)
        settings->remove("pxw");
    // The old entry is deleted only after a reply, and never for the key that an empty host and
    // user would give.
    settings->sync();
    // The entry of the proxy that was replaced; not when the store has just kept us waiting.
    if (answered && oldKey != key && oldKey != keychainKey(QString(), QString()))
        deleteSecret(oldKey);
}

bool CSetupBase::getSetupDirectory()
{
    // A silent run shows no messages, but each check can still fail it.
    const bool silent = mode == CheckSilentMode;
    setupDir = getSetupDir();
    if (setupDir.isEmpty()) {
        if (!silent)
            message(window, MSG_CRITICAL, "No VELX setup",
                    "Path to VELX installation cannot be identified.<br><br>Make sure that "
                        + appName + " is started from within VELX directory named 'velx-7.1'.");
        return false;
    }
    // Root over another user's installation goes on as that user, before anything in
    // it is opened.
    const QString asOwner = CInstallOwner::becomeOwnerOf(setupDir);
    // A non-empty result is the error text, shown escaped as rich text.
    if (!asOwner.isEmpty()) {
        if (!silent)
            message(window, MSG_CRITICAL, "No write privileges", asOwner.toHtmlEscaped(),
                    QMessageBox::Ok, QMessageBox::NoButton, Qt::RichText);
        return false;
    }
    // Silent and download-only runs go on without write access.
    if (!QFileInfo(setupDir).isWritable() && !silent && !downloadOnly) {
        message(window, MSG_CRITICAL, "No write privileges",
                appName + " does not have write privileges for VELX setup at<br><br>"
                    + setupDir.toHtmlEscaped()
                    + "<br><br>Please re-start " + appName + " in administrative account.",
                QMessageBox::Ok, QMessageBox::NoButton, Qt::RichText);
        return false;
    }
    restoreDir = getRestoreDir(setupDir);
    // Only an installation that has its restore folder can be updated.
    if (!QFileInfo(restoreDir).isDir()) {
        if (!silent) {
            const QString link = QString("<a href=\"%1\">%1</a>").arg(downloadsPage);
            message(window, MSG_CRITICAL, "Not a binary distribution",
                    "Update can be applied only to VELX binary (precompiled) distributions "
                    "obtained directly from VELX web-site at<br><br>"
                        + link
                        + "<br><br>Please contact VELX if you think that this message is "
                          "displayed in error.");
        }
        return false;
    }
    return true;
}

bool CSetupBase::writeUpdateTask()
{
    if (restoreDir.isEmpty())
        return false;
    // A link at the name is replaced, never written through.
    CSafeFile file(restoreDir + "task.bean");
    // Durability is asked for before the file is opened.
    file.makeDurable();
    // The task XML, indented by one, is compressed; qCompress puts a 4-byte length header in
    // front, which readUpdateTask relies on.
    const QByteArray data = qCompress(task.toByteArray(1));
    // Short-circuits, so commit runs only after a successful open and write; any failure returns
    // false.
    return file.open(0644) && file.write(data) && file.commit();
}

bool CSetupBase::readUpdateTask()
{
    // The same folder as writeUpdateTask, so an empty one reads nothing.
    if (restoreDir.isEmpty())
        return false;
    QByteArray compressed;
    QString error;
    // Far above any real task: a file put in its place is not read whole into memory.
    constexpr qint64 maxTaskSize = qint64(64) << 20;
    // A link at the name, a larger file, or any other failure returns false and leaves the fetched
    // data as it was.
    if (CRecordFile::readAll(restoreDir + "task.bean", CRecordFile::NoLinks, maxTaskSize,
                             compressed, error)
        != CRecordFile::Opened)
        return false;
    // The previous fetched data is cleared only once the file has been read.
    fetchedData.clear();
    fetchedNames.clear();
    // Shorter than the length header: qUncompress would only complain. A damaged file
    // of any length leaves the document empty, as a failed parse does.
    const QByteArray xml = compressed.size() < 4 ? QByteArray() : qUncompress(compressed);
    // writeUpdateTask stores UTF-8 whatever the declaration says.
    return qtx::parseUntrustedXml(task, QString::fromUtf8(xml));
}
