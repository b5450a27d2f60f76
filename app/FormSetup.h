#pragma once

#include <QSize>

class QWidget;

namespace snipwise::app {

// Applies the layout settings that Designer cannot store as plain properties,
// read from dynamic properties of the .ui file: "fontPixelSize" (fonts are
// laid out in pixels), "fontUnderline", "textColor" and "autoSize" (a label
// that sizes itself to its text). Applies to `root` and all its descendants.
void ApplyLayoutProperties(QWidget *root);

// Resizes a label marked "autoSize" to its text; call after changing it.
void AutoSize(QWidget *label);

// Paints a window's background in the system's button-face colour. Only the
// colour changes: the roles stay, so labels keep their own text colours.
void UseButtonFaceBackground(QWidget *window);

// Gives a window the size `size` that the user does not change: a fixed size,
// except on Wayland, where the compositor decides and the window only never
// gets smaller (see the definition).
void UseFixedSize(QWidget *window, QSize size);

// Moves a window, before it is first shown, to the centre of the primary
// screen; a negative coordinate becomes 0.
void CentreOnPrimaryScreen(QWidget *window);

} // namespace snipwise::app
