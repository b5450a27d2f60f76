#pragma once

namespace snipwise::app {

// Makes screen readers (AT-SPI on Linux) see the short URL label and the
// banner as links that can be focused and pressed, the label with its context
// menu as a second action, and the main and wait windows as windows.
// Idempotent.
void InstallAccessibleInterfaces();

// A control's dynamic property naming the window's shortcut that focuses it
// (as QKeySequence text); screen readers announce it with the SetFocus action.
inline constexpr char FocusShortcutProperty[] = "focusShortcut";

} // namespace snipwise::app
