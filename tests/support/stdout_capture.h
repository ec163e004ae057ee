#pragma once

// Catches what the code under test prints on standard output (printf, fwrite), by
// pointing file descriptor 1 at a temporary file for the capture's lifetime.

#include <QByteArray>

#include <cstdio>
#include <unistd.h>

class StdoutCapture
{
public:
    StdoutCapture()
    {
        fflush(stdout);
        m_file = tmpfile();
        m_saved = dup(STDOUT_FILENO);
        if (m_file && m_saved >= 0)
            dup2(fileno(m_file), STDOUT_FILENO);
    }
    ~StdoutCapture() { finish(); }
    StdoutCapture(StdoutCapture const&) = delete;
    StdoutCapture& operator=(StdoutCapture const&) = delete;

    // Restores standard output and returns everything printed since the start.
    QByteArray finish()
    {
        if (m_saved < 0 || !m_file)
            return m_text;
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_saved = -1;
        rewind(m_file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), m_file)) > 0)
            m_text.append(buf, int(n));
        fclose(m_file);
        m_file = nullptr;
        return m_text;
    }

private:
    FILE* m_file = nullptr;
    int m_saved = -1;
    QByteArray m_text;
};
