#include "shell/setup_cmdline.h"
#include "shell/setup_window.h"
#include "toolkit/qtx_dnlmanager.h"
#include "update/update_installowner.h"

#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <QStyle>
#include <QStyleFactory>
#include <QUrl>

namespace {

// The graphical runs use Cleanlooks from the style plug-ins; Fusion stands in when the
// plug-in is missing.
void installStyle()
{
    QStyle* style = QStyleFactory::create("Cleanlooks");
    if (!style)
        style = QStyleFactory::create("Fusion");
    if (style)
        QApplication::setStyle(style);
}

} // namespace

void post_process(CSetupWindow& window, int mode, const char* checkFile, int& exitCode)
{
    if (mode < CheckSilentMode || mode > AutoMode)
        return;
    // The exit code of an auto run counts what is still new; one whose update reported
    // errors and leaves nothing new counted must still not say all went well.
    int installed = 0, removed = 0;
    bool updateFailed = false;
    window.getUpdateStatus(installed, removed, updateFailed);
    const bool failed = !window.errorText.isEmpty()
                        || (mode == AutoMode && updateFailed && window.getNofNewUpdates() == 0);
    const bool expired = window.isExpired();
    // The caller asked for this file: it is written as the caller, whoever the run became.
    CInstallOwner::CallerScope const asCaller;
    if (checkFile)
        writeCheckFile(checkFile, checkFileText(failed, expired, window.getNofNewUpdates(),
                                                window.getTotalNofUpdates()));
    exitCode = checkExitCode(failed, expired, window.getNofNewUpdates());
}

// Steps 2 to 11 of a run, once the application object exists.
static int run_window(QCoreApplication& app, bool gui, int mode, bool expert, bool prerelease,
                      bool downloadOnly, const char* checkFile, const char* uri,
                      const char* stamp, int timeout)
{
    CSetupWindow window(gui, mode, downloadOnly, stamp ? QString::fromLocal8Bit(stamp) : QString(),
                        nullptr);
    window.expert = expert;
    window.prerelease = prerelease;
    if (gui)
        installStyle();
    qtx::DownloadManager::detectProxy();
    if (gui && mode < CheckSilentMode)
        window.show();
    window.setTimeout(timeout);
    if (uri)
        window.setBaseURL(CSetupWindow::urlFromArgument(QString::fromLocal8Bit(uri)));
    int exitCode = app.exec();
    post_process(window, mode, checkFile, exitCode);
    return exitCode;
}

// Qt sees only the program name, so values such as "-stamp -reverse" stay ours.
int run_console(int, char** argv, int mode, bool expert, bool prerelease, bool downloadOnly,
                const char* checkFile, const char* uri, const char* stamp, int timeout)
{
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication app(qtArgc, qtArgv);
    return run_window(app, false, mode, expert, prerelease, downloadOnly, checkFile, uri, stamp,
                      timeout);
}

int run_gui(int, char** argv, int mode, bool expert, bool prerelease, bool downloadOnly,
            const char* checkFile, const char* uri, const char* stamp, int timeout)
{
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    return run_window(app, true, mode, expert, prerelease, downloadOnly, checkFile, uri, stamp,
                      timeout);
}

int setup(int argc, char** argv, int mode, bool expert, bool prerelease, bool downloadOnly,
          const char* checkFile, const char* uri, const char* stamp, int timeout)
{
    if (mode == CheckSilentMode || mode == AutoMode)
        return run_console(argc, argv, mode, expert, prerelease, downloadOnly, checkFile, uri,
                           stamp, timeout);
    return run_gui(argc, argv, mode, expert, prerelease, downloadOnly, checkFile, uri, stamp,
                   timeout);
}

int main(int argc, char** argv)
{
    qputenv("LIBOVERLAY_SCROLLBAR", "0");
    Q_INIT_RESOURCE(velx);
    const CSetupOptions o = parseCommandLine(argc, argv);
    if (o.action == CSetupOptions::PrintVersion) {
        printVersion();
        return 0;
    }
    if (o.action == CSetupOptions::PrintUsage) {
        printInstructions(argv[0]);
        return 0;
    }
    return setup(argc, argv, o.mode, o.expert, o.prerelease, o.downloadOnly, o.checkFile, o.uri,
                 o.stamp, o.timeout);
}
