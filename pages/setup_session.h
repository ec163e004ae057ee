#pragma once

#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QtGlobal>

#include <functional>

// How the installation page runs a script and makes sure that everything it started
// ends with the run. call() wraps a call in the session shell (resources/scripts), which
// ends the script's session or PID namespace on a stop. While a run goes on the program
// is the subreaper of what it starts, so a process that left the script's session (a
// daemon, without a namespace) comes back to us once its parents end; endLeftovers()
// ends those (TERM, KILL after the grace) before the run may end.
class CSetupSession : public QObject
{
    Q_OBJECT

public:
    explicit CSetupSession(QObject* parent = nullptr);
    ~CSetupSession() override;

    // The program and arguments that run `call` in `folder` under the session shell,
    // with everything it starts watched from now on.
    QStringList call(QString const& folder, int graceMs, QStringList const& call);

    // Ends what is left of the runs under us, then calls `done` (at once when nothing
    // is left) with false when something outlived KILL (one we may not signal) for
    // two seconds. A second call while one is under way replaces its `done`.
    void endLeftovers(int graceMs, std::function<void(bool)> done);

private:
    // The live processes below the program that none of the children it had before the
    // watch began leads to; its own zombie children among them go into `zombies`.
    QList<qint64> leftovers(QList<qint64>& zombies) const;
    void watchFromNow();
    void checkLeftovers();
    void finishEnding(bool allEnded);

    QSet<qint64> childrenBefore;   // ours before the watch began: never touched
    bool watching = false;
    bool ending = false;
    int ticksSinceKill = 0;
    QSet<qint64> signalled;
    QTimer tickTimer;
    QTimer graceTimer;   // once it has run out, KILL
    std::function<void(bool)> whenDone;
};
