#pragma once

#include <QString>

namespace qtx {

// Prints text on standard output as Latin-1, without an added line end, and flushes it
// at once, so console lines keep their order against other output. While transcripts
// exist, each of them keeps a copy of the text.
void printConsole(QString const& text);

// Keeps what printConsole prints while it lives, so that a console run can log exactly
// the text it showed on the terminal.
class ConsoleTranscript
{
public:
    ConsoleTranscript();
    ~ConsoleTranscript();
    ConsoleTranscript(ConsoleTranscript const&) = delete;
    ConsoleTranscript& operator=(ConsoleTranscript const&) = delete;

    QString const& text() const { return kept; }

private:
    friend void printConsole(QString const& text);
    QString kept;
};

} // namespace qtx
