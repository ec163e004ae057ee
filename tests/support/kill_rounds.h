#pragma once

// The rounds of a test that kills real runs at a fixed list of kill points. A slow
// build on busy cores must not run it past QtTest's limit per test function, so the
// rounds stop once their time is spent, after a few that always run. The walk over the
// points starts at an offset that changes from run to run (and wraps), so successive
// runs cover every point; VELX_KILL_START fixes the offset to repeat a run.

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QString>
#include <QtGlobal>

namespace velxtest {

class KillRounds
{
public:
    KillRounds(int points, int minRounds, qint64 budgetMs)
        : points(points)
        , minRounds(qMin(minRounds, points))
        , budgetMs(budgetMs)
    {
        bool fixed = false;
        int const start = qEnvironmentVariableIntValue("VELX_KILL_START", &fixed);
        offset = fixed ? start % points : int(QRandomGenerator::global()->bounded(points));
        clock.start();
    }

    // Starts the next round; false once every point is done or the time is spent.
    bool next()
    {
        if (done >= points || (done >= minRounds && clock.elapsed() >= budgetMs))
            return false;
        current = (offset + done) % points;
        ++done;
        return true;
    }

    // The kill point of the round in hand.
    int point() const { return current; }
    int rounds() const { return done; }

    QString summary() const
    {
        return QString("kill points %1 to %2 of 0 to %3 (VELX_KILL_START=%1)")
            .arg(offset)
            .arg((offset + done - 1) % points)
            .arg(points - 1);
    }

private:
    int points;
    int minRounds;
    qint64 budgetMs;
    int offset = 0;
    int done = 0;
    int current = -1;
    QElapsedTimer clock;
};

} // namespace velxtest
