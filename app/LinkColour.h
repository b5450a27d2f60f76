#pragma once

#include <QColor>

class QPalette;

namespace snipwise::app {

// WCAG 2 relative luminance of a colour, 0 (black) to 1 (white).
double RelativeLuminance(const QColor &colour);

// WCAG 2 contrast ratio of two colours, 1 to 21.
double ContrastRatio(const QColor &a, const QColor &b);

// The contrast a link's text keeps against its background at least.
inline constexpr double LinkMinimumContrast = 4.5;

// The short URL's colour on `background`: pure blue where that reads (a
// light background), else the blue nearest to it that keeps
// LinkMinimumContrast, lighter on a dark background, darker on a middling
// one; white or black where no blue does.
QColor LinkColourOn(const QColor &background);

// LinkColourOn the palette's window background, the colour a transparent
// label is drawn on.
QColor LinkColour(const QPalette &palette);

} // namespace snipwise::app
