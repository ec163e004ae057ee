/*
 * Reads and writes update description files, a line-based text of '!' keywords, '#' comments and
 * body lines. readDescFile feeds each line of the file to a DescReader, which tracks the current
 * section and sends body lines into the caller's lists and texts through the references held in
 * DescOutput, stopping at the first error. makeUpdateDescription builds the same format with
 * DescWriter, putting a comment array before each keyword, and printDescTemplate prints a
 * filled-in example. Spaces the writer puts after ':' or around '<' are stripped again on reading.
 */
#include "update/update_description.h"

#include "update/update_data.h"
#include "update/update_names.h"

#include <QDate>
#include <QFile>

#include <cstdio>

namespace {

enum Section {
    NoSection,
    DescriptionSection,
    CopySection,
    ReplaceSection,
    RemoveSection,
    BackupSection,
    LinksSection,
    PermissionsSection,
    CommandsSection,
    MessageSection
};

// The outputs of one read, borrowed from the caller.
struct DescOutput {
    // The paired lists (copy, replace, link) each gain one entry per body line, so index i of a
    // target list matches index i of its source list.
    QStringList& copyTargets;
    QStringList& copySources;
    QStringList& replaceTargets;
    QStringList& replaceSources;
    QStringList& removeList;
    QStringList& backupList;
    QStringList& permissionList;
    QStringList& linkNames;
    QStringList& linkTargets;
    QStringList& commands;
    QString& id;
    QString& date;
    QString& sourceBase;
    QString& description;
    QString& message;
    // Written only by their keywords; readDescFile sets both to false before the first line.
    bool& onhold;
    bool& blocking;
};

// Reads the lines of one description file into DescOutput, one line at a time.
class DescReader
{
public:
    // out must outlive the reader, which keeps only a reference to it.
    explicit DescReader(DescOutput& out)
        : m_out(out)
    {
    }

    // Returns an error text for the line, empty when it is accepted. Blank and '#' lines are
    // tested after stripping, so an indented '  # note' is skipped too and does not end the
    // current section.
    QString handleLine(QString line)
    {
        stripSpaces(line);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            return QString();
        if (line.startsWith(QLatin1Char('!')))
            return handleKeyword(line);
        return handleBody(line);
    }

private:
    static QString syntaxError(QString const& line)
    {
        return QStringLiteral("Syntax error in update description file '") + line
               + QLatin1Char('\'');
    }

    // The second ":"-piece of a value line; text after a second ":" is dropped.
    static QString valueOf(QString const& line)
    {
        return line.split(QLatin1Char(':')).value(1).trimmed();
    }

    // Only 'yes' in any letter case counts, so 'NO', an empty value or 'y' all give false.
    static bool isYes(QString const& value)
    {
        return value.compare(QLatin1String("Yes"), Qt::CaseInsensitive) == 0;
    }

    QString handleKeyword(QString const& line)
    {
        // Every keyword ends the current section, so after '!UPDATE_ID: 5' inside a copy section
        // the following body lines are syntax errors until the next section keyword.
        m_section = NoSection;
        struct SectionWord {
            const char* word;
            Section section;
        };
        // Table order matters: the first prefix that matches wins.
        if (line.startsWith(QLatin1String("!UPDATE_ID"))) {
            // Matching is by prefix, so '!UPDATE_IDX: 3' also sets the id; '!UPDATE_ID:  7.1-001'
            // gives '7.1-001'.
            m_out.id = valueOf(line);
        } else if (line.startsWith(QLatin1String("!ON_HOLD"))) {
            m_out.onhold = isYes(valueOf(line));
        } else if (line.startsWith(QLatin1String("!BLOCKING"))) {
            m_out.blocking = isYes(valueOf(line));
        } else if (line.startsWith(QLatin1String("!UPDATE_DATE"))) {
            // A later keyword of the same name overwrites the earlier value; the date is kept as
            // text and not parsed.
            m_out.date = valueOf(line);
        } else if (line.startsWith(QLatin1String("!UPDATE_DESCRIPTION"))) {
            m_section = DescriptionSection;
        } else if (line.startsWith(QLatin1String("!SOURCE_BASE"))) {
            setSourceBase(valueOf(line));
        } else {
            static const SectionWord sections[] = {
                {"!UPDATE_COPY", CopySection},
                {"!UPDATE_REPLACE", ReplaceSection},
                {"!UPDATE_REMOVE", RemoveSection},
                {"!UPDATE_BACKUP", BackupSection},
                {"!UPDATE_LINKS", LinksSection},
                {"!UPDATE_PERMISSIONS", PermissionsSection},
                {"!UPDATE_COMMANDS", CommandsSection},
                {"!UPDATE_MESSAGE", MessageSection},
                {"!END", NoSection},
            };
            for (SectionWord const& s : sections) {
                if (line.startsWith(QLatin1String(s.word))) {
                    m_section = s.section;
                    return QString();
                }
            }
            return syntaxError(line);
        }
        return QString();
    }

    // An empty value means no base at all, never the root directory.
    void setSourceBase(QString const& value)
    {
        // For example '/local-path' is stored as '/local-path/', so handlePair can join it to a
        // relative source without adding a separator.
        m_out.sourceBase = value;
        if (!value.isEmpty() && !value.endsWith(QLatin1Char('/')))
            m_out.sourceBase += QLatin1Char('/');
    }

    // Lines are joined with a single space, so the line breaks of the text are not kept: 'a' then
    // 'b' gives 'a b'. The text is never cleared here, so a repeated section adds to it.
    static void appendText(QString& text, QString const& line)
    {
        if (!text.isEmpty())
            text += QLatin1Char(' ');
        text += line;
    }

    // Only the first two '<'-pieces are used. 'bin/x:5555 < /src/x' gives 'bin/x:5555' and
    // '/src/x', and a line without '<' gives an empty second.
    static void splitPair(QString const& line, QString& first, QString& second)
    {
        const QStringList pieces = line.split(QLatin1Char('<'));
        first = pieces.value(0);
        second = pieces.value(1);
        stripSpaces(first);
        stripSpaces(second);
    }

    // Appends one target and one source for every line, even when it returns an error, so the two
    // lists keep the same length. When several errors apply, an absolute source with '*' comes
    // first, then a ':' in a '*' source, then an empty source.
    QString handlePair(QString const& line, QStringList& targets, QStringList& sources,
                       QString const& sectionName, QString const& noSourceError)
    {
        QString target;
        QString source;
        splitPair(line, target, source);
        // With base '/local-path/', '*:6644 < bin/sorvane' (a source isAbsoluteName does not
        // accept) gives target 'bin/sorvane:6644' and source '/local-path/bin/sorvane'. The
        // asterisk takes the source before the base is added.
        const bool star = target.startsWith(QLatin1Char('*'));
        if (star)
            target.replace(0, 1, source);
        targets.append(target);
        QString error;
        if (star && bundlenames::isAbsoluteName(source))
            error = QStringLiteral("Attempted use of absolute source path with '*' target in ")
                    + sectionName;
        // The asterisk makes the source's name the name in the bundle, where a ":" of
        // it would begin the permission code.
        else if (star && source.contains(QLatin1Char(':')))
            error = bundlenames::uncarriable(source, true);
        // The base is whatever an earlier '!SOURCE_BASE' line set; one that comes later does not
        // change sources already read.
        sources.append(bundlenames::isAbsoluteName(source) ? source : m_out.sourceBase + source);
        // A missing source is reported only when no earlier error was set for this line.
        if (error.isEmpty() && source.isEmpty())
            error = noSourceError;
        return error;
    }

    QString handleBody(QString const& line)
    {
        switch (m_section) {
        case NoSection:
            return syntaxError(line);
        case DescriptionSection:
            appendText(m_out.description, line);
            break;
        case MessageSection:
            appendText(m_out.message, line);
            break;
        case CopySection:
            return handlePair(line, m_out.copyTargets, m_out.copySources,
                              QStringLiteral("UPDATE_COPY"),
                              QStringLiteral("No source file in copy section"));
        case ReplaceSection:
            return handlePair(line, m_out.replaceTargets, m_out.replaceSources,
                              QStringLiteral("UPDATE_REPLACE"),
                              QStringLiteral("No source file in replce section"));
        // Link lines get no source base and no check, and a line without '<' stores an empty
        // target.
        case LinksSection: {
            QString name;
            QString target;
            splitPair(line, name, target);
            m_out.linkNames.append(name);
            m_out.linkTargets.append(target);
            break;
        }
        case PermissionsSection:
            // A ':' anywhere is enough, as in 'share/velxi:6644'; the line is kept whole, path and
            // code together.
            if (!line.contains(QLatin1Char(':')))
                return QStringLiteral("No permissions given in UPDATE_PERMISSIONS");
            m_out.permissionList.append(line);
            break;
        // Remove, backup and command lines are stored as they stand after stripping.
        case RemoveSection:
            m_out.removeList.append(line);
            break;
        case BackupSection:
            m_out.backupList.append(line);
            break;
        case CommandsSection:
            m_out.commands.append(line);
            break;
        }
        return QString();
    }

    DescOutput& m_out;
    Section m_section = NoSection;
};

} // namespace

// For example "  a b \n" keeps the range from index 2 up to index 5, giving "a b". An all-blank
// string gives an empty one because end stops at start.
void stripSpaces(QString& text)
{
    int start = 0;
    while (start < text.size() && text.at(start) == QLatin1Char(' '))
        ++start;
    int end = text.size();
    while (end > start
           && (text.at(end - 1) == QLatin1Char(' ') || text.at(end - 1) == QLatin1Char('\n')))
        --end;
    text = text.mid(start, end - start);
}

// Lists and texts are appended to, never cleared, so a caller that reuses them for several files
// gets the contents merged and the description joined with a space.
QString readDescFile(QString const& path, QStringList& copyTargets, QStringList& copySources,
                     QStringList& replaceTargets, QStringList& replaceSources,
                     QStringList& removeList, QStringList& backupList,
                     QStringList& permissionList, QStringList& linkNames,
                     QStringList& linkTargets, QStringList& commands, QString& id,
                     QString& date, QString& sourceBase, QString& description,
                     QString& message, bool& onhold, bool& blocking)
{
    QFile file(path);
    // When the file cannot be opened, none of the outputs are touched, not even onhold and
    // blocking.
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Cannot open file ") + path + QStringLiteral(" for reading");
    onhold = false;
    blocking = false;
    DescOutput out{copyTargets, copySources, replaceTargets, replaceSources, removeList,
                   backupList, permissionList, linkNames, linkTargets, commands, id,
                   date, sourceBase, description, message, onhold, blocking};
    DescReader reader(out);
    QString error;
    // Reading stops at the first line that yields an error, and that text is returned; the
    // remaining lines are not read.
    while (error.isEmpty() && !file.atEnd()) {
        const QByteArray bytes = file.readLine();
        if (bytes.isEmpty() && file.error() != QFileDevice::NoError)
            break;
        // A NUL ends the line's text.
        error = reader.handleLine(QString::fromLatin1(bytes.constData()));
    }
    file.close();
    return error;
}

// ---------------------------------------------------------------------------
// Writer and example template

namespace {

// Each array ends with nullptr because DescWriter::comment walks it up to the null entry.
const char* const IdComment[] = {
    "#    UPDATE_ID is a mandatory update ID, which is also used as a file",
    "#  name of update bundle. The only requirement is that update IDs",
    "#  are strictly incremental. Use of given example is encouraged.",
    nullptr};
const char* const DateComment[] = {
    "#    UPDATE_DATE is a mandatory field with the date of update",
    "#  release.",
    nullptr};
const char* const OnHoldComment[] = {
    "#    ON_HOLD is an optional field, containing either 'yes' or 'no'.",
    "#  The updater will not show on-hold updates unless it is run in",
    "#  expert mode (key '-expert'). By default, updates are not on hold.",
    nullptr};
const char* const BlockingComment[] = {
    "#    BLOCKING is an optional field, containing either 'yes' or 'no'.",
    "#  The updater will not show updates with IDs higher than that of",
    "#  uninstalled blocking update(s). By default, updates are not",
    "#  blocking.",
    nullptr};
const char* const DescriptionComment[] = {
    "#    UPDATE_DESCRIPTION is a mandatory section containing free text",
    "#  describing the update. The text will appear in Package Manager",
    "#  when updates are listed for the user.",
    nullptr};
const char* const SourceBaseComment[] = {
    "#    SOURCE_BASE is an optional path prefix for all source files and",
    "#  directories listed in UPDATE_COPY section, unless they start with",
    "#  slash.",
    nullptr};
const char* const CopyComment[] = {
    "#    UPDATE_COPY is an optional list of files and/or directories",
    "#  to be copied into client installation. Each line must start with",
    "#  a path relative to the installation root, i.e. $VELX, followed by",
    "#  separator '<' and full path to the file (or directory) on local",
    "#  system, from where it will be packed into the update bundle. Files",
    "#  and directories are identified automatically, no slash-endings are",
    "#  required. If files or directories are to be placed at $VELX root,",
    "#  the recipient file/directory name must be left empty. Local path",
    "#  may be specified through an environmental variable as shown",
    "#  (always in hex). If SOURCE_BASE is defined, it will be prepended",
    "#  to each source file name, unless the latter starts with slash.",
    "#  If the destination file name is given by asterisk, the asterisk",
    "#  will be replaced by the source path before SOURCE_BASE is",
    "#  prepended. Note that asterisks may be used only for file names,",
    "#  not for directories.",
    "#    File/directory names may have permissions attached through a",
    "#  colon as shown below. In case of directories, permissions will",
    "#  be applied to all files in that directory. If permissions are",
    "#  not specified, they will be kept as for the substituted file, or",
    "#  guessed, if the file/directory is newly added.",
    "#    It is recommended that permissions are specified as either \":exe\"",
    "#  or \":dat\". Custom permission codes may be directly given as, e.g.,",
    "#  \":7775\" (equivalent to \":exe\") or \":6664\" (equivalent to \":dat\").",
    "#  The codes should follow the conventional hexagonal notation in the",
    "#  following order: Owner-User-Group-Other, where Owner should be set",
    "#  the same as User on all occasions.",
    nullptr};
const char* const ReplaceComment[] = {
    "#    UPDATE_REPLACE works as UPDATE_COPY if specified files are found",
    "#  in client installation, and ignored if they are not.",
    nullptr};
const char* const LinksComment[] = {
    "#    UPDATE_LINKS is an optional list of links to files and/or",
    "#  directories to be made on client installation. Each line must",
    "#  start with link name, that is, a path relative to the installation",
    "#  root ($VELX), followed by separator '<' and link target (also",
    "#  relative to $VELX).",
    "#    Link names may have permissions attached through a colon as",
    "#  shown below. If permissions are not specified, they will be kept",
    "#  as for the linked target, or guessed, if the target is newly added.",
    "#  Note that permissions are applied to linked objects rather than",
    "#  to links.",
    "#    Permission codes are the same as the conventional octogonal ones",
    "#  in the following order: Owner-User-Group-Other, set Owner same as",
    "#  User on all occasions.",
    nullptr};
const char* const RemoveComment[] = {
    "#    UPDATE_REMOVE is an optional list of files, links and/or directories",
    "#  to be removed on the client. All paths must be relative to the",
    "#  installation root, e.g. $VELX. Do not schedule for removal any of",
    "#  the files mentioned in UPDATE_COPY section.",
    nullptr};
const char* const BackupComment[] = {
    "#    UPDATE_BACKUP is an optional list of files, links and/or directories",
    "#  to be backup'd on the client. All paths must be relative to the",
    "#  installation root, e.g. $VELX. Use this section to backup files,",
    "#  links and directories that may be changed by scripts in",
    "#  UPDATE_COMMAND section.",
    nullptr};
const char* const PermissionsComment[] = {
    "#    UPDATE_PERMISSIONS is an optional list of files and/or directories,",
    "#  permissions of which need to be changed. All paths must be relative",
    "#  to the installation root, e.g. $VELX, and new permissions given",
    "#  using colon like in UPDATE_COPY section.",
    nullptr};
const char* const CommandsComment[] = {
    "#    UPDATE_COMMANDS is an optional list of commands to execute after",
    "#  making all modificatons on files. Normal command prompt syntax",
    "#  should be used, assuming $VELX as current directory.",
    nullptr};
const char* const MessageComment[] = {
    "#    UPDATE_MESSAGE is an optional message to be displayed in a",
    "#  popup window after the update.",
    nullptr};

// Builds the text of a description file line by line.
class DescWriter
{
public:
    void comment(const char* const* lines)
    {
        for (; *lines; ++lines)
            line(QLatin1String(*lines));
    }
    // Every line gets its own line feed, so a text holding line feeds is written as several lines.
    void line(QString const& text) { m_text += text + QLatin1Char('\n'); }
    void empty(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            m_text += QLatin1Char('\n');
    }
    // A value line after its comment, then two empty lines.
    void value(const char* const* commentLines, int gap, QString const& keyword,
               QString const& text)
    {
        comment(commentLines);
        // gap is the number of blank lines between the comment and the keyword line; the date uses
        // 2 and the other values use 1.
        empty(gap);
        line(keyword + text);
        empty(2);
    }
    // A text section: the text, when given, as written (its line ends included).
    void textSection(const char* const* commentLines, QString const& keyword,
                     QString const& text)
    {
        comment(commentLines);
        empty();
        line(keyword);
        // Empty text writes no body line, so the section comes out as the keyword followed
        // directly by '!END'.
        if (!text.isEmpty())
            line(text);
        // No blank lines follow '!END', so the caller adds its own spacing, as after the
        // description.
        m_text += QStringLiteral("!END\n");
    }
    void listSection(const char* const* commentLines, QString const& keyword,
                     QStringList const& entries)
    {
        // An empty list leaves out the whole section, comment included, whereas text sections, the
        // id and the date are always written.
        if (entries.isEmpty())
            return;
        comment(commentLines);
        empty();
        line(keyword);
        for (QString const& entry : entries)
            line(entry);
        line(QStringLiteral("!END"));
        empty(2);
    }
    void pairSection(const char* const* commentLines, QString const& keyword,
                     QStringList const& first, QStringList const& second)
    {
        QStringList lines;
        // Goes by first's length: ('a','b') with ('x') gives 'a < x' and 'b < ', and entries of
        // second beyond first's length are dropped.
        for (int i = 0; i < first.size(); ++i)
            lines.append(first.at(i) + QStringLiteral(" < ") + second.value(i));
        listSection(commentLines, keyword, lines);
    }
    QString text() const { return m_text; }

private:
    QString m_text;
};

} // namespace

// The sections come in a fixed order, from id and date through on-hold, blocking, description,
// source base and the list sections to the message. on-hold and blocking are written as given, and
// the reader counts only 'yes' in any case as true.
QString CUpdateData::makeUpdateDescription(
    QString const& id, QString const& onhold, QString const& blocking,
    QString const& description, QString const& sourceBase, QStringList const& copyTargets,
    QStringList const& copySources, QStringList const& replaceTargets,
    QStringList const& replaceSources, QStringList const& linkNames,
    QStringList const& linkTargets, QStringList const& removeList,
    QStringList const& backupList, QStringList const& permissionList,
    QStringList const& commands, QString const& message)
{
    DescWriter w;
    w.empty();
    w.value(IdComment, 1, QStringLiteral("!UPDATE_ID:  "), id);
    // The date is always today's, as two-digit day, month and year joined by dots, whatever date
    // the data had.
    w.value(DateComment, 2, QStringLiteral("!UPDATE_DATE:  "),
            QDate::currentDate().toString(QStringLiteral("dd.MM.yy")));
    if (!onhold.isEmpty())
        w.value(OnHoldComment, 1, QStringLiteral("!ON_HOLD:  "), onhold);
    if (!blocking.isEmpty())
        w.value(BlockingComment, 1, QStringLiteral("!BLOCKING:  "), blocking);
    w.textSection(DescriptionComment, QStringLiteral("!UPDATE_DESCRIPTION"), description);
    // textSection ends without blank lines, so two are added here.
    w.empty(2);
    if (!sourceBase.isEmpty())
        w.value(SourceBaseComment, 1, QStringLiteral("!SOURCE_BASE: "), sourceBase);
    w.pairSection(CopyComment, QStringLiteral("!UPDATE_COPY"), copyTargets, copySources);
    w.pairSection(ReplaceComment, QStringLiteral("!UPDATE_REPLACE"), replaceTargets,
                  replaceSources);
    w.pairSection(LinksComment, QStringLiteral("!UPDATE_LINKS"), linkNames, linkTargets);
    w.listSection(RemoveComment, QStringLiteral("!UPDATE_REMOVE"), removeList);
    w.listSection(BackupComment, QStringLiteral("!UPDATE_BACKUP"), backupList);
    w.listSection(PermissionsComment, QStringLiteral("!UPDATE_PERMISSIONS"), permissionList);
    w.listSection(CommandsComment, QStringLiteral("!UPDATE_COMMANDS"), commands);
    w.textSection(MessageComment, QStringLiteral("!UPDATE_MESSAGE"), message);
    return w.text();
}

// Fills every section with sample values, so the printed text shows each keyword with its comment.
void CUpdateData::printDescTemplate()
{
    const QString base = QStringLiteral("/local-path");
    const QString text = makeUpdateDescription(
        QStringLiteral("7.1-001"), QStringLiteral("NO"), QStringLiteral("NO"),
        QStringLiteral("Update No.1. Latest features and bug fixes in Trovik, Belmora and\n"
                       "QUANDEL components."),
        base,
        {"bin/trovik:5555", "bin/belmora:5555", "bin/quandel:5555", "*:6644", "", ":5555"},
        {"/local-path/bin/trovik", "$VELX_LOCAL/bin/belmora", "/local-path/bin/quandel",
         "/local-path/bin/sorvane", "/local-path/root_patch_1/", "/local-path/root_patch_2/"},
        {"bin/ferlin:5555", "bin/mostac:5555", "bin/mostae:5555"},
        {"/local-path/bin/ferlin", "$VELX_LOCAL/bin/mostac", "/local-path/bin/mostae"},
        {"bin/update:exe"}, {"libexec/update"}, {"share/data_dir"},
        {"share/xxx/file1.dat", "lib/xxx/file2.o"}, {"bin/gravenol:5555", "share/velxi:6644"},
        {"python2 ./bin/prepare.py"}, QStringLiteral("Check this and that"));
    // toLatin1 turns characters Latin-1 cannot hold into '?'; the extra line feed adds a blank
    // line after the final '!END'.
    const QByteArray bytes = text.toLatin1() + '\n';
    // Written through C stdio and flushed at once, so the text appears even when stdout is
    // buffered.
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fflush(stdout);
}
