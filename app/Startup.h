#pragma once

namespace snipwise::app {

class Application;
struct Platform;

// Start-up and run: the application title, the main window built from its
// layout, the branding, the first showing and the message loop. Returns the
// exit code: 0 on every ordinary end, 1 when the main window cannot be built
// (after the "Application Error" box).
int RunSnipwise(Application &app, const Platform &platform);

} // namespace snipwise::app
