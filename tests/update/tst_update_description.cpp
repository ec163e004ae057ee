#include "update/update_data.h"
#include "update/update_description.h"
#include "update/stdout_capture.h"

#include <QDate>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Everything one read of a description file gives.
struct Desc {
    QStringList copyTargets, copySources, replaceTargets, replaceSources, removeList,
        backupList, permissionList, linkNames, linkTargets, commands;
    QString id, date, sourceBase, description, message;
    bool onhold = true;
    bool blocking = true;
    QString error;
};

class TestUpdateDescription : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_count = 0;

    QString writeFile(QByteArray const& text)
    {
        const QString path = m_dir.filePath(QStringLiteral("f%1.dsc").arg(++m_count));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            qFatal("cannot write fixture");
        f.close();
        return path;
    }

    static Desc readPath(QString const& path)
    {
        Desc d;
        d.error = readDescFile(path, d.copyTargets, d.copySources, d.replaceTargets,
                               d.replaceSources, d.removeList, d.backupList,
                               d.permissionList, d.linkNames, d.linkTargets, d.commands,
                               d.id, d.date, d.sourceBase, d.description, d.message,
                               d.onhold, d.blocking);
        return d;
    }

    Desc read(QByteArray const& text) { return readPath(writeFile(text)); }

private slots:
    void stripSpaces_data();
    void stripSpaces();
    void everyKeyword();
    void flags_data();
    void flags();
    void values_data();
    void values();
    void sourceBase_data();
    void sourceBase();
    void sections();
    void errors_data();
    void errors();
    void missingFile();
    void writerMinimal();
    void writerRoundTrip();
    void templateOnStdout();
};

void TestUpdateDescription::stripSpaces_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("blanks") << "  a b  " << "a b";
    QTest::newRow("line feeds and blanks at end") << "x \n \n" << "x";
    QTest::newRow("line feed at start stays") << "\nx" << "\nx";
    QTest::newRow("tab and cr stay") << "\tx\r" << "\tx\r";
    QTest::newRow("only blanks") << "   \n" << "";
    QTest::newRow("empty") << "" << "";
}

void TestUpdateDescription::stripSpaces()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    ::stripSpaces(in);
    QCOMPARE(in, out);
}

void TestUpdateDescription::everyKeyword()
{
    const Desc d = read(
        "# a comment line\n"
        "   \n"
        "!UPDATE_ID:  7.1-004\n"
        "!ON_HOLD:  yes\n"
        "!BLOCKING: Yes\n"
        "!UPDATE_DATE:  14.12.26\n"
        "!UPDATE_DESCRIPTION\n"
        "First line\n"
        "# not part of it\n"
        "  second line  \n"
        "!END\n"
        "!SOURCE_BASE: /src\n"
        "!UPDATE_COPY\n"
        "bin/a:exe < bin/a\n"
        "*:dat < share/b\n"
        " < /abs/root_patch/\n"
        "!UPDATE_REPLACE\n"
        "bin/r:5555 < $VELX_LOCAL/bin/r\n"
        "!UPDATE_REMOVE\n"
        "share/old dir\n"
        "!UPDATE_BACKUP\n"
        "lib/x\n"
        ":\n"
        "!UPDATE_LINKS\n"
        "bin/update:exe < libexec/update\n"
        "!UPDATE_PERMISSIONS\n"
        "bin/gravenol:5555\n"
        "!UPDATE_COMMANDS\n"
        "python2 ./bin/prepare.py\n"
        "!UPDATE_MESSAGE\n"
        "Check this\n"
        "and that\n");
    QCOMPARE(d.error, QString());
    QCOMPARE(d.id, QStringLiteral("7.1-004"));
    QVERIFY(d.onhold);
    QVERIFY(d.blocking);
    QCOMPARE(d.date, QStringLiteral("14.12.26"));
    QCOMPARE(d.description, QStringLiteral("First line second line"));
    QCOMPARE(d.sourceBase, QStringLiteral("/src/"));
    QCOMPARE(d.copyTargets, QStringList({"bin/a:exe", "share/b:dat", ""}));
    QCOMPARE(d.copySources, QStringList({"/src/bin/a", "/src/share/b", "/abs/root_patch/"}));
    QCOMPARE(d.replaceTargets, QStringList({"bin/r:5555"}));
    QCOMPARE(d.replaceSources, QStringList({"/src/$VELX_LOCAL/bin/r"}));
    QCOMPARE(d.removeList, QStringList({"share/old dir"}));
    QCOMPARE(d.backupList, QStringList({"lib/x", ":"}));
    QCOMPARE(d.linkNames, QStringList({"bin/update:exe"}));
    QCOMPARE(d.linkTargets, QStringList({"libexec/update"}));
    QCOMPARE(d.permissionList, QStringList({"bin/gravenol:5555"}));
    QCOMPARE(d.commands, QStringList({"python2 ./bin/prepare.py"}));
    QCOMPARE(d.message, QStringLiteral("Check this and that"));
}

void TestUpdateDescription::flags_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("onhold");
    QTest::addColumn<bool>("blocking");
    QTest::newRow("yes") << QByteArray("!ON_HOLD:  yes") << true << false;
    QTest::newRow("YES") << QByteArray("!ON_HOLD: YES") << true << false;
    QTest::newRow("Yes no blank") << QByteArray("!ON_HOLD:Yes") << true << false;
    QTest::newRow("y") << QByteArray("!ON_HOLD:  y") << false << false;
    QTest::newRow("true") << QByteArray("!ON_HOLD:  true") << false << false;
    QTest::newRow("no value") << QByteArray("!ON_HOLD") << false << false;
    QTest::newRow("yes with cr") << QByteArray("!ON_HOLD: yes\r") << true << false;
    QTest::newRow("blocking yEs") << QByteArray("!BLOCKING: yEs") << false << true;
    QTest::newRow("blocking NO") << QByteArray("!BLOCKING:  NO") << false << false;
}

void TestUpdateDescription::flags()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, onhold);
    QFETCH(bool, blocking);
    const Desc d = read(line + "\n");
    QCOMPARE(d.error, QString());
    QCOMPARE(d.onhold, onhold);
    QCOMPARE(d.blocking, blocking);
}

void TestUpdateDescription::values_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("date");
    QTest::newRow("value stops at second colon")
        << QByteArray("!UPDATE_DATE:  12:30\n") << "" << "12";
    QTest::newRow("no colon gives empty value") << QByteArray("!UPDATE_ID 7.1-001\n") << "" << "";
    QTest::newRow("carriage return trimmed from value")
        << QByteArray("!UPDATE_ID: 7.1-002\r\n") << "7.1-002" << "";
    QTest::newRow("later value counts")
        << QByteArray("!UPDATE_ID: 1\n!UPDATE_ID: 2\n") << "2" << "";
    QTest::newRow("longer word counts as keyword")
        << QByteArray("!UPDATE_IDENT: x\n") << "x" << "";
    QTest::newRow("leading blanks before keyword")
        << QByteArray("    !UPDATE_ID: y\n") << "y" << "";
    QTest::newRow("nul ends the line")
        << QByteArray("!UPDATE_ID: ab\0cd\n!UPDATE_DATE: d\n", 33) << "ab" << "d";
    QTest::newRow("no line feed at end") << QByteArray("!UPDATE_ID: last") << "last" << "";
}

void TestUpdateDescription::values()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, id);
    QFETCH(QString, date);
    const Desc d = read(text);
    QCOMPARE(d.error, QString());
    QCOMPARE(d.id, id);
    QCOMPARE(d.date, date);
}

void TestUpdateDescription::sourceBase_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QString>("expectedBase");
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<QStringList>("sources");
    const QByteArray lines = "bin/x < /abs/x\n*:exe < bin/prog\nenv < $HOME/env\n";
    QTest::newRow("slash appended") << QByteArray("!SOURCE_BASE: /src") << "/src/"
                                    << QStringList({"bin/x", "bin/prog:exe", "env"})
                                    << QStringList({"/abs/x", "/src/bin/prog", "/src/$HOME/env"});
    QTest::newRow("slash kept") << QByteArray("!SOURCE_BASE: /src/") << "/src/"
                                << QStringList({"bin/x", "bin/prog:exe", "env"})
                                << QStringList({"/abs/x", "/src/bin/prog", "/src/$HOME/env"});
    QTest::newRow("empty base is no base") << QByteArray("!SOURCE_BASE:") << ""
                                           << QStringList({"bin/x", "bin/prog:exe", "env"})
                                           << QStringList({"/abs/x", "bin/prog", "$HOME/env"});
    QTest::newRow("later empty base clears")
        << QByteArray("!SOURCE_BASE: /a\n!SOURCE_BASE:  ") << ""
        << QStringList({"bin/x", "bin/prog:exe", "env"})
        << QStringList({"/abs/x", "bin/prog", "$HOME/env"});
    QTest::newRow("no base line") << QByteArray("# none") << ""
                                  << QStringList({"bin/x", "bin/prog:exe", "env"})
                                  << QStringList({"/abs/x", "bin/prog", "$HOME/env"});
}

void TestUpdateDescription::sourceBase()
{
    QFETCH(QByteArray, base);
    QFETCH(QString, expectedBase);
    QFETCH(QStringList, targets);
    QFETCH(QStringList, sources);
    const Desc d = read(base + "\n!UPDATE_COPY\nbin/x < /abs/x\n*:exe < bin/prog\nenv < $HOME/env\n");
    QCOMPARE(d.error, QString());
    QCOMPARE(d.sourceBase, expectedBase);
    QCOMPARE(d.copyTargets, targets);
    QCOMPARE(d.copySources, sources);
}

void TestUpdateDescription::sections()
{
    // A description followed directly by a section keyword, a section given twice,
    // a tab that keeps a line from being a keyword, a carriage return in a source,
    // a longer word that counts as its keyword.
    const Desc d = read("!UPDATE_DESCRIPTION first words are ignored\n"
                        "Line one\n"
                        "  line two  \n"
                        "!UPDATE_COPY\n"
                        "a < b\r\n"
                        "!UPDATE_REMOVE\n"
                        "\t!UPDATE_ID: no\n"
                        "!ENDING\n"
                        "!UPDATE_COPYRIGHT\n"
                        "c<d<e\n"
                        "!UPDATE_LINKS\n"
                        "l1\n"
                        "!UPDATE_DESCRIPTION\n"
                        "three\n"
                        "!END\n");
    QCOMPARE(d.error, QString());
    QCOMPARE(d.description, QStringLiteral("Line one line two three"));
    QCOMPARE(d.copyTargets, QStringList({"a", "c"}));
    QCOMPARE(d.copySources, QStringList({"b\r", "d"}));
    QCOMPARE(d.removeList, QStringList({"\t!UPDATE_ID: no"}));
    QCOMPARE(d.id, QString());
    QCOMPARE(d.linkNames, QStringList({"l1"}));
    QCOMPARE(d.linkTargets, QStringList({""}));
    QVERIFY(!d.onhold);
    QVERIFY(!d.blocking);
}

void TestUpdateDescription::errors_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("copies");   // copy pairs read before the error
    const QString syntax = QStringLiteral("Syntax error in update description file '");
    QTest::newRow("unknown keyword") << QByteArray("!UPDATE_FOO\n") << syntax + "!UPDATE_FOO'" << 0;
    QTest::newRow("body before any section")
        << QByteArray("  Free text  \n") << syntax + "Free text'" << 0;
    QTest::newRow("body after END")
        << QByteArray("!UPDATE_COPY\na < b\n!END\nFree text\nc < d\n") << syntax + "Free text'" << 1;
    QTest::newRow("body after value keyword")
        << QByteArray("!UPDATE_ID: 7.1-002\nFree text\n") << syntax + "Free text'" << 0;
    QTest::newRow("tab before keyword outside section")
        << QByteArray("\t!UPDATE_ID: x\n") << syntax + "\t!UPDATE_ID: x'" << 0;
    QTest::newRow("copy without source")
        << QByteArray("!UPDATE_COPY\na < b\nbin/x\nc < d\n") << "No source file in copy section" << 2;
    QTest::newRow("copy with empty source")
        << QByteArray("!UPDATE_COPY\nbin/x <   \n") << "No source file in copy section" << 1;
    QTest::newRow("replace without source")
        << QByteArray("!UPDATE_REPLACE\nbin/x\n") << "No source file in replce section" << 0;
    QTest::newRow("star with absolute copy source")
        << QByteArray("!SOURCE_BASE: /src\n!UPDATE_COPY\n*:exe < /abs/prog\n")
        << "Attempted use of absolute source path with '*' target in UPDATE_COPY" << 1;
    QTest::newRow("star with absolute replace source")
        << QByteArray("!UPDATE_REPLACE\n* < /abs/prog\n")
        << "Attempted use of absolute source path with '*' target in UPDATE_REPLACE" << 0;
    QTest::newRow("permission without colon")
        << QByteArray("!UPDATE_PERMISSIONS\nbin/x\n") << "No permissions given in UPDATE_PERMISSIONS" << 0;
    QTest::newRow("reading stops at the first error")
        << QByteArray("!UPDATE_COPY\na < b\n!BAD\nc < d\n") << syntax + "!BAD'" << 1;
}

void TestUpdateDescription::errors()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QFETCH(int, copies);
    const Desc d = read(text);
    QCOMPARE(d.error, error);
    QCOMPARE(d.copyTargets.size(), copies);
    QCOMPARE(d.copySources.size(), copies);
    QCOMPARE(d.replaceTargets.size(), d.replaceSources.size());
}

void TestUpdateDescription::missingFile()
{
    const QString path = m_dir.filePath(QStringLiteral("missing.dsc"));
    const Desc d = readPath(path);
    QCOMPARE(d.error, QStringLiteral("Cannot open file ") + path + QStringLiteral(" for reading"));
    // The flags are set only once the file is open.
    QVERIFY(d.onhold);
    const Desc dir = readPath(m_dir.path());
    QCOMPARE(dir.error, QStringLiteral("Cannot open file ") + m_dir.path() + QStringLiteral(" for reading"));
}

void TestUpdateDescription::writerMinimal()
{
    QSKIP("writer not built yet");
}

void TestUpdateDescription::writerRoundTrip()
{
    QSKIP("writer not built yet");
}

void TestUpdateDescription::templateOnStdout()
{
    QSKIP("writer not built yet");
}

QTEST_GUILESS_MAIN(TestUpdateDescription)
#include "tst_update_description.moc"
