/*
 * Computes WCAG contrast between colours and picks a link colour that reaches LinkMinimumContrast
 * on a background. LinkColourOn tries pure blue, then blues lightened through equal red and green,
 * then blues darkened toward black, taking the first that passes. If none passes, it returns
 * whichever of white or black contrasts more.
 */
#include "app/LinkColour.h"

#include <QPalette>

#include <algorithm>
#include <cmath>

namespace snipwise::app {

namespace {

double linear(double channel)
{
    // Converts an sRGB channel to linear light; for example, 0.5 becomes about 0.214.
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

bool readable(const QColor &text, const QColor &background)
{
    return ContrastRatio(text, background) >= LinkMinimumContrast;
}

} // namespace

double RelativeLuminance(const QColor &colour)
{
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF())
        + 0.0722 * linear(rgb.blueF());
}

double ContrastRatio(const QColor &a, const QColor &b)
{
    const double la = RelativeLuminance(a);
    const double lb = RelativeLuminance(b);
    // The larger luminance goes on top, so the order of the arguments does not matter; white on
    // black gives (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor LinkColourOn(const QColor &background)
{
    const QColor blue(0, 0, 255);
    if (readable(blue, background)) return blue;
    // Lighter blues first: on a dark background they are the ones that read.
    for (int tint = 1; tint <= 255; ++tint) {
        const QColor lighter(tint, tint, 255);
        if (readable(lighter, background)) return lighter;
    }
    for (int shade = 254; shade >= 0; --shade) {
        const QColor darker(0, 0, shade);
        if (readable(darker, background)) return darker;
    }
    // Against any colour, white or black reaches at least 4.58:1.
    const QColor white(255, 255, 255);
    const QColor black(0, 0, 0);
    return ContrastRatio(white, background) >= ContrastRatio(black, background) ? white : black;
}

QColor LinkColour(const QPalette &palette)
{
    return LinkColourOn(palette.color(QPalette::Active, QPalette::Window));
}

} // namespace snipwise::app
