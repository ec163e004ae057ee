/*
 * Keeps track of the processes a script run leaves behind and ends them. call() first records the
 * program's current children and makes the program a child subreaper, then returns the shell
 * command line for the run. endLeftovers() later walks /proc downward from the program's own pid,
 * skipping the children recorded earlier. On a 100 ms tick it reaps zombie children, sends TERM
 * once to each new live process, and sends KILL to all of them after the grace timer runs out.
 * finishEnding() stops both timers, drops the subreaper role and calls the stored callback once.
 */
#include "pages/setup_session.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Kept outside the anonymous namespace because Q_INIT_RESOURCE cannot be used inside a namespace;
// the static's initializer makes the registration happen on the first call only.
static void loadSessionScripts()
{
    static bool const loaded = [] {
        Q_INIT_RESOURCE(velx);
        return true;
    }();
    Q_UNUSED(loaded);
}

namespace {

QString scriptText(QString const& name)
{
    loadSessionScripts();
    QFile file(QStringLiteral(":/scripts/") + name);
    // qFatal aborts, so a missing script ends the program here rather than running a wrong shell
    // line.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("The resource %s is missing from the program.", qPrintable(name));
    return QString::fromUtf8(file.readAll());
}

// One /proc row: parent is the ppid field, and zombie is true when the state field reads "Z".
struct ProcessEntry
{
    qint64 pid;
    qint64 parent;
    bool zombie;
};

// Every process as /proc shows it now; one that ends while we look is left out.
QList<ProcessEntry> processTable()
{
    QList<ProcessEntry> table;
    QStringList const names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (QString const& name : names) {
        bool number = false;
        qint64 const pid = name.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        QByteArray const line = stat.read(4096);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        int const close = line.lastIndexOf(") ");
        if (close < 0)
            continue;
        QList<QByteArray> const fields = line.mid(close + 2).split(' ');
        if (fields.size() < 2)
            continue;
        table.append({pid, fields.at(1).toLongLong(), fields.at(0) == "Z"});
    }
    return table;
}

} // namespace

CSetupSession::CSetupSession(QObject* parent) : QObject(parent)
{
    // With 100 ms ticks, the limit of 20 ticks after KILL in checkLeftovers comes to about two
    // seconds.
    tickTimer.setInterval(100);
    graceTimer.setSingleShot(true);
    connect(&tickTimer, &QTimer::timeout, this, &CSetupSession::checkLeftovers);
    connect(&graceTimer, &QTimer::timeout, this, &CSetupSession::checkLeftovers);
}

CSetupSession::~CSetupSession()
{
    // Gives up the subreaper role if an ending never finished.
    if (watching)
        ::prctl(PR_SET_CHILD_SUBREAPER, 0L, 0L, 0L, 0L);
}

QStringList CSetupSession::call(QString const& folder, int graceMs, QStringList const& call)
{
    // The children must be recorded before the script starts, or the script itself would count as
    // one of the older children and never be ended.
    watchFromNow();
    static QString const outer = scriptText(QStringLiteral("session.sh"));
    static QString const init = scriptText(QStringLiteral("session-init.sh"));
    // The outer script gets "sh" as $0, the folder as $1, the grace as $2 and the init script's
    // text as $3, and the call's own words follow.
    return QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"), outer,
                       QStringLiteral("sh"), folder, QString::number(graceMs), init}
           + call;
}

void CSetupSession::watchFromNow()
{
    if (watching)
        return;
    // Only direct children are recorded; their descendants are skipped in leftovers() because
    // those children are never walked into.
    childrenBefore.clear();
    qint64 const self = ::getpid();
    for (ProcessEntry const& entry : processTable()) {
        if (entry.parent == self)
            childrenBefore.insert(entry.pid);
    }
    // watching stays false if prctl fails, so the next call() records and tries again.
    watching = ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0;
}

QList<qint64> CSetupSession::leftovers(QList<qint64>& zombies) const
{
    QList<ProcessEntry> const table = processTable();
    // Maps each parent pid to the indexes of its children in table.
    QHash<qint64, QList<int>> children;
    for (int i = 0; i < table.size(); ++i)
        children[table.at(i).parent].append(i);
    QList<qint64> live;
    // below is a stack of pids still to visit, starting with the program itself.
    QList<qint64> below{::getpid()};
    while (!below.isEmpty()) {
        qint64 const parent = below.takeLast();
        for (int const i : children.value(parent)) {
            ProcessEntry const& entry = table.at(i);
            if (parent == ::getpid() && childrenBefore.contains(entry.pid))
                continue;
            // Zombies are not descended into; only the program's own zombie children can be reaped
            // by its waitpid.
            if (entry.zombie) {
                if (parent == ::getpid())
                    zombies.append(entry.pid);
                continue;
            }
            live.append(entry.pid);
            below.append(entry.pid);
        }
    }
    return live;
}

void CSetupSession::endLeftovers(int graceMs, std::function<void(bool)> done)
{
    // The callback is replaced even while an ending runs, so only the latest caller is told.
    whenDone = std::move(done);
    if (ending)
        return;
    ending = true;
    ticksSinceKill = 0;
    signalled.clear();
    // The grace timer starts before the first check so that the check sees it active and sends
    // TERM, not KILL. If that check already finishes, ending is false and the tick timer stays
    // off.
    graceTimer.start(graceMs);
    checkLeftovers();
    if (ending)
        tickTimer.start();
}

// Reaps what ended, TERMs what is new (KILLs everything after the grace); ends the
// ending once nothing is left.
void CSetupSession::checkLeftovers()
{
    if (!ending)
        return;
    QList<qint64> zombies;
    QList<qint64> const live = leftovers(zombies);
    for (qint64 const pid : zombies)
        ::waitpid(pid_t(pid), nullptr, WNOHANG);
    if (live.isEmpty() && zombies.isEmpty()) {
        finishEnding(true);
        return;
    }
    bool const killed = !graceTimer.isActive();
    // The 21st tick after the grace (about two seconds) gives up and reports false.
    if (killed && ++ticksSinceKill > 20) {
        finishEnding(false);
        return;
    }
    // TERM goes once per pid during the grace; after it, KILL is repeated on every tick.
    for (qint64 const pid : live) {
        if (killed)
            ::kill(pid_t(pid), SIGKILL);
        else if (!signalled.contains(pid))
            ::kill(pid_t(pid), SIGTERM);
        signalled.insert(pid);
    }
}

void CSetupSession::finishEnding(bool allEnded)
{
    // ending is cleared before the callback runs, so the callback may start a new ending.
    ending = false;
    tickTimer.stop();
    graceTimer.stop();
    if (watching) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0L, 0L, 0L, 0L);
        watching = false;
    }
    // The callback is moved out first, so a callback that calls endLeftovers() again installs its
    // own without having it cleared here.
    std::function<void(bool)> const done = std::move(whenDone);
    whenDone = nullptr;
    if (done)
        done(allEnded);
}
