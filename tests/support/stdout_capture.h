#pragma once

// Catches what the code under test prints on standard output (printf, fwrite), by
// pointing file descriptor 1 at a temporary file for the capture's lifetime; given
// STDERR_FILENO, the same for standard error.

#include <QByteArray>

#include <cstdio>
#include <unistd.h>

class StdoutCapture
{
public:
    explicit StdoutCapture(int fd = STDOUT_FILENO)
        : m_fd(fd)
    {
        flush();
        m_file = tmpfile();
        m_saved = dup(m_fd);
        if (m_file && m_saved >= 0)
            dup2(fileno(m_file), m_fd);
    }
    ~StdoutCapture() { finish(); }
    StdoutCapture(StdoutCapture const&) = delete;
    StdoutCapture& operator=(StdoutCapture const&) = delete;

    // Restores standard output and returns everything printed since the start.
    QByteArray finish()
    {
        if (m_saved < 0 || !m_file)
            return m_text;
        flush();
        dup2(m_saved, m_fd);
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
    void flush() { fflush(m_fd == STDERR_FILENO ? stderr : stdout); }

    int m_fd;
    FILE* m_file = nullptr;
    int m_saved = -1;
    QByteArray m_text;
};
