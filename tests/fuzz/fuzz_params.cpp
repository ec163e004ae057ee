// Writes the installation parameters file for fuzzed folders and component values and
// has sh (with an empty PATH, in an empty folder) source it and print every variable
// back. A value holding a line end, a carriage return or a NUL must be refused; any
// other must come back exactly as the driver script is promised it (the separators
// "~" and "^" as blanks in component names and folders), with nothing run and nothing
// said on standard error.

#include "fuzz_common.h"
#include "fuzz_params_input.h"

#include "pages/setup_compdata.h"
#include "pages/setup_icondata.h"
#include "pages/setup_instpage.h"
#include "support/inst_comps.h"

#include <QDir>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>

namespace {

QString g_run;     // holds the parameters file and nothing else
QString g_empty;   // the shell's working folder: stays empty

// The variables in the order the shell prints them; "S" marks a set one.
QStringList const variables{"sep1",    "sep2",      "stdOut",    "sysKey",     "velxDir",
                            "logPath", "expert",    "verbose",   "startMsg",   "dirDelTmp",
                            "dirDelList", "packages", "icons"};

bool holdsLineEnd(QString const& value)
{
    return value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r'))
           || value.contains(QChar(0));
}

QString blanked(QString text)
{
    return text.replace(QLatin1Char('~'), QLatin1Char(' ')).replace(QLatin1Char('^'),
                                                                     QLatin1Char(' '));
}

QString block(QStringList const& lines)
{
    return QLatin1Char('\n') + lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// What the driver script must read, worked out from the input alone; empty strings in
// the map stand for variables that must stay unset. refused: a value cannot be held.
struct Expected {
    QMap<QString, QString> values;
    QString dirDelTmpPrefix;   // followed by the time in milliseconds
    bool refused = false;
};

Expected expectedValues(velxfuzz::ParamsInput const& in, QString const& dest)
{
    Expected e;
    QList<QString> checked;
    QString const set = QStringLiteral("S");
    QDir const destDir(dest);
    auto& v = e.values;
    v["sep1"] = set + "~";
    v["sep2"] = set + "^";
    v["stdOut"] = set + "no";
    v["sysKey"] = set + "lin64";
    QString const velx = in.core.isEmpty() ? destDir.absoluteFilePath("velx-7.1") : in.core;
    QString const log = destDir.absoluteFilePath("install.log");
    checked << velx << log;
    v["velxDir"] = set + velx;
    v["logPath"] = set + log;
    v["expert"] = set + (in.expert ? "yes" : "no");
    v["verbose"] = set + (in.verbose ? "yes" : "no");
    v["startMsg"] = in.elevated ? set + "__STARTED__" : QString();
    if (!in.dirDel.isEmpty()) {
        e.dirDelTmpPrefix = set + destDir.absoluteFilePath("sm");
        checked << e.dirDelTmpPrefix << in.dirDel;
        v["dirDelList"] = set + block(in.dirDel);
    }

    QStringList packages, icons;
    for (velxfuzz::ParamsComponent const& c : in.components) {
        QString const path = QDir::cleanPath(destDir.absoluteFilePath(c.subdir));
        if (!packages.isEmpty())
            packages << "~";
        packages << blanked(c.name) << "^" + blanked(path) + "^" << c.chunks << "^" + c.ref;
        checked << blanked(c.name) << blanked(path) << c.chunks << c.ref;
        for (velxfuzz::ParamsIcon const& icon : c.icons) {
            if (!icons.isEmpty())
                icons << "~";
            icons << blanked(path) << icon.name << icon.file << icon.text;
            checked << blanked(path) << icon.name << icon.file << icon.text;
        }
    }
    if (!packages.isEmpty())
        v["packages"] = set + block(packages);
    if (!icons.isEmpty())
        v["icons"] = set + block(icons);
    for (QString const& value : checked)
        e.refused = e.refused || holdsLineEnd(value);
    return e;
}

// One sh run: sources the file and prints each variable, set ones behind an "S".
QList<QByteArray> shellReading(QString const& file, QByteArray* errors, int* exitCode)
{
    QString script = QStringLiteral(". \"$1\" || exit 97\nprintf '%s\\0'");
    for (QString const& name : variables)
        script += QStringLiteral(" \"${%1+S}${%1-}\"").arg(name);
    script += QStringLiteral("\n");
    QProcess sh;
    QProcessEnvironment env;
    env.insert("PATH", "");
    env.insert("HOME", "/velx-fuzz-home");   // a tilde expanded shows in the value
    env.insert("LC_ALL", "C.UTF-8");
    sh.setProcessEnvironment(env);
    sh.setWorkingDirectory(g_empty);
    sh.start("/bin/sh", {"-c", script, "sh", file});
    if (!sh.waitForFinished(10000)) {
        sh.kill();
        sh.waitForFinished(1000);
        velxfuzz::fault("sh did not end: the parameters file runs something");
    }
    *errors = sh.readAllStandardError();
    *exitCode = sh.exitStatus() == QProcess::NormalExit ? sh.exitCode() : -1;
    return sh.readAllStandardOutput().split('\0');
}

bool allDigits(QString const& text)
{
    if (text.isEmpty())
        return false;
    for (QChar const c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

void checkBareLines(QByteArray const& text, velxfuzz::ParamsInput const& in)
{
    QList<QByteArray> const lines = text.split('\n');
    QList<QByteArray> bare{"stdOut=no", "sysKey=lin64",
                           QByteArray("expert=") + (in.expert ? "yes" : "no"),
                           QByteArray("verbose=") + (in.verbose ? "yes" : "no")};
    if (in.elevated)
        bare << "startMsg=__STARTED__";
    for (QByteArray const& line : bare) {
        if (!lines.contains(line))
            velxfuzz::fault("no line " + QString::fromLatin1(line));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    velxfuzz::startApplication(argc, argv);
    velxfuzz::dropRoot();   // should the file run something, it runs as nobody
    g_run = velxfuzz::scratchDir() + "/run";
    g_empty = velxfuzz::scratchDir() + "/empty";
    if (!QDir().mkpath(g_run) || !QDir().mkpath(g_empty))
        velxfuzz::fault("cannot make the scratch folders");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static int mode = SetupMode;
    static CSetupInstPage page(&mode);
    velxfuzz::ParamsInput const in = velxfuzz::decodeParams(data, size);
    QString const dest = velxfuzz::scratchDir() + "/d/" + in.destName;

    QList<CCompData*> components;
    for (velxfuzz::ParamsComponent const& c : in.components) {
        CCompData* comp = velxtest::newChosenComponent(c.name, c.ref, c.subdir, c.chunks);
        for (velxfuzz::ParamsIcon const& i : c.icons) {
            auto* icon = new CIconData;
            icon->name = i.name;
            icon->file = i.file;
            icon->text = i.text;
            comp->icons.append(icon);
        }
        components << comp;
    }
    page.setComponents(components);
    page.setDestDirectory(dest);
    page.setCoreDirectory(in.core);
    page.expertRun = in.expert;
    page.verbose = in.verbose;
    QString error;
    QByteArray const text = page.parametersText(in.dirDel, in.elevated, &error);
    page.setComponents({});
    qDeleteAll(components);

    Expected const expected = expectedValues(in, dest);
    if (expected.refused) {
        if (!text.isEmpty() || error.isEmpty())
            velxfuzz::fault("a value with a line end or a NUL was written");
        return 0;
    }
    if (text.isEmpty() || !error.isEmpty())
        velxfuzz::fault("a plain value was refused: " + error);
    checkBareLines(text, in);

    QString const file = g_run + "/sm_parameters.sh";
    if (!velxfuzz::writeBytes(file, reinterpret_cast<uint8_t const*>(text.constData()),
                              size_t(text.size())))
        velxfuzz::fault("cannot write " + file);
    QByteArray errors;
    int exitCode = -1;
    QList<QByteArray> const read = shellReading(file, &errors, &exitCode);
    if (exitCode != 0 || !errors.isEmpty())
        velxfuzz::fault(QStringLiteral("sh ended with %1: %2")
                            .arg(exitCode)
                            .arg(QString::fromUtf8(errors)));
    if (read.size() != variables.size() + 1)
        velxfuzz::fault("sh printed the wrong number of values");
    for (int i = 0; i < variables.size(); ++i) {
        QString const name = variables.at(i);
        QString const got = QString::fromUtf8(read.at(i));
        if (name == QLatin1String("dirDelTmp") && !expected.dirDelTmpPrefix.isEmpty()) {
            if (!got.startsWith(expected.dirDelTmpPrefix)
                || !allDigits(got.mid(expected.dirDelTmpPrefix.size())))
                velxfuzz::fault("dirDelTmp reads back as " + got);
            continue;
        }
        if (got != expected.values.value(name))
            velxfuzz::fault(name + " reads back as [" + got + "], not ["
                            + expected.values.value(name) + "]");
    }
    QDir::Filters const everything =
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    if (!QDir(g_empty).isEmpty(everything)
        || QDir(g_run).entryList(everything) != QStringList{"sm_parameters.sh"})
        velxfuzz::fault("sourcing the parameters file made a file");
    return 0;
}
