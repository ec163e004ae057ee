#pragma once

#include <QString>

class CUpdateData;
class CUpdateItem;

// The one step of an update run that must not be cut short unnoticed: the install or
// the rollback of one update. The update page marks it in the restore directory
// ("update.mark") before the step touches the installation, and unmarks it once the
// step has ended well or was refused before its first change; a step that failed after
// it changed the installation keeps its mark, as a kill does. A later run that may
// change the installation finishes the step before it counts what is new: a recorded
// local install is rolled back with its own restore bundle (so it is installed whole
// again), a recorded rollback is applied again, an unrecorded server install is
// installed whole (or waits, marked, for the update run to do so). Check runs only count.
// The downloaded bundles of installed updates are what finished steps leave behind in
// the update temporary folder; later runs take them away.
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
    // directory, and removes the mark; a failure keeps it and is printed. Either way its
    // record for the update log is logText(), for the run to write. Returns an error text. An install in server
    // restore mode that is not recorded is installed whole from its download left in
    // the update temporary folder (the server list gives its checksum; an update on hold
    // needs its checked restore bundle there too), or undone with its restore bundle from
    // the server left there; without either, or with a download that fails its check
    // (it is removed), it stays marked (pending()), for the update run to install it
    // first once it is fetched again.
    QString finish(CUpdateData* restoreData, CUpdateData* serverData,
                   QString const& installDir, bool console);
    // The marked step waits for the update run (see finish()).
    bool pending() const { return m_pending; }
    // What finish() tells the update log of the step; empty when it had no step.
    QString logText() const { return m_logText; }
    // What finish() would leave, in memory only: the record of a step that will be
    // undone or redone is taken off the list, so it counts as new. Returns the error
    // that finish() would give for a step the restore list cannot have been left in.
    QString countAsNew(CUpdateData* restoreData) const;

    Step step = NoStep;
    QString id;
    bool local = false;

private:
    // Whether finish() takes the update's record away.
    bool dropsRecord(CUpdateData const* restoreData) const;
    QString finishStep(CUpdateData* restoreData, CUpdateData* serverData,
                       QString const& installDir, bool console);
    QString finishServerInstall(CUpdateData* restoreData, CUpdateData* serverData,
                                QString const& installDir, bool console);
    static bool isMismatch(QString const& error);
    QString waitForDownload(CUpdateData* restoreData, QString const& mismatch, bool console);
    QString misplaced(CUpdateData const* restoreData) const;
    QString failure(QString const& reason) const;
    QString rollBack(CUpdateData* restoreData, CUpdateItem const* record,
                     QString const& installDir, bool console);

    QString m_restoreDir;
    bool m_pending = false;
    QString m_logText;
};
