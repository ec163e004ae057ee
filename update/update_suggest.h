#pragma once

#include <QString>

// The identifier that follows id: its last run of digits counted up in place, leading
// zeros kept ("7.1-009" gives "7.1-010", "7.1-001a" gives "7.1-002a"); "_1" is
// appended to an identifier without a usable number.
QString nextUpdateId(QString const& id);
