#pragma once

#include <QtGlobal>

#include <limits>

// Adds two byte counts, stopping at the largest qint64 instead of wrapping. Listed
// sizes may each be up to 18 digits long, one listing line may count in many
// packages, and a task may select any number of components, so no bound on the
// single sizes keeps their sums in range: every sum of listed sizes goes through here.
inline qint64 addSizes(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}
