#pragma once

#include <QString>

class QLabel;

namespace qtx {

// Text that came from the server, a script or a status never sets the window's width:
// keepWithin() makes a label take the width its layout gives and wrap within it, and
// breakable() gives a word too long for any line places to break (a zero-width space
// every few characters; markup and entities are left whole).
class TextFit
{
public:
    static void keepWithin(QLabel* label);
    static QString breakable(QString const& text);

    static constexpr int longestUnbroken = 12;
};

} // namespace qtx
