/*
 * Rate-limits event processing with one function-local timer shared by every caller.
 */
#include "update/update_eventpump.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

void CEventPump::now()
{
    QCoreApplication const* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return;
    // Only ever touched on the application's thread.
    static QElapsedTimer sinceLastRun;
    if (sinceLastRun.isValid() && sinceLastRun.elapsed() < 50)
        return;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Restarting after processing measures the 50 ms from the end of the last run.
    sinceLastRun.start();
}
