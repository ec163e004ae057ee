#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>

class QFile;
class QTimer;

// Follows the installation log that the driver script writes and hands its complete
// lines on while the script runs. Driven by the state changes of the installation
// page's process: reads every 100 ms from Running on, and once more after the end.
class CSetupLogEcho : public QObject
{
    Q_OBJECT

public:
    CSetupLogEcho();
    ~CSetupLogEcho() override;

    // Creates the log afresh at path (an entry already there is removed first, never
    // written through) and opens it for reading from its start.
    void setLogFileName(QString path);

    // Text of log bytes, line by line: UTF-8 where a line is valid UTF-8 (the driver
    // writes UTF-8), else Latin-1, so no byte is ever lost to a replacement character.
    static QString logText(QByteArray const& bytes);

    QFile* file = nullptr;
    QTimer* timer = nullptr;
    bool running = false;
    // The bytes after the last line end read so far: a line is decoded once it is whole.
    QByteArray partialLine;

signals:
    void lines(QString text);

public slots:
    void handleLogTimer(QProcess::ProcessState newState);
    void readLogStream();
};
