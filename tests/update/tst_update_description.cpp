/*
 * Qt Test cases for the update description format: readDescFile parses a keyword-driven text file
 * into string lists and values, stripSpaces trims text, and CUpdateData writes such files through
 * makeUpdateDescription and printDescTemplate. Each reader case writes its text to a fresh file in
 * a temporary directory, reads it through readPath, which gathers every output of readDescFile
 * into one Desc, and compares fields. The writer cases feed the generated text back to the reader,
 * so they check that writer and reader agree. The template case captures standard output and
 * aligns the date before comparing bytes.
 */
#include "update/update_data.h"
#include "update/update_description.h"
#include "support/stdout_capture.h"

#include <QDate>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Everything one read of a description file gives.
struct Desc {
    // Copy and replace targets pair with their sources by index, and link names pair with link
    // targets; the error cases check both sizes of a pair, so a pair must stay the same length
    // even when reading stops early.
    QStringList copyTargets, copySources, replaceTargets, replaceSources, removeList,
        backupList, permissionList, linkNames, linkTargets, commands;
    QString id, date, sourceBase, description, message;
    // Both flags start true so a test can tell whether the reader wrote them: a failed open leaves
    // onhold true, while every successful read without a flag line yields false.
    bool onhold = true;
    bool blocking = true;
    // Empty after a successful read; otherwise it holds the reader's message.
    QString error;
};

// Slots named X_data supply rows that QtTest feeds one by one to the slot X through QFETCH.
class TestUpdateDescription : public QObject
{
    Q_OBJECT

private:
    // All files written by the cases live here; QTemporaryDir deletes the directory when the test
    // object is destroyed.
    QTemporaryDir m_dir;
    // Never reset, so every call to writeFile, across all cases and data rows, gets a new name and
    // no case reads a file left by another.
    int m_count = 0;

    // A short or failed write would make the parse results meaningless, so qFatal ends the whole
    // run instead of letting cases go on.
    QString writeFile(QByteArray const& text)
    {
        // The counter is incremented first, so the first file is f1.dsc, the second f2.dsc.
        const QString path = m_dir.filePath(QStringLiteral("f%1.dsc").arg(++m_count));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            qFatal("cannot write fixture");
        // Closing flushes the data so the reader sees the full contents.
        f.close();
        return path;
    }

    // Passes each Desc member by reference, so the one call fills every list and value, and stores
    // the returned message in error.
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

    // Writes the text and reads it back in one step; most cases use this.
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

// The rows show that leading and trailing blanks go, trailing line feeds go, but a leading line
// feed, tabs and carriage returns stay; text of only blanks and line feeds becomes empty.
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
    // The global stripSpaces is called with :: because the slot of the same name hides it here; it
    // edits its argument in place, so the changed in is compared.
    QCOMPARE(in, out);
}

void TestUpdateDescription::everyKeyword()
{
    // One file with every keyword: comment and blank lines are skipped, even inside the
    // description, a value keyword follows a section that ended with !END, and the message section
    // runs to the end of the file without !END.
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
    // Each description line is trimmed and the lines are joined with one space, while the comment
    // line between them is left out.
    QCOMPARE(d.description, QStringLiteral("First line second line"));
    // The base is given without a trailing slash and read back with one.
    QCOMPARE(d.sourceBase, QStringLiteral("/src/"));
    // The star target is replaced by the source as written, before the base is added, and its
    // permission suffix stays: "*:dat < share/b" gives "share/b:dat". An empty target before '<'
    // stays empty.
    QCOMPARE(d.copyTargets, QStringList({"bin/a:exe", "share/b:dat", ""}));
    // Relative sources get the base in front, absolute ones stay as written.
    QCOMPARE(d.copySources, QStringList({"/src/bin/a", "/src/share/b", "/abs/root_patch/"}));
    QCOMPARE(d.replaceTargets, QStringList({"bin/r:5555"}));
    // A source starting with a variable such as $VELX_LOCAL counts as relative and gets the base
    // too; replace sources use the same base as copy sources.
    QCOMPARE(d.replaceSources, QStringList({"/src/$VELX_LOCAL/bin/r"}));
    QCOMPARE(d.removeList, QStringList({"share/old dir"}));
    // Backup lines are taken verbatim, so a bare colon is accepted here, unlike in the permissions
    // section.
    QCOMPARE(d.backupList, QStringList({"lib/x", ":"}));
    QCOMPARE(d.linkNames, QStringList({"bin/update:exe"}));
    QCOMPARE(d.linkTargets, QStringList({"libexec/update"}));
    QCOMPARE(d.permissionList, QStringList({"bin/gravenol:5555"}));
    QCOMPARE(d.commands, QStringList({"python2 ./bin/prepare.py"}));
    QCOMPARE(d.message, QStringLiteral("Check this and that"));
}

// Only "yes" in any letter case sets a flag; "y", "true", "NO" and a missing value give false.
// Each row names one flag, and the other must come out false, which shows the reader clears both
// at the start.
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
    // The line feed is added so each row is a complete line.
    const Desc d = read(line + "\n");
    QCOMPARE(d.error, QString());
    QCOMPARE(d.onhold, onhold);
    QCOMPARE(d.blocking, blocking);
}

// A value is the text after the first colon, trimmed and cut at the next colon, so "12:30" gives
// "12"; a keyword without a colon gets an empty value, not the rest of its line.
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
    // Keywords match by prefix, so UPDATE_IDENT sets the identifier.
    QTest::newRow("longer word counts as keyword")
        << QByteArray("!UPDATE_IDENT: x\n") << "x" << "";
    // Leading blanks before a keyword are allowed; a leading tab is not, as the sections and
    // errors cases show.
    QTest::newRow("leading blanks before keyword")
        << QByteArray("    !UPDATE_ID: y\n") << "y" << "";
    // The length is given because a QByteArray built from a plain char pointer stops at the first
    // NUL; 33 bytes keep everything but the final line feed. The reader drops "cd" after the NUL
    // yet still reads the next line.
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

// Every row reads the same three copy lines: an absolute source, a star target and a variable
// source, so only the base decides the expected sources.
void TestUpdateDescription::sourceBase_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QString>("expectedBase");
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<QStringList>("sources");
    const QByteArray lines = "bin/x < /abs/x\n*:exe < bin/prog\nenv < $HOME/env\n";
    // "/src" and "/src/" both end as "/src/", and "bin/prog" becomes "/src/bin/prog".
    QTest::newRow("slash appended") << QByteArray("!SOURCE_BASE: /src") << "/src/"
                                    << QStringList({"bin/x", "bin/prog:exe", "env"})
                                    << QStringList({"/abs/x", "/src/bin/prog", "/src/$HOME/env"});
    QTest::newRow("slash kept") << QByteArray("!SOURCE_BASE: /src/") << "/src/"
                                << QStringList({"bin/x", "bin/prog:exe", "env"})
                                << QStringList({"/abs/x", "/src/bin/prog", "/src/$HOME/env"});
    // An empty base leaves relative sources untouched; the star target still takes the source,
    // giving "bin/prog:exe".
    QTest::newRow("empty base is no base") << QByteArray("!SOURCE_BASE:") << ""
                                           << QStringList({"bin/x", "bin/prog:exe", "env"})
                                           << QStringList({"/abs/x", "bin/prog", "$HOME/env"});
    // A later base line of only blanks clears the earlier "/a".
    QTest::newRow("later empty base clears")
        << QByteArray("!SOURCE_BASE: /a\n!SOURCE_BASE:  ") << ""
        << QStringList({"bin/x", "bin/prog:exe", "env"})
        << QStringList({"/abs/x", "bin/prog", "$HOME/env"});
    // A comment line keeps the first line of the file harmless when no base is wanted.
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
    // The rows carry no line feed, so one is added before the copy section.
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
    // Words after !UPDATE_DESCRIPTION on its own line are ignored, the section also ends at the
    // next keyword, and a second description section adds "three" to the first text.
    QCOMPARE(d.description, QStringLiteral("Line one line two three"));
    // !UPDATE_COPYRIGHT reopens the copy section by prefix, and "c<d<e" splits at '<' without
    // blanks, keeping only "d", the part between the first and second '<', as source.
    QCOMPARE(d.copyTargets, QStringList({"a", "c"}));
    // Inside a section the carriage return is kept in the source, unlike in keyword values, where
    // it is trimmed.
    QCOMPARE(d.copySources, QStringList({"b\r", "d"}));
    // The tab stops the line from being a keyword, so inside the remove section it is a path, tab
    // included, and no identifier is set; !ENDING then closes the section as !END.
    QCOMPARE(d.removeList, QStringList({"\t!UPDATE_ID: no"}));
    QCOMPARE(d.id, QString());
    QCOMPARE(d.linkNames, QStringList({"l1"}));
    // A link line without '<' gets an empty target and no error, unlike a copy line.
    QCOMPARE(d.linkTargets, QStringList({""}));
    QVERIFY(!d.onhold);
    QVERIFY(!d.blocking);
}

// Each row expects reading to stop at its error; copies counts the copy pairs present at that
// point. Syntax messages quote the offending line after stripSpaces, so "  Free text  " is quoted
// as "Free text" while a leading tab stays.
void TestUpdateDescription::errors_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("copies");   // copy pairs read before the error
    const QString syntax = QStringLiteral("Syntax error in update description file '");
    QTest::newRow("unknown keyword") << QByteArray("!UPDATE_FOO\n") << syntax + "!UPDATE_FOO'" << 0;
    QTest::newRow("body before any section")
        << QByteArray("  Free text  \n") << syntax + "Free text'" << 0;
    // After !END, and after a value keyword, no section is open, so a body line is an error; "c <
    // d" after it is never read.
    QTest::newRow("body after END")
        << QByteArray("!UPDATE_COPY\na < b\n!END\nFree text\nc < d\n") << syntax + "Free text'" << 1;
    QTest::newRow("body after value keyword")
        << QByteArray("!UPDATE_ID: 7.1-002\nFree text\n") << syntax + "Free text'" << 0;
    QTest::newRow("tab before keyword outside section")
        << QByteArray("\t!UPDATE_ID: x\n") << syntax + "\t!UPDATE_ID: x'" << 0;
    // Two pairs come back: "a < b" and the faulty "bin/x", which is stored before the error is
    // reported, while "c < d" is not read.
    QTest::newRow("copy without source")
        << QByteArray("!UPDATE_COPY\na < b\nbin/x\nc < d\n") << "No source file in copy section" << 2;
    QTest::newRow("copy with empty source")
        << QByteArray("!UPDATE_COPY\nbin/x <   \n") << "No source file in copy section" << 1;
    QTest::newRow("replace without source")
        << QByteArray("!UPDATE_REPLACE\nbin/x\n") << "No source file in replce section" << 0;
    // The star line's pair is stored before the error, so one pair comes back.
    QTest::newRow("star with absolute copy source")
        << QByteArray("!SOURCE_BASE: /src\n!UPDATE_COPY\n*:exe < /abs/prog\n")
        << "Attempted use of absolute source path with '*' target in UPDATE_COPY" << 1;
    // The check does not depend on a base: with no SOURCE_BASE an absolute star source still
    // fails.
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
    // Replace targets and sources must stay the same length after an error too.
    QCOMPARE(d.replaceTargets.size(), d.replaceSources.size());
}

void TestUpdateDescription::missingFile()
{
    const QString path = m_dir.filePath(QStringLiteral("missing.dsc"));
    const Desc d = readPath(path);
    QCOMPARE(d.error, QStringLiteral("Cannot open file ") + path + QStringLiteral(" for reading"));
    // The flags are set only once the file is open.
    QVERIFY(d.onhold);
    // A directory cannot be opened for reading either, and gives the same message form.
    const Desc dir = readPath(m_dir.path());
    QCOMPARE(dir.error, QStringLiteral("Cannot open file ") + m_dir.path() + QStringLiteral(" for reading"));
}

void TestUpdateDescription::writerMinimal()
{
    // The arguments to makeUpdateDescription run: identifier, on-hold, blocking, description,
    // source base, copy targets, copy sources, replace targets, replace sources, link names, link
    // targets, remove, backup, permissions, commands, message.
    CUpdateData data(nullptr);
    // The expected date uses the same dd.MM.yy form the writer puts after UPDATE_DATE.
    const QString date = QDate::currentDate().toString(QStringLiteral("dd.MM.yy"));
    const QString text = data.makeUpdateDescription(
        QStringLiteral("7.1-002"), QString(), QString(), QStringLiteral("Two\nlines"), QString(),
        {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, QStringLiteral("Bye"));
    // With empty flags, base and lists, only the identifier, date, description and message blocks
    // are written, each with its explanatory comment lines.
    QCOMPARE(text,
             QStringLiteral(
                 "\n"
                 "#    UPDATE_ID is a mandatory update ID, which is also used as a file\n"
                 "#  name of update bundle. The only requirement is that update IDs\n"
                 "#  are strictly incremental. Use of given example is encouraged.\n"
                 "\n"
                 "!UPDATE_ID:  7.1-002\n"
                 "\n\n"
                 "#    UPDATE_DATE is a mandatory field with the date of update\n"
                 "#  release.\n"
                 "\n\n"
                 "!UPDATE_DATE:  ") + date + QStringLiteral("\n"
                 "\n\n"
                 "#    UPDATE_DESCRIPTION is a mandatory section containing free text\n"
                 "#  describing the update. The text will appear in Package Manager\n"
                 "#  when updates are listed for the user.\n"
                 "\n"
                 "!UPDATE_DESCRIPTION\n"
                 "Two\nlines\n"
                 "!END\n"
                 "\n\n"
                 "#    UPDATE_MESSAGE is an optional message to be displayed in a\n"
                 "#  popup window after the update.\n"
                 "\n"
                 "!UPDATE_MESSAGE\n"
                 "Bye\n"
                 "!END\n"));
    // Empty texts leave the section bodies empty.
    const QString bare = data.makeUpdateDescription(QStringLiteral("x"), QString(), QString(),
                                                    QString(), QString(), {}, {}, {}, {}, {},
                                                    {}, {}, {}, {}, {}, QString());
    // Description and message sections are written even when their text is empty.
    QVERIFY(bare.contains(QStringLiteral("\n!UPDATE_DESCRIPTION\n!END\n")));
    QVERIFY(bare.endsWith(QStringLiteral("\n!UPDATE_MESSAGE\n!END\n")));

    // Read back: same identifier, today's date, the lines joined, both flags false.
    const Desc d = read(text.toLatin1());
    QCOMPARE(d.error, QString());
    QCOMPARE(d.id, QStringLiteral("7.1-002"));
    QCOMPARE(d.date, date);
    QCOMPARE(d.description, QStringLiteral("Two lines"));
    QCOMPARE(d.message, QStringLiteral("Bye"));
    // No flag lines were written, so the reader leaves both false.
    QVERIFY(!d.onhold);
    QVERIFY(!d.blocking);
}

void TestUpdateDescription::writerRoundTrip()
{
    CUpdateData data(nullptr);
    // The flag strings are written as given; "Yes" in mixed case still reads back true.
    const QString text = data.makeUpdateDescription(
        QStringLiteral("7.1-010"), QStringLiteral("yes"), QStringLiteral("Yes"),
        QStringLiteral("Desc"), QStringLiteral("/base"), {"bin/a:exe", "", "*:dat"},
        {"bin/a", "/abs/dir/", "share/b"}, {"r:dat"}, {"/abs/r"}, {"l:exe"}, {"t"},
        {"old"}, {"bk", ":"}, {"p:exe"}, {"python2 x.py"}, QStringLiteral("Msg"));
    const Desc d = read(text.toLatin1());
    QCOMPARE(d.error, QString());
    QCOMPARE(d.id, QStringLiteral("7.1-010"));
    QVERIFY(d.onhold);
    QVERIFY(d.blocking);
    QCOMPARE(d.description, QStringLiteral("Desc"));
    // The writer keeps "/base" as given and the reader adds the slash.
    QCOMPARE(d.sourceBase, QStringLiteral("/base/"));
    QCOMPARE(d.copyTargets, QStringList({"bin/a:exe", "", "share/b:dat"}));
    // The writer stores "*:dat < share/b" unexpanded and the reader turns the star into
    // "share/b:dat" with source "/base/share/b".
    QCOMPARE(d.copySources, QStringList({"/base/bin/a", "/abs/dir/", "/base/share/b"}));
    QCOMPARE(d.replaceTargets, QStringList({"r:dat"}));
    QCOMPARE(d.replaceSources, QStringList({"/abs/r"}));
    QCOMPARE(d.linkNames, QStringList({"l:exe"}));
    QCOMPARE(d.linkTargets, QStringList({"t"}));
    QCOMPARE(d.removeList, QStringList({"old"}));
    QCOMPARE(d.backupList, QStringList({"bk", ":"}));
    QCOMPARE(d.permissionList, QStringList({"p:exe"}));
    QCOMPARE(d.commands, QStringList({"python2 x.py"}));
    QCOMPARE(d.message, QStringLiteral("Msg"));
    // Sections in the order of the file: links before remove, backup and permissions.
    QVERIFY(text.indexOf(QLatin1String("!UPDATE_LINKS")) < text.indexOf(QLatin1String("!UPDATE_REMOVE")));
    QVERIFY(text.indexOf(QLatin1String("!UPDATE_REPLACE")) < text.indexOf(QLatin1String("!UPDATE_LINKS")));
    // Copy lines are written as "target < source" with sources unprefixed, an empty target as " <
    // source", and the star kept.
    QVERIFY(text.contains(QStringLiteral("\n!UPDATE_COPY\nbin/a:exe < bin/a\n < /abs/dir/\n*:dat < share/b\n!END\n")));
}

void TestUpdateDescription::templateOnStdout()
{
    // Taken before printing so the expected text can be built; the check below handles a day
    // change in between.
    const QByteArray date = QDate::currentDate().toString(QStringLiteral("dd.MM.yy")).toLatin1();
    const QByteArray expected =
        "\n"
        "#    UPDATE_ID is a mandatory update ID, which is also used as a file\n"
        "#  name of update bundle. The only requirement is that update IDs\n"
        "#  are strictly incremental. Use of given example is encouraged.\n"
        "\n"
        "!UPDATE_ID:  7.1-001\n"
        "\n"
        "\n"
        "#    UPDATE_DATE is a mandatory field with the date of update\n"
        "#  release.\n"
        "\n"
        "\n"
        "!UPDATE_DATE:  " + date + "\n"
        "\n"
        "\n"
        "#    ON_HOLD is an optional field, containing either 'yes' or 'no'.\n"
        "#  The updater will not show on-hold updates unless it is run in\n"
        "#  expert mode (key '-expert'). By default, updates are not on hold.\n"
        "\n"
        "!ON_HOLD:  NO\n"
        "\n"
        "\n"
        "#    BLOCKING is an optional field, containing either 'yes' or 'no'.\n"
        "#  The updater will not show updates with IDs higher than that of\n"
        "#  uninstalled blocking update(s). By default, updates are not\n"
        "#  blocking.\n"
        "\n"
        "!BLOCKING:  NO\n"
        "\n"
        "\n"
        "#    UPDATE_DESCRIPTION is a mandatory section containing free text\n"
        "#  describing the update. The text will appear in Package Manager\n"
        "#  when updates are listed for the user.\n"
        "\n"
        "!UPDATE_DESCRIPTION\n"
        "Update No.1. Latest features and bug fixes in Trovik, Belmora and\n"
        "QUANDEL components.\n"
        "!END\n"
        "\n"
        "\n"
        "#    SOURCE_BASE is an optional path prefix for all source files and\n"
        "#  directories listed in UPDATE_COPY section, unless they start with\n"
        "#  slash.\n"
        "\n"
        "!SOURCE_BASE: /local-path\n"
        "\n"
        "\n"
        "#    UPDATE_COPY is an optional list of files and/or directories\n"
        "#  to be copied into client installation. Each line must start with\n"
        "#  a path relative to the installation root, i.e. $VELX, followed by\n"
        "#  separator '<' and full path to the file (or directory) on local\n"
        "#  system, from where it will be packed into the update bundle. Files\n"
        "#  and directories are identified automatically, no slash-endings are\n"
        "#  required. If files or directories are to be placed at $VELX root,\n"
        "#  the recipient file/directory name must be left empty. Local path\n"
        "#  may be specified through an environmental variable as shown\n"
        "#  (always in hex). If SOURCE_BASE is defined, it will be prepended\n"
        "#  to each source file name, unless the latter starts with slash.\n"
        "#  If the destination file name is given by asterisk, the asterisk\n"
        "#  will be replaced by the source path before SOURCE_BASE is\n"
        "#  prepended. Note that asterisks may be used only for file names,\n"
        "#  not for directories.\n"
        "#    File/directory names may have permissions attached through a\n"
        "#  colon as shown below. In case of directories, permissions will\n"
        "#  be applied to all files in that directory. If permissions are\n"
        "#  not specified, they will be kept as for the substituted file, or\n"
        "#  guessed, if the file/directory is newly added.\n"
        "#    It is recommended that permissions are specified as either \":exe\"\n"
        "#  or \":dat\". Custom permission codes may be directly given as, e.g.,\n"
        "#  \":7775\" (equivalent to \":exe\") or \":6664\" (equivalent to \":dat\").\n"
        "#  The codes should follow the conventional hexagonal notation in the\n"
        "#  following order: Owner-User-Group-Other, where Owner should be set\n"
        "#  the same as User on all occasions.\n"
        "\n"
        "!UPDATE_COPY\n"
        "bin/trovik:5555 < /local-path/bin/trovik\n"
        "bin/belmora:5555 < $VELX_LOCAL/bin/belmora\n"
        "bin/quandel:5555 < /local-path/bin/quandel\n"
        "*:6644 < /local-path/bin/sorvane\n"
        " < /local-path/root_patch_1/\n"
        ":5555 < /local-path/root_patch_2/\n"
        "!END\n"
        "\n"
        "\n"
        "#    UPDATE_REPLACE works as UPDATE_COPY if specified files are found\n"
        "#  in client installation, and ignored if they are not.\n"
        "\n"
        "!UPDATE_REPLACE\n"
        "bin/ferlin:5555 < /local-path/bin/ferlin\n"
        "bin/mostac:5555 < $VELX_LOCAL/bin/mostac\n"
        "bin/mostae:5555 < /local-path/bin/mostae\n"
        "!END\n"
        "\n"
        "\n"
        "#    UPDATE_LINKS is an optional list of links to files and/or\n"
        "#  directories to be made on client installation. Each line must\n"
        "#  start with link name, that is, a path relative to the installation\n"
        "#  root ($VELX), followed by separator '<' and link target (also\n"
        "#  relative to $VELX).\n"
        "#    Link names may have permissions attached through a colon as\n"
        "#  shown below. If permissions are not specified, they will be kept\n"
        "#  as for the linked target, or guessed, if the target is newly added.\n"
        "#  Note that permissions are applied to linked objects rather than\n"
        "#  to links.\n"
        "#    Permission codes are the same as the conventional octogonal ones\n"
        "#  in the following order: Owner-User-Group-Other, set Owner same as\n"
        "#  User on all occasions.\n"
        "\n"
        "!UPDATE_LINKS\n"
        "bin/update:exe < libexec/update\n"
        "!END\n"
        "\n"
        "\n"
        "#    UPDATE_REMOVE is an optional list of files, links and/or directories\n"
        "#  to be removed on the client. All paths must be relative to the\n"
        "#  installation root, e.g. $VELX. Do not schedule for removal any of\n"
        "#  the files mentioned in UPDATE_COPY section.\n"
        "\n"
        "!UPDATE_REMOVE\n"
        "share/data_dir\n"
        "!END\n"
        "\n"
        "\n"
        "#    UPDATE_BACKUP is an optional list of files, links and/or directories\n"
        "#  to be backup'd on the client. All paths must be relative to the\n"
        "#  installation root, e.g. $VELX. Use this section to backup files,\n"
        "#  links and directories that may be changed by scripts in\n"
        "#  UPDATE_COMMAND section.\n"
        "\n"
        "!UPDATE_BACKUP\n"
        "share/xxx/file1.dat\n"
        "lib/xxx/file2.o\n"
        "!END\n"
        "\n"
        "\n"
        "#    UPDATE_PERMISSIONS is an optional list of files and/or directories,\n"
        "#  permissions of which need to be changed. All paths must be relative\n"
        "#  to the installation root, e.g. $VELX, and new permissions given\n"
        "#  using colon like in UPDATE_COPY section.\n"
        "\n"
        "!UPDATE_PERMISSIONS\n"
        "bin/gravenol:5555\n"
        "share/velxi:6644\n"
        "!END\n"
        "\n"
        "\n"
        "#    UPDATE_COMMANDS is an optional list of commands to execute after\n"
        "#  making all modificatons on files. Normal command prompt syntax\n"
        "#  should be used, assuming $VELX as current directory.\n"
        "\n"
        "!UPDATE_COMMANDS\n"
        "python2 ./bin/prepare.py\n"
        "!END\n"
        "\n"
        "\n"
        "#    UPDATE_MESSAGE is an optional message to be displayed in a\n"
        "#  popup window after the update.\n"
        "\n"
        "!UPDATE_MESSAGE\n"
        "Check this and that\n"
        "!END\n"
        "\n";
    CUpdateData data(nullptr);
    StdoutCapture out;
    data.printDescTemplate();
    QByteArray printed = out.finish();
    // The day may turn over between taking the date and printing.
    const QByteArray printedDate = printed.mid(printed.indexOf("!UPDATE_DATE:  ") + 15, 8);
    // When the printed date differs, it is replaced by the earlier one, so the comparison checks
    // only the layout.
    if (printedDate != date)
        printed.replace("!UPDATE_DATE:  " + printedDate, "!UPDATE_DATE:  " + date);
    QCOMPARE(printed, expected);

    // The example is a template, not a ready file: its asterisk line with an absolute
    // source stops the reader.
    const Desc d = read(printed);
    QCOMPARE(d.error, QStringLiteral("Attempted use of absolute source path with '*' target in UPDATE_COPY"));
    // The identifier comes before the copy section, so it is read before the error.
    QCOMPARE(d.id, QStringLiteral("7.1-001"));
    // Four pairs: the three plain lines and the star line, which is stored before the error stops
    // the read; the two root lines after it are never read.
    QCOMPARE(d.copyTargets.size(), 4);
    // The absolute source "/local-path/bin/sorvane" replaces the star and ":6644" stays, with no
    // base added.
    QCOMPARE(d.copyTargets.at(3), QStringLiteral("/local-path/bin/sorvane:6644"));
    // The variable source is relative, so the base "/local-path/" comes in front of it.
    QCOMPARE(d.copySources.at(1), QStringLiteral("/local-path/$VELX_LOCAL/bin/belmora"));
}

// The main function runs without a GUI, and the .moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUpdateDescription)
#include "tst_update_description.moc"
