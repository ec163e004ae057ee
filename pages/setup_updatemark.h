#pragma once

#include <QString>

class CUpdateData;

// The one step of an update run that must not be cut short unnoticed: the install or
// the rollback of one update. The update page marks it in the restore directory
// ("update.mark") before the step touches the installation and unmarks it once the
// step has ended, well or with a reported error. A later run that finds the mark
// finishes the step from the restore list before it counts what is new: a recorded
// local install is rolled back with its own restore bundle (so it is installed whole
// again), a recorded rollback is applied again. Check runs only count.
//
// The mark is three lines of Latin-1 text: the step ("install" or "rollback"), the
// update's id and the restore mode ("local" or "server").
class CUpdateMark
{
public:
    enum Step { NoStep, Install, Rollback };

    explicit CUpdateMark(QString const& restoreDir);

    static QString fileName();
    QString path() const;

    // Reads the mark; a missing one is no step. Returns an error text.
    QString read();
    QString write(Step step, QString const& id, bool local);
    QString remove();

    // Finishes the marked step on the restore list that was read from the restore
    // directory, and removes the mark; a failure keeps it. Returns an error text.
    QString finish(CUpdateData* restoreData, QString const& installDir, bool console);
    // What finish() would leave, in memory only: the record of a step that will be
    // undone or redone is taken off the list, so it counts as new.
    void countAsNew(CUpdateData* restoreData) const;

    Step step = NoStep;
    QString id;
    bool local = false;

private:
    // Whether finish() takes the update's record away.
    bool dropsRecord(CUpdateData const* restoreData) const;
    QString rollBack(CUpdateData* restoreData, QString const& md5, QString const& installDir,
                     bool console);

    QString m_restoreDir;
};
