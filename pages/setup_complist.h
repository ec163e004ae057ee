#pragma once

#include <QDomElement>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

class CCompData;
class CDataChunk;
class CPackage;
class CSetupPage;

// Reads the component list of a "composition" page element together with the server
// file listing, and chooses a component's package. The selection page owns what it
// returns; the reader only reports through that page's message routine.
class CCompList
{
public:
    // One usable line of the listing: a 9-field long directory line or a 3-field
    // "MD5 size name" line. Sizes are read in 64 bits; lines of any other field count
    // are not files.
    struct Line {
        QString name;
        QString md5;
        qint64 size = 0;
    };

    // Lines of the listing that carry a file, in listing order; names that are not
    // safe to use are kept with accepted false, so a reader can report them.
    struct ListingEntry {
        Line line;
        bool accepted = true;
    };
    static QList<ListingEntry> parseListing(QString const& listing);
    static bool parseLine(QString const& text, Line& line);
    // A size of up to 18 digits, so a size alone always fits; anything else reads as
    // 0. Sums of sizes go through addSizes.
    static qint64 readSize(QString const& field);

    // What a reading found to report once it is done: the listing lines that a
    // package would have taken but whose names were not accepted (indexes into the
    // parsed listing), and the patterns that found nothing.
    struct ReadNotes {
        QSet<int> skippedLines;
        QStringList missingPatterns;
    };
    // A name as it can be shown or printed: control characters and "\" escaped.
    static QString printableName(QString const& name);
    // One warning for all skipped lines, naming the first few; the rest go to
    // standard error. Nothing without a reporter.
    static void reportSkipped(QList<ListingEntry> const& listing, QList<int> lines,
                              CSetupPage* reporter);
    static int const shownSkippedNames = 5;

    // A plain file name (letters, digits, ".", "_", "+", "-", not "." or ".."), or an
    // http(s) address whose last segment is one.
    static bool isPlainFileName(QString const& name);
    static bool isAcceptedChunkName(QString const& name);
    static bool isFullAddress(QString const& name);

    // Reads every "item" of page (descendants at any depth, document order, only
    // prerelease "no") into new components appended to components; reporter (may be
    // null) then gets one warning for the skipped names and a message for each
    // package that found nothing. Returns the success flag of the XML reads.
    static bool readComponents(QDomElement const& page, QString const& listing,
                               QList<CCompData*>& components, CSetupPage* reporter);
    static CCompData* readComponent(QDomElement const& item,
                                    QList<ListingEntry> const& listing, bool& ok,
                                    ReadNotes& notes);
    static CPackage* readPackage(QDomElement const& pattern,
                                 QList<ListingEntry> const& listing, ReadNotes& notes);

    // Whether the last component with this ref is selected (true for an empty ref).
    static bool isSelected(QList<CCompData*> const& components, QString const& ref);
    // The package that fits os and the selected components best, or null when none is
    // eligible. A package with refs that names another system is not eligible.
    static CPackage* choosePackage(CCompData const* component, QString const& os,
                                   QList<CCompData*> const& components);
};
