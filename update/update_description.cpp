#include "update/update_description.h"

#include <QFile>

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
    bool& onhold;
    bool& blocking;
};

// Reads the lines of one description file into DescOutput, one line at a time.
class DescReader
{
public:
    explicit DescReader(DescOutput& out)
        : m_out(out)
    {
    }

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

    static bool isYes(QString const& value)
    {
        return value.compare(QLatin1String("Yes"), Qt::CaseInsensitive) == 0;
    }

    QString handleKeyword(QString const& line)
    {
        m_section = NoSection;
        struct SectionWord {
            const char* word;
            Section section;
        };
        // Table order matters: the first prefix that matches wins.
        if (line.startsWith(QLatin1String("!UPDATE_ID"))) {
            m_out.id = valueOf(line);
        } else if (line.startsWith(QLatin1String("!ON_HOLD"))) {
            m_out.onhold = isYes(valueOf(line));
        } else if (line.startsWith(QLatin1String("!BLOCKING"))) {
            m_out.blocking = isYes(valueOf(line));
        } else if (line.startsWith(QLatin1String("!UPDATE_DATE"))) {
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
        m_out.sourceBase = value;
        if (!value.isEmpty() && !value.endsWith(QLatin1Char('/')))
            m_out.sourceBase += QLatin1Char('/');
    }

    static void appendText(QString& text, QString const& line)
    {
        if (!text.isEmpty())
            text += QLatin1Char(' ');
        text += line;
    }

    static void splitPair(QString const& line, QString& first, QString& second)
    {
        const QStringList pieces = line.split(QLatin1Char('<'));
        first = pieces.value(0);
        second = pieces.value(1);
        stripSpaces(first);
        stripSpaces(second);
    }

    QString handlePair(QString const& line, QStringList& targets, QStringList& sources,
                       QString const& sectionName, QString const& noSourceError)
    {
        QString target;
        QString source;
        splitPair(line, target, source);
        const bool star = target.startsWith(QLatin1Char('*'));
        if (star)
            target.replace(0, 1, source);
        targets.append(target);
        QString error;
        if (star && source.startsWith(QLatin1Char('/')))
            error = QStringLiteral("Attempted use of absolute source path with '*' target in ")
                    + sectionName;
        sources.append(source.startsWith(QLatin1Char('/')) ? source : m_out.sourceBase + source);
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
        case LinksSection: {
            QString name;
            QString target;
            splitPair(line, name, target);
            m_out.linkNames.append(name);
            m_out.linkTargets.append(target);
            break;
        }
        case PermissionsSection:
            if (!line.contains(QLatin1Char(':')))
                return QStringLiteral("No permissions given in UPDATE_PERMISSIONS");
            m_out.permissionList.append(line);
            break;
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

QString readDescFile(QString const& path, QStringList& copyTargets, QStringList& copySources,
                     QStringList& replaceTargets, QStringList& replaceSources,
                     QStringList& removeList, QStringList& backupList,
                     QStringList& permissionList, QStringList& linkNames,
                     QStringList& linkTargets, QStringList& commands, QString& id,
                     QString& date, QString& sourceBase, QString& description,
                     QString& message, bool& onhold, bool& blocking)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Cannot open file ") + path + QStringLiteral(" for reading");
    onhold = false;
    blocking = false;
    DescOutput out{copyTargets, copySources, replaceTargets, replaceSources, removeList,
                   backupList, permissionList, linkNames, linkTargets, commands, id,
                   date, sourceBase, description, message, onhold, blocking};
    DescReader reader(out);
    QString error;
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
