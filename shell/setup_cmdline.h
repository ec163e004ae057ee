#pragma once

#include <QByteArray>
#include <QString>

// The command line of one run, as main() hands it on. Values point into argv.
struct CSetupOptions
{
    enum Action { Run, PrintVersion, PrintUsage };

    Action action = Run;
    int mode = -1;  // -1 no mode option, else CheckSilentMode, CheckActiveMode or AutoMode
    bool expert = false;
    bool prerelease = false;
    bool downloadOnly = false;
    const char* checkFile = nullptr;
    const char* uri = nullptr;
    const char* stamp = nullptr;
    int timeout = -1;
};

CSetupOptions parseCommandLine(int argc, char** argv);

void printVersion();
void printInstructions(char* program);
void setLibraryPaths(char* program);
QString libraryPathFor(QString const& program, QString const& workingDir);

// What a check or auto run reports; nNew and nTotal are -1 without an update list page.
int checkExitCode(bool failed, bool expired, int nNew);
QByteArray checkFileText(bool failed, bool expired, int nNew, int nTotal);
bool writeCheckFile(const char* fileName, QByteArray const& text);
