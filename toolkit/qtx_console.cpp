/*
 * Prints text to standard output and copies it into every live ConsoleTranscript, which joins a
 * shared list when built and leaves it when destroyed.
 */
#include "toolkit/qtx_console.h"

#include <QList>

#include <cstdio>

namespace qtx {

namespace {

QList<ConsoleTranscript*>& transcripts()
{
    static QList<ConsoleTranscript*> open;
    return open;
}

} // namespace

void printConsole(QString const& text)
{
    QByteArray const bytes = text.toLatin1();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
    // Transcripts get the printed bytes decoded back, so each one matches exactly what reached the
    // terminal.
    for (ConsoleTranscript* transcript : qAsConst(transcripts()))
        transcript->kept += QString::fromLatin1(bytes);
}

ConsoleTranscript::ConsoleTranscript()
{
    transcripts().append(this);
}

ConsoleTranscript::~ConsoleTranscript()
{
    transcripts().removeOne(this);
}

} // namespace qtx
