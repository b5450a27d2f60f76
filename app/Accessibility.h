#pragma once

namespace snipwise::app {

// Makes screen readers (AT-SPI on Linux) see the short URL label and the
// banner as links that can be focused and pressed, the label with its context
// menu as a second action, and the main and wait windows as windows.
// Idempotent.
void InstallAccessibleInterfaces();

} // namespace snipwise::app
